// One Gibbs sweep over a cell: when it does nothing, what it may change, how it fails on
// broken counts, how it grows the automatic topic count, and that it finds real topics.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model_checks.hpp"

namespace {

using model_checks::counts_match_cells;
using model_checks::global_nZ;
using model_checks::global_nZW;
using model_checks::pose;
using navro::TALVO_t;

// A cell whose own count of its first word's label is zero, with no neighbours: a sweep that
// actually starts on it must fail on that word.
void break_first_label_count(navro::Cell& c) { c.nZ[static_cast<unsigned>(c.Z[0])] = 0; }

TEST(Refine, CellStillBeingRegisteredIsSkipped) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>(20, 3));
    break_first_label_count(*m.cells[0]);
    auto const before = model_checks::snapshot(m);

    m.cell_count = 0;  // as while intake registers cell 0
    EXPECT_NO_THROW(m.refine(*m.cells[0], true));
    m.cell_count = 1;
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

TEST(Refine, NonWaitingSweepOfABusyCellReturnsAtOnce) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>(20, 3));
    break_first_label_count(*m.cells[0]);
    auto const before = model_checks::snapshot(m);

    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(m.cells[0]->cell_mutex);
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_NO_THROW(m.refine(*m.cells[0], false));
    release.set_value();
    holder.join();
    EXPECT_TRUE(model_checks::unchanged_since(before, m));

    // Once the lock is free the same call does start the sweep.
    EXPECT_THROW(m.refine(*m.cells[0], false), std::logic_error);
}

TEST(Refine, EmptyCellChangesNothing) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>{});
    m.add_observation(pose<TALVO_t>(1), std::vector<int>{1, 2, 3});
    auto const before = model_checks::snapshot(m);
    m.refine(*m.cells[0], true);
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

// The first word's label has no count to give up: the sweep fails before touching anything.
TEST(Refine, BrokenOwnCountsStopTheSweep) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>(20, 3));
    break_first_label_count(*m.cells[0]);
    auto const before = model_checks::snapshot(m);
    try {
        m.refine(*m.cells[0], true);
        ADD_FAILURE() << "no exception";
    } catch (std::logic_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot decrement neighborhood prior any further!");
    }
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
    EXPECT_TRUE(m.cells[0]->cell_mutex.try_lock()) << "the cell stayed locked";
    m.cells[0]->cell_mutex.unlock();
}

// Only the last word's label has no count to give up: the words before it are resampled and
// their moves stay counted in the model-wide totals once the sweep has failed. With alpha 10
// each of the 39 earlier words leaves topic 0 with probability about 0.4, so some move.
TEST(Refine, FailureMidSweepKeepsEarlierMovesCounted) {
    TALVO_t m(40, 4, 10.0, 0.1, 0.0);
    std::vector<int> words, topics(40, 0);
    for (int i = 0; i < 40; ++i) words.push_back(i);
    topics.back() = 1;
    m.addObservations(pose<TALVO_t>(0), words, topics, true);
    auto& c = *m.cells[0];
    c.nZ[1] = 0;

    EXPECT_THROW(m.refine(c, true), std::logic_error);
    EXPECT_EQ(c.Z.back(), 1);
    EXPECT_NE(std::vector<int>(c.Z.begin(), c.Z.end() - 1), std::vector<int>(39, 0));
    c.nZ[1] += 1;  // undo the corruption: the cell's counts again count its labels
    EXPECT_TRUE(counts_match_cells(m));
}

// 200 words over 5 topics: the chance that no label moves in a sweep is negligible.
TEST(Refine, LearningOffMovesCellLabelsOnly) {
    TALVO_t m(10, 5, 0.1, 0.1, 0.0);
    std::vector<int> words;
    for (int i = 0; i < 200; ++i) words.push_back(i % 10);
    m.add_observation(pose<TALVO_t>(0), words);
    m.add_observation(pose<TALVO_t>(1), words);
    auto const nZ = global_nZ(m);
    auto const nZW = global_nZW(m);
    auto const Z = m.cells[0]->Z;

    m.update_global_model = false;
    for (int sweep = 0; sweep < 3; ++sweep) m.refine(*m.cells[0], true);
    EXPECT_EQ(global_nZ(m), nZ);
    EXPECT_EQ(global_nZW(m), nZW);
    EXPECT_NE(m.cells[0]->Z, Z);
    EXPECT_TRUE(model_checks::cells_consistent(m));
}

TEST(Refine, SweepsKeepGlobalCountsEqualToTheCells) {
    TALVO_t m(12, 4, 0.1, 0.1, 0.0);
    for (int t = 0; t < 6; ++t) {
        std::vector<int> words;
        for (int i = 0; i < 30; ++i) words.push_back((t * 5 + i) % 12);
        m.add_observation(pose<TALVO_t>(t), words);  // adjacent in time: neighbours matter
    }
    for (int sweep = 0; sweep < 10; ++sweep)
        for (auto const& c : m.cells) m.refine(*c, true);
    EXPECT_TRUE(counts_match_cells(m));
}

// Topics 0 to 4 in use and topic 5 held out, with gamma so large that the held-out topic
// outweighs the open ones for every word (about 100 against at most about 15). A word that
// draws it opens the next one in the same sweep, so one sweep of 60 words opens several.
TEST(Refine, DrawingTheHeldOutTopicOpensTheNextWithinTheSweep) {
    TALVO_t m(10, 20, 0.1, 0.1, 1e4);
    std::vector<int> words, topics;
    for (int i = 0; i < 60; ++i) {
        words.push_back(i % 10);
        topics.push_back(i % 5);
    }
    m.addObservations(pose<TALVO_t>(0), words, topics, true);
    m.enable_auto_topics_size(true);
    ASSERT_EQ(m.next_new_topic.load(), 5);
    ASSERT_EQ(m.get_active_topics(), 6);

    m.refine(*m.cells[0], true);
    EXPECT_GE(m.get_active_topics(), 8);
    EXPECT_LE(m.get_active_topics(), 20);
    for (int z : m.cells[0]->Z) EXPECT_LT(z, m.get_active_topics());
    EXPECT_TRUE(counts_match_cells(m));
}

// After growth is switched off refinement still samples only the first active_K topics,
// although every prior weight is 1 again.
TEST(Refine, LabelsStayBelowActiveCount) {
    TALVO_t m(10, 10, 0.1, 0.1, 0.1);
    std::vector<int> words, topics;
    for (int i = 0; i < 200; ++i) {
        words.push_back(i % 10);
        topics.push_back(i % 2);
    }
    m.addObservations(pose<TALVO_t>(0), words, topics, true);
    m.addObservations(pose<TALVO_t>(1), words, topics, true);
    m.enable_auto_topics_size(true);
    for (int sweep = 0; sweep < 5; ++sweep)
        for (auto const& c : m.cells) m.refine(*c, true);
    int const grown = m.get_active_topics();
    ASSERT_LE(grown, 10);
    for (auto const& c : m.cells)
        for (int z : c->Z) ASSERT_LT(z, grown);

    m.enable_auto_topics_size(false);
    for (int sweep = 0; sweep < 5; ++sweep)
        for (auto const& c : m.cells) m.refine(*c, true);
    EXPECT_EQ(m.get_active_topics(), grown);
    for (auto const& c : m.cells)
        for (int z : c->Z) ASSERT_LT(z, grown);
    EXPECT_TRUE(counts_match_cells(m));
}

// Three disjoint vocabulary blocks, ten documents each, no neighbours (g_sigma 0, times two
// apart), taken in one after the other with a few sweeps after each, as a stream would be.
// A document of a block not seen yet finds its words in no topic, which makes an empty topic
// the likelier home, so every block settles in its own topic. With alpha = beta = 0.1 a
// separated document is near pure; the 80% bound leaves ample room.
TEST(Refine, SeparatedVocabulariesAreRecovered) {
    constexpr int blocks = 3, block_size = 8, docs_per_block = 10, words_per_doc = 40;
    TALVO_t m(blocks * block_size, blocks, 0.1, 0.1, 0.0);
    m.g_sigma = 0.0f;
    auto sweep_all = [&m](int sweeps) {
        for (int sweep = 0; sweep < sweeps; ++sweep)
            for (auto const& c : m.cells) m.refine(*c, true);
    };
    for (int d = 0; d < blocks * docs_per_block; ++d) {
        int const block = d % blocks;
        std::vector<int> words;
        for (int i = 0; i < words_per_doc; ++i) words.push_back(block * block_size + (i + d) % block_size);
        m.add_observation(pose<TALVO_t>(2 * d), words);
        sweep_all(5);
    }
    sweep_all(50);
    ASSERT_TRUE(counts_match_cells(m));

    std::vector<int> block_topic(blocks, -1);
    for (int d = 0; d < blocks * docs_per_block; ++d) {
        auto const& nZ = m.cells[static_cast<unsigned>(d)]->nZ;
        int best = 0;
        for (int k = 1; k < blocks; ++k)
            if (nZ[k] > nZ[best]) best = k;
        EXPECT_GE(nZ[best], words_per_doc * 8 / 10) << "document " << d;
        int& topic = block_topic[d % blocks];
        if (topic < 0) topic = best;
        EXPECT_EQ(best, topic) << "document " << d << " of block " << d % blocks;
    }
    EXPECT_NE(block_topic[0], block_topic[1]);
    EXPECT_NE(block_topic[0], block_topic[2]);
    EXPECT_NE(block_topic[1], block_topic[2]);
}

}  // namespace
