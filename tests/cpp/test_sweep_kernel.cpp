// The sweep kernel: the weights it draws from against the direct formula, the distribution of
// its draws, the edges of the draw, and the totals it refuses (the same way whichever copy of
// the kernel and whichever branch of the index draw handles the word). Each test runs the
// portable copy and, where the processor has AVX2, the AVX2 one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_choice.hpp"
#include "model_checks.hpp"

namespace {

using kernel_choice::available_kernels;
using kernel_choice::Kernel;
using kernel_choice::kernel_name;
using kernel_choice::UsingKernel;

// The weights the given copy draws from.
template <typename Count>
void kernel_weights(Kernel kernel, navro::detail::sweep_state const& s, Count const* row, int n, float* weights) {
#if NAVRO_AVX2_KERNEL
    if (kernel == Kernel::avx2) return navro::detail::sweep_weights_avx2(s, row, n, weights);
#endif
    (void)kernel;
    navro::detail::sweep_weights(s, row, n, weights);
}

constexpr float beta = 0.01f;
constexpr float betaV = 0.8f;

// An engine whose next uniform real is u (u a multiple of 2^-53).
xoshiro256pp engine_giving(double u) {
    xoshiro256pp rng(1);
    auto const output = static_cast<std::uint64_t>(u * 0x1.0p53) << 11;
    rng.s[0] = rng.s[1] = rng.s[2] = 0;
    rng.s[3] = std::rotr(output, 23);
    return rng;
}

// One word (word 0) and its counts over K topics, in four kinds that repeat along the topics:
// used with the word in it, used without it, empty with a prior weight, empty and closed.
// Pending moves empty some used topics and fill some empty ones.
struct OneWord {
    unsigned K;
    navro::AtomicMatrix<int> nZW;
    std::vector<std::atomic<int>> nZ;
    std::vector<float> prior;
    std::vector<float> pz;
    std::vector<int> pending;

    explicit OneWord(unsigned K_) : K(K_), nZW(1, K_), nZ(K_), prior(K_, 1.0f), pz(K_), pending(K_, 0) {
        for (unsigned k = 0; k < K; ++k) {
            pz[k] = 0.1f + static_cast<float>(k % 3);
            switch (k % 4) {
                case 0: nZW(0, k) = 1 + static_cast<int>(k % 5); nZ[k] = 40 + static_cast<int>(k); break;
                case 1: nZ[k] = 7; break;
                case 2: prior[k] = 0.5f; break;
                case 3: prior[k] = 0.0f; break;
            }
            if (k % 7 == 5 && nZ[k] != 0) pending[k] = -nZ[k];  // emptied by the sweep's own moves
            if (k % 7 == 6) pending[k] = 3;                       // filled by them
            // Below zero, as a worker's own copy can be for a while: a count weighs as zero and
            // a topic whose total is not positive as an empty one.
            if (k % 8 == 5) nZW(0, k) = -2;
            if (k % 12 == 9) pending[k] = -nZ[k] - 2;
        }
    }

    // The conditional weight of topic k, straight from the formula, in double.
    double direct_weight(unsigned k) const {
        int const total = nZ[k].load() + pending[k];
        if (total > 0) return (std::max(nZW(0, k).load(), 0) + double{beta}) * pz[k] / (total + double{betaV});
        if (prior[k] != 0.0f) return double{prior[k]} * pz[k] * beta / betaV;
        return 0.0;
    }

    navro::detail::sweep_state state() const {
        navro::detail::sweep_state s;
        for (unsigned k = 0; k < K; ++k) {
            s.pz[k] = pz[k];
            s.pending[k] = pending[k];
        }
        s.start(nZ.data(), prior.data(), K, beta, betaV);
        return s;
    }
};

// Topic counts that cover the copies with K fixed (20, 50, 100) and the general one, with K
// below, at and between multiples of the vector width.
std::vector<unsigned> const topic_counts{2, 7, 8, 13, 20, 50, 77, 100};

class SweepWeights : public ::testing::TestWithParam<std::tuple<unsigned, Kernel>> {};

TEST_P(SweepWeights, EqualTheDirectFormulaForEveryKindOfTopic) {
    auto const [K, kernel] = GetParam();
    OneWord const word(K);
    auto const s = word.state();
    // All topics open, and one fewer: a topic at or above the open count weighs nothing.
    // The shared row and a worker's padded copy of it give the same weights.
    alignas(64) int own_row[navro::detail::padded_K] = {};
    for (unsigned k = 0; k < word.K; ++k) own_row[k] = word.nZW(0, k).load();
    for (unsigned n : {word.K, word.K - 1}) {
        float weights[navro::MAX_K];
        float own_weights[navro::MAX_K];
        kernel_weights(kernel, s, word.nZW.row_pairs(0), static_cast<int>(n), weights);
        kernel_weights(kernel, s, static_cast<int const*>(own_row), static_cast<int>(n), own_weights);
        for (unsigned k = 0; k < n; ++k) {
            double const expected = word.direct_weight(k);
            if (expected == 0.0)
                EXPECT_EQ(weights[k], 0.0f) << "topic " << k << " of " << n;
            else
                EXPECT_NEAR(weights[k], expected, 1e-6 * expected) << "topic " << k << " of " << n;
            EXPECT_EQ(own_weights[k], weights[k]) << "topic " << k << " of " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(K, SweepWeights,
                         ::testing::Combine(::testing::ValuesIn(topic_counts), ::testing::ValuesIn(available_kernels())),
                         [](auto const& info) {
                             return std::string("K")
                                 .append(std::to_string(std::get<0>(info.param)))
                                 .append("_")
                                 .append(kernel_name(std::get<1>(info.param)));
                         });

// A cell of that one word, resampled again and again without learning: every draw then comes
// from the same weights (the word leaves and rejoins the neighbourhood term each time). The
// sweep reads the shared row, or a worker's padded copy of it.
struct OneWordCell {
    OneWord word;
    std::atomic<int> active_K;
    std::atomic<int> next_new_topic{-1};
    std::vector<int> W{0}, Z{0}, cell_nZ, nZg;
    alignas(64) int own_row[navro::detail::padded_K] = {};
    navro::detail::sweep_state state;
    navro::detail::sweep_cell cell;

    OneWordCell(unsigned K, int label, bool own_copy = false)
        : word(K), active_K(static_cast<int>(K)), Z{label}, cell_nZ(K, 0), nZg(K, 1) {
        cell_nZ[static_cast<unsigned>(label)] = 1;
        word.pz[static_cast<unsigned>(label)] += 1.0f;  // the word's own label, as refinement sets it up
        state = word.state();
        word.pz[static_cast<unsigned>(label)] -= 1.0f;  // the weights each draw sees
        cell = {word.nZW.pairs(),  &active_K,  &next_new_topic, W.data(), Z.data(),
                cell_nZ.data(), nZg.data(), 1,               false,    word.nZW.row_stride};
        if (own_copy) {
            for (unsigned k = 0; k < K; ++k) own_row[k] = word.nZW(0, k).load();
            cell.own_nZW = own_row;
            cell.own_row_stride = navro::detail::worker_word_topic_counts::padded_row(K);
        }
    }

    // After the test changed the word's counts or the model's totals.
    void restart(int label) {
        word.pz[static_cast<unsigned>(label)] += 1.0f;
        state = word.state();
        word.pz[static_cast<unsigned>(label)] -= 1.0f;
    }

    int draw(xoshiro256pp& rng) {
        navro::detail::sweep_stop const stop = navro::detail::sweep_words(state, cell, 0, rng);
        EXPECT_EQ(stop.outcome, navro::detail::sweep_outcome::done);
        return Z[0];
    }
};

// K, whether the sweep reads a worker's own copy of the counts, and the copy of the kernel.
class SweepDraw : public ::testing::TestWithParam<std::tuple<unsigned, bool, Kernel>> {
protected:
    UsingKernel using_kernel{std::get<2>(GetParam())};
};

// 200,000 draws per K. Each topic's count is binomial; the bound is 6 standard deviations
// (a chance below 1e-8 per topic of a false failure), while a lane or block drawn with the
// wrong share misses by far more. Zero-weight topics must never come up.
TEST_P(SweepDraw, FrequenciesFollowTheWeights) {
    auto const [K, own_copy, kernel] = GetParam();
    OneWordCell c(K, 0, own_copy);
    std::vector<double> p(K);
    double total = 0.0;
    for (unsigned k = 0; k < K; ++k) total += p[k] = c.word.direct_weight(k);
    constexpr int n_draws = 200'000;
    std::vector<int> counts(K, 0);
    xoshiro256pp rng(2024);
    for (int i = 0; i < n_draws; ++i) {
        int const z = c.draw(rng);
        ASSERT_GE(z, 0);
        ASSERT_LT(z, static_cast<int>(K));
        ++counts[static_cast<unsigned>(z)];
    }
    for (unsigned k = 0; k < K; ++k) {
        double const share = p[k] / total;
        if (share == 0.0) {
            EXPECT_EQ(counts[k], 0) << "zero-weight topic " << k;
            continue;
        }
        double const sd = std::sqrt(n_draws * share * (1 - share));
        EXPECT_NEAR(counts[k], n_draws * share, 6 * sd + 1) << "topic " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(K, SweepDraw,
                         ::testing::Combine(::testing::Values(7u, 13u, 20u, 50u, 100u), ::testing::Bool(),
                                            ::testing::ValuesIn(available_kernels())),
                         [](auto const& info) {
                             return std::string("K") + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_own_copy_" : "_shared_") +
                                    kernel_name(std::get<2>(info.param));
                         });

// The extreme uniforms. The draw walks the topics lane by lane (lane l holds topics l, l + 8,
// l + 16, ...), so 0 must give the first topic with weight in that order, never the weightless
// topic 0 before it, and the largest uniform below 1 (whose threshold rounds to the float
// total) the last one, not one of the closed topics after it nor an index past them.
TEST_P(SweepDraw, ExtremeThresholdsGiveTheFirstAndLastTopicsWithWeight) {
    auto const [K, own_copy, kernel] = GetParam();
    OneWordCell c(K, 1, own_copy);
    c.word.nZ[0] = 0;  // topic 0 empty and closed
    c.word.pending[0] = 0;
    c.word.prior[0] = 0.0f;
    for (unsigned k = K - 3; k < K; ++k) {
        c.word.nZ[k] = 0;
        c.word.pending[k] = 0;
        c.word.prior[k] = 0.0f;
    }
    c.restart(1);
    std::vector<int> lane_order;
    for (unsigned lane = 0; lane < navro::detail::lane_count; ++lane)
        for (unsigned k = lane; k < K; k += navro::detail::lane_count)
            if (c.word.direct_weight(k) > 0.0) lane_order.push_back(static_cast<int>(k));
    ASSERT_EQ(c.word.direct_weight(0), 0.0);

    auto rng = engine_giving(0.0);
    EXPECT_EQ(c.draw(rng), lane_order.front());
    rng = engine_giving(1.0 - 0x1.0p-53);
    EXPECT_EQ(c.draw(rng), lane_order.back());
}

// Topics at and above the open count weigh nothing: none is drawn, and the sweep hands their
// coefficients back as they were.
TEST_P(SweepDraw, TopicsAtAndAboveTheOpenCountAreNeverDrawn) {
    auto const [K, own_copy, kernel] = GetParam();
    OneWordCell c(K, 0, own_copy);
    int const open = static_cast<int>(K) - 3;
    c.active_K = open;
    std::vector<float> const a(c.state.a, c.state.a + K), b(c.state.b, c.state.b + K);
    xoshiro256pp rng(7);
    for (int i = 0; i < 2000; ++i) ASSERT_LT(c.draw(rng), open);
    for (unsigned k = static_cast<unsigned>(open); k < K; ++k) {
        EXPECT_EQ(c.state.a[k], a[k]) << "topic " << k;
        EXPECT_EQ(c.state.b[k], b[k]) << "topic " << k;
    }
}

// A word whose weights cannot be sampled is handed back to the caller before anything of the
// cell changes except the word leaving its neighbourhood term.
TEST(SweepKernel, UnsampleableWeightsStopTheSweepAtThatWord) {
    for (Kernel kernel : available_kernels())
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -5.0f}) {
        UsingKernel const using_kernel(kernel);
        OneWordCell c(20, 0);
        c.state.b[3] = bad;
        xoshiro256pp rng(5);
        xoshiro256pp const before = rng;
        navro::detail::sweep_stop const stop = navro::detail::sweep_words(c.state, c.cell, 0, rng);
        EXPECT_EQ(stop.outcome, navro::detail::sweep_outcome::unusual_weights) << bad << " " << kernel_name(kernel);
        EXPECT_EQ(stop.index, 0u);
        EXPECT_EQ(c.Z[0], 0);
        EXPECT_EQ(c.cell_nZ[0], 1);
        EXPECT_EQ(rng.s[0], before.s[0]) << "no uniform is used for a word handed back";
    }
}

// Totals that are not positive finite numbers, from the model's own priors, end a sweep with
// "Should be unreachable" at the first word, for a linear scan (K <= 20), a halving search
// (K > 20), each copy of the kernel (K = 20, 50, 100) and the general one; nothing changes.
struct RefusedTotal {
    char const* cause;
    double alpha, beta;
};

void PrintTo(RefusedTotal const& c, std::ostream* os) { *os << c.cause; }

class RefusedTotals : public ::testing::TestWithParam<std::tuple<RefusedTotal, unsigned, Kernel>> {};

TEST_P(RefusedTotals, EndTheSweepWithTheSameErrorAndChangeNothing) {
    auto const [cause, K, kernel] = GetParam();
    UsingKernel const using_kernel(kernel);
    navro::TALVO_t m(10, K, cause.alpha, cause.beta, 0.0);
    std::vector<int> const words{1, 2, 3, 1};
    std::vector<int> const topics{0, 1, 0, 1};  // every other topic empty
    m.add_observation(model_checks::pose<navro::TALVO_t>(0), words.begin(), words.end(), true, topics.begin(),
                      topics.end());
    auto const before = model_checks::snapshot(m);
    try {
        m.refine(*m.cells[0], true);
        ADD_FAILURE() << "no error";
    } catch (std::logic_error const& e) {
        EXPECT_STREQ(e.what(), "Should be unreachable");
    }
    EXPECT_TRUE(model_checks::unchanged_since(before, m));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedTotals,
    ::testing::Combine(::testing::Values(RefusedTotal{"beta_0", 0.1, 0.0},
                                         RefusedTotal{"alpha_NaN", std::numeric_limits<double>::quiet_NaN(), 0.1},
                                         RefusedTotal{"alpha_infinite", std::numeric_limits<double>::infinity(), 0.1},
                                         RefusedTotal{"beta_NaN", 0.1, std::numeric_limits<double>::quiet_NaN()},
                                         RefusedTotal{"negative_total", -1e6, 0.1}),
                       ::testing::Values(3u, 20u, 21u, 50u, 100u), ::testing::ValuesIn(available_kernels())),
    [](auto const& info) {
        return std::string(std::get<0>(info.param).cause) + "_K" + std::to_string(std::get<1>(info.param)) + "_" +
               kernel_name(std::get<2>(info.param));
    });

}  // namespace
