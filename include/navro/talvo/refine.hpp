// One Gibbs sweep over the words of a cell. This is the engine's hot path: per word one pass
// over the open topics and one index draw, with fixed scratch on the stack, no allocation
// and no lock.
#pragma once

#include <mutex>
#include <stdexcept>

#include "../talvo.hpp"

namespace navro {

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
void TALVO<Pose, Neighbors, Hash, Equal>::refine(Cell& cell, bool wait) {
    refine_cell(cell, wait, navro::random);
}

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
void TALVO<Pose, Neighbors, Hash, Equal>::refine_cell(Cell& cell, bool wait, xoshiro256pp& rng) {
    if (cell.id >= cell_count) return;  // still being registered by intake
    std::unique_lock<std::mutex> lock(cell.cell_mutex, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return;
    if (cell.ghost) return;  // its owner resamples it; its labels are not in this model's counts

    alignas(64) float pz[MAX_K] = {};
    alignas(64) double cdf[MAX_K] = {};
    std::vector<int> const nZg = this->neighborhood(cell);
    if (nZg.size() != K) throw std::logic_error("nZg.size() != K");
    for (unsigned k = 0; k < K; ++k) pz[k] = static_cast<float>(nZg[k] + alpha);

    // The sweep's moves in the model-wide nZ are gathered here and published with one atomic
    // add per topic when the sweep ends, or before update_gamma, the one reader of nZ within
    // a sweep. Every worker reads all of nZ for every word, so publishing each move at once
    // kept those few cache lines travelling between all cores: fifteen threads ran no faster
    // than four. The sweep itself samples from nZ + pending, exactly the counts it would see
    // had every move been published at once; other workers see the cell's moves when it is
    // done, as with any count that changes while they sample. nZW moves stay immediate: one
    // word's row is rarely in use on many cores at once.
    alignas(64) int pending[MAX_K] = {};
    auto publish = [&] {
        for (unsigned k = 0; k < K; ++k)
            if (pending[k] != 0) {
                nZ[k].fetch_add(pending[k]);
                pending[k] = 0;
            }
    };
    struct PublishOnExit {
        decltype(publish)& f;
        ~PublishOnExit() { f(); }
    } publish_on_exit{publish};

    std::atomic<int>* const topic_totals = nZ.data();
    float const* const prior = topic_prior_weights.data();
    std::size_t const n_words = cell.W.size();
    for (std::size_t i = 0; i < n_words; ++i) {
        unsigned const w = static_cast<unsigned>(cell.W[i]);
        unsigned const z = static_cast<unsigned>(cell.Z[i]);
        if (nZg[z] <= 0) throw std::logic_error("Cannot decrement neighborhood prior any further!");
        pz[z] -= 1.0f;  // the word leaves its neighbourhood; the global counts still hold it

        int const n = active_K.load(std::memory_order_relaxed);
        std::atomic<int>* const word_row = nZW.rows[w].begin;
        conditional_cdf(word_row, topic_totals, prior, pz, beta, betaV, n, cdf, pending);
        double const t = rng.uniform() * cdf[n - 1];
        unsigned const z_new = static_cast<unsigned>(draw_index(cdf, n, t));
        pz[z_new] += 1.0f;

        if (update_global_model && z_new != z) {
            --pending[z];
            word_row[z].fetch_sub(1);
            ++pending[z_new];
            word_row[z_new].fetch_add(1);
        }
        cell.Z[i] = static_cast<int>(z_new);
        add_count_owned(cell.nZ[z], -1);
        add_count_owned(cell.nZ[z_new], 1);
        if (static_cast<int>(z_new) == next_new_topic.load(std::memory_order_relaxed)) {
            publish();
            update_gamma();
        }
    }
}

}  // namespace navro
