// Refinement of every cell spread over worker threads: every cell swept, counts kept exact
// under concurrency, worker failures brought back to the caller, and a stress run that grows
// the topic count while adjacent cells are refined at the same time.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "model_checks.hpp"

namespace {

using model_checks::counts_match_cells;
using model_checks::pose;
using navro::TALVO_txy;

// A grid of cells at one or more times, each holding `words` words, so neighbours matter.
void fill_grid(TALVO_txy& m, int times, int side, int words) {
    int next = 0;
    for (int t = 0; t < times; ++t)
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y) {
                std::vector<int> batch;
                for (int i = 0; i < words; ++i) batch.push_back(next++ % static_cast<int>(m.V));
                m.add_observation(pose<TALVO_txy>(t, x, y), batch);
            }
}

std::vector<std::vector<int>> all_labels(TALVO_txy const& m) {
    std::vector<std::vector<int>> labels;
    for (auto const& c : m.cells) labels.push_back(c->Z);
    return labels;
}

// A sweep of a cell of 60 words over 5 topics, from labels that are still close to random,
// leaves its labels unchanged with negligible probability, so a changed Z shows that the cell
// was refined.
void expect_every_cell_refined(std::vector<std::vector<int>> const& before, TALVO_txy const& m,
                               unsigned skip = ~0u) {
    for (unsigned i = 0; i < m.cells.size(); ++i)
        if (i != skip) {
            EXPECT_NE(m.cells[i]->Z, before[i]) << "cell " << i << " was not refined";
        }
}

// Adds a cell far from all others whose first word's label has no count to give up, so any
// sweep of it fails on that word; returns its id and the count it took away.
std::pair<unsigned, int> add_broken_isolated_cell(TALVO_txy& m) {
    m.add_observation(pose<TALVO_txy>(100, 100, 100), std::vector<int>(60, 1));
    unsigned const id = m.cell_count - 1;
    auto& cell = *m.cells[id];
    int& count = cell.nZ[static_cast<unsigned>(cell.Z[0])];
    int const saved = count;
    count = 0;
    return {id, saved};
}

class ParallelRefineThreads : public ::testing::TestWithParam<int> {};

TEST_P(ParallelRefineThreads, EveryCellIsRefinedAndCountsStayExact) {
    TALVO_txy m(30, 5, 0.1, 0.1, 0.0);
    fill_grid(m, 2, 3, 60);
    for (int call = 0; call < 3; ++call) {
        m.shuffle_topics();  // keeps the labels random, see above
        auto const before = all_labels(m);
        navro::parallel_refine(&m, GetParam());
        expect_every_cell_refined(before, m);
        ASSERT_TRUE(counts_match_cells(m)) << "after call " << call;
    }
    EXPECT_EQ(m.activity_mgr->readers.load(), 0);
}

// 1 and 2 threads, 8 threads, and more threads than the 18 cells.
INSTANTIATE_TEST_SUITE_P(Counts, ParallelRefineThreads, ::testing::Values(1, 2, 8, 40));

// A lone worker runs on the caller's thread; the caller's engine, which intake draws from,
// must come out of the call as it went in.
TEST(ParallelRefine, LeavesTheCallersEngineAsItWas) {
    TALVO_txy m(30, 5, 0.1, 0.1, 0.0);
    fill_grid(m, 2, 3, 60);
    for (int n : {1, 2}) {
        xoshiro256pp expected = navro::random;
        navro::parallel_refine(&m, n);
        for (int draw = 0; draw < 4; ++draw) EXPECT_EQ(expected(), navro::random()) << n << " threads";
    }
}

// A cell with a broken count fails whenever it is refined, so not failing shows that nothing
// was refined.
TEST(ParallelRefine, ZeroOrNegativeThreadsRefineNothing) {
    TALVO_txy m(30, 5, 0.1, 0.1, 0.0);
    fill_grid(m, 1, 3, 60);
    add_broken_isolated_cell(m);
    auto const before = model_checks::snapshot(m);
    for (int n : {0, -1, -100}) {
        EXPECT_NO_THROW(navro::parallel_refine(&m, n)) << n << " threads";
        EXPECT_TRUE(model_checks::unchanged_since(before, m)) << n << " threads";
    }
}

TEST(ParallelRefine, ModelWithoutCellsReturns) {
    TALVO_txy m(30, 5, 0.1, 0.1, 0.0);
    EXPECT_NO_THROW(navro::parallel_refine(&m, 4));
    EXPECT_EQ(m.cell_count, 0u);
}

// The broken cell's worker stops; the other workers finish the list, including the cells the
// failing worker had taken in its batch but not reached; the caller receives the sweep's own
// error once every thread has ended, and the model works on afterwards. The grids give
// batches of one cell and of several; a lone worker runs on the caller's thread, and its
// error must come back the same way.
struct failure_case {
    int side;
    int threads;
};

class ParallelRefineFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(ParallelRefineFailure, WorkerErrorReachesTheCallerAfterTheOthersFinish) {
    TALVO_txy m(30, 5, 0.1, 0.1, 0.0);
    auto const [side, threads] = GetParam();
    fill_grid(m, 2, side, 60);
    ASSERT_EQ(side < 8, navro::detail::refine_batch_size(m.cell_count + 1) == 1);
    auto const [broken, saved] = add_broken_isolated_cell(m);
    auto& cell = *m.cells[broken];
    auto const before = all_labels(m);

    try {
        navro::parallel_refine(&m, threads);
        ADD_FAILURE() << "no exception";
    } catch (std::logic_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot decrement neighborhood prior any further!");
    }
    if (threads > 1) expect_every_cell_refined(before, m, broken);
    EXPECT_EQ(cell.Z, before[broken]);
    EXPECT_EQ(m.activity_mgr->readers.load(), 0);
    EXPECT_TRUE(cell.cell_mutex.try_lock()) << "the failed cell stayed locked";
    cell.cell_mutex.unlock();

    cell.nZ[static_cast<unsigned>(cell.Z[0])] = saved;
    EXPECT_TRUE(counts_match_cells(m));
    auto const repaired = all_labels(m);
    EXPECT_NO_THROW(navro::parallel_refine(&m, threads));
    expect_every_cell_refined(repaired, m);
    EXPECT_TRUE(counts_match_cells(m));
}

INSTANTIATE_TEST_SUITE_P(Grids, ParallelRefineFailure,
                         ::testing::Values(failure_case{4, 4}, failure_case{16, 4}, failure_case{4, 1}),
                         [](auto const& info) {
                             return "side" + std::to_string(info.param.side) + "_threads" +
                                    std::to_string(info.param.threads);
                         });

// Many adjacent cells refined at once by 8 threads while the automatic topic count grows from
// 3 towards K. Sized to stay quick under a thread sanitizer. V = 50 gives every worker its own
// copy of nZW, as it is small; V = 300 too, as the sweep is long enough for eight copies of a
// larger one; V = 500 makes them share it.
class ParallelRefineStress : public ::testing::TestWithParam<unsigned> {};

TEST_P(ParallelRefineStress, GrowingTopicCountOnAGrid) {
    constexpr unsigned K = 20;
    TALVO_txy m(GetParam(), K, 0.1, 0.1, 0.5);
    ASSERT_EQ(GetParam() < 100, navro::detail::worker_word_topic_counts::worthwhile(m.nZW));
    m.enable_auto_topics_size(true);
    ASSERT_EQ(m.get_active_topics(), 3);
    fill_grid(m, 3, 20, 8);
    ASSERT_EQ(m.cell_count, 1200u);
    ASSERT_EQ(GetParam() <= 300, navro::detail::copies_counts(m, 8, navro::detail::counted_words(m)));

    for (int call = 0; call < 30; ++call) {
        navro::parallel_refine(&m, 8);
        int const active = m.get_active_topics();
        ASSERT_GE(active, 2);
        ASSERT_LE(active, static_cast<int>(K));
        for (auto const& c : m.cells)
            for (int z : c->Z) ASSERT_LT(z, active) << "after call " << call;
        ASSERT_TRUE(counts_match_cells(m)) << "after call " << call;
        for (float w : m.topic_prior_weights) ASSERT_TRUE(w == 0.0f || w == 1.0f || w == 0.5f) << w;
    }
    EXPECT_GT(m.get_active_topics(), 3);  // 9600 words, gamma 0.5: growth is certain
    EXPECT_EQ(m.activity_mgr->readers.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, ParallelRefineStress, ::testing::Values(50u, 300u, 500u),
                         [](auto const& info) { return std::string("V").append(std::to_string(info.param)); });

}  // namespace
