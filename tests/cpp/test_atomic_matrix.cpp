// AtomicMatrix: shape and padding, rows of pairs in the one row-major block, refused sizes,
// and lock-free counting from several threads, including counts that wrap in the low half of
// a pair.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <navro/atomic_matrix.hpp>

namespace {

using Matrix = navro::AtomicMatrix<int>;

TEST(AtomicMatrix, HoldsRowsTimesColumnsZerosInPaddedRowsOfPairs) {
    Matrix m(3, 5);
    EXPECT_EQ(m.n_rows, 3u);
    EXPECT_EQ(m.n_cols, 5u);
    EXPECT_EQ(m.size(), 15u);
    EXPECT_EQ(m.row_stride, 8u);
    for (unsigned r = 0; r < 3; ++r) {
        EXPECT_EQ(m.row_pairs(r), m.pairs() + 4 * r);
        for (unsigned c = 0; c < 8; ++c) EXPECT_EQ(navro::load_count(m.row_pairs(r), c), 0);
    }
    EXPECT_EQ(Matrix(1, 8).row_stride, 8u);
    EXPECT_EQ(Matrix(1, 100).row_stride, 104u);
}

TEST(AtomicMatrix, EachCountIsOneHalfOfItsPair) {
    Matrix m(3, 4);
    m(2, 1).fetch_add(5);
    m(2, 2) = 7;
    EXPECT_EQ(m.pairs()[8].load(), std::uint64_t{5} << 32);
    EXPECT_EQ(m.pairs()[9].load(), 7u);
    EXPECT_EQ(m.row(2)[1].load(), 5);
    EXPECT_EQ(m.load(2, 2), 7);
    int row[4];
    m.load_row(2, row);
    EXPECT_EQ(std::vector<int>(row, row + 4), (std::vector<int>{0, 5, 7, 0}));
    Matrix const& view = m;
    EXPECT_EQ(view(2, 1).load(), 5);
    EXPECT_EQ(view.row(2).load(2), 7);
}

// Every write to one half leaves the other as it was, including a low count that wraps past 0
// or past the 32-bit limit (the carry into the high half is taken back).
TEST(AtomicMatrix, WritesToOneHalfLeaveTheOther) {
    Matrix m(1, 2);
    m(0, 1) = 1234;
    EXPECT_EQ(m(0, 0).fetch_sub(1), 0);
    EXPECT_EQ(m(0, 0).load(), -1);
    EXPECT_EQ(m(0, 1).load(), 1234);
    EXPECT_EQ(m(0, 0).fetch_add(3), -1);
    EXPECT_EQ(m(0, 0).load(), 2);
    m(0, 0) = INT_MAX;
    m(0, 0).fetch_add(1);
    EXPECT_EQ(m(0, 0).load(), INT_MIN);
    m(0, 0) = -1;
    m(0, 0).fetch_add(1);
    EXPECT_EQ(m(0, 0).load(), 0);
    m(0, 0).fetch_sub(INT_MIN);
    EXPECT_EQ(m(0, 0).load(), INT_MIN);
    EXPECT_EQ(m(0, 1).load(), 1234);

    m(0, 1) = -1;
    m(0, 1).fetch_add(1);
    EXPECT_EQ(m(0, 1).load(), 0);
    EXPECT_EQ(m(0, 0).load(), INT_MIN);
}

// add_counts changes both halves of a pair in one add; a low count that wraps carries nothing
// into the high one, and a high one that wraps is lost off the top.
struct PairChange {
    int low_before, high_before, low, high, low_after, high_after;
};

class AddCounts : public testing::TestWithParam<PairChange> {};

TEST_P(AddCounts, ChangesEachHalfByItsOwnAmount) {
    PairChange const c = GetParam();
    Matrix m(1, 2);
    m(0, 0) = c.low_before;
    m(0, 1) = c.high_before;
    navro::add_counts(m.row_pairs(0)[0], c.low, c.high);
    EXPECT_EQ(m(0, 0).load(), c.low_after);
    EXPECT_EQ(m(0, 1).load(), c.high_after);
}

INSTANTIATE_TEST_SUITE_P(Changes, AddCounts,
                         testing::Values(PairChange{3, 4, 2, -1, 5, 3},              // plain
                                         PairChange{0, 5, -1, 2, -1, 7},             // low below 0
                                         PairChange{-1, 5, 2, -3, 1, 2},             // low back over 0
                                         PairChange{INT_MAX, 1, 1, 0, INT_MIN, 1},   // low past the top
                                         PairChange{INT_MIN, 8, -1, 0, INT_MAX, 8},  // and back
                                         PairChange{7, -1, 0, 1, 7, 0},              // high wraps to 0
                                         PairChange{-2, INT_MAX, 2, 1, 0, INT_MIN}));

TEST(AtomicMatrix, EmptyShapes) {
    Matrix no_rows(0, 4);
    EXPECT_TRUE(no_rows.empty());
    EXPECT_EQ(no_rows.n_cols, 4u);

    Matrix no_columns(4, 0);
    EXPECT_TRUE(no_columns.empty());
    EXPECT_EQ(no_columns.n_rows, 4u);
    EXPECT_EQ(no_columns.row(3).size, 0u);
}

TEST(AtomicMatrix, ImpossibleSizeIsTheVectorLengthError) {
    // The storage for UINT_MAX^2 counts fits in size_t but is far beyond what a vector of
    // atomics may hold; the check comes before any allocation.
    try {
        Matrix m(UINT_MAX, UINT_MAX);
        FAIL() << "no error for a " << m.n_rows << " x " << m.n_cols << " matrix";
    } catch (std::length_error const& e) {
        EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
    }
    EXPECT_THROW(Matrix::check_size(1u << 31, 1u << 31), std::length_error);
    EXPECT_NO_THROW(Matrix::check_size(1000, 100));
}

// Threads move the two counts of one pair up and down across 0 at once, one at a time and both
// in one add: no move is lost and no carry survives in the other half.
TEST(AtomicMatrix, ConcurrentMovesAreNeverLost) {
    Matrix m(3, 3);
    constexpr int n_threads = 4;
    constexpr int n_moves = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < n_threads; ++i)
        threads.emplace_back([&m, i] {
            for (int j = 0; j < n_moves; ++j) {
                m(1, 2).fetch_add(1);
                m.row(0)[0].fetch_sub(1);
                int const step = (i + j) % 2 == 0 ? 1 : -1;  // the pair's two counts swing round 0
                m(1, 0).fetch_add(step);
                m(1, 1).fetch_sub(step);
                navro::add_counts(m.row_pairs(2)[0], -step, 2 * step);  // both at once
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(m(1, 2).load(), n_threads * n_moves);
    EXPECT_EQ(m(0, 0).load(), -n_threads * n_moves);
    EXPECT_EQ(m(0, 1).load(), 0);
    EXPECT_EQ(m(1, 0).load(), 0);
    EXPECT_EQ(m(1, 1).load(), 0);
    EXPECT_EQ(m(1, 3).load(), 0);
    EXPECT_EQ(m(2, 0).load(), 0);
    EXPECT_EQ(m(2, 1).load(), 0);
}

}  // namespace
