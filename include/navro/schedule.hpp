// Refinement schedules: the choice of cells one sweep resamples. A full sweep takes every
// registered cell. A bounded sweep takes the cells of the latest few time steps (the window)
// and then older cells drawn at random until a budget of words is spent, so that a sweep of
// a stream costs the same at its millionth step as at its hundredth: the draw of older cells
// costs O(budget), never O(cells).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace navro {

struct sweep_schedule {
    // Every registered cell whose time is among the latest `window` distinct time steps seen.
    std::optional<std::size_t> window;
    // Words to resample in all, the window's included: older cells, each equally likely, are
    // added one at a time until the total reaches it. The window is always taken whole, even
    // beyond the budget.
    std::optional<std::uint64_t> budget;

    bool is_full() const noexcept { return !window && !budget; }
};

struct scheduled_cells {
    std::vector<unsigned> ids;  // each cell at most once: shuffled for a full sweep, ascending for a bounded one
    std::uint64_t n_words = 0;  // words of those cells: what the sweep resamples
};

namespace detail {

// Ghost cells (copies of a neighbouring shard's cells) feed neighbourhoods but are never
// resampled; models whose cells have no such flag have none.
template <typename CellT>
bool is_ghost_cell(CellT const& cell) noexcept {
    if constexpr (requires { static_cast<bool>(cell.ghost); })
        return static_cast<bool>(cell.ghost);
    else
        return false;
}

// The 128-bit product of two 64-bit values (a GCC and Clang extension, hence the marker).
__extension__ using uint128 = unsigned __int128;

// Uniform in [0, n) for n > 0 by multiply-and-shift with rejection (no modulo bias).
template <typename Engine>
std::uint64_t uniform_below(Engine& rng, std::uint64_t n) {
    for (;;) {
        uint128 const product = static_cast<uint128>(static_cast<std::uint64_t>(rng())) * n;
        auto const low = static_cast<std::uint64_t>(product);
        if (low >= n || low >= (0 - n) % n) return static_cast<std::uint64_t>(product >> 64);
    }
}

// Older cells are drawn in runs of this many consecutive ids.
inline constexpr std::size_t older_run_cells = 64;

template <typename Engine>
void shuffle_ids(std::vector<unsigned>& ids, Engine& rng) {
    for (std::size_t i = ids.size(); i > 1; --i)
        std::swap(ids[i - 1], ids[uniform_below(rng, i)]);
}

}  // namespace detail

// The cells one sweep of `schedule` resamples, drawn with `rng` (any engine of 64-bit
// outputs). Reads the cell index, so it must not run beside intake. Empty cells are left out
// of bounded sweeps: they hold nothing to resample.
template <typename Model, typename Engine>
scheduled_cells schedule_cells(Model const& model, sweep_schedule const& schedule, Engine& rng) {
    scheduled_cells out;
    std::lock_guard<std::mutex> lock(model.cells_mutex);
    unsigned const n_cells = model.cell_count;
    auto words_of = [&](unsigned id) { return static_cast<std::uint64_t>(model.cells[id]->W.size()); };

    if (schedule.is_full()) {
        out.ids.reserve(n_cells);
        for (unsigned id = 0; id < n_cells; ++id)
            if (!detail::is_ghost_cell(*model.cells[id])) {
                out.ids.push_back(id);
                out.n_words += words_of(id);
            }
        detail::shuffle_ids(out.ids, rng);
        return out;
    }

    // The window: the latest distinct times recorded by intake, newest first.
    boost::unordered_flat_set<unsigned> taken;
    std::size_t const window = schedule.window.value_or(0);
    std::size_t times = 0;
    for (auto entry = model.poses_by_time.rbegin(); entry != model.poses_by_time.rend() && times < window;
         ++entry, ++times)
        for (auto const& pose : entry->second) {
            auto const id = model.lookup(pose);
            if (!id || *id >= n_cells) continue;
            auto const& cell = *model.cells[*id];
            if (cell.W.empty() || detail::is_ghost_cell(cell) || !taken.insert(*id).second) continue;
            out.ids.push_back(*id);
            out.n_words += words_of(*id);
        }

    std::uint64_t const budget = schedule.budget.value_or(0);
    std::size_t const older = n_cells - taken.size();
    if (out.n_words < budget && older > 0) {
        auto take = [&](unsigned id) {
            auto const& cell = *model.cells[id];
            if (cell.W.empty() || detail::is_ghost_cell(cell) || !taken.insert(id).second) return false;
            out.ids.push_back(id);
            out.n_words += words_of(id);
            return true;
        };
        // Older cells come in runs of consecutive ids from a uniform start (wrapping at the
        // end), so every cell is equally likely to be drawn, yet a run's cells, created
        // together, lie together in memory and share most of their neighbours: a sweep then
        // reads far fewer distinct cache lines than one over scattered cells, however large
        // the model has grown. Ids already taken are skipped and count as rejections: while
        // fewer than half of the ids are taken, most ids hit. Once rejections pass a quarter
        // of all cells, the window and the drawn cells must cover a large share of the model
        // (or most older cells are empty or ghosts), so a scan of the ids costs no more than
        // the work already done; the rest is drawn from it.
        std::size_t const run = std::min<std::size_t>(detail::older_run_cells, n_cells);
        std::size_t rejected = 0;
        std::size_t const rejection_limit = 16 + n_cells / 4;
        while (out.n_words < budget && rejected <= rejection_limit) {
            auto id = static_cast<unsigned>(detail::uniform_below(rng, n_cells));
            for (std::size_t i = 0; i < run && out.n_words < budget; ++i, id = id + 1 == n_cells ? 0 : id + 1)
                if (!take(id)) ++rejected;
        }
        if (out.n_words < budget) {
            std::vector<unsigned> rest;
            for (unsigned id = 0; id < n_cells; ++id) {
                auto const& cell = *model.cells[id];
                if (!cell.W.empty() && !detail::is_ghost_cell(cell) && !taken.contains(id)) rest.push_back(id);
            }
            for (std::size_t left = rest.size(); left > 0 && out.n_words < budget; --left) {
                std::size_t const pick = detail::uniform_below(rng, left);
                take(rest[pick]);
                rest[pick] = rest[left - 1];
            }
        }
    }
    // Ascending ids: workers walk memory in the order intake laid the cells out, and the
    // cells one batch holds are neighbours of each other.
    std::sort(out.ids.begin(), out.ids.end());
    return out;
}

}  // namespace navro
