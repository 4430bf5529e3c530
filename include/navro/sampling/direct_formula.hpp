// The direct form of the sampler's formula: the conditional weight of every topic for one word
// as double running sums (conditional_cdf) and the draw of an index from them (draw_index).
// computeTopicCdf, the direct draws of a model and every word the sweep kernels decline take
// this path; the kernels in this folder compute the same weights faster for a whole cell.
#pragma once

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

#include "../limits.hpp"

namespace navro::detail {

// Up to this many entries the index draw scans; above it, it halves.
inline constexpr int linear_scan_limit = 20;

// The prior weights are plain floats that the open-topic update rewrites while other threads
// draw from them: every access is a relaxed atomic one.
inline float load_weight(float const& weight) noexcept {
    return std::atomic_ref<float>(const_cast<float&>(weight)).load(std::memory_order_relaxed);
}
inline void store_weight(float& weight, float value) noexcept {
    std::atomic_ref<float>(weight).store(value, std::memory_order_relaxed);
}

// True for a running total that can be sampled from: positive and finite.
inline bool drawable_total(double total) noexcept {
    return total > 0.0 && total <= std::numeric_limits<double>::max();
}

// The first index i of the running sums c[0, n) with c[i] >= t. A total that is not a positive
// finite number (a zero or NaN weight sum from beta = 0, an overflowing prior, broken counts)
// and a threshold past the last entry or not a number are errors in both branches, never an
// index that merely looks valid.
//
// The halving search probes the same entries in the same order as the textbook lower bound,
// but moves by selects instead of branches: the comparisons are coin flips that a branch
// predictor cannot learn, and each mispredicted one would cost as much as the whole search.
template <typename T>
int draw_index(T const* c, int n, double t) {
    if (n <= 0 || !drawable_total(static_cast<double>(c[n - 1])) || !(t <= static_cast<double>(c[n - 1])))
        throw std::logic_error("Should be unreachable");
    if (n > linear_scan_limit) {
        int first = 0;
        int len = n;
        while (len > 0) {
            int const half = len / 2;
            bool const after = t > c[first + half];
            first = after ? first + half + 1 : first;
            len = after ? len - half - 1 : half;
        }
        if (first < n) return first;
    } else {
        for (int i = 0; i < n; ++i)
            if (c[i] >= t) return i;
    }
    throw std::logic_error("Should be unreachable");
}

// Entries per block of the running sum below.
inline constexpr int running_sum_block = 8;

// c[k] = p[0] + ... + p[k] in double. A single chain of additions waits out the full add
// latency once per topic; here each block of running_sum_block entries is summed on its own
// (the blocks are independent, so the processor overlaps them) and the block totals are then
// carried forward. Entries past the first block thus round as (sum of earlier blocks) +
// (sum within the block) rather than strictly left to right: the results differ from the
// plain chain at most in the last bits of a double, far below the float precision of the
// weights themselves, so the distribution the index draw samples from is unchanged. Zero
// weights still leave the sum exactly as it was, so such a topic is never drawn, and the
// sums of non-negative weights never decrease. (A vector prefix sum, a tree within groups
// of four, loses both properties and measured no faster: its shifted loads straddle the
// stores just made and wait out store forwarding.)
inline void running_sum(double const* p, int n, double* c) noexcept {
    double carry = 0.0;
    int b = 0;
    for (; b + running_sum_block <= n; b += running_sum_block) {
        double local = 0.0;
        for (int j = 0; j < running_sum_block; ++j) {  // a fixed count: unrolled
            local += p[b + j];
            c[b + j] = carry + local;
        }
        carry += local;
    }
    double local = 0.0;
    for (int k = b; k < n; ++k) {
        local += p[k];
        c[k] = carry + local;
    }
}

// Running sums of the conditional topic weights of one word over topics [0, n):
//   (nZW(w,k) + beta) * pz[k] / (nZ[k] + betaV)   for a topic that holds words,
//   prior[k] * pz[k] * beta / betaV               for an empty topic with a prior weight,
//   0                                             for an empty, closed topic.
// word_counts is the word's row of nZW as the caller read it, topic_totals the model-wide nZ,
// each count read once. A count below zero weighs as zero and a topic whose total is not
// positive as an empty one: a worker's own copy can hold such counts for a while when a cell
// is forgotten after another worker moved one of its words but before that worker published
// the move (the cell's words leave the shared counts at their new labels).
// The weights of used topics are formed for every topic at once, without branches, so the
// compiler vectorises them (with AVX2 where the processor has it: the function is cloned
// for it and picked when the library loads). Empty topics are rare once a model has learnt,
// so their weights, and the prior weights they need, are only fetched when one was seen.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
inline void conditional_cdf(int const* word_counts, std::atomic<int> const* topic_totals,
                            float const* prior_weights, float const* pz, float beta, float betaV, int n,
                            double* cdf, int const* pending = nullptr) noexcept {
    alignas(64) static constexpr int no_pending[MAX_K] = {};
    if (pending == nullptr) pending = no_pending;
    alignas(64) int totals[MAX_K];
    alignas(64) double p[MAX_K];  // each weight is formed in float, then widened for the sum
    for (int k = 0; k < n; ++k)
        totals[k] = static_cast<int>(static_cast<unsigned>(topic_totals[k].load(std::memory_order_relaxed)) +
                                     static_cast<unsigned>(pending[k]));
    int any_empty = 0;
    for (int k = 0; k < n; ++k) {
        any_empty |= totals[k] <= 0;
        float const weight =
            (static_cast<float>(std::max(word_counts[k], 0)) + beta) * pz[k] / (static_cast<float>(totals[k]) + betaV);
        p[k] = weight;
    }
    if (any_empty) {
        for (int k = 0; k < n; ++k) {
            if (totals[k] > 0) continue;
            float const prior = load_weight(prior_weights[k]);
            float const weight = prior != 0.0f ? prior * pz[k] * beta / betaV : 0.0f;
            p[k] = weight;
        }
    }
    running_sum(p, n, cdf);
}

}  // namespace navro::detail
