// What every sweep on worker threads decides the same way, whichever list of cells it takes:
// whether each worker copies the model's counts or only its hot words' rows, how many words
// the sweep will resample, which cells' data to fetch ahead, and the open topics once every
// worker has published. parallel_refine.hpp and refine_cells.hpp both follow these rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "../cell.hpp"
#include "hot_words.hpp"
#include "worker_counts.hpp"

namespace navro::detail {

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

}  // namespace navro::detail
