// A worker's cells swept two at a time, their words in turn: each cell still draws what it
// would draw alone, a cell listed twice or locked by another sweep never deadlocks the worker,
// and the counts stay exact.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <navro/workers/refine_cells.hpp>

#include "model_checks.hpp"

namespace {

using model_checks::counts_match_cells;
using navro::TALVO_t;

// Cells at times far apart (no neighbours), each with words from its own part of the
// vocabulary, and random labels.
std::unique_ptr<TALVO_t> separate_cells(unsigned K, int n_cells, int words) {
    auto m = std::make_unique<TALVO_t>(static_cast<unsigned>(n_cells * words), K, 0.1, 0.01, 0.0);
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> topic(0, static_cast<int>(K) - 1);
    for (int c = 0; c < n_cells; ++c) {
        std::vector<int> w(static_cast<std::size_t>(words)), z(w.size());
        std::uniform_int_distribution<int> word(c * words, c * words + words / 4);  // repeats within the cell
        for (int& x : w) x = word(gen);
        for (int& x : z) x = topic(gen);
        m->add_observation({10 * c}, w.begin(), w.end(), true, z.begin(), z.end());
    }
    return m;
}

// With the model-wide counts fixed, cells share nothing a sweep changes, so a cell swept beside
// another draws label for label what it draws alone from the same generator. Cells of
// different lengths let each cell meet several partners and end beside one.
class CellPairs : public ::testing::TestWithParam<unsigned> {};

TEST_P(CellPairs, EachCellDrawsWhatItDrawsAlone) {
    if (!navro::sweeps_with_avx2()) GTEST_SKIP() << "cells are swept one after the other here";
    unsigned const K = GetParam();
    auto paired = separate_cells(K, 9, 150);
    auto alone = separate_cells(K, 9, 150);
    std::vector<int> const short_words(40, 3), short_labels(40, 1);
    for (auto* m : {paired.get(), alone.get()}) {
        m->update_global_model = false;
        // A short cell last, with a word of the first cell's: it ends beside a longer one.
        m->add_observation({1000}, short_words.begin(), short_words.end(), true, short_labels.begin(),
                           short_labels.end());
    }
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        navro::detail::cell_pairs<TALVO_t> sweeps(*paired, nullptr, nullptr, true);
        for (unsigned id = 0; id < paired->cell_count; ++id) sweeps.sweep(*paired->cells[id], seed * 100 + id);
        sweeps.finish();
        EXPECT_EQ(sweeps.cells(), paired->cell_count);
        for (unsigned id = 0; id < alone->cell_count; ++id) {
            xoshiro256pp rng(seed * 100 + id);
            alone->refine_cell(*alone->cells[id], true, rng);
        }
        for (unsigned id = 0; id < paired->cell_count; ++id)
            ASSERT_EQ(paired->cells[id]->Z, alone->cells[id]->Z) << "cell " << id << ", sweep " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(K, CellPairs, ::testing::Values(7u, 20u, 50u, 100u),
                         [](auto const& info) { return std::string("K").append(std::to_string(info.param)); });

// A list may name a cell more than once; it is swept once per listing, never beside itself.
TEST(CellPairs, ACellListedTwiceIsSweptTwiceInTurn) {
    auto m = separate_cells(20, 3, 100);
    std::vector<unsigned> const ids{0, 0, 1, 1, 2, 0};
    navro::sweep_result const result = navro::refine_cells(*m, ids, 1, 5);
    EXPECT_EQ(result.cells, ids.size());
    EXPECT_EQ(result.words, ids.size() * 100);
    EXPECT_TRUE(counts_match_cells(*m));
}

// Two sweeps of the same cells in opposite orders, on threads of their own: each worker holds
// one cell while it takes the next, so waiting for the second lock could deadlock.
TEST(CellPairs, SweepsInOppositeOrdersBesideEachOtherNeverDeadlock) {
    auto m = separate_cells(20, 8, 120);
    std::vector<unsigned> forward(m->cell_count), backward(m->cell_count);
    for (unsigned i = 0; i < m->cell_count; ++i) forward[i] = backward[m->cell_count - 1 - i] = i;
    std::thread other([&] {
        for (std::uint64_t s = 0; s < 60; ++s) navro::refine_cells(*m, backward, 1, 2 * s);
    });
    for (std::uint64_t s = 0; s < 60; ++s) navro::refine_cells(*m, forward, 1, 2 * s + 1);
    other.join();
    EXPECT_TRUE(counts_match_cells(*m));
}

// Several workers with their own copies of a small model's counts pair their cells, while the
// automatic topic count opens topics in the middle of pairs (a word of either cell may draw
// the held topic); afterwards every count matches the cells, through both drivers.
TEST(CellPairs, WorkersWithCopiesKeepCountsExactWhileTopicsOpen) {
    TALVO_t m(100, 20, 0.1, 0.01, 0.5);
    ASSERT_TRUE(navro::detail::worker_word_topic_counts::worthwhile(m.nZW));
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> word(0, 99), topic(0, 1);
    for (int t = 0; t < 48; ++t) {
        std::vector<int> w(200), z(200);
        for (int& x : w) x = word(gen);
        for (int& x : z) x = topic(gen);
        m.add_observation({t}, w.begin(), w.end(), true, z.begin(), z.end());
    }
    m.enable_auto_topics_size(true);  // topics 0 and 1 in use, topic 2 held open
    int const open_before = m.get_active_topics();
    std::vector<unsigned> ids(m.cell_count);
    for (unsigned i = 0; i < ids.size(); ++i) ids[i] = i;
    for (int s = 0; s < 4; ++s) {
        navro::parallel_refine(&m, 4);
        ASSERT_TRUE(counts_match_cells(m)) << "parallel_refine, sweep " << s;
        navro::refine_cells(m, ids, 4, static_cast<std::uint64_t>(s));
        ASSERT_TRUE(counts_match_cells(m)) << "refine_cells, sweep " << s;
    }
    EXPECT_GT(m.get_active_topics(), open_before);
}

}  // namespace
