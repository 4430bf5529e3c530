// Dirichlet utilities: trigamma, the inverse of digamma, the maximum-likelihood estimate of
// Dirichlet parameters, co-occurrence products and the one-line count dump.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <navro/dirichlet.hpp>

namespace {

using boost::math::digamma;

TEST(Trigamma, MatchesKnownValues) {
    EXPECT_NEAR(trigamma(1.0), std::numbers::pi * std::numbers::pi / 6, 2e-9);
    // psi'(1/2) = pi^2 / 2
    EXPECT_NEAR(trigamma(0.5), std::numbers::pi * std::numbers::pi / 2, 2e-8);
    // psi'(x) ~ 1/x for large x
    EXPECT_NEAR(trigamma(1e6), 1e-6, 1e-12);
}

TEST(Trigamma, TinyArgumentsUseTheReciprocalSquare) {
    EXPECT_EQ(trigamma(0.0001), 1e8);
    EXPECT_EQ(trigamma(0.00005), 1.0 / (0.00005 * 0.00005));
    EXPECT_EQ(trigamma(-2.0), 0.25);
}

TEST(Trigamma, FromFiveUpTheSeriesAloneIsUsed) {
    double const y = 1.0 / 25;
    double const series =
        0.5 * y + (1 + y * (0.1666666667 + y * (-0.03333333333 + y * (0.02380952381 + y * -0.03333333333)))) / 5;
    EXPECT_DOUBLE_EQ(trigamma(5.0), series);
    // Below five the argument is shifted up: psi'(x) = 1/x^2 + psi'(x + 1).
    EXPECT_NEAR(trigamma(4.0), 1.0 / 16 + trigamma(5.0), 1e-15);
}

class DigammaInverse : public ::testing::TestWithParam<double> {};

TEST_P(DigammaInverse, RoundTripsTheDigamma) {
    double const x = GetParam();
    EXPECT_NEAR(digamma_inverse(digamma(x)), x, 1e-10 * x);
}

// psi(0.1) and psi(0.001) lie below -2.22: from the first starting point (exp(y) + 1/2)
// five Newton steps would diverge; only the second one (-1 / (y - psi(1))) converges.
INSTANTIATE_TEST_SUITE_P(Arguments, DigammaInverse, ::testing::Values(1.0, 3.0, 0.1, 0.001, 0.5, 25.0));

TEST(DigammaInverse, ChoosesTheStartingPointAtMinusTwoPointTwoTwo) {
    // Both sides of the switch converge to the same root.
    double const below = digamma_inverse(-2.2200001);
    double const at = digamma_inverse(-2.22);
    EXPECT_NEAR(digamma(below), -2.2200001, 1e-9);
    EXPECT_NEAR(digamma(at), -2.22, 1e-9);
    EXPECT_GT(at, below);
}

// Counts drawn from a Dirichlet with known parameters (fixed seed), rescaled to 10000 per
// row plus one so that no count is zero.
std::vector<std::vector<int>> dirichlet_rows(std::vector<double> const& alpha, int n_rows) {
    std::mt19937 engine(7);
    std::vector<std::vector<int>> rows;
    for (int n = 0; n < n_rows; ++n) {
        std::vector<double> p;
        double total = 0;
        for (double a : alpha) {
            p.push_back(std::gamma_distribution<double>(a, 1.0)(engine));
            total += p.back();
        }
        std::vector<int> row;
        for (double x : p) row.push_back(1 + static_cast<int>(10000 * x / total));
        rows.push_back(row);
    }
    return rows;
}

TEST(MlEstimateDirichlet, StaysNearTheTrueParametersOnSyntheticData) {
    // 500 rows pin the parameters to a few percent; 8% leaves room for sampling noise and
    // for the rounding of the counts, while a wrong update misses by far more.
    auto const rows = dirichlet_rows({2, 5, 3}, 500);
    auto const estimate = ml_estimate_dirichlet_parameters(rows, {2, 5, 3});
    ASSERT_EQ(estimate.size(), 3u);
    EXPECT_NEAR(estimate[0], 2.0, 0.08 * 2);
    EXPECT_NEAR(estimate[1], 5.0, 0.08 * 5);
    EXPECT_NEAR(estimate[2], 3.0, 0.08 * 3);
}

TEST(MlEstimateDirichlet, MovesAFlatStartTowardsTheDataMean) {
    auto const rows = dirichlet_rows({2, 5, 3}, 500);
    auto const estimate = ml_estimate_dirichlet_parameters(rows, {1, 1, 1});
    double const total = estimate[0] + estimate[1] + estimate[2];
    // Five passes get the proportions close; the overall scale converges more slowly.
    EXPECT_NEAR(estimate[0] / total, 0.2, 0.03);
    EXPECT_NEAR(estimate[1] / total, 0.5, 0.03);
    EXPECT_NEAR(estimate[2] / total, 0.3, 0.03);
    EXPECT_GT(total, 3.0);
    EXPECT_LT(total, 10.0 * 1.08);
}

TEST(MlEstimateDirichlet, ExtraAlphaEntriesCountInTheSumButStayUnchanged) {
    auto const rows = dirichlet_rows({2, 5, 3}, 50);
    auto const with_extra = ml_estimate_dirichlet_parameters(rows, {2, 5, 3, 7});
    ASSERT_EQ(with_extra.size(), 4u);
    EXPECT_EQ(with_extra[3], 7.0f);
    auto const without = ml_estimate_dirichlet_parameters(rows, {2, 5, 3});
    // A larger starting sum raises psi(S) and with it every estimate.
    EXPECT_GT(with_extra[0], without[0]);
}

TEST(MlEstimateDirichlet, RefusesInputItCannotRead) {
    std::vector<std::vector<int>> const no_rows;
    EXPECT_THROW(ml_estimate_dirichlet_parameters(no_rows, {1, 1}), std::invalid_argument);
    EXPECT_THROW(ml_estimate_dirichlet_parameters({{1, 2, 3}, {1, 2}}, {1, 1, 1}), std::invalid_argument);
    EXPECT_THROW(ml_estimate_dirichlet_parameters({{1, 2, 3}}, {1, 1}), std::invalid_argument);
    EXPECT_THROW(ml_estimate_dirichlet_parameters({{1, 2}, {0, 0}}, {1, 1}), std::invalid_argument);
    // Negative counts that cancel also give a total of zero.
    EXPECT_THROW(ml_estimate_dirichlet_parameters({{1, 2}, {3, -3}}, {1, 1}), std::invalid_argument);
}

TEST(MlEstimateDirichlet, AZeroCountPropagatesTheDigammaError) {
    // ln(0) makes the first Newton step evaluate digamma at 0; Boost.Math reports that as
    // its own error, which passes through unchanged.
    try {
        ml_estimate_dirichlet_parameters({{0, 3}, {2, 2}}, {1, 1});
        ADD_FAILURE() << "no error for a zero count";
    } catch (std::exception const& e) {
        EXPECT_NE(std::string(e.what()).find("digamma"), std::string::npos) << e.what();
    }
}

TEST(CooccurenceCounts, IsTheOuterProduct) {
    std::vector<int> v{1, 2, 3};
    EXPECT_EQ(cooccurence_counts(v), (std::vector<std::vector<int>>{{1, 2, 3}, {2, 4, 6}, {3, 6, 9}}));
    std::vector<int> empty;
    EXPECT_TRUE(cooccurence_counts(empty).empty());
    std::vector<int> negative{-2, 5};
    EXPECT_EQ(cooccurence_counts(negative), (std::vector<std::vector<int>>{{4, -10}, {-10, 25}}));
}

TEST(CooccurenceCounts, ProductsWrapOnOverflow) {
    std::vector<int> v{65536, 65537};
    auto const c = cooccurence_counts(v);
    EXPECT_EQ(c[0][0], 0);       // 2^32 wraps to 0
    EXPECT_EQ(c[0][1], 65536);   // 2^32 + 2^16
    EXPECT_EQ(c[1][1], 131073);  // 2^32 + 2^17 + 1
}

// A string buffer that counts flushes.
struct FlushCounter : std::stringbuf {
    int flushes = 0;
    int sync() override {
        ++flushes;
        return std::stringbuf::sync();
    }
};

TEST(Out, WritesOneCommaSeparatedLineAndFlushes) {
    FlushCounter buffer;
    std::ostream os(&buffer);
    std::vector<int> none;
    EXPECT_EQ(&out(os, 5, none), &os);
    EXPECT_EQ(buffer.str(), "5\n");
    EXPECT_EQ(buffer.flushes, 1);

    std::vector<int> two{1, 2};
    out(os, 7, two);
    EXPECT_EQ(buffer.str(), "5\n7,1,2\n");
    EXPECT_EQ(buffer.flushes, 2);

    std::ostringstream negative;
    std::vector<int> values{-1, 0};
    out(negative, -3, values);
    EXPECT_EQ(negative.str(), "-3,-1,0\n");
}

}  // namespace
