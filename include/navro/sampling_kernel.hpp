// The arithmetic at the heart of the sampler: the conditional weight of every topic for one
// word, kept as an unnormalised running sum, and the draw of an index from such a sum. Both
// refinement and computeTopicCdf run conditional_cdf, so the formula lives only here.
#pragma once

#include <atomic>
#include <stdexcept>

namespace navro {

// The largest topic count; it also sizes the sampler's fixed scratch arrays.
inline constexpr unsigned MAX_K = 100;

// Up to this many entries the index draw scans; above it, it halves.
inline constexpr int linear_scan_limit = 20;

inline float load_weight(float const& weight) noexcept {
    return std::atomic_ref<float>(const_cast<float&>(weight)).load(std::memory_order_relaxed);
}
inline void store_weight(float& weight, float value) noexcept {
    std::atomic_ref<float>(weight).store(value, std::memory_order_relaxed);
}

// The first index i of the running sums c[0, n) with c[i] >= t. A threshold past the last
// entry (only possible when the total is not a number, or negative after direct edits of
// the counts) is an error rather than an index outside the topics.
template <typename T>
int draw_index(T const* c, int n, double t) {
    if (n > linear_scan_limit) {
        int first = 0;
        int len = n;
        while (len > 0) {
            int const half = len / 2;
            if (t > c[first + half]) {
                first += half + 1;
                len -= half + 1;
            } else {
                len = half;
            }
        }
        if (first < n) return first;
    } else {
        for (int i = 0; i < n; ++i)
            if (c[i] >= t) return i;
    }
    throw std::logic_error("Should be unreachable");
}

// Running sums of the conditional topic weights of one word over topics [0, n):
//   (nZW(w,k) + beta) * pz[k] / (nZ[k] + betaV)   for a topic that holds words,
//   prior[k] * pz[k] * beta / betaV               for an empty topic with a prior weight,
//   0                                             for an empty, closed topic.
// word_row is the word's row of nZW, topic_totals the model-wide nZ. The shared counts are
// loaded once each (relaxed) into local arrays so the arithmetic below can be vectorised.
inline void conditional_cdf(std::atomic<int> const* word_row, std::atomic<int> const* topic_totals,
                            float const* prior_weights, float const* pz, float beta, float betaV, int n,
                            double* cdf) noexcept {
    alignas(64) float word_topic[MAX_K];
    alignas(64) float totals[MAX_K];
    alignas(64) float prior[MAX_K];
    alignas(64) float p[MAX_K];
    for (int k = 0; k < n; ++k) {
        word_topic[k] = static_cast<float>(word_row[k].load(std::memory_order_relaxed));
        totals[k] = static_cast<float>(topic_totals[k].load(std::memory_order_relaxed));
        prior[k] = load_weight(prior_weights[k]);
    }
    for (int k = 0; k < n; ++k) {
        float const used = (word_topic[k] + beta) * pz[k] / (totals[k] + betaV);
        float const unused = prior[k] * pz[k] * beta / betaV;
        p[k] = totals[k] != 0.0f ? used : (prior[k] != 0.0f ? unused : 0.0f);
    }
    double sum = 0.0;
    for (int k = 0; k < n; ++k) {
        sum += p[k];
        cdf[k] = sum;
    }
}

}  // namespace navro
