// Perplexity measures over the whole model, one time step, one cell, its words, and topic or
// word data supplied by the caller.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_checks.hpp"

namespace {

using model_checks::pose;
using navro::TALVO_t;
using navro::TALVO_txy;

// The message must match e.what() in full, so a reworded error breaks the tests that use this
// helper. Exception is named by the caller and Call is deduced. A type not derived from Exception
// passes the catch clause and fails the test as an uncaught exception.
template <typename Exception, typename Call>
void expect_refused(Call call, std::string const& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (Exception const& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// exp(-sum of log_likelihood / sum of word counts) over the given cells, as stored.
template <typename Model>
double stored_perplexity(Model const& m, std::vector<unsigned> const& ids) {
    // Both sums are taken before the division, so a long cell weighs more than a short one. Cells
    // without words would leave N at 0 and give NaN.
    double L = 0, N = 0;
    for (unsigned id : ids) {
        L += m.cells[id]->log_likelihood;
        N += static_cast<double>(m.cells[id]->Z.size());
    }
    return std::exp(-L / N);
}

TEST(CellPerplexityTopic, FreshModelGivesTheTopicCount) {
    TALVO_t m(10, 4, 0.5, 0.1, 0.0);
    // Each topic has the share 0.5 / (4 * 0.5) = 1/4.
    EXPECT_DOUBLE_EQ(m.cell_perplexity_topic({1, 1, 1, 1}), 4.0);  // exp(4 ln 4 / 4)
    EXPECT_DOUBLE_EQ(m.cell_perplexity_topic({1, 1, 1, 1, 9}), 4.0);  // extra entries ignored
    // With no counted words there is nothing to average, and the result is exactly 1 instead of 0
    // / 0.
    EXPECT_EQ(m.cell_perplexity_topic({0, 0, 0, 0}), 1.0);
}

// nZ = [3, 1, 0, 0]: D = 4 * 0.5 + 4. Negative model totals are used as they are (unlike
// in topic_perplexity): the log of a negative number makes the result NaN.
TEST(CellPerplexityTopic, WeighsTopicsByTheModelTotals) {
    TALVO_t m(10, 4, 0.5, 0.1, 0.0);
    m.add_count(0, 0, 3);
    m.add_count(1, 1, 1);
    // The shares are (nZ[k] + 0.5) / 6, and the query {2, 1, 1, 0} weighs their logs. Topic 3 has
    // weight 0 and adds no term. T is about 4.949, so the perplexity is about exp(1.237) = 3.45.
    double const T = -(2 * std::log(3.5 / 6) + 1 * std::log(1.5 / 6) + 1 * std::log(0.5 / 6));
    EXPECT_NEAR(m.cell_perplexity_topic({2, 1, 1, 0}), std::exp(T / 4), 1e-12);

    // This takes nZ[3] to -1, so its smoothed count is -1 + 0.5 = -0.5. The next query gives topic
    // 3 one word so that this log carries weight.
    m.add_count(2, 3, -1);
    EXPECT_TRUE(std::isnan(m.cell_perplexity_topic({2, 1, 1, 1})));
}

TEST(CellPerplexityTopic, FewerThanKEntriesAreRefused) {
    TALVO_t m(10, 4, 0.5, 0.1, 0.0);
    expect_refused<std::invalid_argument>([&] { m.cell_perplexity_topic({1, 1, 1}); },
                                          "topic_counts has 3 entries, fewer than K = 4");
    expect_refused<std::invalid_argument>([&] { m.cell_perplexity_topic({}); },
                                          "topic_counts has 0 entries, fewer than K = 4");
}

// With no model-wide counts every word has probability 1/V under any topic mix.
TEST(CellPerplexityWord, FreshModelGivesTheVocabularySize) {
    TALVO_t m(7, 3, 0.1, 0.1, 0.0);
    // Each topic gives a word 0.1 / (7 * 0.1) = 1/7, and the topic weights sum to 1, so the mix
    // cancels out. The tolerance covers rounding in the sums.
    EXPECT_NEAR(m.cell_perplexity_word({0, 3, 6}, {2, 0, 5}), 7.0, 1e-9);
    EXPECT_NEAR(m.cell_perplexity_word({4}, {0, 0, 0}), 7.0, 1e-9);
}

TEST(CellPerplexityWord, DegenerateInputsGiveFloatingPointResults) {
    TALVO_t m(7, 3, 0.1, 0.1, 0.0);
    // No words means an average over zero terms, which is NaN and not an exception.
    EXPECT_TRUE(std::isnan(m.cell_perplexity_word({}, {1, 1, 1})));
    // An empty mix leaves no topic to sum over, so each word has probability 0, its log is minus
    // infinity and the perplexity is infinite. Too few counts are accepted here, whereas
    // cell_perplexity_topic refuses them.
    EXPECT_EQ(m.cell_perplexity_word({1, 2}, {}), std::numeric_limits<double>::infinity());
}

TEST(CellPerplexityWord, ScoresThroughTheGivenTopicMix) {
    TALVO_t m(4, 2, 0.5, 0.25, 0.0);
    // Word 0 is counted twice under topic 0, and words 1 and 3 once each under topic 1. The 1
    // added in both denominators is V * beta = 4 * 0.25 and K * alpha = 2 * 0.5.
    m.addObservations(pose<TALVO_t>(0), {0, 0, 1, 3}, {0, 0, 1, 1}, true);  // nZ [2, 2]
    // p(w) = sum_k (nZW(w,k) + 0.25) / (nZ[k] + 1) * (tc[k] + 0.5) / (M + 1), tc = [3, 1], M = 4
    auto p = [](double n0, double n1) { return (n0 + 0.25) / 3 * 3.5 / 5 + (n1 + 0.25) / 3 * 1.5 / 5; };
    // p(2, 0) is 0.525 + 0.025 = 0.55 for word 0 and p(0, 1) is about 0.0583 + 0.125 = 0.1833 for
    // word 1. The result is 1 / sqrt(0.55 * 0.1833), about 3.15.
    double const expected = std::exp(-(std::log(p(2, 0)) + std::log(p(0, 1))) / 2);
    EXPECT_NEAR(m.cell_perplexity_word({0, 1}, {3, 1}), expected, 1e-12);
}

TEST(CellPerplexityWord, OutOfRangeInputIsRefused) {
    TALVO_t m(7, 3, 0.1, 0.1, 0.0);
    // Valid words run from 0 to V - 1, so 7 is the first one too large. The valid word 1 before it
    // does not hide the error.
    expect_refused<std::out_of_range>([&] { m.cell_perplexity_word({1, 7}, {1, 1, 1}); },
                                      "word 7 is out of range for V = 7");
    expect_refused<std::out_of_range>([&] { m.cell_perplexity_word({-1}, {1}); },
                                      "word -1 is out of range for V = 7");
    expect_refused<std::invalid_argument>([&] { m.cell_perplexity_word({1}, {1, 1, 1, 1}); },
                                          "topic_counts has 4 entries, more than K = 3");
}

TEST(WordTopicPerplexity, ComparesEachLabelWithAllWords) {
    TALVO_t m(10, 2, 0.1, 0.1, 0.0);
    m.addObservations(pose<TALVO_t>(0), {4, 5, 6}, {0, 0, 1}, true);  // nZ [2, 1], S = 3 + 2
    // Each word gets S / (nZ[label] + 1), where S is the 3 counted words plus K = 2. The two words
    // labelled 0 therefore share 5 / 3, and the one labelled 1 gets 5 / 2.
    EXPECT_EQ(m.word_topic_perplexity(pose<TALVO_t>(0)), (std::vector<float>{5.0f / 3, 5.0f / 3, 5.0f / 2}));
    m.add_observation(pose<TALVO_t>(1), std::vector<int>{});
    EXPECT_TRUE(m.word_topic_perplexity(pose<TALVO_t>(1)).empty());
}

// nZ = [3, 0, -2] after direct edits: D = 3 * 0.5 + 1, and negative totals count as 0.
TEST(TopicPerplexity, ScoresTheCellsMixAgainstTheModelTotals) {
    TALVO_t m(10, 3, 0.5, 0.1, 0.0);
    // The last argument is false, so these labels stay out of the model totals, and the two
    // add_count calls below supply all of nZ.
    m.addObservations(pose<TALVO_t>(0), {1, 2, 3}, {0, 0, 2}, false);
    m.add_count(1, 0, 3);
    m.add_count(1, 2, -2);
    // The net total 3 - 2 = 1 enters D, while the numerator of topic 2 uses 0 in place of -2. Its
    // term is thus log(0.5 / 2.5), and the final value is about 1.37.
    double const D = 2.5;
    double const T = -(2 * std::log(3.5 / D) + 1 * std::log(0.5 / D));
    EXPECT_NEAR(m.topic_perplexity(pose<TALVO_t>(0)), std::exp(T / 3), 1e-12);

    m.add_observation(pose<TALVO_t>(1), std::vector<int>{});
    EXPECT_EQ(m.topic_perplexity(pose<TALVO_t>(1)), 1.0);
}

// The order of insertion fixes the indices the tests use: cells 0 and 3 lie at time 2, cells 1 and
// 2 at time 5. Time 2 is deliberately not contiguous in m.cells.
class PerplexityModel : public ::testing::Test {
protected:
    PerplexityModel() {
        m.add_observation(pose<TALVO_txy>(2, 0, 0), std::vector<int>{1, 2, 3, 3});
        m.add_observation(pose<TALVO_txy>(5, 0, 0), std::vector<int>{4, 5});
        m.add_observation(pose<TALVO_txy>(5, 1, 0), std::vector<int>{5, 6, 7});
        m.add_observation(pose<TALVO_txy>(2, 9, 9), std::vector<int>{8});
    }
    // As a member, the model is built before the constructor body runs, and each test gets its own
    // fixture and so a model with no scores yet.
    TALVO_txy m{10, 3, 0.1, 0.1, 0.0};
};

TEST_F(PerplexityModel, NeverScoredCellsReadAsStored) {
    auto const p = pose<TALVO_txy>(2, 0, 0);
    EXPECT_EQ(m.perplexity(p, false), 1.0);  // exp(0)
    EXPECT_TRUE(m.word_perplexity(p, false).empty());
    EXPECT_EQ(m.perplexity(false), 1.0);
}

TEST_F(PerplexityModel, WholeModelAgreesWithTheStoredScores) {
    double const scored = m.perplexity(true);
    for (auto const& c : m.cells) EXPECT_EQ(c->word_prob.size(), c->W.size());
    // The tolerance is relative because the two sums may round differently.
    EXPECT_NEAR(scored, stored_perplexity(m, {0, 1, 2, 3}), 1e-12 * scored);
    EXPECT_GT(scored, 1.0);
    // Without rescoring, the same stored values are read again, so exact equality is required.
    EXPECT_EQ(m.perplexity(false), scored);
}

TEST_F(PerplexityModel, PoseFormsScoreOneCell) {
    auto const p = pose<TALVO_txy>(5, 1, 0);
    double const scored = m.perplexity(p, true);
    EXPECT_NEAR(scored, stored_perplexity(m, {2}), 1e-12 * scored);
    EXPECT_TRUE(m.cells[0]->word_prob.empty()) << "another cell was scored";
    EXPECT_EQ(m.perplexity(p, false), scored);

    // Clearing the stored probabilities separates the two modes: false returns the empty vector as
    // it is, true fills it again with one entry for each of the words 5, 6 and 7.
    m.cells[2]->word_prob.clear();
    EXPECT_TRUE(m.word_perplexity(p, false).empty());
    EXPECT_EQ(m.word_perplexity(p, true).size(), 3u);
}

// A time between observed times scores the next later one; past the last there is none.
TEST_F(PerplexityModel, TimeStepIsTheFirstObservedAtOrAfter) {
    double const at_5 = m.time_perplexity(5, true);
    EXPECT_NEAR(at_5, stored_perplexity(m, {1, 2}), 1e-12 * at_5);
    EXPECT_TRUE(m.cells[0]->word_prob.empty()) << "a cell of time 2 was scored";
    // Time 3 has no cells, so both calls resolve to time 5. The first one relies on the scores
    // stored by the call above.
    EXPECT_EQ(m.time_perplexity(3, false), at_5);
    EXPECT_EQ(m.time_perplexity(3, true), at_5);

    double const at_2 = m.time_perplexity(-100, true);
    EXPECT_NEAR(at_2, stored_perplexity(m, {0, 3}), 1e-12 * at_2);
    // The last observed time is 5, so time 6 selects no cells and has nothing to average.
    EXPECT_TRUE(std::isnan(m.time_perplexity(6, true)));
}

TEST(Perplexity, EmptyModelHasNoPerplexity) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    EXPECT_TRUE(std::isnan(m.perplexity(true)));
    EXPECT_TRUE(std::isnan(m.time_perplexity(0, true)));
}

TEST_F(PerplexityModel, PoseWithoutCellGivesNeutralResultsAndAddsNothing) {
    auto const before = model_checks::snapshot(m);
    // A pose lookup is exact: time 3 does not move on to time 5 as it would in time_perplexity.
    // The snapshot shows that asking for a score does not create the cell.
    auto const p = pose<TALVO_txy>(3, 0, 0);
    EXPECT_TRUE(std::isnan(m.perplexity(p, true)));
    EXPECT_TRUE(m.word_perplexity(p, true).empty());
    EXPECT_TRUE(m.word_topic_perplexity(p).empty());
    EXPECT_EQ(m.topic_perplexity(p), 1.0);
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

}  // namespace
