// AtomicMatrix: shape, row views into the one row-major block, refused sizes, and lock-free
// counting from several threads.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <navro/atomic_matrix.hpp>

namespace {

using Matrix = navro::AtomicMatrix<int>;

TEST(AtomicMatrix, HoldsRowsTimesColumnsZeros) {
    Matrix m(3, 4);
    EXPECT_EQ(m.n_rows, 3u);
    EXPECT_EQ(m.n_cols, 4u);
    ASSERT_EQ(m.data.size(), 12u);
    for (auto const& element : m.data) EXPECT_EQ(element.load(), 0);
}

TEST(AtomicMatrix, RowViewsPointIntoTheRowMajorBlock) {
    Matrix m(3, 4);
    ASSERT_EQ(m.rows.size(), 3u);
    for (unsigned r = 0; r < 3; ++r) {
        EXPECT_EQ(m.rows[r].begin, m.data.data() + 4 * r);
        EXPECT_EQ(m.rows[r].size, 4u);
    }
    EXPECT_EQ(&m.rows[2][1], &m.data[9]);
    EXPECT_EQ(&m(2, 1), &m.data[9]);
    m(2, 1).fetch_add(5);
    EXPECT_EQ(m.data[9].load(), 5);
    EXPECT_EQ(m.rows[2].begin[1].load(), 5);
}

TEST(AtomicMatrix, EmptyShapes) {
    Matrix no_rows(0, 4);
    EXPECT_TRUE(no_rows.data.empty());
    EXPECT_TRUE(no_rows.rows.empty());
    EXPECT_EQ(no_rows.n_cols, 4u);

    Matrix no_columns(4, 0);
    EXPECT_TRUE(no_columns.data.empty());
    ASSERT_EQ(no_columns.rows.size(), 4u);
    for (auto const& row : no_columns.rows) EXPECT_EQ(row.size, 0u);
}

TEST(AtomicMatrix, ImpossibleSizeIsTheVectorLengthError) {
    // UINT_MAX^2 fits in size_t but is far beyond what a vector of atomics may hold; the
    // check comes before any allocation.
    try {
        Matrix m(UINT_MAX, UINT_MAX);
        FAIL() << "no error for a " << m.n_rows << " x " << m.n_cols << " matrix";
    } catch (std::length_error const& e) {
        EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
    }
    EXPECT_THROW(Matrix::checked_size(1u << 31, 1u << 31), std::length_error);
    EXPECT_EQ(Matrix::checked_size(1000, 100), 100000u);
}

TEST(AtomicMatrix, ConcurrentIncrementsAreNeverLost) {
    Matrix m(2, 3);
    constexpr int n_threads = 4;
    constexpr int n_increments = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < n_threads; ++i)
        threads.emplace_back([&m] {
            for (int j = 0; j < n_increments; ++j) {
                m(1, 2).fetch_add(1);
                m.rows[0][0].fetch_sub(1);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(m(1, 2).load(), n_threads * n_increments);
    EXPECT_EQ(m(0, 0).load(), -n_threads * n_increments);
    EXPECT_EQ(m(0, 1).load(), 0);
}

}  // namespace
