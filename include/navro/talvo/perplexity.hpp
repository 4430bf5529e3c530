// Perplexity measures: how well the model explains the whole corpus, one cell, one time
// step, or topic and word data the caller supplies. All are read-only queries; the forms with
// a recompute flag first rescore the cells they read through estimate().
#pragma once

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "../talvo.hpp"
#include "count_sums.hpp"

namespace navro {

// Turns log-likelihoods into perplexities, the exponential of the average negative log-probability
// per word, so lower means better explained. The forms with a recompute flag sum the
// log_likelihood stored in the cells; with the flag set, estimate() first rewrites that value from
// the current counts, and without it the result is as old as the last scoring. The topic forms and
// cell_perplexity_word() instead work from the shared counts nZ and nZW at the time of the call
// and store nothing.
template <typename Pose, typename Neighbors, typename Hash, typename Equal>
double TALVO<Pose, Neighbors, Hash, Equal>::perplexity(bool recompute) {
    double L = 0.0;
    double N = 0.0;
    for (auto const& cell : cells) {
        if (recompute) estimate(*cell, true);
        L += cell->log_likelihood;
        N += static_cast<double>(cell->Z.size());
    }
    // Two words of probability 0.25 each give L = -2.77 and N = 2, hence a perplexity of 4. With
    // no words and L at 0 the division is 0 / 0 and the result is NaN.
    return std::exp(-L / N);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
double TALVO<Pose, Neighbors, Hash, Equal>::perplexity(Pose const& pose, bool recompute) {
    auto cell = this->find_cell(pose);
    if (!cell) return std::numeric_limits<double>::quiet_NaN();
    if (recompute) estimate(*cell, true);
    return std::exp(-cell->log_likelihood / static_cast<double>(cell->Z.size()));
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
double TALVO<Pose, Neighbors, Hash, Equal>::time_perplexity(int time, bool recompute) {
    // Takes the first time step at or after the one asked for, not just an exact match: with steps
    // 3 and 7, time 5 reads step 7 and time 8 gives NaN.
    auto entry = this->poses_by_time.lower_bound(time);
    if (entry == this->poses_by_time.end()) return std::numeric_limits<double>::quiet_NaN();
    double L = 0.0;
    double N = 0.0;
    for (Pose const& pose : entry->second) {
        auto cell = this->find_cell(pose);
        if (!cell) continue;
        if (recompute) estimate(*cell, true);
        L += cell->log_likelihood;
        N += static_cast<double>(cell->Z.size());
    }
    return std::exp(-L / N);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::vector<float> TALVO<Pose, Neighbors, Hash, Equal>::word_perplexity(Pose const& pose, bool recompute) {
    auto cell = this->find_cell(pose);
    if (!cell) return {};
    if (recompute) estimate(*cell, true);
    return cell->word_prob;
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
double TALVO<Pose, Neighbors, Hash, Equal>::topic_perplexity(Pose const& pose) const {
    // D is the smoothed total over the topics, so (nZ[k] + alpha) / D is topic k's share of the
    // model. With K = 2, alpha = 1 and totals 3 and 5, D is 10 and the shares are 0.4 and 0.6; a
    // cell with one word in each gets exp(-log(0.24) / 2), about 2.04.
    double D = static_cast<double>(K) * alpha;
    for (unsigned k = 0; k < K; ++k) D += nZ[k].load(std::memory_order_relaxed);
    auto cell = this->find_cell(pose);
    // A cell without words would divide by zero below; 1.0 is the perplexity of a certain outcome.
    if (!cell || cell->Z.empty()) return 1.0;
    double T = 0.0;
    for (unsigned k = 0; k < cell->nZ.size() && k < K; ++k) {
        int const total = nZ[k].load(std::memory_order_relaxed);
        // The clamp keeps a negative total from pulling the argument of the logarithm below alpha
        // / D.
        T -= cell->nZ[k] * std::log((std::max(total, 0) + static_cast<double>(alpha)) / D);
    }
    return std::exp(T / static_cast<double>(cell->Z.size()));
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::vector<float> TALVO<Pose, Neighbors, Hash, Equal>::word_topic_perplexity(Pose const& pose) const {
    // Starting from K adds one to each topic's total, matching the + 1.0 below; alpha plays no
    // part here. With K = 2 and totals 3 and 5, S is 10, and a word labelled 0 gets 10 / 4 = 2.5,
    // the inverse of its topic's share.
    int S = static_cast<int>(K);
    for (unsigned k = 0; k < K; ++k) S = detail::wrapping_sum(S, nZ[k].load(std::memory_order_relaxed));
    auto cell = this->find_cell(pose);
    if (!cell) return {};
    std::vector<float> result;
    result.reserve(cell->Z.size());
    for (int z : cell->Z) {
        double const topic_total = static_cast<double>(nZ[static_cast<unsigned>(z)].load(std::memory_order_relaxed)) + 1.0;
        result.push_back(static_cast<float>(static_cast<double>(S) / topic_total));
    }
    return result;
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
double TALVO<Pose, Neighbors, Hash, Equal>::cell_perplexity_topic(std::vector<int> const& topic_counts) const {
    // The loop reads exactly K entries, so a shorter vector is refused; entries past K are
    // ignored.
    if (topic_counts.size() < K)
        throw std::invalid_argument("topic_counts has " + std::to_string(topic_counts.size()) +
                                    " entries, fewer than K = " + std::to_string(K));
    double D = static_cast<double>(K) * alpha;
    for (unsigned k = 0; k < K; ++k) D += nZ[k].load(std::memory_order_relaxed);
    double T = 0.0;
    int M = 0;
    for (unsigned k = 0; k < K; ++k) {
        T -= topic_counts[k] * std::log((nZ[k].load(std::memory_order_relaxed) + static_cast<double>(alpha)) / D);
        M = detail::wrapping_sum(M, topic_counts[k]);
    }
    if (M == 0) return 1.0;
    return std::exp(T / M);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
double TALVO<Pose, Neighbors, Hash, Equal>::cell_perplexity_word(std::vector<int> const& words,
                                                                 std::vector<int> const& topic_counts) const {
    // The bound is the reverse of the one in cell_perplexity_topic(): a shorter vector is
    // accepted, and the topics it leaves out add nothing to p although K * alpha still counts them
    // in mix_total. A longer one would index past the K topics.
    if (topic_counts.size() > K)
        throw std::invalid_argument("topic_counts has " + std::to_string(topic_counts.size()) +
                                    " entries, more than K = " + std::to_string(K));
    // Checked up front, before a word is cast to unsigned and used as a row index.
    for (int w : words) Base::check_word(w, V);
    int M = 0;
    for (int count : topic_counts) M = detail::wrapping_sum(M, count);
    double const betaV_exact = static_cast<double>(V) * beta;
    double const mix_total = M + static_cast<double>(K) * alpha;
    double L = 0.0;
    for (int w : words) {
        auto const word_row = nZW.row(static_cast<unsigned>(w));
        double p = 0.0;
        for (unsigned k = 0; k < topic_counts.size(); ++k) {
            double const phi = (word_row.load(k) + static_cast<double>(beta)) /
                               (nZ[k].load(std::memory_order_relaxed) + betaV_exact);
            p += phi * ((topic_counts[k] + static_cast<double>(alpha)) / mix_total);
        }
        L += std::log(p);
    }
    return std::exp(-L / static_cast<double>(words.size()));
}

}  // namespace navro
