// Refinement schedules: which cells a sweep takes. Every cell at most once, the window exactly
// the cells of the latest time steps, the budget met to within one cell, ghost cells never,
// and the counts exact after bounded sweeps on every model kind and several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <navro/workers/refine_cells.hpp>

#include "model_checks.hpp"

namespace {

using model_checks::counts_match_cells;
using model_checks::pose;
using navro::schedule_cells;
using navro::sweep_schedule;
using navro::TALVO_txy;

sweep_schedule bounded(std::optional<std::size_t> window, std::optional<std::uint64_t> budget) {
    return sweep_schedule{window, budget};
}

// A stream of `times` steps of `side` x `side` cells; cell sizes vary from 1 to 13 words so
// that the budget cannot be met by counting cells.
template <typename Model>
void fill_stream(Model& m, int times, int side, int first_time = 0) {
    int next = 0;
    for (int t = first_time; t < first_time + times; ++t)
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y) {
                std::vector<int> words(static_cast<std::size_t>(1 + (next * 7) % 13));
                for (auto& w : words) w = next++ % static_cast<int>(m.V);
                m.add_observation(pose<Model>(t, x, y), words);
            }
}

template <typename Model>
std::uint64_t words_in(Model const& m, std::vector<unsigned> const& ids) {
    std::uint64_t n = 0;
    for (unsigned id : ids) n += m.cells[id]->W.size();
    return n;
}

template <typename Model>
std::set<unsigned> cells_at_times(Model const& m, int from, int to) {
    std::set<unsigned> ids;
    for (unsigned id = 0; id < m.cell_count; ++id)
        if (m.cell_poses[id][0] >= from && m.cell_poses[id][0] <= to && !m.cells[id]->W.empty()) ids.insert(id);
    return ids;
}

// Refines the listed cells on `threads` workers, as a sweep over a schedule does.
template <typename Model>
void refine_cells(Model& m, std::vector<unsigned> const& ids, int threads) {
    static std::uint64_t sweep = 0;
    navro::refine_cells(m, ids, threads, ++sweep);
}

struct ScheduleCase {
    std::string name;
    sweep_schedule schedule;
};

class EveryCellAtMostOnce : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(EveryCellAtMostOnce, IdsAreDistinctRegisteredAndNonEmpty) {
    TALVO_txy m(40, 5, 0.1, 0.1, 0.0);
    fill_stream(m, 12, 4);
    m.add_observation(pose<TALVO_txy>(11, 9, 9), std::vector<int>{});  // an empty cell in the window
    std::mt19937_64 rng(7);
    for (int sweep = 0; sweep < 50; ++sweep) {
        auto const chosen = schedule_cells(m, GetParam().schedule, rng);
        std::set<unsigned> const distinct(chosen.ids.begin(), chosen.ids.end());
        ASSERT_EQ(distinct.size(), chosen.ids.size()) << "a cell was chosen twice";
        ASSERT_LT(*distinct.rbegin(), m.cell_count);
        EXPECT_EQ(chosen.n_words, words_in(m, chosen.ids));
        if (!GetParam().schedule.is_full()) {
            for (unsigned id : chosen.ids) ASSERT_FALSE(m.cells[id]->W.empty()) << "empty cell " << id;
            // Bounded sweeps walk the cells in creation order, which keeps neighbours together.
            ASSERT_TRUE(std::is_sorted(chosen.ids.begin(), chosen.ids.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, EveryCellAtMostOnce,
    ::testing::Values(ScheduleCase{"full", {}}, ScheduleCase{"window", bounded(3, std::nullopt)},
                      ScheduleCase{"window_and_budget", bounded(2, 200)},
                      ScheduleCase{"budget_only", bounded(std::nullopt, 150)},
                      ScheduleCase{"budget_beyond_all_words", bounded(1, 1'000'000)}),
    [](auto const& info) { return info.param.name; });

TEST(Schedule, FullTakesEveryRegisteredCellOnce) {
    TALVO_txy m(40, 5, 0.1, 0.1, 0.0);
    fill_stream(m, 3, 3);
    m.add_observation(pose<TALVO_txy>(1, 7, 7), std::vector<int>{});
    std::mt19937_64 rng(1);
    auto chosen = schedule_cells(m, sweep_schedule{}, rng);
    std::sort(chosen.ids.begin(), chosen.ids.end());
    std::vector<unsigned> all(m.cell_count);
    for (unsigned i = 0; i < m.cell_count; ++i) all[i] = i;
    EXPECT_EQ(chosen.ids, all);
}

// Times arrive out of order (time 3 after time 5): the window is the latest times by value.
TEST(Schedule, WindowIsExactlyTheCellsOfTheLatestTimes) {
    TALVO_txy m(40, 5, 0.1, 0.1, 0.0);
    fill_stream(m, 3, 4, 0);
    fill_stream(m, 2, 4, 4);
    fill_stream(m, 1, 4, 3);
    std::mt19937_64 rng(2);
    for (std::size_t window : {1, 2, 3}) {
        auto const chosen = schedule_cells(m, bounded(window, std::nullopt), rng);
        int const from = 6 - static_cast<int>(window);
        EXPECT_EQ(std::set<unsigned>(chosen.ids.begin(), chosen.ids.end()), cells_at_times(m, from, 5))
            << "window " << window;
    }
}

TEST(Schedule, WindowOnlySweepLeavesEveryOlderCellAlone) {
    TALVO_txy m(40, 5, 0.1, 0.1, 0.0);
    fill_stream(m, 6, 4);
    std::vector<std::vector<int>> before;
    for (auto const& cell : m.cells) before.push_back(cell->Z);
    std::mt19937_64 rng(3);
    for (int sweep = 0; sweep < 20; ++sweep) refine_cells(m, schedule_cells(m, bounded(2, std::nullopt), rng).ids, 3);
    auto const window = cells_at_times(m, 4, 5);
    std::size_t changed = 0;
    for (unsigned id = 0; id < m.cell_count; ++id)
        if (window.contains(id))
            changed += m.cells[id]->Z != before[id];
        else
            EXPECT_EQ(m.cells[id]->Z, before[id]) << "cell " << id << " outside the window was resampled";
    EXPECT_GT(changed, window.size() / 2);  // the window itself was refined
    EXPECT_TRUE(counts_match_cells(m));
}

// The window always whole; older cells added until the budget is reached, so the total
// overshoots by less than the last cell's words; a budget beyond all words takes every cell.
TEST(Schedule, WordsMeetTheBudgetWithinOneCell) {
    TALVO_txy m(40, 5, 0.1, 0.1, 0.0);
    fill_stream(m, 20, 5);
    auto const window = cells_at_times(m, 18, 19);
    std::uint64_t const window_words = words_in(m, {window.begin(), window.end()});
    std::uint64_t largest = 0, total = 0;
    for (auto const& cell : m.cells) {
        largest = std::max<std::uint64_t>(largest, cell->W.size());
        total += cell->W.size();
    }
    std::mt19937_64 rng(4);
    for (std::uint64_t budget : {std::uint64_t{0}, window_words / 2, window_words + 1, window_words + 37,
                                 window_words + 600, total - 1, total}) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            auto const chosen = schedule_cells(m, bounded(2, budget), rng);
            std::set<unsigned> const ids(chosen.ids.begin(), chosen.ids.end());
            ASSERT_TRUE(std::includes(ids.begin(), ids.end(), window.begin(), window.end())) << "budget " << budget;
            if (budget <= window_words) {
                EXPECT_EQ(ids, window) << "budget " << budget;
            } else {
                ASSERT_GE(chosen.n_words, budget);
                EXPECT_LT(chosen.n_words - budget, largest) << "budget " << budget;
            }
        }
    }
    auto const all = schedule_cells(m, bounded(2, std::uint64_t{1} << 40), rng);
    EXPECT_EQ(all.ids.size(), m.cell_count);
}

TEST(Schedule, EmptyModelAndWindowsBeyondTheStream) {
    TALVO_txy m(40, 5, 0.1, 0.1, 0.0);
    std::mt19937_64 rng(5);
    for (auto const& schedule : {sweep_schedule{}, bounded(2, std::nullopt), bounded(2, 100), bounded(std::nullopt, 100)}) {
        auto const chosen = schedule_cells(m, schedule, rng);
        EXPECT_TRUE(chosen.ids.empty());
        EXPECT_EQ(chosen.n_words, 0u);
    }
    fill_stream(m, 3, 2);
    auto const chosen = schedule_cells(m, bounded(1000, std::nullopt), rng);
    EXPECT_EQ(chosen.ids.size(), m.cell_count);
    EXPECT_EQ(chosen.n_words, words_in(m, chosen.ids));
}

// Over many sweeps the draw visits every older cell about equally often: 400 older cells of
// one word, 40 drawn per sweep, 2,000 sweeps give each cell 200 draws on average (sd about 13).
TEST(Schedule, OlderCellsAreVisitedEquallyOften) {
    navro::TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    for (int t = 0; t < 401; ++t) m.add_observation(pose<navro::TALVO_t>(t), std::vector<int>{t % 10});
    std::mt19937_64 rng(6);
    std::vector<int> hits(400, 0);
    for (int sweep = 0; sweep < 2000; ++sweep)
        for (unsigned id : schedule_cells(m, bounded(1, 41), rng).ids)
            if (id < 400) ++hits[id];
    ASSERT_EQ(std::accumulate(hits.begin(), hits.end(), 0), 2000 * 40);
    auto const [low, high] = std::minmax_element(hits.begin(), hits.end());
    EXPECT_GT(*low, 120);
    EXPECT_LT(*high, 280);
}

// Ghost cells (a neighbouring shard's cells) are never chosen, in any schedule.
TEST(Schedule, GhostCellsAreNeverChosen) {
    TALVO_txy m(40, 5, 0.1, 0.1, 0.0);
    fill_stream(m, 20, 3);
    std::size_t own = 0;
    for (auto& cell : m.cells) own += !(cell->ghost = cell->id % 3 == 0);
    std::mt19937_64 rng(8);
    for (auto const& schedule : {sweep_schedule{}, bounded(6, std::nullopt), bounded(2, 60),
                                 bounded(std::nullopt, 1u << 20), bounded(1, 1u << 20)}) {
        auto const chosen = schedule_cells(m, schedule, rng);
        for (unsigned id : chosen.ids) EXPECT_FALSE(m.cells[id]->ghost) << "ghost cell " << id;
        if (schedule.budget == (1u << 20) || schedule.is_full()) {
            EXPECT_EQ(chosen.ids.size(), own);
        }
    }
}

// The counts stay the exact sums of the labels after bounded sweeps with the automatic topic
// count growing, on every model kind and several threads.
template <typename Model>
class BoundedSweeps : public ::testing::Test {};
using ModelKinds = ::testing::Types<navro::TALVO_t, navro::TALVO_txy, navro::TALVO_xy>;
TYPED_TEST_SUITE(BoundedSweeps, ModelKinds);

TYPED_TEST(BoundedSweeps, CountsStayExactWithAutoTopicsOnSeveralThreads) {
    TypeParam m(30, 12, 0.1, 0.1, 0.5);
    m.enable_auto_topics_size(true);
    std::mt19937_64 rng(9);
    for (int step = 0; step < 12; ++step) {
        fill_stream(m, 1, 3, step);
        for (int threads : {1, 4}) refine_cells(m, schedule_cells(m, bounded(2, 150), rng).ids, threads);
        m.update_gamma();  // workers may leave the open-topic count a step behind the counts
        ASSERT_TRUE(counts_match_cells(m)) << "after step " << step;
    }
    EXPECT_GT(m.get_active_topics(), 3);
}

}  // namespace
