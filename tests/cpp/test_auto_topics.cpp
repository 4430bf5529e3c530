// The automatic topic count: which topics are open, which one is held out with weight gamma,
// how many leading topics refinement samples, and when intake grows the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <navro/workers/refine_cells.hpp>

#include "model_checks.hpp"

namespace {

using model_checks::pose;
using navro::TALVO_t;

std::vector<int> all_topics_up_to(int k) {
    std::vector<int> topics;
    for (int i = 0; i < k; ++i) topics.push_back(i);
    return topics;
}

TEST(AutoTopics, FreshModelOpensTwoTopicsAndHoldsOutTheThird) {
    TALVO_t m(10, 10, 0.1, 0.1, 0.1);
    m.enable_auto_topics_size(true);
    EXPECT_EQ(m.topic_prior_weights, (std::vector<float>{1, 1, 0.1f, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.next_new_topic.load(), 2);
    EXPECT_EQ(m.get_active_topics(), 3);
}

TEST(AutoTopics, TwoTopicsHoldNothingOut) {
    TALVO_t m(10, 2, 0.1, 0.1, 0.1);
    m.enable_auto_topics_size(true);
    EXPECT_EQ(m.topic_prior_weights, (std::vector<float>{1, 1}));
    EXPECT_EQ(m.get_active_topics(), 2);
    EXPECT_EQ(m.next_new_topic.load(), -1);
}

// Topics 0, 1 and 3 hold words: the gap at 2 is held out and topic 3 stays open.
TEST(AutoTopics, GapBelowHighestUsedTopicIsHeldOut) {
    TALVO_t m(10, 6, 0.1, 0.1, 0.5);
    m.addObservations(pose<TALVO_t>(0), {1, 2, 3}, {0, 1, 3}, true);
    m.enable_auto_topics_size(true);
    EXPECT_EQ(m.topic_prior_weights, (std::vector<float>{1, 1, 0.5f, 1, 0, 0}));
    EXPECT_EQ(m.next_new_topic.load(), 2);
    EXPECT_EQ(m.get_active_topics(), 4);
}

// Only topic 5 of K = 6 holds words; topics 0 and 1 stay open though empty.
TEST(AutoTopics, EmptyLowTopicsStayOpen) {
    TALVO_t m(10, 6, 0.1, 0.1, 0.5);
    m.addObservations(pose<TALVO_t>(0), {1}, {5}, true);
    m.enable_auto_topics_size(true);
    EXPECT_EQ(m.topic_prior_weights, (std::vector<float>{1, 1, 0.5f, 0, 0, 1}));
    EXPECT_EQ(m.get_active_topics(), 6);
}

// When every topic holds words none is held out and the marker keeps its last value.
TEST(AutoTopics, AllTopicsUsedKeepsTheLastHeldOutMarker) {
    TALVO_t m(10, 4, 0.1, 0.1, 0.1);
    m.enable_auto_topics_size(true);
    ASSERT_EQ(m.next_new_topic.load(), 2);
    m.addObservations(pose<TALVO_t>(0), {1, 2, 3, 4}, all_topics_up_to(4), true);

    EXPECT_EQ(m.topic_prior_weights, (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(m.get_active_topics(), 4);
    EXPECT_EQ(m.next_new_topic.load(), 3);
    m.addObservations(pose<TALVO_t>(0), {5}, {3}, true);  // triggers again; nothing moves
    EXPECT_EQ(m.topic_prior_weights, (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(m.next_new_topic.load(), 3);
}

// Growth to active_K = 7 with K = 20, then switching off: all weights 1 and no marker, but
// refinement keeps sampling the first 7 topics.
TEST(AutoTopics, SwitchingOffKeepsActiveCount) {
    TALVO_t m(10, 20, 0.1, 0.1, 0.1);
    m.addObservations(pose<TALVO_t>(0), {1, 1, 1, 1, 1}, all_topics_up_to(5), true);
    m.enable_auto_topics_size(true);
    ASSERT_EQ(m.next_new_topic.load(), 5);
    ASSERT_EQ(m.get_active_topics(), 6);
    m.addObservations(pose<TALVO_t>(1), {2}, {5}, true);
    ASSERT_EQ(m.next_new_topic.load(), 6);
    ASSERT_EQ(m.get_active_topics(), 7);

    m.enable_auto_topics_size(false);
    EXPECT_EQ(m.topic_prior_weights, std::vector<float>(20, 1.0f));
    EXPECT_EQ(m.next_new_topic.load(), -1);
    EXPECT_EQ(m.get_active_topics(), 7);
}

TEST(AutoTopics, GammaZeroRefusesBothSwitchesAndChangesNothing) {
    for (bool enable : {true, false}) {
        TALVO_t m(10, 5, 0.1, 0.1, 0.0);
        m.add_observation(pose<TALVO_t>(0), std::vector<int>{1, 2});
        auto const before = model_checks::snapshot(m);
        try {
            m.enable_auto_topics_size(enable);
            ADD_FAILURE() << "no exception for enable = " << enable;
        } catch (std::logic_error const& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot enable auto topic size when gamma is 0");
        }
        EXPECT_TRUE(model_checks::unchanged_since(before, m));
    }
}

// update_gamma itself never looks at gamma: with gamma 0 the held-out topic weighs 0.
TEST(AutoTopics, UpdateGammaAppliesThePatternWithoutTheGammaCheck) {
    TALVO_t m(10, 5, 0.1, 0.1, 0.0);
    m.update_gamma();
    EXPECT_EQ(m.topic_prior_weights, (std::vector<float>{1, 1, 0, 0, 0}));
    EXPECT_EQ(m.next_new_topic.load(), 2);
    EXPECT_EQ(m.get_active_topics(), 3);
}

// Every word given the held-out topic opens it before the next word is compared: the second
// word carries the topic that the first one's recomputation held out.
TEST(AutoTopics, GivenHeldOutTopicOpensTheNextOneWordByWord) {
    TALVO_t m(10, 10, 0.1, 0.1, 0.1);
    m.enable_auto_topics_size(true);
    m.addObservations(pose<TALVO_t>(0), {1, 1}, {2, 3}, true);
    EXPECT_EQ(m.next_new_topic.load(), 4);
    EXPECT_EQ(m.get_active_topics(), 5);
    EXPECT_EQ(m.topic_prior_weights, (std::vector<float>{1, 1, 1, 1, 0.1f, 0, 0, 0, 0, 0}));
}

// With the held-out topic far more likely than the open ones (gamma 1000 against weight 1),
// drawn words keep opening topics within one batch. Each draw hits the held-out topic with
// probability about 0.998, so 60 words open all 8 growable topics with overwhelming margin.
TEST(AutoTopics, DrawnHeldOutTopicGrowsTheCountDuringIntake) {
    TALVO_t m(10, 10, 0.1, 0.1, 1000.0);
    m.enable_auto_topics_size(true);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>(60, 1));

    EXPECT_EQ(m.get_active_topics(), 10);
    for (unsigned k = 2; k < 10; ++k) EXPECT_GT(m.nZ[k].load(), 0) << "topic " << k;
    EXPECT_EQ(m.topic_prior_weights, std::vector<float>(10, 1.0f));
}

// Workers open topics while others still hold unpublished moves: once a sweep on several
// workers ends, every word's topic is open, whichever driver ran it. Ten cells of 20 words on
// four workers open and close topics all the time; before the open topics were set again at
// the end, 7 of these 2,000 calls of parallel_refine left a word in a closed topic on a
// 15-core machine.
enum class Driver { parallel_refine, refine_cells };

class AutoTopicsOnWorkers : public testing::TestWithParam<Driver> {};

TEST_P(AutoTopicsOnWorkers, EveryWordsTopicIsOpenAfterASweep) {
    TALVO_t m(40, 50, 0.5, 0.1, 1.0);
    m.enable_auto_topics_size(true);
    std::vector<unsigned> ids;
    for (int t = 0; t < 10; ++t) {
        std::vector<int> words;
        for (int i = 0; i < 20; ++i) words.push_back((7 * t + 13 * i) % 40);
        m.add_observation(pose<TALVO_t>(t), words);
        ids.push_back(static_cast<unsigned>(t));
    }
    int closed = 0;
    for (std::uint64_t sweep = 0; sweep < 2000; ++sweep) {
        if (GetParam() == Driver::parallel_refine)
            navro::parallel_refine(&m, 4);
        else
            navro::refine_cells(m, ids, 4, sweep);
        int highest = 0;
        for (int t = 0; t < 10; ++t)
            for (int z : m.get_topics_for_pose(pose<TALVO_t>(t))) highest = std::max(highest, z);
        closed += highest >= m.get_active_topics();
    }
    EXPECT_EQ(closed, 0) << "sweeps that left a word in a closed topic";
    EXPECT_TRUE(model_checks::counts_match_cells(m));
}

INSTANTIATE_TEST_SUITE_P(Drivers, AutoTopicsOnWorkers,
                         testing::Values(Driver::parallel_refine, Driver::refine_cells),
                         [](testing::TestParamInfo<Driver> const& info) {
                             return info.param == Driver::parallel_refine ? "parallel_refine" : "refine_cells";
                         });

}  // namespace
