// A worker's private copy of a small model's counts: what it publishes to the shared counts,
// when, and what it takes in from them.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <navro/sweep.hpp>

#include "model_checks.hpp"

namespace {

TEST(WorkerCounts, PublishAddsOwnMovesAndTakesInEveryoneElses) {
    navro::AtomicMatrix<int> shared(3, 2);
    std::vector<std::atomic<int>> totals(2);
    shared(0, 0) = 5;
    shared(2, 1) = 1;
    totals[0] = 5;
    totals[1] = 1;
    navro::worker_word_topic_counts own(shared, totals);
    unsigned const stride = own.row_stride();
    ASSERT_EQ(stride, 8u) << "rows are padded to whole vectors";
    EXPECT_EQ(own.word_topic()[0], 5);
    EXPECT_EQ(own.word_topic()[2 * stride + 1], 1);
    EXPECT_EQ(own.word_topic()[2], 0) << "padding";
    EXPECT_EQ(own.topic_totals()[1].load(), 1);

    own.word_topic()[0] -= 1;  // this worker moves a word of row 0 from topic 0 to topic 1
    own.word_topic()[1] += 1;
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
    EXPECT_EQ(own.word_topic()[2 * stride + 1], 5) << "the other worker's move is taken in";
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

    own.word_topic()[3 * own.row_stride()] += 1;
    own.resampled(interval - 1);
    EXPECT_EQ(shared(3, 0).load(), 0) << "published before the interval";
    own.resampled(1);
    EXPECT_EQ(shared(3, 0).load(), 1);

    own.word_topic()[3 * own.row_stride()] += 1;  // the count starts again after a publish
    own.resampled(interval - 1);
    EXPECT_EQ(shared(3, 0).load(), 1);
    own.resampled(1);
    EXPECT_EQ(shared(3, 0).load(), 2);
}

TEST(WorkerCounts, MovesArePublishedWhenTheCopyEndsAndWrapLikeTheCounts) {
    navro::AtomicMatrix<int> shared(2, 2);
    std::vector<std::atomic<int>> totals(2);
    shared(0, 0) = std::numeric_limits<int>::max();
    totals[1] = std::numeric_limits<int>::min();
    {
        navro::worker_word_topic_counts own(shared, totals);
        own.word_topic()[0] = std::numeric_limits<int>::min();  // wrapped, as an atomic add would
        own.topic_totals()[1].fetch_sub(1);
    }
    EXPECT_EQ(shared(0, 0).load(), std::numeric_limits<int>::min());
    EXPECT_EQ(shared(1, 1).load(), 0);
    EXPECT_EQ(totals[1].load(), std::numeric_limits<int>::max());
}

TEST(WorkerCounts, EveryWorkerCopiesSmallMatricesALoneOneLargerOnesForLongSweeps) {
    using counts = navro::worker_word_topic_counts;
    EXPECT_TRUE(counts::worthwhile(navro::AtomicMatrix<int>(80, 50)));
    EXPECT_FALSE(counts::worthwhile(navro::AtomicMatrix<int>(5000, 50)));
    EXPECT_TRUE(counts::worthwhile_alone(navro::AtomicMatrix<int>(5000, 50), 250'000));
    EXPECT_FALSE(counts::worthwhile_alone(navro::AtomicMatrix<int>(5000, 50), 249'999));
}

// A lone worker on a matrix too large for every worker to copy samples from its own copy when
// the sweep is long enough. Nobody else writes, so its draws must be exactly those made on the
// shared counts: the same model refined cell by cell (no copy) with the same generators. One
// case for each row length the kernel is built for (4800-6000 counts: beyond every worker's
// copy).
class LoneWorkerCopy : public ::testing::TestWithParam<std::pair<unsigned, unsigned>> {};

TEST_P(LoneWorkerCopy, DrawsExactlyWhatTheSharedCountsGive) {
    auto const [V, K] = GetParam();
    auto make = [V = V, K = K] {
        auto m = std::make_unique<navro::TALVO_t>(V, K, 0.1, 0.01, 0.0);
        m->g_sigma = 0.5f;
        std::mt19937 gen(3);
        std::uniform_int_distribution<int> word(0, static_cast<int>(V) - 1), topic(0, static_cast<int>(K) - 1);
        for (int t = 0; t < 80; ++t) {
            std::vector<int> words(100), topics(100);
            for (int& w : words) w = word(gen);
            for (int& z : topics) z = topic(gen);
            m->add_observation({t}, words.begin(), words.end(), true, topics.begin(), topics.end());
        }
        return m;
    };
    auto copied = make();
    auto shared = make();
    ASSERT_FALSE(navro::worker_word_topic_counts::worthwhile(copied->nZW));
    ASSERT_TRUE(navro::worker_word_topic_counts::worthwhile_alone(copied->nZW, 8000));

    std::vector<unsigned> ids(80);
    for (unsigned i = 0; i < ids.size(); ++i) ids[i] = (i * 37) % 80;  // not in creation order
    for (std::uint64_t sweep = 1; sweep <= 3; ++sweep) {
        navro::refine_cells(*copied, ids, 1, sweep);
        for (unsigned id : ids) {
            xoshiro256pp rng(navro::derive_seed(sweep, id));
            shared->refine_cell(*shared->cells[id], true, rng);
        }
        for (unsigned id = 0; id < 80; ++id) ASSERT_EQ(copied->cells[id]->Z, shared->cells[id]->Z) << "cell " << id;
    }
    EXPECT_EQ(model_checks::global_nZW(*copied), model_checks::global_nZW(*shared));
    EXPECT_EQ(model_checks::global_nZ(*copied), model_checks::global_nZ(*shared));
    EXPECT_TRUE(model_checks::counts_match_cells(*copied));
}

INSTANTIATE_TEST_SUITE_P(RowLengths, LoneWorkerCopy,
                         ::testing::Values(std::pair{240u, 20u}, std::pair{120u, 50u}, std::pair{60u, 100u}),
                         [](auto const& info) { return std::string("K").append(std::to_string(info.param.second)); });

}  // namespace
