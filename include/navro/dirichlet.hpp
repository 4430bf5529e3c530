// Numeric helpers for Dirichlet-distributed counts: trigamma, the inverse of digamma, a
// maximum-likelihood estimate of Dirichlet parameters, co-occurrence products and a one-line
// text dump of a count vector.
#pragma once

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/math/special_functions/digamma.hpp>

// Trigamma by asymptotic expansion after shifting the argument above 5 (AS 121).
inline double trigamma(double x) {
    if (x <= 0.0001) return 1.0 / (x * x);
    constexpr double b2 = 0.1666666667;
    constexpr double b4 = -0.03333333333;
    constexpr double b6 = 0.02380952381;
    constexpr double b8 = -0.03333333333;
    double z = x;
    double s = 0.0;
    while (z < 5.0) {
        s += 1.0 / (z * z);
        z += 1.0;
    }
    double const y = 1.0 / (z * z);
    return s + 0.5 * y + (1.0 + y * (b2 + y * (b4 + y * (b6 + y * b8)))) / z;
}

// The x with digamma(x) = y: five Newton steps from Minka's starting point.
inline double digamma_inverse(double y) {
    double x = y >= -2.22 ? std::exp(y) + 0.5 : -1.0 / (y - boost::math::digamma(1.0));
    for (int i = 0; i < 5; ++i) x -= (boost::math::digamma(x) - y) / trigamma(x);
    return x;
}

// Minka's fixed-point iteration for the Dirichlet that best explains the rows of counts,
// starting from alpha. Five passes, no convergence test.
inline std::vector<float> ml_estimate_dirichlet_parameters(std::vector<std::vector<int>> const& counts,
                                                           std::vector<float> alpha) {
    if (counts.empty()) throw std::invalid_argument("counts has no rows");
    std::size_t const D = counts[0].size();
    if (alpha.size() < D)
        throw std::invalid_argument("alpha has " + std::to_string(alpha.size()) + " entries, fewer than the " +
                                    std::to_string(D) + " of the first row");
    std::vector<int> totals(counts.size(), 0);
    for (std::size_t n = 0; n < counts.size(); ++n) {
        if (counts[n].size() < D)
            throw std::invalid_argument("row " + std::to_string(n) + " has " + std::to_string(counts[n].size()) +
                                        " entries, fewer than the " + std::to_string(D) + " of the first row");
        for (std::size_t k = 0; k < D; ++k)
            totals[n] = static_cast<int>(static_cast<unsigned>(totals[n]) + static_cast<unsigned>(counts[n][k]));
        if (totals[n] == 0) throw std::invalid_argument("row " + std::to_string(n) + " has a total of 0");
    }
    float const N = static_cast<float>(counts.size());
    std::vector<float> mean_log(D, 0.0f);
    for (std::size_t k = 0; k < D; ++k) {
        float sum = 0.0f;
        for (std::size_t n = 0; n < counts.size(); ++n)
            sum += static_cast<float>(std::log(static_cast<double>(counts[n][k]) / totals[n]));
        mean_log[k] = sum / N;
    }
    for (int pass = 0; pass < 5; ++pass) {
        double S = 0.0;
        for (float a : alpha) S += a;
        double const P = boost::math::digamma(S);
        for (std::size_t k = 0; k < D; ++k) alpha[k] = static_cast<float>(digamma_inverse(P + mean_log[k]));
    }
    return alpha;
}

// Entry [i][j] = v[i] * v[j], wrapping on overflow.
inline std::vector<std::vector<int>> cooccurence_counts(std::vector<int>& v) {
    std::vector<std::vector<int>> result(v.size(), std::vector<int>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
        for (std::size_t j = 0; j < v.size(); ++j)
            result[i][j] = static_cast<int>(static_cast<unsigned>(v[i]) * static_cast<unsigned>(v[j]));
    return result;
}

// "a,v0,v1,...\n", flushed.
inline std::ostream& out(std::ostream& os, int a, std::vector<int>& v) {
    os << a;
    for (int x : v) os << ',' << x;
    os << std::endl;
    return os;
}
