// Pose functors: equality, the two cell-index hashes, the adjacent poses and the distance.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstddef>
#include <vector>

#include <navro/pose.hpp>

namespace {

using navro::pose_t;
using navro::pose_txy;

// The int converts to size_t modulo 2^N (N being the width of size_t), so -1 becomes the largest
// size_t and INT_MIN keeps its sign-extended upper bits.
TEST(PoseHash, OneDimensionalHashIsTheTimeItself) {
    navro::hash_container<pose_t> hash;
    for (int t : {0, 1, 7, 123456, INT_MAX, -1, -5, INT_MIN})
        EXPECT_EQ(hash(pose_t{t}), static_cast<std::size_t>(t)) << "t = " << t;
}

TEST(PoseHash, ThreeDimensionalHashRotatesBeforeEachCoordinate) {
    navro::hash_container<pose_txy> hash;
    // The time is rotated left by 7 twice, so 1 lands on bit 14 (16384). x is rotated once (1
    // becomes 128), and y is mixed in last without rotation.
    EXPECT_EQ(hash(pose_txy{1, 0, 0}), 16384u);
    EXPECT_EQ(hash(pose_txy{0, 0, 1}), 1u);
    EXPECT_EQ(hash(pose_txy{0, 1, 0}), 128u);
    std::size_t const t = 5, x = 2, y = 3;
    // Traced: 5 rotated is 640, xor 2 gives 642, rotated again 82176, xor 3 gives 82179.
    EXPECT_EQ(hash(pose_txy{5, 2, 3}), std::rotl(std::rotl(t, 7) ^ x, 7) ^ y);
    // A negative coordinate enters as its full-width two's complement.
    EXPECT_EQ(hash(pose_txy{0, 0, -1}), ~std::size_t{0});
    EXPECT_NE(hash(pose_txy{-1, 0, 0}), hash(pose_txy{1, 0, 0}));
}

// Since poses that differ only in time collide here by design, a container using this hash depends
// on the equality functor to keep them apart.
TEST(PoseHash, IgnoreTimeHashSharesABucketAcrossTimesButPosesStayDistinct) {
    navro::hash_pose_ignoretime<pose_txy> hash;
    navro::pose_equal<pose_txy> equal;
    pose_txy const early{5, 2, 3}, late{9, 2, 3};
    EXPECT_EQ(hash(early), hash(late));
    EXPECT_FALSE(equal(early, late));
    std::size_t const x = 2, y = 3;
    // rotl(2, 7) ^ 3 is 256 ^ 3 = 259, while the swapped pose below gives 384 ^ 2 = 386, so x and
    // y are not interchangeable.
    EXPECT_EQ(hash(early), std::rotl(x, 7) ^ y);
    EXPECT_NE(hash(pose_txy{5, 3, 2}), hash(early));
    // A 1-D pose has nothing but time, so every pose shares the hash 0.
    EXPECT_EQ(navro::hash_pose_ignoretime<pose_t>{}(pose_t{42}), 0u);
}

TEST(PoseEqual, ComparesEveryCoordinateTimeIncluded) {
    navro::pose_equal<pose_txy> equal;
    EXPECT_TRUE(equal(pose_txy{1, 2, 3}, pose_txy{1, 2, 3}));
    EXPECT_TRUE(equal(pose_txy{-1, -2, -3}, pose_txy{-1, -2, -3}));
    EXPECT_FALSE(equal(pose_txy{-1, 0, 0}, pose_txy{1, 0, 0}));
    EXPECT_FALSE(equal(pose_txy{1, 2, 3}, pose_txy{1, 2, 4}));
    EXPECT_FALSE(equal(pose_txy{1, 2, 3}, pose_txy{1, 3, 3}));
    EXPECT_FALSE(navro::pose_equal<pose_t>{}(pose_t{7}, pose_t{8}));
}

TEST(Neighbors, ThreeDimensionalPoseHasSixNeighboursPlusThenMinusPerCoordinate) {
    navro::neighbors<pose_txy> neighbors;
    EXPECT_EQ(neighbors.count, 6);
    EXPECT_EQ(neighbors.radius, (pose_txy{1, 1, 1}));
    // Comparing whole vectors fixes the order as well as the contents: time first, then x, then y,
    // with the plus step ahead of the minus step.
    std::vector<pose_txy> const expected{{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    EXPECT_EQ(neighbors(pose_txy{0, 0, 0}), expected);
    std::vector<pose_txy> const shifted{{11, 20, 30}, {9, 20, 30}, {10, 21, 30}, {10, 19, 30}, {10, 20, 31}, {10, 20, 29}};
    EXPECT_EQ(neighbors(pose_txy{10, 20, 30}), shifted);
}

TEST(Neighbors, OneDimensionalPoseHasTheNextAndPreviousTime) {
    navro::neighbors<pose_t> neighbors;
    EXPECT_EQ(neighbors.count, 2);
    EXPECT_EQ(neighbors(pose_t{7}), (std::vector<pose_t>{{8}, {6}}));
}

// INT_MAX + 1 would be signed overflow, so such a step is dropped rather than wrapped or clamped.
// The result can therefore hold fewer poses than count: the grid corner below yields 4 instead of
// 6.
TEST(Neighbors, AStepPastTheEndOfTheIntRangeHasNoNeighbour) {
    navro::neighbors<pose_t> time_only;
    EXPECT_EQ(time_only(pose_t{INT_MAX}), (std::vector<pose_t>{{INT_MAX - 1}}));
    EXPECT_EQ(time_only(pose_t{INT_MIN}), (std::vector<pose_t>{{INT_MIN + 1}}));
    navro::neighbors<pose_txy> grid;
    EXPECT_EQ(grid(pose_txy{0, INT_MAX, INT_MIN}),
              (std::vector<pose_txy>{{1, INT_MAX, INT_MIN}, {-1, INT_MAX, INT_MIN}, {0, INT_MAX - 1, INT_MIN},
                                     {0, INT_MAX, INT_MIN + 1}}));
}

TEST(Neighbors, ARadiusOfZeroContributesNothing) {
    navro::neighbors<pose_txy> neighbors;
    neighbors.radius = {0, 2, 0};
    // Matches the radius set above: two directions times (0 + 2 + 0) steps. Nearer steps come
    // first, giving +1, -1, +2, -2 along x.
    neighbors.count = 4;
    EXPECT_EQ(neighbors(pose_txy{0, 0, 0}), (std::vector<pose_txy>{{0, 1, 0}, {0, -1, 0}, {0, 2, 0}, {0, -2, 0}}));
}

TEST(PoseDistance, IsTheAbsoluteDifferenceAndSaturates) {
    EXPECT_EQ(navro::pose_distance<int>(2, 0), 2);
    EXPECT_EQ(navro::pose_distance<int>(0, 2), 2);
    EXPECT_EQ(navro::pose_distance<int>(-3, 4), 7);
    EXPECT_EQ(navro::pose_distance<int>(5, 5), 0);
    // The true difference is 2^32 - 1 for a 32-bit int, which the result type cannot hold, so it
    // stops at INT_MAX whichever argument is larger.
    EXPECT_EQ(navro::pose_distance<int>(INT_MIN, INT_MAX), INT_MAX);
    EXPECT_EQ(navro::pose_distance<int>(INT_MAX, INT_MIN), INT_MAX);
}

TEST(PoseDistance, PoseDistanceIsManhattanWithTimeIncluded) {
    // |2 - 0| + |0 - 1| + |0 - (-1)| = 4, the first term being the time difference.
    EXPECT_EQ(navro::l1_distance(pose_txy{2, 0, 0}, pose_txy{0, 1, -1}), 4);
    EXPECT_EQ(navro::l1_distance(pose_t{3}, pose_t{-4}), 7);
    // Summed in a wide type: three saturated coordinates do not overflow.
    EXPECT_EQ(navro::l1_distance(pose_txy{INT_MIN, INT_MIN, INT_MIN}, pose_txy{INT_MAX, INT_MAX, INT_MAX}),
              3LL * INT_MAX);
}

}  // namespace
