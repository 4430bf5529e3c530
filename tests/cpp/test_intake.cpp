// Observation intake: creating and linking cells, appending words with given or drawn
// topics, the model-wide counts it moves, and refusing bad input before changing anything.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_checks.hpp"

namespace {

using model_checks::counts_match_cells;
using model_checks::global_nZ;
using model_checks::global_nZW;
using model_checks::pose;
using navro::TALVO_t;
using navro::TALVO_txy;
using navro::TALVO_xy;

// Used where topics are drawn: a test then knows how many labels there are, but not how they are
// spread over the topics.
int sum(std::vector<int> const& v) {
    int s = 0;
    for (int x : v) s += x;
    return s;
}

TEST(Intake, FirstCellsAreCreatedCountedAndLinkedBothWays) {
    TALVO_txy m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{4, 7});

    ASSERT_EQ(m.cell_count, 1u);
    auto const& c0 = *m.cells[0];
    EXPECT_EQ(c0.W, (std::vector<int>{4, 7}));
    EXPECT_EQ(c0.Z.size(), 2u);
    EXPECT_EQ(sum(c0.nZ), 2);
    EXPECT_TRUE(c0.neighbor_ids.empty());
    // The key is the pose's first coordinate, its time.
    EXPECT_EQ(m.poses_by_time.at(0), (std::set<navro::pose_txy>{pose<TALVO_txy>(0, 0, 0)}));
    EXPECT_EQ(sum(global_nZ(m)), 2);
    EXPECT_EQ(sum(global_nZW(m)), 2);
    EXPECT_TRUE(counts_match_cells(m));

    // One step later in time than the first pose, so the cells are adjacent. Linking must also
    // update the older cell's list, which was empty until now.
    m.add_observation(pose<TALVO_txy>(1, 0, 0), std::vector<int>{4});
    ASSERT_EQ(m.cell_count, 2u);
    EXPECT_EQ(m.cells[1]->neighbor_ids, (std::vector<unsigned>{0}));
    EXPECT_EQ(m.cells[0]->neighbor_ids, (std::vector<unsigned>{1}));
}

// Neighbours are linked in the order the adjacent poses are listed: time +1 first, y -1 last.
TEST(Intake, NewCellListsNeighboursInAdjacencyOrder) {
    TALVO_txy m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_txy>(0, 0, -1), std::vector<int>{1});
    m.add_observation(pose<TALVO_txy>(1, 0, 0), std::vector<int>{1});
    m.add_observation(pose<TALVO_txy>(0, 5, 5), std::vector<int>{1});  // not adjacent
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1});

    // Ids follow creation order, so the cell at time +1 is 1 and the one at y -1 is 0. Cell 1 is
    // listed first although it is younger, so the order comes from the adjacency and not from age.
    EXPECT_EQ(m.cells[3]->neighbor_ids, (std::vector<unsigned>{1, 0}));
    EXPECT_EQ(m.cells[0]->neighbor_ids, (std::vector<unsigned>{3}));
    EXPECT_EQ(m.cells[1]->neighbor_ids, (std::vector<unsigned>{3}));
    EXPECT_TRUE(m.cells[2]->neighbor_ids.empty());

    // The same rule in one dimension: the cell at +1 was created second, yet it comes before the
    // one at -1.
    TALVO_t t(10, 3, 0.1, 0.1, 0.0);
    t.add_observation(pose<TALVO_t>(-1), std::vector<int>{1});
    t.add_observation(pose<TALVO_t>(1), std::vector<int>{1});
    t.add_observation(pose<TALVO_t>(0), std::vector<int>{1});
    EXPECT_EQ(t.cells[2]->neighbor_ids, (std::vector<unsigned>{1, 0}));
}

TEST(Intake, LaterCallsAppendToTheSameCellWithoutRelinking) {
    TALVO_txy m(10, 3, 0.1, 0.1, 0.0);
    auto const p = pose<TALVO_txy>(3, 1, 1);
    m.add_observation(p, std::vector<int>{1});
    m.add_observation(pose<TALVO_txy>(3, 1, 2), std::vector<int>{5});
    // By now p has a neighbour. Linking again on this second call would list cell 1 twice.
    m.add_observation(p, std::vector<int>{2, 3});

    ASSERT_EQ(m.cell_count, 2u);
    EXPECT_EQ(m.cells[0]->W, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(m.cells[0]->Z.size(), 3u);
    EXPECT_EQ(m.cells[0]->neighbor_ids, (std::vector<unsigned>{1}));
    EXPECT_TRUE(counts_match_cells(m));
}

TEST(Intake, PosesAreRecordedUnderTheirTimeInOrderIncludingEmptyCalls) {
    TALVO_txy m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_txy>(2, 5, 0), std::vector<int>{1});
    // Arrives after (2, 5, 0) but sorts before it, as the poses of one time are kept in a set. The
    // last call repeats a pose and so adds no entry.
    m.add_observation(pose<TALVO_txy>(2, -1, 9), std::vector<int>{});
    m.add_observation(pose<TALVO_txy>(7, 0, 0), std::vector<int>{2});
    m.add_observation(pose<TALVO_txy>(2, 5, 0), std::vector<int>{3});

    ASSERT_EQ(m.poses_by_time.size(), 2u);
    EXPECT_EQ(m.poses_by_time.at(2),
              (std::set<navro::pose_txy>{pose<TALVO_txy>(2, -1, 9), pose<TALVO_txy>(2, 5, 0)}));
    EXPECT_EQ(m.poses_by_time.at(7), (std::set<navro::pose_txy>{pose<TALVO_txy>(7, 0, 0)}));
}

TEST(Intake, EmptyBatchRegistersANewCellAndLeavesAKnownOneAlone) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>{});
    ASSERT_EQ(m.cell_count, 1u);
    EXPECT_TRUE(m.cells[0]->W.empty());
    EXPECT_EQ(m.cells[0]->nZ, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(m.poses_by_time.count(0), 1u);

    m.add_observation(pose<TALVO_t>(1), std::vector<int>{4, 5});
    // Both cells exist by now, one without words and one with two, so the empty calls that follow
    // have nothing to register.
    auto const before = model_checks::snapshot(m);
    m.add_observation(pose<TALVO_t>(1), std::vector<int>{});
    // A topic without a word to go with it is surplus and dropped, so this call is accepted and
    // moves no count.
    m.addObservations(pose<TALVO_t>(0), {}, {2}, true);
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

TEST(Intake, GivenTopicsAreUsedAndTheFlagKeepsGlobalCountsOut) {
    TALVO_txy m(10, 3, 0.1, 0.1, 0.0);
    // The false flag holds back the model-wide counts only. The cell still counts its own labels:
    // one 0 and two 1s give {1, 2, 0}.
    m.addObservations(pose<TALVO_txy>(5, 1, 1), {3, 3, 9}, {1, 1, 0}, false);

    auto const& c = *m.cells[0];
    EXPECT_EQ(c.W, (std::vector<int>{3, 3, 9}));
    EXPECT_EQ(c.Z, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(c.nZ, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(global_nZ(m), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(sum(global_nZW(m)), 0);
}

TEST(Intake, TopicsBeyondTheWordsAreIgnored) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    // Topics pair with words by position: word 3 gets 2, word 4 gets 0, and the third topic is
    // dropped. Too few topics are refused instead, as the TopicsShort case shows.
    m.addObservations(pose<TALVO_t>(0), {3, 4}, {2, 0, 1}, true);

    EXPECT_EQ(m.cells[0]->Z, (std::vector<int>{2, 0}));
    EXPECT_EQ(global_nZ(m), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(m.nZW(3, 2).load(), 1);
    EXPECT_EQ(m.nZW(4, 0).load(), 1);
    EXPECT_TRUE(counts_match_cells(m));
}

TEST(Intake, IteratorFormsPassFlagAndTopics) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    std::vector<int> const words{1, 2, 3};
    // One topic more than there are words. The last is ignored, so the second cell's labels are
    // {2, 2, 1}.
    std::vector<int> const topics{2, 2, 1, 0};
    m.add_observation(pose<TALVO_t>(0), words.begin(), words.end(), false);
    m.add_observation(pose<TALVO_t>(1), words.begin(), words.end(), true, topics.begin(), topics.end());

    EXPECT_EQ(m.cells[0]->W, words);
    EXPECT_EQ(m.cells[1]->Z, (std::vector<int>{2, 2, 1}));
    // One word in topic 1 and two in topic 2, all from the second cell. The first cell's drawn
    // labels stay out because its flag was false.
    EXPECT_EQ(global_nZ(m), (std::vector<int>{0, 1, 2}));  // only the second call counts
}

TEST(Intake, ModelWideLearningOffLeavesGlobalCountsUnchanged) {
    TALVO_txy m(10, 3, 0.1, 0.1, 0.0);
    // This switch outranks the flag of the single call: the second intake below passes true and
    // still leaves the model-wide counts at zero. The cells go on keeping their own counts.
    m.update_global_model = false;
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1, 2, 3});
    m.addObservations(pose<TALVO_txy>(0, 0, 1), {4}, {2}, true);

    EXPECT_EQ(m.cells[0]->Z.size(), 3u);
    EXPECT_EQ(m.cells[1]->nZ, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(global_nZ(m), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(sum(global_nZW(m)), 0);
}

// On a fresh model the prior draw spreads over all topics: with 3000 draws over 3 topics each
// expects 1000 (sd about 26); [800, 1200] is far outside chance.
TEST(Intake, DrawnTopicsSpreadOverAllTopics) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(0), std::vector<int>(3000, 1));
    for (int count : m.cells[0]->nZ) {
        EXPECT_GE(count, 800);
        EXPECT_LE(count, 1200);
    }
}

// Any mix of intake forms keeps the model-wide counts equal to the sums over the cells.
template <typename Model>
class IntakeKinds : public ::testing::Test {};
using ModelKinds = ::testing::Types<TALVO_t, TALVO_txy, TALVO_xy>;
// Runs each TYPED_TEST of this suite once per model type in ModelKinds, including those further
// down.
TYPED_TEST_SUITE(IntakeKinds, ModelKinds);

TYPED_TEST(IntakeKinds, GlobalCountsStayTheSumOfAllCells) {
    TypeParam m(20, 4, 0.1, 0.1, 0.0);
    for (int i = 0; i < 30; ++i) {
        // The coordinates repeat every 12 calls, so the 30 calls both create cells and append to
        // existing ones.
        auto const p = pose<TypeParam>(i % 4, i % 3, i % 2);
        std::vector<int> words;
        // Batches hold one to five words, and the remainder keeps each word below V = 20. Call 9
        // adds words 3 to 7.
        for (int j = 0; j <= i % 5; ++j) words.push_back((i * 7 + j) % 20);
        // Every third call leaves the topics to be drawn and the others supply them, so both forms
        // meet in the same cells.
        if (i % 3 == 0) {
            m.add_observation(p, words);
        } else {
            std::vector<int> topics;
            for (std::size_t j = 0; j < words.size(); ++j) topics.push_back(static_cast<int>((i + j) % 4));
            m.addObservations(p, words, topics, true);
        }
        // Checked after each call and fatal, so a failure names the first call that broke the
        // counts.
        ASSERT_TRUE(counts_match_cells(m)) << "after call " << i;
    }
    // The cells, the pose lookup and the list of poses must each have exactly one entry per cell.
    EXPECT_EQ(m.cell_count, m.cells.size());
    EXPECT_EQ(m.cell_count, m.cell_lookup.size());
    EXPECT_EQ(m.cell_count, m.cell_poses.size());
}

// A prior that cannot be drawn from (weights that are not numbers, e.g. from a NaN gamma with
// the automatic topic count on) is refused before a new cell is registered: nothing changes and
// the next new pose gets the next id.
TYPED_TEST(IntakeKinds, UndrawablePriorIsRefusedBeforeTheCellIsRegistered) {
    TypeParam m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TypeParam>(0), std::vector<int>{1});
    auto const before = model_checks::snapshot(m);
    // The snapshot is taken with good weights, so they have to be put back before the final
    // comparison. NaN is not equal even to itself, and weights left spoiled would make the states
    // differ whatever intake did.
    auto const saved = m.topic_prior_weights;
    for (auto& w : m.topic_prior_weights) w = std::numeric_limits<float>::quiet_NaN();
    // The first call would need a new cell and the second adds to cell 0, so the refusal is tried
    // on both paths.
    EXPECT_THROW(m.add_observation(pose<TypeParam>(4), std::vector<int>{2, 3}), std::logic_error);
    EXPECT_THROW(m.add_observation(pose<TypeParam>(0), std::vector<int>{2}), std::logic_error);
    m.topic_prior_weights = saved;
    EXPECT_TRUE(model_checks::unchanged_since(before, m));

    // Gets id 1, which shows that the refused pose 4 used up no id.
    m.add_observation(pose<TypeParam>(8), std::vector<int>{4});
    ASSERT_EQ(m.cell_count, 2u);
    EXPECT_EQ(m.lookup(pose<TypeParam>(8)), 1u);
    EXPECT_TRUE(counts_match_cells(m));
}

TYPED_TEST(IntakeKinds, NanGammaWithAutomaticTopicsRefusesDrawnIntakeAndChangesNothing) {
    TypeParam m(10, 4, 0.1, 0.1, std::numeric_limits<double>::quiet_NaN());
    m.enable_auto_topics_size(true);
    // Written as try and catch because the message is checked as well as the type.
    try {
        m.add_observation(pose<TypeParam>(1), std::vector<int>{1, 2});
        ADD_FAILURE() << "no exception";
    } catch (std::logic_error const& e) {
        EXPECT_STREQ(e.what(), "Should be unreachable");
    }
    EXPECT_EQ(m.cell_count, 0u);  // (the NaN weight defeats a whole-state comparison)
    EXPECT_TRUE(m.cell_lookup.empty());
    EXPECT_TRUE(m.poses_by_time.empty());
    EXPECT_EQ(model_checks::global_nZ(m), std::vector<int>(4, 0));
    m.addObservations(pose<TypeParam>(1), {1, 2}, {0, 1}, true);  // given topics need no draw
    EXPECT_TRUE(counts_match_cells(m));
}

// Each refused call on V = 10, K = 3, tried on a new pose and on a known one.
struct RefusedCase {
    // Becomes part of the generated test name, where GoogleTest accepts only letters, digits and
    // underscores.
    char const* name;
    std::vector<int> words;
    std::vector<int> topics;
    bool out_of_range;  // else invalid_argument
    // Compared in full, so the V and K quoted in it must match the model that the test builds.
    char const* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedCase. Without it, failures would print the struct as raw bytes.
void PrintTo(RefusedCase const& c, std::ostream* os) { *os << c.name; }

class RefusedIntake : public ::testing::TestWithParam<std::tuple<RefusedCase, bool>> {};

TEST_P(RefusedIntake, RaisesBeforeChangingAnything) {
    auto const& [c, known_pose] = GetParam();
    TALVO_txy m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_txy>(0, 0, 0), std::vector<int>{1, 2});
    m.add_observation(pose<TALVO_txy>(0, 0, 1), std::vector<int>{3});
    // Being next to cell 0, the new pose would change that cell's neighbour list if linking began
    // before the input was checked.
    auto const target = known_pose ? pose<TALVO_txy>(0, 0, 0) : pose<TALVO_txy>(1, 0, 0);  // new one is adjacent
    auto const before = model_checks::snapshot(m);

    // Neither exception type derives from the other, so the order of the handlers does not matter.
    // Each handler also checks that its type was the expected one, and any other exception escapes
    // and fails the test.
    try {
        m.addObservations(target, c.words, c.topics, true);
        ADD_FAILURE() << "no exception";
    } catch (std::out_of_range const& e) {
        EXPECT_TRUE(c.out_of_range);
        EXPECT_EQ(std::string(e.what()), c.message);
    } catch (std::invalid_argument const& e) {
        EXPECT_FALSE(c.out_of_range);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(model_checks::unchanged_since(before, m));

    m.add_observation(pose<TALVO_txy>(2, 0, 0), std::vector<int>{4});  // ids go on densely
    // Ids 0 and 1 are taken by the setup, so 2 means that the refused call claimed none, even
    // where its pose was new.
    EXPECT_EQ(m.lookup(pose<TALVO_txy>(2, 0, 0)), 2u);
}

// Combine pairs each of the five cases with both values of known_pose, which gives ten tests.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedIntake,
    ::testing::Combine(
        ::testing::Values(RefusedCase{"WordNegative", {1, -1}, {}, true, "word -1 is out of range for V = 10"},
                          RefusedCase{"WordAtV", {1, 2, 10}, {}, true, "word 10 is out of range for V = 10"},
                          RefusedCase{"TopicNegative", {1, 2}, {0, -1}, true, "topic -1 is out of range for K = 3"},
                          RefusedCase{"TopicAtK", {1, 2}, {3, 0}, true, "topic 3 is out of range for K = 3"},
                          RefusedCase{"TopicsShort", {1, 2, 3}, {0, 1}, false, "2 topics given for 3 words"}),
        ::testing::Bool()),
    [](auto const& info) {
        // The suffix keeps the two runs of a case apart, since test names must be unique within a
        // suite: WordAtVNewPose and WordAtVKnownPose.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "KnownPose" : "NewPose");
    });

// A refused word after valid ones: none of the batch is taken in, on every model kind.
TYPED_TEST(IntakeKinds, RefusedBatchTakesNothingIn) {
    TypeParam m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TypeParam>(0), std::vector<int>{1});
    auto const before = model_checks::snapshot(m);
    // Words 1 and 2 are valid and come before the bad one, so taking words in while checking them
    // would leave a new cell with two words. The next call tries the same on a known cell, with a
    // negative word.
    EXPECT_THROW(m.add_observation(pose<TypeParam>(1), std::vector<int>{1, 2, 11}), std::out_of_range);
    EXPECT_THROW(m.add_observation(pose<TypeParam>(0), std::vector<int>{3, -5}), std::out_of_range);
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

}  // namespace
