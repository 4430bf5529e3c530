// Cell: a new document's initial state, shrinking, and the relaxed count helpers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <navro/cell.hpp>

namespace {

TEST(Cell, NewCellHasZeroCountsAndNoWords) {
    // The first argument is the id and the second the number of topics, which alone sets the
    // length of nZ; no topic table is passed in.
    auto cell = std::make_shared<navro::Cell>(3u, 5u);
    EXPECT_EQ(cell->id, 3u);
    EXPECT_EQ(cell->nZ, std::vector<int>(5, 0));
    EXPECT_TRUE(cell->W.empty());
    EXPECT_TRUE(cell->Z.empty());
    EXPECT_TRUE(cell->word_prob.empty());
    EXPECT_TRUE(cell->neighbor_ids.empty());
    EXPECT_GE(cell->neighbor_ids.capacity(), 24u);
    EXPECT_EQ(cell->log_likelihood, 0.0);
    // The mutex starts unlocked.
    EXPECT_TRUE(cell->cell_mutex.try_lock());
    // Destroying a mutex that is still locked is undefined behaviour, so the lock taken by the
    // check above is given back before the cell dies.
    cell->cell_mutex.unlock();
}

TEST(Cell, ShrinkToFitDropsSpareCapacityButLeavesWordProbabilities) {
    navro::Cell cell(0, 4);
    cell.neighbor_ids = {1, 2};
    // The assignment of three elements reuses the reserved storage, so W reaches the call with
    // room for 97 more; without the reserve there would be nothing to drop.
    cell.W.reserve(100);
    cell.W = {5, 6, 7};
    cell.Z.reserve(100);
    cell.Z = {0, 1, 1};
    cell.nZ.reserve(100);
    cell.word_prob.reserve(100);
    cell.word_prob = {0.5f};

    cell.shrink_to_fit();

    EXPECT_EQ(cell.neighbor_ids.capacity(), 2u);
    EXPECT_EQ(cell.W.capacity(), 3u);
    EXPECT_EQ(cell.Z.capacity(), 3u);
    EXPECT_EQ(cell.nZ.capacity(), 4u);
    // word_prob is the exception: it holds one value yet keeps all 100 places.
    EXPECT_EQ(cell.word_prob.capacity(), 100u);
    EXPECT_EQ(cell.neighbor_ids, (std::vector<unsigned>{1, 2}));
    EXPECT_EQ(cell.W, (std::vector<int>{5, 6, 7}));
    EXPECT_EQ(cell.Z, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(cell.nZ, std::vector<int>(4, 0));
    EXPECT_EQ(cell.word_prob, std::vector<float>{0.5f});
}

TEST(Cell, ShrinkToFitOnExactVectorsKeepsTheirStorage) {
    navro::Cell cell(0, 2);
    cell.neighbor_ids.shrink_to_fit();
    cell.W = {1};
    cell.W.shrink_to_fit();
    // Both addresses are read after W was trimmed, since that trim may itself move the storage.
    // Equal addresses afterwards show that the call did not reallocate.
    int const* words = cell.W.data();
    int const* counts = cell.nZ.data();

    cell.shrink_to_fit();

    EXPECT_EQ(cell.W.data(), words);
    EXPECT_EQ(cell.nZ.data(), counts);
    EXPECT_EQ(cell.W, std::vector<int>{1});
    EXPECT_EQ(cell.nZ, (std::vector<int>{0, 0}));
    // Checked at compile time; the operand of noexcept is not evaluated, so this does not shrink
    // the cell again.
    static_assert(noexcept(cell.shrink_to_fit()));
}

TEST(CellCounts, HelpersReadAndWriteThePlainCount) {
    navro::Cell cell(0, 3);
    navro::add_count_owned(cell.nZ[1], 1);
    navro::add_count_owned(cell.nZ[1], 1);
    // The step is signed and nothing clamps the result: 0 - 1 leaves -1 in the plain int.
    navro::add_count_owned(cell.nZ[2], -1);
    navro::store_count(cell.nZ[0], 9);
    EXPECT_EQ(cell.nZ, (std::vector<int>{9, 2, -1}));
    EXPECT_EQ(navro::load_count(cell.nZ[1]), 2);
}

}  // namespace
