// Reading, replacing and editing the model-wide topic model, scrambling labels, and
// forgetting cells.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_checks.hpp"

namespace {

using model_checks::counts_match_cells;
using model_checks::global_nZ;
using model_checks::pose;
using navro::TALVO_t;
using navro::TALVO_txy;

// Which standard exception a call raised, told apart exactly (invalid_argument is itself a
// logic_error), with its message; "none" when it returned.
template <typename Call>
std::string raised(Call call) {
    // Both invalid_argument and out_of_range derive from logic_error, so the logic_error handler
    // has to stay last: placed first, it would catch all three and every prefix would read
    // "logic_error: ". An exception outside that family is not caught here and fails the test in
    // GoogleTest itself.
    try {
        call();
    } catch (std::invalid_argument const& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (std::out_of_range const& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (std::logic_error const& e) {
        return std::string("logic_error: ") + e.what();
    }
    return "none";
}

// K = 3 topics over V = 4 words: entry k * V + w is 10 k + w, minus 7 for one negative count.
std::vector<int> flat_model() {
    std::vector<int> f;
    for (int k = 0; k < 3; ++k)
        for (int w = 0; w < 4; ++w) f.push_back(10 * k + w);
    // Index 5 is 1 * 4 + 1, so topic 1's count for word 1 becomes -7 instead of 11, and that
    // topic's total becomes 10 - 7 + 12 + 13 = 28.
    f[5] = -7;
    return f;
}

TEST(TopicModelAccess, FreshModelIsAllZeros) {
    TALVO_t m(4, 3, 0.1, 0.1, 0.0);
    EXPECT_EQ(m.get_topic_model(), std::vector<std::vector<int>>(3, std::vector<int>(4, 0)));
    EXPECT_EQ(m.get_topic_weights(), std::vector<int>(3, 0));
}

TEST(TopicModelAccess, FlatModelRoundTripsWithRowSumsAsTotals) {
    TALVO_t m(4, 3, 0.1, 0.1, 0.0);
    // The address is taken before the replacement and compared at the end, since equal totals
    // alone would not show that the storage stayed in place.
    auto const* const totals = m.nZ.data();
    auto f = flat_model();
    f.push_back(99);  // beyond K * V: ignored
    m.set_topic_model(f, {});

    std::vector<std::vector<int>> const rows{{0, 1, 2, 3}, {10, -7, 12, 13}, {20, 21, 22, 23}};
    EXPECT_EQ(m.get_topic_model(), rows);
    // Had the surplus 99 been counted into the last row, its total would be 185 instead of 20 + 21
    // + 22 + 23 = 86.
    EXPECT_EQ(m.get_topic_weights(), (std::vector<int>{6, 28, 86}));
    // nZW is indexed word first, while the nested rows above are topic first.
    EXPECT_EQ(m.nZW(1, 1).load(), -7);  // word 1, topic 1
    EXPECT_EQ(m.nZ.data(), totals) << "the totals were reallocated";
}

TEST(TopicModelAccess, ShortFlatModelIsRefusedWithNothingChanged) {
    TALVO_t m(4, 3, 0.1, 0.1, 0.0);
    // A non-zero model is loaded first, so that a refused call which had already cleared or partly
    // written the counts would show up against the snapshot.
    m.set_topic_model(flat_model(), {});
    auto const before = model_checks::snapshot(m);
    auto shorter = flat_model();
    shorter.pop_back();
    EXPECT_EQ(raised([&] { m.set_topic_model(shorter, {}); }),
              "invalid_argument: topic model has 11 entries, fewer than K * V = 12");
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

TEST(TopicModelAccess, TokenFormReplacesInPlace) {
    TALVO_t m(4, 3, 0.1, 0.1, 0.0);
    // This leaves 5 in topic 2 beforehand; if the new rows were added to the old counts instead of
    // replacing them, that topic's total would be 91, not 86.
    m.add_count(2, 2, 5);
    auto const* const totals = m.nZ.data();
    std::vector<std::vector<int>> const rows{{0, 1, 2, 3}, {10, -7, 12, 13}, {20, 21, 22, 23}};
    {
        // The inner block bounds the token's lifetime, so it is gone before the getters below run.
        auto token = m.activity_mgr->wait_for_write_token(std::chrono::milliseconds(0));
        ASSERT_NE(token, nullptr);
        m.set_topic_model(*token, rows, {});
    }
    EXPECT_EQ(m.get_topic_model(), rows);
    EXPECT_EQ(m.get_topic_weights(), (std::vector<int>{6, 28, 86}));
    EXPECT_EQ(m.nZ.data(), totals);
}

struct NestedCase {
    char const* name;
    std::vector<std::vector<int>> model;
    char const* outcome;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name for a
// failing parameter, where it would otherwise dump the struct's bytes.
void PrintTo(NestedCase const& c, std::ostream* os) { *os << c.name; }

class TokenFormRefusal : public ::testing::TestWithParam<NestedCase> {};

TEST_P(TokenFormRefusal, RaisesBeforeChangingAnything) {
    TALVO_t m(4, 3, 0.1, 0.1, 0.0);
    m.set_topic_model(flat_model(), {});
    auto const before = model_checks::snapshot(m);
    auto token = m.activity_mgr->wait_for_write_token(std::chrono::milliseconds(0));
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(raised([&] { m.set_topic_model(*token, GetParam().model, {}); }), GetParam().outcome);
    // The write token is still held while the model is compared with its snapshot.
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

// The model under test has V = 4, so these three rows have exactly V entries, one more and one
// fewer.
std::vector<int> const row(4, 1);
std::vector<int> const long_row(5, 1);
std::vector<int> const short_row(3, 1);
// Rows that are too long raise this same message despite its wording: any width other than V does,
// and so do too few rows. The other message is left for more than K rows that all have the right
// width.
char const* const too_small = "invalid_argument: Cannot set a nZW matrix which is smaller than original matrix";
char const* const too_many = "logic_error: Cannot set different size topic model.";

// Every row must have V entries, checked before the number of rows is compared with K.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFormRefusal,
    ::testing::Values(NestedCase{"Empty", {}, too_small}, NestedCase{"OneRowShort", {row, row}, too_small},
                      NestedCase{"FirstRowLong", {long_row, row, row}, too_small},
                      NestedCase{"LaterRowShort", {row, row, short_row}, too_small},
                      NestedCase{"OneRowTooMany", {row, row, row, row}, too_many},
                      NestedCase{"TooManyRowsOneLong", {row, row, row, long_row}, too_small}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(TopicModelAccess, AddCountMovesTotalAndEntry) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.add_count(3, 1, 0);
    EXPECT_EQ(global_nZ(m), (std::vector<int>{0, 0, 0, 0}));
    // Counts are signed and are not clamped at zero; the total and the entry both go to -2.
    m.add_count(3, 1, -2);
    EXPECT_EQ(global_nZ(m), (std::vector<int>{0, -2, 0, 0}));
    EXPECT_EQ(m.nZW(3, 1).load(), -2);
    // Word 9 and topic 3 are the last valid indices for V = 10 and K = 4.
    m.add_count(9, 3, 5);
    EXPECT_EQ(m.nZW(9, 3).load(), 5);
}

TEST(TopicModelAccess, RelabelMovesOneWordBetweenTopics) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    m.relabel(2, 1, 1);
    EXPECT_EQ(global_nZ(m), (std::vector<int>{0, 0, 0, 0}));
    // The arguments are word, old topic, new topic. The model holds no words, so the old topic
    // drops to -1 while the totals still sum to zero.
    m.relabel(2, 0, 1);
    EXPECT_EQ(global_nZ(m), (std::vector<int>{-1, 1, 0, 0}));
    EXPECT_EQ(m.nZW(2, 0).load(), -1);
    EXPECT_EQ(m.nZW(2, 1).load(), 1);
}

TEST(TopicModelAccess, EditsWithOutOfRangeArgumentsAreRefused) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    auto const before = model_checks::snapshot(m);
    EXPECT_EQ(raised([&] { m.add_count(10, 0, 1); }), "out_of_range: word 10 is out of range for V = 10");
    EXPECT_EQ(raised([&] { m.add_count(0, -1, 1); }), "out_of_range: topic -1 is out of range for K = 4");
    EXPECT_EQ(raised([&] { m.relabel(-1, 0, 1); }), "out_of_range: word -1 is out of range for V = 10");
    EXPECT_EQ(raised([&] { m.relabel(0, 4, 1); }), "out_of_range: topic 4 is out of range for K = 4");
    EXPECT_EQ(raised([&] { m.relabel(0, 1, 4); }), "out_of_range: topic 4 is out of range for K = 4");
    // Moving a word to its own topic normally changes nothing, but the topics are still
    // range-checked, so an invalid pair of equal topics is refused too.
    EXPECT_EQ(raised([&] { m.relabel(0, 4, 4); }), "out_of_range: topic 4 is out of range for K = 4");
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

// Lays out 12 cells on a 3 by 4 grid with 50 words each, 600 in all. Each cell holds every word of
// the 10-word vocabulary five times, and every label given is topic 0.
void fill(TALVO_txy& m) {
    for (int i = 0; i < 12; ++i) {
        std::vector<int> words, topics;
        for (int j = 0; j < 50; ++j) {
            words.push_back((i + j) % 10);
            topics.push_back(0);
        }
        m.addObservations(pose<TALVO_txy>(i % 3, i / 3, 0), words, topics, true);
    }
}

// Shuffling draws from the model's own fixed-seed engine, over all K topics even while
// refinement is limited to active_K, and moves the global counts whatever the learning flag.
TEST(ShuffleTopics, KeepsCountsExactAndDrawsTheSameForTheSameModel) {
    TALVO_txy a(10, 6, 0.1, 0.1, 0.5), b(10, 6, 0.1, 0.1, 0.5);
    fill(a);
    fill(b);
    // Only model a gets a limited topic range and a cleared learning flag. Equal labels in a and b
    // after one shuffle therefore show that neither setting affects the draws.
    a.enable_auto_topics_size(true);
    ASSERT_EQ(a.get_active_topics(), 3);
    a.update_global_model = false;

    a.shuffle_topics();
    b.shuffle_topics();
    EXPECT_TRUE(counts_match_cells(a));
    EXPECT_TRUE(counts_match_cells(b));
    for (unsigned i = 0; i < a.cells.size(); ++i) ASSERT_EQ(a.cells[i]->Z, b.cells[i]->Z) << "cell " << i;
    // 600 uniform draws over 6 topics: each topic expects 100 (sd about 9).
    for (int count : global_nZ(a)) {
        // The bounds lie more than five standard deviations from 100.
        EXPECT_GE(count, 50);
        EXPECT_LE(count, 150);
    }

    // Only a is shuffled again; an engine reseeded on each call would repeat the labels b still
    // holds.
    a.shuffle_topics();
    EXPECT_NE(a.cells[0]->Z, b.cells[0]->Z) << "the engine did not advance";
    EXPECT_TRUE(counts_match_cells(a));
}

TEST(Forget, EmptiesTheCellAndRemovesExactlyItsWords) {
    TALVO_txy m(10, 4, 0.1, 0.1, 0.0);
    fill(m);
    m.perplexity(true);
    // Cell 4 sits at (1, 1, 0), inside the grid, with other cells on both sides along x and y.
    unsigned const id = 4;
    auto const before = model_checks::snapshot(m);
    auto const& old = before.cells[id];
    m.update_global_model = false;  // forgetting takes the words out regardless

    EXPECT_TRUE(m.forget(static_cast<int>(id)));
    auto const& c = *m.cells[id];
    EXPECT_TRUE(c.W.empty());
    EXPECT_TRUE(c.Z.empty());
    // The per-topic counts keep their length K and are zeroed, unlike the word and label lists,
    // which become empty.
    EXPECT_EQ(c.nZ, std::vector<int>(4, 0));
    EXPECT_EQ(c.neighbor_ids, old.neighbor_ids);
    EXPECT_EQ(c.word_prob, old.word_prob);
    EXPECT_EQ(c.log_likelihood, old.log_likelihood);
    // The cell itself stays in the model: its pose still leads to the same id, which the
    // re-observation at the end relies on.
    EXPECT_EQ(m.lookup(m.cell_poses[id]), id);
    EXPECT_TRUE(counts_match_cells(m));  // the cell's words left the global counts exactly
    for (unsigned i = 0; i < m.cells.size(); ++i)
        if (i != id) {
            EXPECT_EQ(m.cells[i]->Z, before.cells[i].Z);
        }

    auto const after = model_checks::snapshot(m);
    // Forgetting a cell that is already empty succeeds and changes nothing.
    EXPECT_TRUE(m.forget(static_cast<int>(id)));
    EXPECT_TRUE(model_checks::unchanged_since(after, m));

    m.update_global_model = true;
    m.add_observation(m.cell_poses[id], std::vector<int>{7});
    EXPECT_EQ(m.cells[id]->W, (std::vector<int>{7}));
    // The new word went into the emptied cell, so no cell was created for a known pose.
    EXPECT_EQ(m.cell_count, before.cell_count);
}

// A random forget chooses among all cells but the newest; 60 draws over the other two miss
// one of them with probability 2^-59.
TEST(Forget, RandomChoiceNeverTakesTheNewestCell) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    for (int t = 0; t < 3; ++t) m.add_observation(pose<TALVO_t>(t), std::vector<int>{1, 2, 3});
    // A negative id asks for a random cell. Draws soon land on cells that are already empty, and
    // those return true as well.
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(m.forget(-1));
    EXPECT_TRUE(m.cells[0]->W.empty());
    EXPECT_TRUE(m.cells[1]->W.empty());
    EXPECT_EQ(m.cells[2]->W.size(), 3u);
    EXPECT_TRUE(counts_match_cells(m));
}

TEST(Forget, RandomForgetWithFewerThanTwoCellsDoesNothing) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    EXPECT_TRUE(m.forget(-1));
    m.add_observation(pose<TALVO_t>(0), std::vector<int>{1, 2});
    auto const before = model_checks::snapshot(m);
    // With a single cell, that cell is also the newest, so there is nothing to choose from. The id
    // -5 is treated like -1, not refused as out of range.
    EXPECT_TRUE(m.forget(-5));
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

TEST(Forget, IdOutOfRangeIsRefusedWithNothingChanged) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.0);
    for (int t = 0; t < 3; ++t) m.add_observation(pose<TALVO_t>(t), std::vector<int>{1});
    auto const before = model_checks::snapshot(m);
    // Id 3 equals the number of cells, the first value past the end; unlike a negative id it
    // raises.
    EXPECT_EQ(raised([&] { m.forget(3); }), "out_of_range: cell id 3 is out of range for 3 cells");
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

}  // namespace
