// One Gibbs sweep over the words of a cell. This is the engine's hot path: the sweep kernel
// (sampling_kernel.hpp, and its AVX2 copy in sampling_kernel_avx2.hpp) resamples the words from per-cell coefficients, with fixed scratch on
// the stack, no allocation and no lock; what it cannot do (errors, the direct formula for
// unusual weights, opening a topic) happens here.
#pragma once

#include <mutex>
#include <span>
#include <stdexcept>

#include "../talvo.hpp"

namespace navro {

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
void TALVO<Pose, Neighbors, Hash, Equal>::refine(Cell& cell, bool wait) {
    refine_cell(cell, wait, navro::random);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::size_t TALVO<Pose, Neighbors, Hash, Equal>::refine_cell(Cell& cell, bool wait, xoshiro256pp& rng) {
    return refine_cell(cell, wait, rng, nullptr);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
std::size_t TALVO<Pose, Neighbors, Hash, Equal>::refine_cell(Cell& cell, bool wait, xoshiro256pp& rng,
                                                             worker_word_topic_counts* worker_counts,
                                                             worker_hot_rows* hot_rows) {
    if (cell.id >= cell_count) return 0;  // still being registered by intake
    std::unique_lock<std::mutex> lock(cell.cell_mutex, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return 0;
    if (cell.ghost) return 0;  // its owner resamples it; its labels are not in this model's counts

    int nZg[MAX_K];
    this->neighborhood(cell, std::span<int>(nZg, K));

    // The sweep's moves in nZ are gathered in the state's pending counts and published with one
    // add per topic when the sweep ends, or before update_gamma, the one reader of nZ within a
    // sweep. Every worker reads all of nZ for every cell, so publishing each move at once kept
    // those few cache lines travelling between all cores. The sweep samples from nZ as it read
    // it plus its own pending moves; other workers see the cell's moves when it is done (or, on
    // a worker's private copy, when the worker next publishes). Moves in the shared nZW stay
    // immediate, since a rare word's row is seldom in use on many cores at once; a worker of a
    // large model keeps the frequent words' rows in its own copy (worker_hot_rows) instead.
    std::atomic<int>* const topic_totals = worker_counts ? worker_counts->topic_totals() : nZ.data();
    sweep_state state;
    for (unsigned k = 0; k < K; ++k) {
        state.pz[k] = static_cast<float>(nZg[k] + alpha);
        state.pending[k] = 0;
    }
    auto publish = [&] {
        for (unsigned k = 0; k < K; ++k)
            if (state.pending[k] != 0) {
                if (worker_counts)  // this worker's own copy: no other writer
                    topic_totals[k].store(static_cast<int>(static_cast<unsigned>(topic_totals[k].load(
                                                               std::memory_order_relaxed)) +
                                                           static_cast<unsigned>(state.pending[k])),
                                          std::memory_order_relaxed);
                else
                    topic_totals[k].fetch_add(state.pending[k], std::memory_order_relaxed);
                state.pending[k] = 0;
            }
    };
    // Opening a topic reads the model-wide nZ, so a worker's copy is published first.
    auto open_topic = [&] {
        publish();
        if (worker_counts) worker_counts->publish();
        update_gamma();
        state.start(topic_totals, topic_prior_weights.data(), K, beta, betaV);
    };
    struct PublishOnExit {
        decltype(publish)& f;
        ~PublishOnExit() { f(); }
    } publish_on_exit{publish};
    state.start(topic_totals, topic_prior_weights.data(), K, beta, betaV);

    sweep_cell words{nZW.pairs(),   &active_K,   &next_new_topic, cell.W.data(),      cell.Z.data(),
                     cell.nZ.data(), nZg,        cell.W.size(),   update_global_model, nZW.row_stride};
    if (worker_counts) {
        words.own_nZW = worker_counts->word_topic();
        words.own_row_stride = worker_counts->row_stride();
    } else if (hot_rows) {
        words.hot_nZW = hot_rows->rows();
        words.hot_slot = hot_rows->slots();
    }
    for (std::size_t i = 0; i < words.n_words;) {
        sweep_stop const stop = sweep_words(state, words, i, rng);
        i = stop.index;
        switch (stop.outcome) {
            case sweep_outcome::done: break;
            case sweep_outcome::broken_prior:
                throw std::logic_error("Cannot decrement neighborhood prior any further!");
            case sweep_outcome::unusual_weights: {
                // Negative or non-finite weights, or none at all: the direct formula decides,
                // and refuses a total it cannot sample from.
                unsigned const w = static_cast<unsigned>(cell.W[i]);
                unsigned const z = static_cast<unsigned>(cell.Z[i]);
                int const n = active_K.load(std::memory_order_relaxed);
                int shared_row[MAX_K];
                int const* row = shared_row;
                if (words.own_nZW)
                    row = word_row<int>(words, w);
                else
                    load_counts(word_row<count_pair>(words, w), K, shared_row);
                alignas(64) double cdf[MAX_K];
                conditional_cdf(row, topic_totals, topic_prior_weights.data(), state.pz, beta, betaV, n, cdf,
                                state.pending);
                double const t = rng.uniform() * cdf[n - 1];
                unsigned const z_new = static_cast<unsigned>(draw_index(cdf, n, t));
                bool const opened = words.own_nZW ? settle_word<int>(state, words, i, z, z_new)
                                                  : settle_word(state, words, i, z, z_new);
                ++i;
                if (opened) open_topic();
                break;
            }
            case sweep_outcome::opened_topic:
                // The held topic has just received a word, so the model opens the next one; the
                // coefficients start afresh from the totals and weights that leaves.
                ++i;
                open_topic();
                break;
        }
    }
    cell.note_data_addresses();
    return words.n_words;
}

}  // namespace navro
