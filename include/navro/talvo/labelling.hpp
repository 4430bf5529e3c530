// Maximum-likelihood labelling: for every word of a cell the topic with the highest
// posterior score given its neighbourhood, and optionally the cell's word probabilities and
// log-likelihood, which the perplexity measures read.
#pragma once

#include <cmath>
#include <mutex>
#include <tuple>
#include <vector>

#include "../talvo.hpp"

namespace navro {

// Scores words against the counts as they stand and changes no label or count, so the result
// doesn't depend on word order. It takes no lock itself: the callers below hold cell_mutex.
template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::vector<int> TALVO<Pose, Neighbors, Hash, Equal>::estimate(Cell& cell, bool update_ppx) {
    // Returns before any write, so word_prob and log_likelihood keep their earlier values.
    if (cell.id >= cell_count) return {};
    std::vector<int> nZg = this->neighborhood(cell);
    int N = 0;
    if (update_ppx) {
        cell.word_prob.resize(cell.W.size());
        cell.log_likelihood = 0.0;
        for (int count : cell.nZ) N += count;
    }
    std::vector<double> score(K);
    std::vector<int> labels(cell.W.size(), 0);
    double const betaV_exact = static_cast<double>(beta) * static_cast<double>(V);
    // Only meaningful with update_ppx, as N stays 0 otherwise. With N = 10, K = 4 and alpha = 0.5
    // it is 12, so a topic holding 3 of the cell's words has the share 3.5 / 12.
    float const own_total = static_cast<float>(N) + static_cast<float>(K) * alpha;

    for (std::size_t i = 0; i < cell.W.size(); ++i) {
        unsigned const w = static_cast<unsigned>(cell.W[i]);
        unsigned const z = static_cast<unsigned>(cell.Z[i]);
        auto const word_row = nZW.row(w);
        nZg[z] -= 1;  // the word does not vote for its own label
        double p = 0.0;
        for (unsigned k = 0; k < K; ++k) {
            double const weight = detail::load_weight(topic_prior_weights[k]);
            // A positive beta keeps phi above zero for a word the topic has never held: with count
            // 0, beta 0.1, V 1000 and topic total 100 it is 0.1 / 200 = 0.0005.
            double const phi = static_cast<double>(static_cast<float>(word_row.load(k)) + beta) /
                               (static_cast<double>(nZ[k].load(std::memory_order_relaxed)) + betaV_exact);
            score[k] = weight * phi * static_cast<double>(static_cast<float>(nZg[k]) + alpha);
            // Unlike the score, this uses the cell's own counts with the word still included, and
            // divides by own_total to make the topic shares sum to one.
            if (update_ppx)
                p += weight * phi * static_cast<double>(static_cast<float>(cell.nZ[k]) + alpha) / own_total;
        }
        // Restored so that the next word sees the full neighbourhood again.
        nZg[z] += 1;
        if (update_ppx) {
            cell.word_prob[i] = static_cast<float>(p);
            cell.log_likelihood += std::log(p);
        }
        unsigned best = 0;
        // The strict comparison gives ties to the lower topic: scores 0.2, 0.5, 0.5 yield 1.
        for (unsigned k = 1; k < K; ++k)
            if (score[k] > score[best]) best = k;
        labels[i] = static_cast<int>(best);
    }
    return labels;
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::vector<int> TALVO<Pose, Neighbors, Hash, Equal>::get_ml_topics_for_pose(Pose const& pose, bool update_ppx) {
    auto cell = this->find_cell(pose);
    if (!cell) return {};
    // The same mutex refine_cell takes, so no sweep relabels the cell while it is being scored.
    std::lock_guard<std::mutex> lock(cell->cell_mutex);
    return estimate(*cell, update_ppx);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::vector<int> TALVO<Pose, Neighbors, Hash, Equal>::computeMaxLikelihoodTopics(Pose const& pose) {
    return get_ml_topics_for_pose(pose, false);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::tuple<std::vector<int>, double> TALVO<Pose, Neighbors, Hash, Equal>::get_ml_topics_and_ppx_for_pose(
    Pose const& pose) {
    auto cell = this->find_cell(pose);
    if (!cell) return {std::vector<int>{}, 0.0};
    std::lock_guard<std::mutex> lock(cell->cell_mutex);
    // Must run before the return, since it sets the log_likelihood returned there.
    std::vector<int> labels = estimate(*cell, true);
    return {std::move(labels), cell->log_likelihood};
}

// Samples and scores nothing: it returns the current labels with the log-likelihood last stored,
// which may predate those labels.
template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::tuple<std::vector<int>, double> TALVO<Pose, Neighbors, Hash, Equal>::get_topics_and_ppx_for_pose(
    Pose const& pose) const {
    auto cell = this->find_cell(pose);
    if (!cell) return {std::vector<int>{}, 0.0};
    return {cell->Z, cell->log_likelihood};
}

}  // namespace navro
