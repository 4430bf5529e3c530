// The sampling kernel: the index draw (linear and halving branches), the conditional topic
// weights behind computeTopicCdf, and the prior draw computeRandomTopic.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <navro/talvo.hpp>

namespace {

using navro::detail::draw_index;

double const not_a_number = std::numeric_limits<double>::quiet_NaN();

// Running sums with flat stretches (topics of weight zero) at the start, the middle and the end.
template <typename T>
std::vector<T> running_sums(int n) {
    std::vector<T> c;
    T sum = 0;
    for (int i = 0; i < n; ++i) {
        bool const zero_weight = i == 0 || i == 1 || (i % 5 == 3) || i == n - 1;
        sum += zero_weight ? T(0) : static_cast<T>(0.25 * (1 + i % 3));
        c.push_back(sum);
    }
    return c;
}

// Thresholds at every entry, just below and above it, and between entries.
template <typename T>
std::vector<double> thresholds_for(std::vector<T> const& c) {
    std::vector<double> t{0.0};
    for (T v : c) {
        double const x = v;
        t.insert(t.end(), {x, std::nextafter(x, -1.0), x + 0.1, x - 0.1});
    }
    std::erase_if(t, [&](double x) { return x < 0.0 || x > static_cast<double>(c.back()); });
    return t;
}

template <typename T>
class IndexDraw : public ::testing::Test {};
using CumulativeTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(IndexDraw, CumulativeTypes);

TYPED_TEST(IndexDraw, BothBranchesFindTheFirstEntryNotBelowTheThreshold) {
    // 20 entries take the linear scan, 21 the halving search; the first 20 entries are equal.
    auto const c = running_sums<TypeParam>(21);
    std::vector<TypeParam> const twenty(c.begin(), c.begin() + 20);
    for (double t : thresholds_for(c)) {
        auto const first_not_below = [&](std::vector<TypeParam> const& v) {
            return static_cast<int>(std::find_if(v.begin(), v.end(), [&](TypeParam x) { return x >= t; }) - v.begin());
        };
        int const binary = draw_index(c.data(), 21, t);
        EXPECT_EQ(binary, first_not_below(c)) << "t = " << t;
        if (t <= static_cast<double>(twenty.back())) {
            int const linear = draw_index(twenty.data(), 20, t);
            EXPECT_EQ(linear, first_not_below(twenty)) << "t = " << t;
            EXPECT_EQ(linear, binary) << "t = " << t;
        }
    }
}

TYPED_TEST(IndexDraw, ZeroWeightEntriesWinOnlyAtIndexZeroForAThresholdOfZero) {
    for (int n : {20, 21, 64}) {
        auto const c = running_sums<TypeParam>(n);
        EXPECT_EQ(draw_index(c.data(), n, 0.0), 0) << "n = " << n;
        for (double t : thresholds_for(c)) {
            if (t == 0.0) continue;
            int const i = draw_index(c.data(), n, t);
            ASSERT_GT(i, 0);
            EXPECT_GT(c[static_cast<std::size_t>(i)], c[static_cast<std::size_t>(i - 1)])
                << "zero-weight entry " << i << " drawn for t = " << t << ", n = " << n;
        }
    }
}

TYPED_TEST(IndexDraw, SingleEntryAlwaysGivesZero) {
    TypeParam const c[] = {TypeParam(3)};
    EXPECT_EQ(draw_index(c, 1, 0.0), 0);
    EXPECT_EQ(draw_index(c, 1, 2.999), 0);
    EXPECT_EQ(draw_index(c, 1, 3.0), 0);
}

// A total that is not a positive finite number would otherwise send every word to topic 0
// (the halving search goes left on every unordered comparison); both branches refuse it, as
// they refuse a threshold that is not a number.
TYPED_TEST(IndexDraw, TotalThatIsNotPositiveAndFiniteIsRefusedInBothBranches) {
    TypeParam const nan = std::numeric_limits<TypeParam>::quiet_NaN();
    TypeParam const inf = std::numeric_limits<TypeParam>::infinity();
    for (int n : {1, 20, 21, 50}) {
        for (TypeParam total : {nan, inf, TypeParam(0), TypeParam(-1)}) {
            std::vector<TypeParam> c(static_cast<std::size_t>(n), TypeParam(0));
            c.back() = total;
            for (double t : {0.0, not_a_number}) {
                try {
                    draw_index(c.data(), n, t);
                    ADD_FAILURE() << "no error for n = " << n << ", total " << total << ", t = " << t;
                } catch (std::logic_error const& e) {
                    EXPECT_STREQ(e.what(), "Should be unreachable");
                }
            }
        }
    }
    for (int n : {20, 21}) {
        auto const c = running_sums<TypeParam>(n);
        EXPECT_THROW(draw_index(c.data(), n, not_a_number), std::logic_error) << "n = " << n;
    }
}

TYPED_TEST(IndexDraw, ThresholdPastTheLastEntryIsAnErrorInBothBranches) {
    for (int n : {20, 21}) {
        auto const c = running_sums<TypeParam>(n);
        double const past = static_cast<double>(c.back()) + 1.0;
        try {
            draw_index(c.data(), n, past);
            ADD_FAILURE() << "no error for n = " << n;
        } catch (std::logic_error const& e) {
            EXPECT_STREQ(e.what(), "Should be unreachable");
        }
    }
}

// The conditional weights on hand-made counts: one topic of each kind. A worker's own copy
// can hold a count or a total below zero for a while: such a count weighs as zero, and such a
// topic as an empty one.
TEST(ConditionalCdf, EachKindOfTopicGetsItsWeight) {
    int const word_counts[] = {3, 0, 0, 0, -1, 2};
    std::vector<std::atomic<int>> nZ(6);
    nZ[0] = 10;  // used topic
    nZ[3] = 6;   // used topic the word never had
    nZ[4] = 8;   // used topic, the word's count below zero
    nZ[5] = -3;  // total below zero
    // Topic 1: empty with prior weight 0.5; topic 2: empty and closed.
    float const prior[] = {1.0f, 0.5f, 0.0f, 1.0f, 1.0f, 0.5f};
    float const pz[] = {2.1f, 0.1f, 5.1f, 1.1f, 3.1f, 1.1f};
    float const beta = 0.5f, betaV = 2.0f;
    double cdf[6];
    navro::detail::conditional_cdf(word_counts, nZ.data(), prior, pz, beta, betaV, 6, cdf);

    double const p[] = {(3 + 0.5) * 2.1 / (10 + 2.0), 0.5 * 0.1 * 0.5 / 2.0, 0.0,
                        (0 + 0.5) * 1.1 / (6 + 2.0),  (0 + 0.5) * 3.1 / (8 + 2.0), 0.5 * 1.1 * 0.5 / 2.0};
    double running = 0.0;
    for (int k = 0; k < 6; ++k) {
        running += p[k];
        EXPECT_NEAR(cdf[k], running, 1e-6 * running) << "topic " << k;
    }
    EXPECT_EQ(cdf[2], cdf[1]);
}

TEST(ConditionalCdf, NotANumberWeightCountsAsOpen) {
    int const word_counts[] = {0, 0};
    std::vector<std::atomic<int>> nZ(2);
    float const prior[] = {1.0f, std::numeric_limits<float>::quiet_NaN()};
    float const pz[] = {1.0f, 1.0f};
    double cdf[2];
    navro::detail::conditional_cdf(word_counts, nZ.data(), prior, pz, 1.0f, 1.0f, 2, cdf);
    EXPECT_EQ(cdf[0], 1.0);
    EXPECT_TRUE(std::isnan(cdf[1]));
}

TEST(ComputeTopicCdf, FreshModelGivesKEqualSteps) {
    navro::TALVO_txy model(1000, 10, 0.1, 0.5, 0.0);
    auto const cdf = model.computeTopicCdf(42, std::vector<int>(10, 0));
    ASSERT_EQ(cdf.size(), 10u);
    double const step = static_cast<double>(model.alpha) * model.beta / model.betaV;  // 1e-4
    for (std::size_t k = 0; k < cdf.size(); ++k) EXPECT_NEAR(cdf[k], (k + 1) * step, 1e-6 * (k + 1) * step) << k;
}

TEST(ComputeTopicCdf, UsesTheNeighbourhoodAndTheGlobalCounts) {
    navro::TALVO_t model(5, 3, 0.1, 0.5, 0.0);  // betaV = 2.5
    std::vector<int> const words{2, 2, 4};
    std::vector<int> const topics{0, 0, 1};
    model.add_observation(navro::pose_t{0}, words.begin(), words.end(), true, topics.begin(), topics.end());
    // nZ = {2, 1, 0}; word 2 has nZW = {2, 0, 0}.
    auto const cdf = model.computeTopicCdf(2, {4, 0, 1, 99});  // extra entries are ignored
    double const p0 = (2 + 0.5) * (4 + 0.1) / (2 + 2.5);
    double const p1 = (0 + 0.5) * (0 + 0.1) / (1 + 2.5);
    double const p2 = 1.0 * (1 + 0.1) * 0.5 / 2.5;
    ASSERT_EQ(cdf.size(), 3u);
    EXPECT_NEAR(cdf[0], p0, 1e-6 * p0);
    EXPECT_NEAR(cdf[1], p0 + p1, 1e-6 * (p0 + p1));
    EXPECT_NEAR(cdf[2], p0 + p1 + p2, 1e-6 * (p0 + p1 + p2));
}

TEST(ComputeTopicCdf, RefusesAWordOutOfRangeAndAShortNeighbourhood) {
    navro::TALVO_t model(1000, 10, 0.1, 0.5, 0.0);
    std::vector<int> const nZg(10, 0);
    for (int w : {1000, -1}) {
        try {
            model.computeTopicCdf(w, nZg);
            ADD_FAILURE() << "no error for word " << w;
        } catch (std::out_of_range const& e) {
            EXPECT_EQ(std::string(e.what()), "word " + std::to_string(w) + " is out of range for V = 1000");
        }
    }
    try {
        model.computeTopicCdf(0, std::vector<int>(3, 0));
        ADD_FAILURE() << "no error for a short nZg";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "nZg has 3 entries, K = 10");
    }
}

// Sets the calling thread's engine so that its next uniform real is u (u a multiple of 2^-53).
void next_uniform_is(double u) {
    auto const output = static_cast<std::uint64_t>(u * 0x1.0p53) << 11;
    navro::random.s[0] = navro::random.s[1] = navro::random.s[2] = 0;
    navro::random.s[3] = std::rotr(output, 23);
}

struct PriorDrawCase {
    std::vector<float> weights;
    double u;
    int topic;
};

void PrintTo(PriorDrawCase const& c, std::ostream* os) {
    *os << c.weights.size() << " weights from " << c.weights.front() << ", u = " << c.u << " -> topic " << c.topic;
}

class ComputeRandomTopicAt : public ::testing::TestWithParam<PriorDrawCase> {};

TEST_P(ComputeRandomTopicAt, TakesTheFirstTopicWhoseRunningWeightReachesUTimesTheTotal) {
    auto const& c = GetParam();
    navro::TALVO_t model(10, static_cast<unsigned>(c.weights.size()), 0.1, 0.1, 0.5);
    model.topic_prior_weights = c.weights;
    next_uniform_is(c.u);
    EXPECT_EQ(model.computeRandomTopic(), c.topic);
}

std::vector<float> alternating(int n) {
    std::vector<float> w;
    for (int k = 0; k < n; ++k) w.push_back(k % 2 ? 1.0f : 0.0f);
    return w;
}

INSTANTIATE_TEST_SUITE_P(
    Weights, ComputeRandomTopicAt,
    ::testing::Values(PriorDrawCase{{1, 1, 1, 1}, 0.0, 0},        // running sums 1 2 3 4
                      PriorDrawCase{{1, 1, 1, 1}, 0.6, 2},        // t = 2.4
                      PriorDrawCase{{1, 1, 1, 1}, 0.5, 1},        // t = 2 exactly: the entry itself
                      PriorDrawCase{{1, 1, 0.5, 0}, 0.99, 2},     // the closed topic 3 is never reached
                      PriorDrawCase{{0, 1, 1}, 0.25, 1},          // t = 0.5
                      PriorDrawCase{{0, 1, 1}, 0.0, 0},           // only t = 0 lands on a weightless topic 0
                      PriorDrawCase{alternating(30), 0.5, 15},    // 21+ topics: halving; t = 7.5
                      PriorDrawCase{alternating(30), 0.999, 29}));

TEST(ComputeRandomTopic, AdvancesTheThreadEngineByOneOutput) {
    navro::TALVO_t model(10, 4, 0.1, 0.1, 0.0);
    xoshiro256pp expected = navro::random;
    expected();
    model.computeRandomTopic();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(navro::random.s[i], expected.s[i]);
}

// Draw frequencies over a fixed sample of 60000. Each count is binomial; the bound is 6
// standard deviations (a chance below 1e-8 per topic of a false failure), while a draw that
// ignored the weights would miss the expected share by dozens of deviations.
void expect_prior_frequencies(navro::TALVO_t const& model, std::vector<double> const& probability) {
    constexpr int n_draws = 60000;
    std::vector<int> counts(probability.size(), 0);
    for (int i = 0; i < n_draws; ++i) {
        int const z = model.computeRandomTopic();
        ASSERT_GE(z, 0);
        ASSERT_LT(z, static_cast<int>(probability.size()));
        ++counts[static_cast<std::size_t>(z)];
    }
    for (std::size_t k = 0; k < probability.size(); ++k) {
        double const mean = n_draws * probability[k];
        double const sd = std::sqrt(n_draws * probability[k] * (1 - probability[k]));
        if (probability[k] == 0.0)
            EXPECT_EQ(counts[k], 0) << "topic " << k;
        else
            EXPECT_NEAR(counts[k], mean, 6 * sd) << "topic " << k;
    }
}

TEST(ComputeRandomTopic, FreshModelDrawsEveryTopicAlike) {
    navro::TALVO_t model(10, 4, 0.1, 0.1, 0.0);
    expect_prior_frequencies(model, {0.25, 0.25, 0.25, 0.25});
}

TEST(ComputeRandomTopic, AutomaticTopicCountDrawsTheHeldTopicWithGammaOverTwoPlusGamma) {
    float const gamma = 0.5f;
    navro::TALVO_t model(10, 6, 0.1, 0.1, gamma);
    model.enable_auto_topics_size(true);
    ASSERT_EQ(model.topic_prior_weights, (std::vector<float>{1, 1, gamma, 0, 0, 0}));
    double const held = gamma / (2 + gamma);
    expect_prior_frequencies(model, {(1 - held) / 2, (1 - held) / 2, held, 0, 0, 0});
}

TEST(ComputeRandomTopic, ManyTopicsNeverDrawAClosedOne) {
    navro::TALVO_t model(10, 30, 0.1, 0.1, 0.0);
    model.topic_prior_weights = alternating(30);
    std::vector<double> probability;
    for (float w : model.topic_prior_weights) probability.push_back(w / 15.0);
    expect_prior_frequencies(model, probability);
}

}  // namespace
