// parallel_refine: one Gibbs sweep over every registered cell of a model, in shuffled order,
// spread over worker threads that take cell ids from a shared list.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cell.hpp"
#include "cell_sweep.hpp"
#include "random.hpp"
#include "worker_counts.hpp"
#include "worker_threads.hpp"

namespace navro {

// Workers take ids a batch at a time: one hold of the work mutex, of cells_mutex and one read
// token per batch instead of per cell, which on small cells (a camera frame's 16 words) was
// what kept threads queueing. Batches shrink as the list empties, so the last cells still
// spread over all workers. A batch is refined from its back, so one worker refines the cells
// in the same order as when it took them one at a time.
inline constexpr std::size_t max_refine_batch = 32;

inline std::size_t refine_batch_size(std::size_t remaining) noexcept {
    return std::clamp<std::size_t>(remaining / 64, 1, max_refine_batch);
}

// A cell's own lines (where its vectors are, and its lock), ahead of prefetch_cell_data.
inline void prefetch_cell(Cell const* cell) noexcept {
    char const* const first = reinterpret_cast<char const*>(cell);
    for (std::size_t line = 0; line < sizeof(Cell); line += 64) __builtin_prefetch(first + line);
}

// A cell's words, labels, counts and neighbour list, ahead of its sweep, where its last sweep
// found them: where they are now may only be read under the cell's lock.
inline void prefetch_cell_data(Cell const& cell) noexcept {
    for (auto const& hint : cell.data_hint)
        if (void const* const data = hint.load(std::memory_order_relaxed)) __builtin_prefetch(data);
}

// The words the model-wide counts hold: what a sweep over every cell resamples.
template <typename Model>
std::size_t counted_words(Model const& model) noexcept {
    std::int64_t words = 0;
    for (auto const& count : model.nZ) words += count.load(std::memory_order_relaxed);
    return words > 0 ? static_cast<std::size_t>(words) : 0;
}

// The words a sweep over n_cells of the model's cells resamples, estimated from the model-wide
// counts: a cell's own words may only be read under its lock, which intake holds to add more.
template <typename Model>
std::size_t estimated_sweep_words(Model const& model, std::size_t n_cells) noexcept {
    unsigned const cells = model.cell_count;
    if (cells == 0) return 0;
    return static_cast<std::size_t>(static_cast<double>(counted_words(model)) * static_cast<double>(n_cells) / cells);
}

// Words counted from a sweep's first cells to tell its hot words: enough to rank the few
// thousand most frequent, in a fraction of a per cent of a sweep.
inline constexpr std::size_t hot_word_sample = std::size_t{1} << 16;

// Whether each of a sweep's n_workers workers copies the model's counts (worker_counts.hpp),
// for a sweep that resamples `words` words.
template <typename Model>
bool copies_counts(Model const& model, unsigned n_workers, std::size_t words) noexcept {
    if (worker_word_topic_counts::worthwhile(model.nZW)) return true;
    if (!model.update_global_model) return false;
    return n_workers == 1 ? worker_word_topic_counts::worthwhile_alone(model.nZW, words)
                          : worker_word_topic_counts::worthwhile_beside_others(model.nZW, n_workers, words);
}

// The hot words of the words of the first cells of `ids`.
template <typename Model>
hot_words told_hot_words(Model& model, std::span<unsigned const> ids) {
    std::vector<unsigned> seen(model.V, 0);
    std::size_t counted = 0;
    for (unsigned id : ids) {
        std::shared_ptr<Cell> cell;
        {
            std::lock_guard<std::mutex> lock(model.cells_mutex);
            cell = model.cells[id];
        }
        std::lock_guard<std::mutex> lock(cell->cell_mutex);
        for (int w : cell->W)
            if (static_cast<unsigned>(w) < seen.size()) ++seen[static_cast<unsigned>(w)];
        counted += cell->W.size();
        if (counted >= hot_word_sample) break;
    }
    return hot_words::most_frequent(model.nZW, seen);
}

// The hot words of a sweep over the cells `ids` on n_workers workers (worker_counts.hpp): the
// model's kept ones, or else those of the words of the sweep's first cells; none when the sweep
// is not worth it.
template <typename Model>
std::shared_ptr<hot_words const> sweep_hot_words(Model& model, std::span<unsigned const> ids, unsigned n_workers) {
    if (!model.update_global_model ||
        !hot_words::worthwhile(model.nZW, n_workers, estimated_sweep_words(model, ids.size())))
        return hot_words_cache::none();
    return model.hot_words_of_sweeps.get(counted_words(model), [&] { return told_hot_words(model, ids); });
}

// A worker that draws the held-out topic sets the open topics from the counts published then
// (update_gamma), while other workers may still hold moves into topics it found empty, which it
// then closes. Once every worker has published its moves, the open topics are set again, so
// that they cover every topic that holds words.
template <typename Model>
void reopen_topics_after_workers(Model& model, unsigned n_workers) {
    if (n_workers > 1 && model.next_new_topic.load(std::memory_order_relaxed) >= 0) model.update_gamma();
}

namespace detail {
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
            cell_pairs<Model> sweeps(*model, counts, hot_rows, alone);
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

template <typename Model>
void dowork_parallel_refine(Model* model, std::shared_ptr<std::vector<unsigned>> work,
                            std::shared_ptr<std::mutex> work_mutex, int /*index*/) {
    detail::refine_worker(model, *work, *work_mutex, false, worker_word_topic_counts::worthwhile(model->nZW),
                          hot_words{});
}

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
    bool const copy_counts = copies_counts(*model, n_workers, counted_words(*model));
    std::shared_ptr<hot_words const> const hot =
        copy_counts ? hot_words_cache::none() : sweep_hot_words(*model, std::span<unsigned const>(*work), n_workers);
    std::atomic<bool> unused_stop{false};  // the workers finish the list whatever happens
    detail::run_workers(
        n_workers,
        [&](unsigned worker) {
            detail::refine_worker(model, *work, *work_mutex, alone, copy_counts, *hot, worker, n_workers);
        },
        {}, unused_stop);
    reopen_topics_after_workers(*model, n_workers);
}

}  // namespace navro
