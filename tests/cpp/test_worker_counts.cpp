// A worker's private copy of a small model's counts: what it publishes to the shared counts,
// when, and what it takes in from them.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <vector>

#include <navro/worker_counts.hpp>

namespace {

TEST(WorkerCounts, PublishAddsOwnMovesAndTakesInEveryoneElses) {
    navro::AtomicMatrix<int> shared(3, 2);
    std::vector<std::atomic<int>> totals(2);
    shared(0, 0) = 5;
    shared(2, 1) = 1;
    totals[0] = 5;
    totals[1] = 1;
    navro::worker_word_topic_counts own(shared, totals);
    EXPECT_EQ(own.word_topic()[0].load(), 5);
    EXPECT_EQ(own.topic_totals()[1].load(), 1);

    own.word_topic()[0].fetch_sub(1);  // this worker moves a word of row 0 from topic 0 to topic 1
    own.word_topic()[1].fetch_add(1);
    own.topic_totals()[0].fetch_sub(1);
    own.topic_totals()[1].fetch_add(1);
    shared(2, 1).fetch_add(4);  // another worker's published move
    totals[1].fetch_add(4);
    EXPECT_EQ(shared(0, 0).load(), 5) << "nothing reaches the shared counts before a publish";
    EXPECT_EQ(totals[0].load(), 5);

    own.publish();
    EXPECT_EQ(shared(0, 0).load(), 4);
    EXPECT_EQ(shared(0, 1).load(), 1);
    EXPECT_EQ(shared(2, 1).load(), 5);
    EXPECT_EQ(totals[0].load(), 4);
    EXPECT_EQ(totals[1].load(), 6);
    EXPECT_EQ(own.word_topic()[5].load(), 5) << "the other worker's move is taken in";
    EXPECT_EQ(own.topic_totals()[1].load(), 6);

    own.publish();  // nothing new: nothing changes
    EXPECT_EQ(shared(0, 0).load(), 4);
    EXPECT_EQ(shared(2, 1).load(), 5);
    EXPECT_EQ(totals[1].load(), 6);
}

TEST(WorkerCounts, PublishesOnceTheWordsResampledReachTheInterval) {
    navro::AtomicMatrix<int> shared(4, 2);
    std::vector<std::atomic<int>> totals(2);
    navro::worker_word_topic_counts own(shared, totals);
    std::size_t const interval = navro::words_per_publish_per_count * (4 * 2 + 2);

    own.word_topic()[3].fetch_add(1);
    own.resampled(interval - 1);
    EXPECT_EQ(shared.data[3].load(), 0) << "published before the interval";
    own.resampled(1);
    EXPECT_EQ(shared.data[3].load(), 1);

    own.word_topic()[3].fetch_add(1);  // the count starts again after a publish
    own.resampled(interval - 1);
    EXPECT_EQ(shared.data[3].load(), 1);
    own.resampled(1);
    EXPECT_EQ(shared.data[3].load(), 2);
}

TEST(WorkerCounts, MovesArePublishedWhenTheCopyEndsAndWrapLikeTheCounts) {
    navro::AtomicMatrix<int> shared(2, 2);
    std::vector<std::atomic<int>> totals(2);
    shared(0, 0) = std::numeric_limits<int>::max();
    totals[1] = std::numeric_limits<int>::min();
    {
        navro::worker_word_topic_counts own(shared, totals);
        own.word_topic()[0].fetch_add(1);  // wraps, as an atomic add on the shared count would
        own.topic_totals()[1].fetch_sub(1);
    }
    EXPECT_EQ(shared(0, 0).load(), std::numeric_limits<int>::min());
    EXPECT_EQ(shared(1, 1).load(), 0);
    EXPECT_EQ(totals[1].load(), std::numeric_limits<int>::max());
}

TEST(WorkerCounts, OnlySmallMatricesAreCopied) {
    EXPECT_TRUE(navro::worker_word_topic_counts::worthwhile(navro::AtomicMatrix<int>(80, 50)));
    EXPECT_FALSE(navro::worker_word_topic_counts::worthwhile(navro::AtomicMatrix<int>(5000, 50)));
}

}  // namespace
