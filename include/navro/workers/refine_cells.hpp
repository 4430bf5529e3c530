// refine_cells: one Gibbs sweep over a given list of cells, spread over worker threads. Each
// cell draws from its own generator, derived from the sweep's seed and the cell's id, so what
// a cell draws does not depend on which thread refines it or when; with one worker the cells
// are taken in list order, two at a time (cell_pairs), and the whole sweep is reproducible.
// The caller may pass a callback that is polled while the workers run; when it returns true
// the workers stop after the cells each is refining, so every count stays consistent.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "../cell.hpp"
#include "../random.hpp"
#include "../sampling/cell_sweep.hpp"
#include "hot_words.hpp"
#include "policy.hpp"
#include "worker_counts.hpp"
#include "worker_threads.hpp"

namespace navro {

struct sweep_result {
    std::size_t cells = 0;
    std::size_t words = 0;
    bool interrupted = false;
};

// Cells handed to a worker at a time, and the run of consecutive cells a full sweep of an
// engine keeps together.
inline constexpr std::size_t sweep_block = 32;

// Refuses a thread count below 1 and ids of cells that are not registered.
template <typename Model>
void check_sweep(Model const& model, std::span<unsigned const> ids, int n_threads) {
    if (n_threads < 1) throw std::invalid_argument("threads must be at least 1, got " + std::to_string(n_threads));
    unsigned const registered = model.cell_count;
    for (unsigned id : ids)
        if (id >= registered)
            throw std::out_of_range("cell id " + std::to_string(id) + " is out of range for " +
                                    std::to_string(registered) + " cells");
}

template <typename Model>
sweep_result refine_cells(Model& model, std::span<unsigned const> ids, int n_threads, std::uint64_t sweep_seed,
                          std::function<bool()> const& interrupted = {}) {
    check_sweep(model, ids, n_threads);
    if (ids.empty()) return {};

    std::size_t const n = ids.size();
    unsigned const n_workers = static_cast<unsigned>(std::min<std::size_t>(static_cast<std::size_t>(n_threads), n));
    // Ids are handed out sweep_block at a time: one atomic step and one hold of cells_mutex
    // per batch instead of per cell, which matters for the small cells of camera streams.
    constexpr std::size_t batch = sweep_block;
    // Every worker reads `stop` for every cell and moves `next` for every batch: on one cache
    // line, each move would evict the flag from every other core.
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<bool> stop{false};
    std::atomic<std::size_t> cells_done{0};
    std::atomic<std::size_t> words_done{0};

    // A small model's counts are copied per worker and published every few thousand words; a
    // few workers copy a larger model's when the sweep is long enough (see worker_counts.hpp).
    // With one worker the draws are exactly those without a copy.
    bool const copy_counts = detail::copies_counts(model, n_workers, detail::estimated_sweep_words(model, n));
    // Otherwise several workers on a large model each copy the hot words' rows.
    std::shared_ptr<detail::hot_words const> const hot =
        copy_counts ? detail::hot_words_cache::none() : detail::sweep_hot_words(model, ids, n_workers);

    // A worker that fails adds nothing to the tallies: its exception ends the sweep.
    auto work = [&](unsigned worker) {
        auto token = model.activity_mgr->wait_for_read_token(std::chrono::milliseconds(-1));
        std::optional<detail::worker_word_topic_counts> own_counts;
        if (copy_counts) own_counts.emplace(model.nZW, model.nZ, worker, n_workers);
        detail::worker_word_topic_counts* const counts = own_counts ? &*own_counts : nullptr;
        std::optional<detail::worker_hot_rows> own_hot_rows;
        if (!hot->words.empty()) own_hot_rows.emplace(model.nZW, *hot, worker, n_workers);
        detail::worker_hot_rows* const hot_rows = own_hot_rows ? &*own_hot_rows : nullptr;
        std::array<Cell*, batch> cells;
        detail::cell_pairs<Model> sweeps(model, counts, hot_rows, n_workers == 1);
        while (token && !stop.load(std::memory_order_relaxed)) {
            std::size_t const first = next.fetch_add(batch, std::memory_order_relaxed);
            if (first >= n) break;
            std::size_t const last = std::min(first + batch, n);
            {
                std::lock_guard<std::mutex> lock(model.cells_mutex);
                for (std::size_t i = first; i < last; ++i) cells[i - first] = model.cells[ids[i]].get();
            }
            for (std::size_t i = first; i < last && !stop.load(std::memory_order_relaxed); ++i) {
                if (i + 2 < last) detail::prefetch_cell(cells[i + 2 - first]);  // as in parallel_refine.hpp
                if (i + 1 < last) detail::prefetch_cell_data(*cells[i + 1 - first]);
                Cell& cell = *cells[i - first];
                sweeps.sweep(cell, derive_seed(sweep_seed, cell.id));
            }
        }
        sweeps.finish();
        std::size_t const n_cells = sweeps.cells();
        std::size_t const n_words = sweeps.words();
        cells_done.fetch_add(n_cells);
        words_done.fetch_add(n_words);
    };
    bool const stopped_by_caller = detail::run_workers(n_workers, work, interrupted, stop);
    detail::reopen_topics_after_workers(model, n_workers);
    return {cells_done.load(), words_done.load(), stopped_by_caller};
}

}  // namespace navro
