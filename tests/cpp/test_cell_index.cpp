// The cell index: finding cells by pose, reading their labels, and the neighbourhood counts
// that weigh adjacent cells by g_sigma per unit of distance.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <vector>

#include "model_checks.hpp"

namespace {

using model_checks::pose;
using navro::TALVO_t;
using navro::TALVO_txy;
using navro::TALVO_xy;

TEST(CellIndex, IdsFollowFirstObservationAndLookupFindsEachCell) {
    TALVO_txy m(10, 3, 0.1, 0.1, 0.0);
    // The first pose added has the larger time, so ids given in sorted pose order would come out
    // swapped and fail the checks below.
    m.add_observation(pose<TALVO_txy>(4, 0, 0), std::vector<int>{1});
    m.add_observation(pose<TALVO_txy>(0, 7, 7), std::vector<int>{2});
    // A repeated pose adds its word to the cell it already has: the count stays at 2 and cell 0
    // ends with two labels.
    m.add_observation(pose<TALVO_txy>(4, 0, 0), std::vector<int>{3});

    ASSERT_EQ(m.cell_count, 2u);
    EXPECT_EQ(m.lookup(pose<TALVO_txy>(4, 0, 0)), 0u);
    EXPECT_EQ(m.lookup(pose<TALVO_txy>(0, 7, 7)), 1u);
    EXPECT_EQ(m.getDocument(pose<TALVO_txy>(0, 7, 7)), m.cells[1]);
    EXPECT_EQ(m.cell_poses[1], (pose<TALVO_txy>(0, 7, 7)));
    EXPECT_EQ(m.get_topics_for_pose(pose<TALVO_txy>(4, 0, 0)), m.cells[0]->Z);
    EXPECT_EQ(m.get_topics_for_pose(pose<TALVO_txy>(4, 0, 0)).size(), 2u);
}

TEST(CellIndex, UnknownPoseGivesNothingAndCreatesNothing) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TALVO_t>(1), std::vector<int>{1, 2});
    auto const before = model_checks::snapshot(m);

    // Each call reports a miss in its own way: a null pointer, an empty list, or a result without
    // a value. Id 0 belongs to a real cell, so it could not stand for "not found".
    EXPECT_EQ(m.getDocument(pose<TALVO_t>(2)), nullptr);
    EXPECT_TRUE(m.get_topics_for_pose(pose<TALVO_t>(2)).empty());
    EXPECT_FALSE(m.lookup(pose<TALVO_t>(2)).has_value());
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

TEST(CellIndex, EmptyCellHasNoTopics) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    // An observation without words still registers its cell, so an empty topic list alone does not
    // tell an empty cell from an unknown pose; getDocument does.
    m.add_observation(pose<TALVO_t>(1), std::vector<int>{});
    ASSERT_NE(m.getDocument(pose<TALVO_t>(1)), nullptr);
    EXPECT_TRUE(m.get_topics_for_pose(pose<TALVO_t>(1)).empty());
}

TEST(CellIndex, CellsAtOppositeEndsOfTheIntRangeAreNotAdjacent) {
    TALVO_t time_only(10, 3, 0.1, 0.1, 0.0);
    time_only.add_observation(pose<TALVO_t>(INT_MAX), std::vector<int>{1});
    time_only.add_observation(pose<TALVO_t>(INT_MIN), std::vector<int>{2});
    // INT_MAX + 1 wrapped to 32 bits is INT_MIN, so a neighbour search that wrapped would link
    // cells 0 and 1. This third cell is a true neighbour at the very edge, which shows that the
    // valid side is still linked.
    time_only.add_observation(pose<TALVO_t>(INT_MAX - 1), std::vector<int>{3});
    EXPECT_EQ(time_only.cells[0]->neighbor_ids, std::vector<unsigned>{2});
    EXPECT_TRUE(time_only.cells[1]->neighbor_ids.empty());

    TALVO_txy grid(10, 3, 0.1, 0.1, 0.0);
    grid.add_observation(pose<TALVO_txy>(0, INT_MAX, 0), std::vector<int>{1});
    grid.add_observation(pose<TALVO_txy>(0, INT_MIN, 0), std::vector<int>{2});
    EXPECT_TRUE(grid.cells[0]->neighbor_ids.empty());
    EXPECT_TRUE(grid.cells[1]->neighbor_ids.empty());
}

// Own labels [0, 1] give nZ [1, 1, 0]; the neighbour's labels [0, 0, 0, 2] give [3, 0, 1].
struct NeighbourhoodCase {
    float g_sigma;
    std::vector<int> expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter, so it has to
// stay in the namespace of NeighbourhoodCase.
void PrintTo(NeighbourhoodCase const& c, std::ostream* os) { *os << "g_sigma " << c.g_sigma; }

class Neighbourhood : public ::testing::TestWithParam<NeighbourhoodCase> {};

// Rounding up is done per topic, so with g_sigma 0.5 even a single neighbour word counts as a
// whole one: topic 2 goes from 0 to 1.
TEST_P(Neighbourhood, AddsDampedNeighbourCountsRoundedUp) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    m.g_sigma = GetParam().g_sigma;
    m.addObservations(pose<TALVO_t>(0), {1, 2}, {0, 1}, true);
    m.addObservations(pose<TALVO_t>(1), {1, 2, 3, 4}, {0, 0, 0, 2}, true);
    ASSERT_EQ(m.cells[0]->nZ, (std::vector<int>{1, 1, 0}));
    ASSERT_EQ(m.cells[1]->nZ, (std::vector<int>{3, 0, 1}));

    EXPECT_EQ(m.neighborhood(*m.cells[0]), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(GSigma, Neighbourhood,
                         ::testing::Values(NeighbourhoodCase{0.5f, {3, 1, 1}},  // ceil(1.5)+1, 0+1, ceil(0.5)+0
                                           NeighbourhoodCase{0.0f, {1, 1, 0}},  // 0^1 = 0: the neighbour adds nothing
                                           NeighbourhoodCase{1.0f, {4, 1, 1}}));  // counts added unchanged

TEST(CellIndex, CellWithoutNeighboursHasExactlyItsOwnCounts) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    // At full weight a wrongly linked neighbour could not go unnoticed: the other cell's word in
    // topic 1 would turn the middle 0 into 1.
    m.g_sigma = 1.0f;
    m.addObservations(pose<TALVO_t>(0), {1, 2, 3}, {2, 2, 0}, true);
    m.addObservations(pose<TALVO_t>(5), {1}, {1}, true);
    EXPECT_EQ(m.neighborhood(*m.cells[0]), (std::vector<int>{1, 0, 2}));
}

// Adjacent poses are at distance 1; a link to a cell two steps away (made by hand here) is
// weighed by g_sigma squared: ceil(0.25 * 3) = 1.
TEST(CellIndex, NeighbourWeightFollowsPoseDistance) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    m.addObservations(pose<TALVO_t>(0), {1}, {1}, true);
    m.addObservations(pose<TALVO_t>(2), {1, 2, 3}, {0, 0, 0}, true);
    // Nothing links the two cells by itself, so the id pushed next is the only link. Weighing by
    // g_sigma once, whatever the distance, would give ceil(0.5 * 3) = 2 for topic 0 instead of 1.
    ASSERT_TRUE(m.cells[0]->neighbor_ids.empty());
    m.cells[0]->neighbor_ids.push_back(1);
    EXPECT_EQ(m.neighborhood(*m.cells[0]), (std::vector<int>{1, 1, 0}));
}

// While a cell is being registered its id equals cell_count; neighbours must not read it.
TEST(CellIndex, NeighbourAtOrAboveCellCountIsIgnored) {
    TALVO_t m(10, 3, 0.1, 0.1, 0.0);
    m.g_sigma = 1.0f;
    m.addObservations(pose<TALVO_t>(0), {1}, {1}, true);
    m.addObservations(pose<TALVO_t>(1), {1, 2}, {0, 2}, true);
    ASSERT_EQ(m.cells[0]->neighbor_ids, (std::vector<unsigned>{1}));

    // Cell 1 stays in storage and in the neighbour list; only the count now says that it is not
    // ready, which leaves cell 0 with its own [0, 1, 0].
    m.cell_count = 1;
    EXPECT_EQ(m.neighborhood(*m.cells[0]), (std::vector<int>{0, 1, 0}));
    m.cells[0]->neighbor_ids.push_back(7);  // no such cell at all
    EXPECT_EQ(m.neighborhood(*m.cells[0]), (std::vector<int>{0, 1, 0}));
    m.cells[0]->neighbor_ids.pop_back();
    // With the count restored, the neighbour's [1, 0, 1] is added again, so skipping an id neither
    // removes the link nor is remembered between calls.
    m.cell_count = 2;
    EXPECT_EQ(m.neighborhood(*m.cells[0]), (std::vector<int>{1, 1, 1}));
}

// Both three-coordinate kinds keep different times apart, and the time step is adjacency.
template <typename Model>
class SpaceTimeIndex : public ::testing::Test {};
using SpaceTimeKinds = ::testing::Types<TALVO_txy, TALVO_xy>;
TYPED_TEST_SUITE(SpaceTimeIndex, SpaceTimeKinds);

// The poses differ in time alone; an index that ignored it would put all the words into one cell.
TYPED_TEST(SpaceTimeIndex, SamePlaceAtNextTimeIsSeparateAdjacentCell) {
    TypeParam m(10, 3, 0.1, 0.1, 0.0);
    m.add_observation(pose<TypeParam>(5, 2, 3), std::vector<int>{1});
    m.add_observation(pose<TypeParam>(6, 2, 3), std::vector<int>{2, 3});
    m.add_observation(pose<TypeParam>(9, 2, 3), std::vector<int>{4});

    ASSERT_EQ(m.cell_count, 3u);
    EXPECT_EQ(m.lookup(pose<TypeParam>(5, 2, 3)), 0u);
    EXPECT_EQ(m.lookup(pose<TypeParam>(6, 2, 3)), 1u);
    EXPECT_EQ(m.lookup(pose<TypeParam>(9, 2, 3)), 2u);
    // Lookup needs an exact match: time 7 is next to the cell at 6 but has no cell of its own.
    EXPECT_FALSE(m.lookup(pose<TypeParam>(7, 2, 3)).has_value());
    EXPECT_EQ(m.cells[0]->W, (std::vector<int>{1}));
    EXPECT_EQ(m.cells[1]->W, (std::vector<int>{2, 3}));
    // Links go both ways: cell 0 was there first and gained id 1 when the later cell was added.
    EXPECT_EQ(m.cells[0]->neighbor_ids, (std::vector<unsigned>{1}));
    EXPECT_EQ(m.cells[1]->neighbor_ids, (std::vector<unsigned>{0}));
    EXPECT_TRUE(m.cells[2]->neighbor_ids.empty());
}

}  // namespace
