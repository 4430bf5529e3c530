// One Gibbs sweep over the words of a cell (sampling/cell_sweep.hpp).
#pragma once

#include <mutex>

#include "../sampling/cell_sweep.hpp"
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
                                                             detail::worker_word_topic_counts* worker_counts,
                                                             detail::worker_hot_rows* hot_rows) {
    if (cell.id >= cell_count) return 0;  // still being registered by intake
    std::unique_lock<std::mutex> lock(cell.cell_mutex, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return 0;
    if (cell.ghost) return 0;  // its owner resamples it; its labels are not in this model's counts
    detail::hot_first_words order;
    detail::cell_sweep<TALVO> sweep(*this, cell, rng, worker_counts, hot_rows, hot_rows ? &order : nullptr);
    sweep.run();
    cell.note_data_addresses();
    return sweep.words();
}

}  // namespace navro
