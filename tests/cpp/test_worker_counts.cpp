// A worker's private copy of a small word-topic matrix: what it publishes to the shared counts
// and what it takes in from them.
#include <gtest/gtest.h>

#include <limits>

#include <navro/worker_counts.hpp>

namespace {

TEST(WorkerCounts, PublishAddsOwnMovesAndTakesInEveryoneElses) {
    navro::AtomicMatrix<int> shared(3, 2);
    shared(0, 0) = 5;
    shared(2, 1) = 1;
    navro::worker_word_topic_counts own(shared);
    EXPECT_EQ(own.data()[0].load(), 5);

    own.data()[0].fetch_sub(1);  // this worker moves a word of row 0 from topic 0 to topic 1
    own.data()[1].fetch_add(1);
    shared(2, 1).fetch_add(4);  // another worker's published move
    EXPECT_EQ(shared(0, 0).load(), 5) << "nothing reaches the shared counts before a publish";

    own.publish();
    EXPECT_EQ(shared(0, 0).load(), 4);
    EXPECT_EQ(shared(0, 1).load(), 1);
    EXPECT_EQ(shared(2, 1).load(), 5);
    EXPECT_EQ(own.data()[5].load(), 5) << "the other worker's move is taken in";

    own.publish();  // nothing new: nothing changes
    EXPECT_EQ(shared(0, 0).load(), 4);
    EXPECT_EQ(shared(2, 1).load(), 5);
}

TEST(WorkerCounts, MovesArePublishedWhenTheCopyEndsAndWrapLikeTheCounts) {
    navro::AtomicMatrix<int> shared(2, 2);
    shared(0, 0) = std::numeric_limits<int>::max();
    {
        navro::worker_word_topic_counts own(shared);
        own.data()[0].fetch_add(1);  // wraps, as an atomic add on the shared count would
    }
    EXPECT_EQ(shared(0, 0).load(), std::numeric_limits<int>::min());
    EXPECT_EQ(shared(1, 1).load(), 0);
}

TEST(WorkerCounts, OnlySmallMatricesAreCopied) {
    EXPECT_TRUE(navro::worker_word_topic_counts::worthwhile(navro::AtomicMatrix<int>(80, 50)));
    EXPECT_FALSE(navro::worker_word_topic_counts::worthwhile(navro::AtomicMatrix<int>(5000, 50)));
}

}  // namespace
