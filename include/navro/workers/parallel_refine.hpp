// parallel_refine: one Gibbs sweep over every registered cell of a model, in shuffled order,
// spread over worker threads that take cell ids from a shared list: the sweep of the
// _talvopy module. The engine sweeps given lists of cells through refine_cells.hpp instead. Both
// choose the workers' copies of the counts by the rules in policy.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../cell.hpp"
#include "../random.hpp"
#include "../sampling/cell_sweep.hpp"
#include "policy.hpp"
#include "worker_counts.hpp"
#include "worker_threads.hpp"

namespace navro {

namespace detail {

// Workers take ids a batch at a time: one hold of the work mutex, of cells_mutex and one read
// token per batch instead of per cell, which on small cells (a camera frame's 16 words) was
// what kept threads queueing. Batches shrink as the list empties, so the last cells still
// spread over all workers. A batch is refined from its back, so one worker refines the cells
// in the same order as when it took them one at a time.
inline constexpr std::size_t max_refine_batch = 32;

inline std::size_t refine_batch_size(std::size_t remaining) noexcept {
    return std::clamp<std::size_t>(remaining / 64, 1, max_refine_batch);
}

// The worker body; `alone` says it is the sweep's only worker, `copy_counts` that it copies
// the counts, and `hot` names the rows it copies otherwise (worker_counts.hpp).
template <typename Model>
void refine_worker(Model* model, std::vector<unsigned>& work, std::mutex& work_mutex, bool alone, bool copy_counts,
                   hot_words const& hot, unsigned worker = 0, unsigned n_workers = 1) {
    std::array<unsigned, max_refine_batch> ids;
    // Plain pointers, as the engine's sweep takes them: `cells` keeps every cell for the
    // model's whole life, and a shared reference per cell is two locked operations on a line
    // that other workers touched last.
    std::array<Cell*, max_refine_batch> batch;
    // The cells' seeds come from the worker's own engine, seeded from the OS like a new
    // thread's navro::random: a lone worker runs on the caller's thread (run_workers), whose
    // engine this call leaves as it was.
    xoshiro256pp cell_seeds;
    // Published every few thousand words and, by its destructor, when the worker ends or fails.
    std::optional<worker_word_topic_counts> own_counts;
    if (copy_counts) own_counts.emplace(model->nZW, model->nZ, worker, n_workers);
    worker_word_topic_counts* const counts = own_counts ? &*own_counts : nullptr;
    std::optional<worker_hot_rows> own_hot_rows;
    if (!counts && !hot.words.empty()) own_hot_rows.emplace(model->nZW, hot, worker, n_workers);
    worker_hot_rows* const hot_rows = own_hot_rows ? &*own_hot_rows : nullptr;
    for (;;) {
        std::size_t taken;
        {
            std::lock_guard<std::mutex> lock(work_mutex);
            if (work.empty()) return;
            // A lone worker has no one to share the last cells with, and it sweeps each batch's
            // cells in pairs: batches of one cell would leave it sweeping the last ones alone.
            taken = alone ? std::min(work.size(), max_refine_batch) : refine_batch_size(work.size());
            for (std::size_t i = 0; i < taken; ++i) {
                ids[i] = work.back();
                work.pop_back();
            }
        }
        auto token = model->activity_mgr->wait_for_read_token(std::chrono::milliseconds(-1));
        {
            std::lock_guard<std::mutex> lock(model->cells_mutex);
            for (std::size_t i = 0; i < taken; ++i) batch[i] = model->cells[ids[i]].get();
        }
        std::size_t started = 0;
        try {
            detail::cell_pairs<Model> sweeps(*model, counts, hot_rows, alone);
            for (; started < taken; ++started) {
                // Cells come in random order, so their data is rarely in cache; a small cell
                // waits out one miss after another. Fetching the next cell's own data, and the
                // one after's header, lets those misses overlap the current sweep.
                if (started + 2 < taken) prefetch_cell(batch[started + 2]);
                if (started + 1 < taken) prefetch_cell_data(*batch[started + 1]);
                sweeps.sweep(*batch[started], cell_seeds());
            }
            sweeps.finish();
        } catch (...) {
            // The cells this worker took but will not reach go back to the others.
            std::lock_guard<std::mutex> lock(work_mutex);
            for (std::size_t i = taken; i-- > started + 1;) work.push_back(ids[i]);
            throw;
        }
    }
}
}  // namespace detail

// A worker that throws stops taking ids while the others finish the list; after every thread
// has been joined the first such exception is rethrown here, on the caller's thread.
template <typename Model>
void parallel_refine(Model* model, int n_threads) {
    unsigned const n = model->cell_count;
    auto work = std::make_shared<std::vector<unsigned>>(n);
    for (unsigned i = 0; i < n; ++i) (*work)[i] = i;
    for (unsigned i = 1; i < n; ++i) {
        unsigned const j = static_cast<unsigned>(std::rand()) % (i + 1);
        if (j != i) std::swap((*work)[i], (*work)[j]);
    }
    auto work_mutex = std::make_shared<std::mutex>();
    if (n_threads <= 0) return;
    // Workers beyond the number of cells would find the list empty and end at once.
    unsigned const n_workers = std::min(static_cast<unsigned>(n_threads), n);
    bool const alone = n_workers == 1;
    bool const copy_counts = detail::copies_counts(*model, n_workers, detail::counted_words(*model));
    std::shared_ptr<detail::hot_words const> const hot =
        copy_counts ? detail::hot_words_cache::none()
                    : detail::sweep_hot_words(*model, std::span<unsigned const>(*work), n_workers);
    std::atomic<bool> unused_stop{false};  // the workers finish the list whatever happens
    std::exception_ptr failure;
    try {
        detail::run_workers(
            n_workers,
            [&](unsigned worker) {
                detail::refine_worker(model, *work, *work_mutex, alone, copy_counts, *hot, worker, n_workers);
            },
            {}, unused_stop);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed worker hands back the cells it took and did not reach; the others may have left
    // the list by then, so whatever is left is swept here, and every other cell is refined
    // however the threads were timed. Each failure drops only its own cell, so this ends.
    while (failure && !work->empty()) {
        try {
            detail::refine_worker(model, *work, *work_mutex, false, false, detail::hot_words{});
        } catch (...) {
        }
    }
    detail::reopen_topics_after_workers(*model, n_workers);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace navro
