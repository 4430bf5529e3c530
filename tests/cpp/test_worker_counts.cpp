// A worker's private copies of the counts, of a whole small model or of a large model's hot
// words' rows: what they publish to the shared counts, when, what they take in from them, and
// the sweeps that sample from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <navro/workers/refine_cells.hpp>

#include "kernel_choice.hpp"
#include "model_checks.hpp"

namespace {

TEST(WorkerCounts, PublishAddsOwnMovesAndTakesInEveryoneElses) {
    navro::AtomicMatrix<int> shared(3, 2);
    std::vector<std::atomic<int>> totals(2);
    shared(0, 0) = 5;
    shared(2, 1) = 1;
    totals[0] = 5;
    totals[1] = 1;
    navro::detail::worker_word_topic_counts own(shared, totals);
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
    navro::detail::worker_word_topic_counts own(shared, totals);
    std::size_t const interval = navro::detail::words_per_publish_per_count * (4 * 2 + 2);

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
        navro::detail::worker_word_topic_counts own(shared, totals);
        own.word_topic()[0] = std::numeric_limits<int>::min();  // wrapped, as an atomic add would
        own.topic_totals()[1].fetch_sub(1);
    }
    EXPECT_EQ(shared(0, 0).load(), std::numeric_limits<int>::min());
    EXPECT_EQ(shared(1, 1).load(), 0);
    EXPECT_EQ(totals[1].load(), std::numeric_limits<int>::max());
}

TEST(WorkerCounts, EveryWorkerCopiesSmallMatricesALoneOneLargerOnesForLongSweeps) {
    using counts = navro::detail::worker_word_topic_counts;
    EXPECT_TRUE(counts::worthwhile(navro::AtomicMatrix<int>(80, 50)));
    EXPECT_FALSE(counts::worthwhile(navro::AtomicMatrix<int>(5000, 50)));
    EXPECT_TRUE(counts::worthwhile_alone(navro::AtomicMatrix<int>(5000, 50), 250'000));
    EXPECT_FALSE(counts::worthwhile_alone(navro::AtomicMatrix<int>(5000, 50), 249'999));
}

// Beside other workers a larger matrix is copied when each resamples an eighth as many words as
// it counts, by at most copying_workers_limit workers whose copies together keep to
// lone_copy_limit.
TEST(WorkerCounts, AFewWorkersCopyALargerMatrixForLongSweeps) {
    using counts = navro::detail::worker_word_topic_counts;
    navro::AtomicMatrix<int> const larger(5000, 50);  // 250,000 counts
    EXPECT_TRUE(counts::worthwhile_beside_others(larger, 4, 4 * 31'250));
    EXPECT_FALSE(counts::worthwhile_beside_others(larger, 4, 4 * 31'250 - 4));
    EXPECT_TRUE(counts::worthwhile_beside_others(larger, navro::detail::copying_workers_limit, std::size_t{1} << 30));
    EXPECT_FALSE(counts::worthwhile_beside_others(larger, navro::detail::copying_workers_limit + 1, std::size_t{1} << 30));
    EXPECT_FALSE(counts::worthwhile_beside_others(larger, 1, std::size_t{1} << 30)) << "alone, worthwhile_alone decides";
    EXPECT_FALSE(counts::worthwhile_beside_others(larger, 0, std::size_t{1} << 30));

    navro::AtomicMatrix<int> const huge(90'000, 50);  // 4.5 M counts: seven copies fit, eight do not
    ASSERT_GT(huge.size() * 8, navro::detail::lone_copy_limit);
    ASSERT_LE(huge.size() * 7, navro::detail::lone_copy_limit);
    EXPECT_TRUE(counts::worthwhile_beside_others(huge, 7, std::size_t{1} << 30));
    EXPECT_FALSE(counts::worthwhile_beside_others(huge, 8, std::size_t{1} << 30));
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
    ASSERT_FALSE(navro::detail::worker_word_topic_counts::worthwhile(copied->nZW));
    ASSERT_TRUE(navro::detail::worker_word_topic_counts::worthwhile_alone(copied->nZW, 8000));

    std::vector<unsigned> ids(80);
    for (unsigned i = 0; i < ids.size(); ++i) ids[i] = (i * 37) % 80;  // not in creation order
    for (std::uint64_t sweep = 1; sweep <= 3; ++sweep) {
        navro::refine_cells(*copied, ids, 1, sweep);
        navro::detail::cell_pairs<navro::TALVO_t> sweeps(*shared, nullptr, nullptr, true);  // the lone worker's order
        for (unsigned id : ids) sweeps.sweep(*shared->cells[id], navro::derive_seed(sweep, id));
        sweeps.finish();
        for (unsigned id = 0; id < 80; ++id) ASSERT_EQ(copied->cells[id]->Z, shared->cells[id]->Z) << "cell " << id;
    }
    EXPECT_EQ(model_checks::global_nZW(*copied), model_checks::global_nZW(*shared));
    EXPECT_EQ(model_checks::global_nZ(*copied), model_checks::global_nZ(*shared));
    EXPECT_TRUE(model_checks::counts_match_cells(*copied));
}

INSTANTIATE_TEST_SUITE_P(RowLengths, LoneWorkerCopy,
                         ::testing::Values(std::pair{240u, 20u}, std::pair{120u, 50u}, std::pair{60u, 100u}),
                         [](auto const& info) { return std::string("K").append(std::to_string(info.param.second)); });

// Whether a lone worker copies the counts depends on the words its sweep resamples; intake may
// be adding words to the very cells of the sweep meanwhile, so that must not read their words
// without their locks (a thread sanitizer sees it if it does).
TEST(LoneWorkerCopy, DecidingBesideIntakeToTheSweepsCellsKeepsCountsExact) {
    auto m = std::make_unique<navro::TALVO_t>(100, 50, 0.1, 0.01, 0.0);
    for (int t = 0; t < 40; ++t) m->add_observation({t}, std::vector<int>(150, t));
    ASSERT_FALSE(navro::detail::worker_word_topic_counts::worthwhile(m->nZW));
    ASSERT_TRUE(navro::detail::worker_word_topic_counts::worthwhile_alone(m->nZW, 6000)) << "the sweep may copy";
    std::vector<unsigned> ids(40);
    for (unsigned i = 0; i < ids.size(); ++i) ids[i] = i;
    std::thread sweeps([&] {
        for (std::uint64_t sweep = 1; sweep <= 30; ++sweep) navro::refine_cells(*m, ids, 1, sweep);
    });
    for (int round = 0; round < 30; ++round)
        for (int t = 0; t < 40; t += 3) m->add_observation({t}, std::vector<int>(5, 60 + t));
    sweeps.join();
    EXPECT_EQ(m->cell_count, 40u);
    EXPECT_TRUE(model_checks::counts_match_cells(*m));
}

TEST(HotWords, AreTheMostFrequentWordsSeenUpToTheRowLimit) {
    navro::AtomicMatrix<int> small(6, 3);
    std::vector<unsigned> const seen{3, 0, 5, 1, 3, 0};
    navro::detail::hot_words const all = navro::detail::hot_words::most_frequent(small, seen);
    EXPECT_EQ(all.slot.size(), 6u);
    ASSERT_EQ(all.words.size(), 4u) << "words not seen are never hot";
    for (unsigned w : {0u, 2u, 3u, 4u}) {
        ASSERT_GE(all.slot[w], 0) << "word " << w;
        EXPECT_EQ(all.words[static_cast<std::size_t>(all.slot[w])], w);
    }
    EXPECT_EQ(all.slot[1], -1);
    EXPECT_EQ(all.slot[5], -1);

    // Rows of K = 100 take 416 bytes: 630 of them fit. Word w is seen 2000 - w times, except
    // that word 700 ties with word 629 for the last row, which the lower id wins.
    navro::AtomicMatrix<int> large(2000, 100);
    ASSERT_EQ(navro::detail::hot_words::row_limit(large), 630u);
    std::vector<unsigned> counts(2000);
    for (unsigned w = 0; w < 2000; ++w) counts[w] = 2000 - w;
    counts[700] = counts[629];
    navro::detail::hot_words const hot = navro::detail::hot_words::most_frequent(large, counts);
    ASSERT_EQ(hot.words.size(), 630u);
    for (unsigned w = 0; w < 2000; ++w) EXPECT_EQ(hot.slot[w] >= 0, w < 630) << "word " << w;
}

TEST(HotWords, WorthwhileForSeveralWorkersOnALargeMatrixAndALongSweep) {
    navro::AtomicMatrix<int> const large(5000, 50);  // rows of 56 counts: 1,170 of them fit
    std::size_t const per_worker = navro::detail::hot_words::row_limit(large) * large.row_stride;
    EXPECT_TRUE(navro::detail::hot_words::worthwhile(large, 4, 4 * per_worker));
    EXPECT_FALSE(navro::detail::hot_words::worthwhile(large, 4, 4 * per_worker - 4));
    EXPECT_FALSE(navro::detail::hot_words::worthwhile(large, 1, 100 * per_worker)) << "one worker copies every row";
    EXPECT_FALSE(navro::detail::hot_words::worthwhile(navro::AtomicMatrix<int>(80, 50), 4, 1u << 30))
        << "a small matrix is copied whole";
}

// Each worker of a sweep publishes from its own share of the rows on, wrapping around: worker
// `worker` of `n_workers`.
struct PublishingWorker {
    unsigned worker;
    unsigned n_workers;
};

class WorkerHotRowsPublish : public testing::TestWithParam<PublishingWorker> {};

TEST_P(WorkerHotRowsPublish, AddsOwnMovesAndTakesInEveryoneElses) {
    navro::AtomicMatrix<int> shared(4, 3);
    shared(2, 1) = 7;
    shared(0, 2) = 4;
    shared(3, 0) = 2;  // a cold row
    std::vector<unsigned> const seen{1, 0, 2, 0};
    navro::detail::hot_words const hot = navro::detail::hot_words::most_frequent(shared, seen);
    ASSERT_EQ(hot.words.size(), 2u);
    ASSERT_EQ(hot.slot[1], -1);
    ASSERT_EQ(hot.slot[3], -1);
    {
        navro::detail::worker_hot_rows own(shared, hot, GetParam().worker, GetParam().n_workers);
        unsigned const stride = own.row_stride();
        ASSERT_EQ(stride, shared.row_stride);
        int* const row2 = own.rows() + static_cast<std::size_t>(hot.slot[2]) * stride;
        int* const row0 = own.rows() + static_cast<std::size_t>(hot.slot[0]) * stride;
        EXPECT_EQ(own.slots(), hot.slot.data());
        EXPECT_EQ(std::vector<int>(row2, row2 + stride), (std::vector<int>{0, 7, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(std::vector<int>(row0, row0 + stride), (std::vector<int>{0, 0, 4, 0, 0, 0, 0, 0}))
            << "padding included";

        row2[1] -= 1;  // this worker moves a word of row 2 from topic 1 to 0
        row2[0] += 1;
        shared(0, 2).fetch_add(3);  // another worker's published move
        EXPECT_EQ(shared(2, 1).load(), 7) << "nothing reaches the shared counts before a publish";

        own.publish();
        EXPECT_EQ(shared(2, 1).load(), 6);
        EXPECT_EQ(shared(2, 0).load(), 1);
        EXPECT_EQ(shared(0, 2).load(), 7);
        EXPECT_EQ(row0[2], 7) << "the other worker's move is taken in";

        own.publish();  // nothing new: nothing changes
        EXPECT_EQ(shared(2, 1).load(), 6);
        EXPECT_EQ(shared(0, 2).load(), 7);
        row0[2] -= 8;  // below zero, as the counts may go for a while
    }
    EXPECT_EQ(shared(0, 2).load(), -1) << "moves are published when the copy ends";
    EXPECT_EQ(shared(3, 0).load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerHotRowsPublish,
                         testing::Values(PublishingWorker{0, 1}, PublishingWorker{1, 2}, PublishingWorker{2, 3}),
                         [](testing::TestParamInfo<PublishingWorker> const& info) {
                             return "worker" + std::to_string(info.param.worker) + "of" +
                                    std::to_string(info.param.n_workers);
                         });

// A cell's words and labels, hot words first (by hot.slot), each part in the cell's order: the
// order in which a sweep beside the hot rows takes them.
void hot_words_first(navro::detail::hot_words const& hot, std::vector<int>& ws, std::vector<int>& zs) {
    std::vector<std::pair<int, int>> words;
    for (std::size_t i = 0; i < ws.size(); ++i) words.emplace_back(ws[i], zs[i]);
    std::stable_partition(words.begin(), words.end(),
                          [&](auto const& word) { return hot.slot[static_cast<unsigned>(word.first)] >= 0; });
    for (std::size_t i = 0; i < ws.size(); ++i) std::tie(ws[i], zs[i]) = words[i];
}

// A model of 80 cells of 100 words whose word w turns up about in proportion to 1 / (w + 1);
// with `hot`, each cell's words are in hot-first order.
std::unique_ptr<navro::TALVO_t> long_tailed_model(unsigned V, unsigned K, int cells = 80, int words = 100,
                                                  navro::detail::hot_words const* hot = nullptr) {
    auto m = std::make_unique<navro::TALVO_t>(V, K, 0.1, 0.01, 0.0);
    m->g_sigma = 0.5f;
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> topic(0, static_cast<int>(K) - 1);
    for (int t = 0; t < cells; ++t) {
        std::vector<int> ws(static_cast<std::size_t>(words)), zs(static_cast<std::size_t>(words));
        for (int& w : ws) w = static_cast<int>(std::pow(static_cast<double>(V), u(gen))) - 1;
        for (int& z : zs) z = topic(gen);
        if (hot) hot_words_first(*hot, ws, zs);
        m->add_observation({t}, ws.begin(), ws.end(), true, zs.begin(), zs.end());
    }
    return m;
}

// The rows a sweep samples from are the hot ones' private copies for hot words and the shared
// rows for the others, and it takes a cell's hot words first. On one worker nobody else
// writes, so the draws must be exactly those made on the shared counts alone in that order,
// and once the copy is published so must the counts. The hot words are every other word seen
// (the others stay shared); K = 7 fills part of a block. Each copy of the kernel reads the two
// forms of row its own way.
class OneWorkerHotRows : public ::testing::TestWithParam<std::tuple<unsigned, kernel_choice::Kernel>> {};

TEST_P(OneWorkerHotRows, DrawExactlyWhatTheSharedCountsGive) {
    auto const [K, kernel] = GetParam();
    kernel_choice::UsingKernel const using_kernel(kernel);
    auto hot_model = long_tailed_model(300, K);
    std::vector<unsigned> seen(300, 0);
    for (auto const& cell : hot_model->cells)
        for (int w : cell->W) seen[static_cast<unsigned>(w)] += w % 2 == 0;
    navro::detail::hot_words const hot = navro::detail::hot_words::most_frequent(hot_model->nZW, seen);
    ASSERT_GT(hot.words.size(), 20u);
    auto shared = long_tailed_model(300, K, 80, 100, &hot);

    for (std::uint64_t sweep = 1; sweep <= 3; ++sweep) {
        {
            std::vector<int> const before = model_checks::global_nZW(*hot_model);
            navro::detail::worker_hot_rows rows(hot_model->nZW, hot);
            for (unsigned id = 0; id < 80; ++id) {
                xoshiro256pp rng(navro::derive_seed(sweep, id));
                hot_model->refine_cell(*hot_model->cells[id], true, rng, nullptr, &rows);
            }
            std::vector<int> const during = model_checks::global_nZW(*hot_model);
            bool cold_moved = false;
            for (unsigned w = 0; w < 300; ++w)
                for (unsigned k = 0; k < K; ++k) {
                    std::size_t const i = std::size_t{w} * K + k;
                    if (hot.slot[w] >= 0)
                        ASSERT_EQ(during[i], before[i]) << "a hot word's move reached the shared row: word " << w;
                    else
                        cold_moved |= during[i] != before[i];
                }
            EXPECT_TRUE(cold_moved) << "a cold word's moves go to the shared rows at once";
        }
        for (unsigned id = 0; id < 80; ++id) {
            xoshiro256pp rng(navro::derive_seed(sweep, id));
            shared->refine_cell(*shared->cells[id], true, rng);
        }
        for (unsigned id = 0; id < 80; ++id) {
            std::vector<int> ws = hot_model->cells[id]->W, zs = hot_model->cells[id]->Z;
            hot_words_first(hot, ws, zs);
            ASSERT_EQ(ws, shared->cells[id]->W);
            ASSERT_EQ(zs, shared->cells[id]->Z) << "sweep " << sweep << ", cell " << id;
        }
    }
    EXPECT_EQ(model_checks::global_nZW(*hot_model), model_checks::global_nZW(*shared));
    EXPECT_TRUE(model_checks::counts_match_cells(*hot_model));
}

INSTANTIATE_TEST_SUITE_P(RowLengths, OneWorkerHotRows,
                         ::testing::Combine(::testing::Values(7u, 20u, 50u, 100u),
                                            ::testing::ValuesIn(kernel_choice::available_kernels())),
                         [](auto const& info) {
                             return std::string("K") + std::to_string(std::get<0>(info.param)) + "_" +
                                    kernel_choice::kernel_name(std::get<1>(info.param));
                         });

// Four workers, each with its own copy of the hot rows, sweep interleaved (so adjacent) cells
// while the caller forgets cells: once the copies are published every count is exact.
TEST(WorkerHotRows, SweepsBesideForgettingKeepEveryCountExact) {
    auto m = long_tailed_model(400, 20, 200, 60);
    std::vector<unsigned> seen(400, 1);
    navro::detail::hot_words const hot = navro::detail::hot_words::most_frequent(m->nZW, seen);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            navro::detail::worker_hot_rows rows(m->nZW, hot);
            for (std::uint64_t sweep = 1; sweep <= 4; ++sweep)
                for (unsigned id = t; id < 200; id += 4) {
                    xoshiro256pp rng(navro::derive_seed(sweep, id));
                    m->refine_cell(*m->cells[id], true, rng, nullptr, &rows);
                    rows.resampled(60);
                }
        });
    for (int id = 0; id < 200; id += 7) m->forget(id);
    for (auto& w : workers) w.join();
    EXPECT_TRUE(model_checks::counts_match_cells(*m));
}

// Four workers, each with its own copy of the hot rows, sweep interleaved (so adjacent) cells
// two at a time: the cells' hot words side by side, their other words after, on the shared
// rows. Once the copies are published every count is exact, and every label is back in its
// cell's own order.
TEST(WorkerHotRows, PairedSweepsOnFourWorkersKeepEveryCountExact) {
    constexpr unsigned V = 4000;
    auto m = long_tailed_model(V, 100, 120, 400);
    std::vector<unsigned> seen(V, 0);
    for (auto const& cell : m->cells)
        for (int w : cell->W) ++seen[static_cast<unsigned>(w)];
    navro::detail::hot_words const hot = navro::detail::hot_words::most_frequent(m->nZW, seen);
    ASSERT_LT(hot.words.size(), V / 4) << "some of the words a sweep meets stay shared";
    std::vector<std::vector<int>> const words_before = [&] {
        std::vector<std::vector<int>> words;
        for (auto const& cell : m->cells) words.push_back(cell->W);
        return words;
    }();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            navro::detail::worker_hot_rows rows(m->nZW, hot, t, 4);
            for (std::uint64_t sweep = 1; sweep <= 3; ++sweep) {
                navro::detail::cell_pairs<navro::TALVO_t> sweeps(*m, nullptr, &rows, false);
                for (unsigned id = t; id < 120; id += 4) sweeps.sweep(*m->cells[id], navro::derive_seed(sweep, id));
                sweeps.finish();
            }
        });
    for (auto& w : workers) w.join();
    for (std::size_t id = 0; id < m->cells.size(); ++id) ASSERT_EQ(m->cells[id]->W, words_before[id]);
    EXPECT_TRUE(model_checks::counts_match_cells(*m));
}

// The hot words told for one sweep serve the next ones, until hot_words_reuse sweeps have used
// them or the model's words have changed by more than an eighth; a sweep keeps the ones it took.
TEST(HotWordsCache, KeepsTheHotWordsUntilTheyAreDue) {
    navro::detail::hot_words_cache cache;
    unsigned told = 0;
    auto tell = [&] {
        navro::detail::hot_words hot;
        hot.words = {++told};
        return hot;
    };
    auto const first = cache.get(800, tell);
    for (unsigned i = 1; i < navro::detail::hot_words_reuse; ++i) EXPECT_EQ(cache.get(800 + 100 * (i % 2), tell), first);
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(cache.get(800, tell)->words[0], 2u) << "used hot_words_reuse times";
    EXPECT_EQ(first->words[0], 1u);
    EXPECT_EQ(cache.get(901, tell)->words[0], 3u) << "more than an eighth more words";
    EXPECT_EQ(cache.get(789, tell)->words[0], 3u) << "an eighth fewer";
    EXPECT_EQ(cache.get(788, tell)->words[0], 4u) << "more than an eighth fewer";
    EXPECT_TRUE(navro::detail::hot_words_cache::none()->words.empty());
}

// Both drivers give a large model's workers hot rows, and keep every count exact. Rows of
// K = 8 take 32 bytes, so 8,192 of the 9,000 words may be hot; two workers then need 131,072
// words between them.
TEST(WorkerHotRows, BothDriversUseThemOnSeveralWorkersAndKeepCountsExact) {
    auto m = long_tailed_model(9000, 8, 140, 1000);
    std::vector<unsigned> ids(140);
    for (unsigned i = 0; i < ids.size(); ++i) ids[i] = (i * 37) % 140;
    auto const hot = navro::detail::sweep_hot_words(*m, ids, 2);
    EXPECT_GT(hot->words.size(), 1000u);
    EXPECT_LE(hot->words.size(), 8192u);
    EXPECT_EQ(navro::detail::sweep_hot_words(*m, ids, 2), hot) << "kept for the next sweep";
    EXPECT_TRUE(navro::detail::sweep_hot_words(*m, ids, 1)->words.empty());
    EXPECT_TRUE(navro::detail::sweep_hot_words(*m, std::span<unsigned const>(ids).first(70), 2)->words.empty())
        << "too few words for each worker";

    navro::parallel_refine(m.get(), 2);
    ASSERT_TRUE(model_checks::counts_match_cells(*m));
    auto const swept = navro::refine_cells(*m, ids, 2, 9);
    EXPECT_EQ(swept.words, 140'000u);
    EXPECT_TRUE(model_checks::counts_match_cells(*m));
}

}  // namespace
