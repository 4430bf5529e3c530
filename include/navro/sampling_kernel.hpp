// The arithmetic at the heart of the sampler: the conditional weight of every topic for one
// word and the draw of a topic from those weights. Two forms of the same formula live here:
// conditional_cdf, the direct one (double running sums and the index draw), behind
// computeTopicCdf and every word the fast form declines; and the portable sweep kernel, which
// resamples the words of a cell from per-cell coefficients in single precision, vectorised by
// the compiler for the processor the library loads on. The sweep's state, the moves of a word
// and the selection of a topic are shared with the AVX2 copy (sampling_kernel_avx2.hpp);
// sweep_dispatch.hpp picks between them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "atomic_matrix.hpp"
#include "cell.hpp"
#include "limits.hpp"
#include "random.hpp"

namespace navro {

// Up to this many entries the index draw scans; above it, it halves.
inline constexpr int linear_scan_limit = 20;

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

// ---------------------------------------------------------------------------------------
// The sweep kernel.
//
// Within one cell's sweep the weight of topic k for a word with count n = nZW(w, k) is
//   n * a[k] + b[k],  a[k] = pz[k] / (nZ[k] + betaV),  b[k] = beta * a[k]   (a used topic),
//   a[k] = 0,         b[k] = prior[k] * pz[k] * beta / betaV                (an empty one),
// the conditional formula above rearranged. The topic totals nZ (plus the sweep's own
// pending moves) and the prior weights are read once when the sweep starts, so a word costs
// no load of the shared totals, and only the coefficients of the topics it leaves or joins
// change. Other workers' published totals are thus seen from their next cell on, as the
// sweep's own moves are seen by others.
//
// The word's row of nZW is read with one relaxed atomic load per pair of counts, assembled
// into vectors of lane_count floats in registers. Lane l sums topics l, l + 8, l + 16, ...; the
// draw picks a lane by its share of the total, then a topic within that lane by its share of
// the lane: the same distribution as one running sum over all topics, apart from float
// rounding. A zero weight is never drawn (every comparison is strict).

inline constexpr int lane_count = 8;
// Rows up to this length keep the sweep's coefficients in vector registers (see
// register_coefficients).
inline constexpr int coefficient_register_limit = 24;
inline constexpr int max_blocks = (MAX_K + lane_count - 1) / lane_count;
inline constexpr int padded_K = max_blocks * lane_count;

typedef float lane_floats __attribute__((vector_size(lane_count * sizeof(float))));
typedef int lane_ints __attribute__((vector_size(lane_count * sizeof(int))));
typedef unsigned lane_unsigned __attribute__((vector_size(lane_count * sizeof(unsigned))));

// Adds delta to values[k] through the whole vector that holds it (values aligned to whole
// vectors). The sweep reads these arrays a vector at a time right after such a change, and a
// vector load of a value just stored alone waits until the store has reached the cache, while
// one that matches an earlier vector store takes its data straight from it. Wraps like the
// atomic counts.
__attribute__((always_inline)) inline void add_to_lane(int* values, unsigned k, int delta) noexcept {
    lane_ints const lane_index{0, 1, 2, 3, 4, 5, 6, 7};
    int* const block = values + (k & ~(lane_count - 1u));
    lane_ints v;
    __builtin_memcpy(&v, block, sizeof v);
    v = reinterpret_cast<lane_ints>(reinterpret_cast<lane_unsigned>(v) +
                                    reinterpret_cast<lane_unsigned>((lane_index == static_cast<int>(k % lane_count)) & delta));
    __builtin_memcpy(block, &v, sizeof v);
}

// Sets values[k] through the whole vector that holds it, for the same reason as add_to_lane.
__attribute__((always_inline)) inline void set_lane(float* values, unsigned k, float value) noexcept {
    lane_ints const lane_index{0, 1, 2, 3, 4, 5, 6, 7};
    float* const block = values + (k & ~(lane_count - 1u));
    lane_floats v;
    __builtin_memcpy(&v, block, sizeof v);
    v = (lane_index == static_cast<int>(k % lane_count)) ? lane_floats{} + value : v;
    __builtin_memcpy(block, &v, sizeof v);
}

// What one cell's sweep carries from word to word.
struct sweep_state {
    alignas(64) float a[padded_K];
    alignas(64) float b[padded_K];
    alignas(64) float pz[padded_K];
    alignas(64) float inverse[MAX_K];  // 1 / (totals[k] + betaV) for a used topic
    alignas(64) int totals[MAX_K];     // nZ as read at the start, plus pending
    alignas(64) int pending[MAX_K];    // the sweep's moves of nZ, published when it ends
    float prior[MAX_K];
    float beta = 0.0f;
    float betaV = 0.0f;
    unsigned K = 0;

    // Reads the model-wide totals and the prior weights; pz[0, K) must be set.
    void start(std::atomic<int> const* topic_totals, float const* prior_weights, unsigned K_, float beta_,
               float betaV_) noexcept {
        K = K_;
        beta = beta_;
        betaV = betaV_;
        for (unsigned k = K; k < static_cast<unsigned>(padded_K); ++k) a[k] = b[k] = pz[k] = 0.0f;
        for (unsigned k = 0; k < K; ++k) {
            totals[k] = static_cast<int>(static_cast<unsigned>(topic_totals[k].load(std::memory_order_relaxed)) +
                                         static_cast<unsigned>(pending[k]));
            prior[k] = load_weight(prior_weights[k]);
            refresh_total(k);
        }
    }

    // After totals[k] changed.
    template <bool WholeVectors = false>
    __attribute__((always_inline)) void refresh_total(unsigned k) noexcept {
        inverse[k] = 1.0f / (static_cast<float>(totals[k]) + betaV);
        refresh<WholeVectors>(k);
    }

    // The coefficients of topic k from its totals and neighbourhood weight.
    __attribute__((always_inline)) void coefficients(unsigned k, float& a_k, float& b_k) const noexcept {
        coefficients(k, pz[k], a_k, b_k);
    }
    // Those it would have with neighbourhood weight pz_k.
    __attribute__((always_inline)) void coefficients(unsigned k, float pz_k, float& a_k, float& b_k) const noexcept {
        if (totals[k] > 0) {
            a_k = pz_k * inverse[k];
            b_k = beta * a_k;
        } else {
            a_k = 0.0f;
            b_k = prior[k] != 0.0f ? prior[k] * pz_k * beta / betaV : 0.0f;
        }
    }

    // After pz[k] changed. WholeVectors writes the coefficients through the vectors that hold
    // them (see set_lane): that measured faster for K = 50 and 100 on a worker's own copy of
    // the counts, and slower for K = 20 and on the shared counts.
    template <bool WholeVectors = false>
    __attribute__((always_inline)) void refresh(unsigned k) noexcept {
        float a_k, b_k;
        coefficients(k, a_k, b_k);
        if constexpr (WholeVectors) {
            set_lane(a, k, a_k);
            set_lane(b, k, b_k);
        } else {
            a[k] = a_k;
            b[k] = b_k;
        }
    }

    // Wraps like the atomic counts it mirrors; the coefficients are left to the caller.
    __attribute__((always_inline)) void shift_total(unsigned k, int delta) noexcept {
        pending[k] = static_cast<int>(static_cast<unsigned>(pending[k]) + static_cast<unsigned>(delta));
        totals[k] = static_cast<int>(static_cast<unsigned>(totals[k]) + static_cast<unsigned>(delta));
        inverse[k] = 1.0f / (static_cast<float>(totals[k]) + betaV);
    }
};

// The coefficients of a sweep held in vector registers from word to word, for short rows.
// Each word changes the coefficients of the topics it leaves and joins, and the next word
// reads them all: through memory that is a store and a dependent reload on every word's
// critical path, while a blend into a register is one cycle.
template <int Blocks>
struct register_coefficients {
    lane_floats a[Blocks];
    lane_floats b[Blocks];

    __attribute__((always_inline)) void load(sweep_state const& s) noexcept {
        for (int j = 0; j < Blocks; ++j) {
            __builtin_memcpy(&a[j], s.a + j * lane_count, sizeof a[j]);
            __builtin_memcpy(&b[j], s.b + j * lane_count, sizeof b[j]);
        }
    }
    __attribute__((always_inline)) void store(sweep_state& s) const noexcept {
        for (int j = 0; j < Blocks; ++j) {
            __builtin_memcpy(s.a + j * lane_count, &a[j], sizeof a[j]);
            __builtin_memcpy(s.b + j * lane_count, &b[j], sizeof b[j]);
        }
    }
    __attribute__((always_inline)) void set(unsigned k, float a_k, float b_k) noexcept {
        lane_ints const lane_index{0, 1, 2, 3, 4, 5, 6, 7};
#pragma GCC unroll 16
        for (int j = 0; j < Blocks; ++j) {
            lane_ints const here = lane_index + j * lane_count == static_cast<int>(k);
            a[j] = here ? lane_floats{} + a_k : a[j];
            b[j] = here ? lane_floats{} + b_k : b[j];
        }
    }
    // After pz[k] or s.totals[k] changed (then with its inverse refreshed).
    __attribute__((always_inline)) void refresh(sweep_state const& s, unsigned k) noexcept {
        float a_k, b_k;
        s.coefficients(k, a_k, b_k);
        set(k, a_k, b_k);
    }
};

// Everything a sweep reads or writes besides its state.
struct sweep_cell {
    count_pair* nZW;  // the shared counts: row-major, nZW_row_stride counts per word
    std::atomic<int> const* active_K;
    std::atomic<int> const* next_new_topic;
    int const* W;
    int* Z;
    int* cell_nZ;
    int const* nZg;
    std::size_t n_words;
    bool update_global_model;
    unsigned nZW_row_stride = 0;
    // A worker's private copy of rows, when it has one; then W gives each word as its row
    // there and nZW is not used. Rows of own_row_stride counts, a multiple of lane_count,
    // padded with zeros.
    int* own_nZW = nullptr;
    unsigned own_row_stride = 0;
};

// The row of counts a sweep reads for word w: in a worker's copy of every row (int), or in the
// shared counts (count_pair).
template <typename Count>
__attribute__((always_inline)) inline Count* word_row(sweep_cell const& c, unsigned w) noexcept {
    if constexpr (std::is_same_v<Count, int>)
        return c.own_nZW + std::size_t{w} * c.own_row_stride;
    else
        return c.nZW + std::size_t{w} * (c.nZW_row_stride / 2);
}

// f(row), with the row of word w as its own form gives it (int* or count_pair*).
template <typename Rows, typename F>
__attribute__((always_inline)) inline auto with_word_row(sweep_cell const& c, unsigned w, F&& f) {
    return f(word_row<Rows>(c, w));
}

// with_word_row for a caller that does not know the form of the sweep's rows at compile time.
template <typename F>
inline auto with_any_word_row(sweep_cell const& c, unsigned w, F&& f) {
    if (c.own_nZW != nullptr) return with_word_row<int>(c, w, f);
    return with_word_row<count_pair>(c, w, f);
}

enum class sweep_outcome : int {
    done,             // every word from the start position on was resampled
    broken_prior,     // word `index` has a label its neighbourhood does not count
    unusual_weights,  // word `index` has left pz but has no sampleable weights: draw it the direct way
    opened_topic,     // word `index` drew the topic held open for growth
    more,             // of two cells swept side by side, the one that did not stop
};

struct sweep_stop {
    std::size_t index;
    sweep_outcome outcome;
};

// One of two cells swept side by side: what the kernel reads and writes, the word it is at,
// the cell's own generator, and why the kernel stopped at that word.
struct paired_sweep {
    sweep_state* state;
    sweep_cell const* cell;
    std::size_t next;
    xoshiro256pp* rng;
    sweep_outcome outcome = sweep_outcome::more;
};

// Rows are visited in random order; fetching the row of the word three ahead of word i (its
// first row_lines cache lines) hides most of its miss. The row is fetched to be written, as
// about half the words move: a shared row then arrives owned, ready for the locked add,
// instead of being fetched once to read and again for the add, with the add waiting (where
// the build has PREFETCHW; elsewhere the hint only reads).
template <typename Rows>
__attribute__((always_inline)) inline void prefetch_row_ahead(sweep_cell const& c, std::size_t i,
                                                              int row_lines) noexcept {
    constexpr std::size_t prefetch_distance = 3;
    if (i + prefetch_distance >= c.n_words) return;
    unsigned const w = static_cast<unsigned>(c.W[i + prefetch_distance]);
    char const* const ahead = reinterpret_cast<char const*>(word_row<Rows>(c, w));
    for (int line = 0; line < row_lines; ++line) __builtin_prefetch(ahead + 64 * line, 1);
}

// The word has been drawn: it rejoins the neighbourhood and, when its label changed, moves in
// the model-wide counts, whose row for the word is `row`. True when it moved there: then the
// coefficients of both z and z_new need refreshing, else those of z_new only (left to the
// caller, which may hold them in registers). A worker's own rows have no other writer, so
// their moves are plain stores (wrapping like the atomic counts) instead of locked
// read-modify-writes, each of which would also wait for every store before it.
template <typename Count>
__attribute__((always_inline)) inline bool move_word(sweep_state& s, sweep_cell const& c, unsigned z, unsigned z_new,
                                                     Count* row) noexcept {
    s.pz[z_new] += 1.0f;
    if (!c.update_global_model || z_new == z) return false;
    if constexpr (std::is_same_v<Count, int>) {
        add_to_lane(row, z, -1);
        add_to_lane(row, z_new, 1);
    } else {
        add_count(row, z, -1);
        add_count(row, z_new, 1);
    }
    s.shift_total(z, -1);
    s.shift_total(z_new, 1);
    return true;
}

// The word takes its new label in the cell. True when that is the topic held open for growth.
__attribute__((always_inline)) inline bool relabel_word(sweep_cell const& c, std::size_t i, unsigned z,
                                                        unsigned z_new) noexcept {
    c.Z[i] = static_cast<int>(z_new);
    add_count_owned(c.cell_nZ[z], -1);
    add_count_owned(c.cell_nZ[z_new], 1);
    return static_cast<int>(z_new) == c.next_new_topic->load(std::memory_order_relaxed);
}

// move_word, the coefficients it changed and relabel_word. Registers, when given, holds the
// coefficients in place of the state's arrays.
struct coefficients_in_memory {};

template <typename Count, typename Registers = coefficients_in_memory>
__attribute__((always_inline)) inline bool settle_word(sweep_state& s, sweep_cell const& c, std::size_t i,
                                                       unsigned z, unsigned z_new, Count* row,
                                                       Registers* registers = nullptr) noexcept {
    constexpr bool own = std::is_same_v<Count, int>;
    auto refresh = [&](unsigned k) {
        if constexpr (std::is_same_v<Registers, coefficients_in_memory>)
            s.refresh<own>(k);
        else
            registers->refresh(s, k);
    };
    if (move_word(s, c, z, z_new, row)) refresh(z);
    refresh(z_new);
    return relabel_word(c, i, z, z_new);
}

// The weights of topics [base, base + lane_count) for the word whose row of nZW is row,
// zero for topics at or above the open count n. Both forms of a row are padded with zeros to
// whole blocks: the shared counts are read one relaxed atomic load per pair, a worker's plain
// copy one vector load per block.
template <typename Count>
__attribute__((always_inline)) inline void block_weights(lane_floats const& a, lane_floats const& b, Count const* row,
                                                         int base, int n, lane_floats& weight) noexcept {
    lane_ints const lane_index{0, 1, 2, 3, 4, 5, 6, 7};
    lane_ints counts;
    if constexpr (std::is_same_v<Count, int>) {
        __builtin_memcpy(&counts, row + base, sizeof counts);
    } else {
        count_pair const* const block = row + base / 2;
        std::uint64_t const p0 = block[0].load(std::memory_order_relaxed);
        std::uint64_t const p1 = block[1].load(std::memory_order_relaxed);
        std::uint64_t const p2 = block[2].load(std::memory_order_relaxed);
        std::uint64_t const p3 = block[3].load(std::memory_order_relaxed);
        counts = lane_ints{count_half(p0, 0), count_half(p0, 1), count_half(p1, 0), count_half(p1, 1),
                           count_half(p2, 0), count_half(p2, 1), count_half(p3, 0), count_half(p3, 1)};
    }
    counts &= counts > 0;  // a count below zero weighs as zero (see conditional_cdf)
    lane_floats const count = __builtin_convertvector(counts, lane_floats);
    weight = count * a + b;
    weight = reinterpret_cast<lane_floats>(reinterpret_cast<lane_ints>(weight) & (lane_index + base < n));
}

template <typename Count>
__attribute__((always_inline)) inline void block_weights(sweep_state const& s, Count const* row, int base, int n,
                                                         lane_floats& weight) noexcept {
    block_weights(*reinterpret_cast<lane_floats const*>(s.a + base), *reinterpret_cast<lane_floats const*>(s.b + base),
                  row, base, n, weight);
}

// The weights the sweep would draw the word from, one per topic of [0, n): the same
// arithmetic as the sweep, for callers that want to see them. Either form of row must be
// padded to a multiple of lane_count.
template <typename Count>
inline void sweep_weights(sweep_state const& s, Count const* row, int n, float* weights) noexcept {
    for (int base = 0; base < n; base += lane_count) {
        lane_floats weight;
        block_weights(s, row, base, n, weight);
        for (int l = 0; l < lane_count && base + l < n; ++l) weights[base + l] = weight[l];
    }
}

// The topic a threshold t in [0, total) picks from the weights of one word, given per lane its
// total (sum) and its running total over the lanes up to it summed left to right (lane_end),
// and per block the lane-wise running sums (running). It is the first lane whose running total
// exceeds t, and within it the first block whose running sum exceeds what is left of t: both
// are counts of entries not above, as the running totals never decrease. Branch-free, since
// the outcomes are random. A lane or a block without weight leaves its running total exactly
// as it was, so it is never picked.
__attribute__((always_inline)) inline int select_topic(float const (&lane_end)[lane_count], lane_floats const& sum,
                                                       lane_floats const* running, int n_blocks, float t) noexcept {
    int lane = 0;
    for (int l = 0; l < lane_count - 1; ++l) lane += lane_end[l] <= t;
    float const rest = lane > 0 ? t - lane_end[lane - 1] : t;
    int block = 0;
    for (int j = 0; j < n_blocks; ++j) block += running[j][lane] <= rest;
    // A threshold that rounded up to the total (of all lanes, or of the lane once the lanes
    // before it are taken off) takes the last topic with weight in the same order.
    if (!(lane_end[lane] > t)) {
        lane = lane_count - 1;
        while (lane > 0 && !(sum[lane] > 0.0f)) --lane;
        block = n_blocks;
    }
    if (block == n_blocks) {
        block = n_blocks - 1;
        while (block > 0 && !(running[block][lane] > running[block - 1][lane])) --block;
    }
    return block * lane_count + lane;
}

// Resamples words [begin, c.n_words) until one needs the caller (see sweep_outcome). FixedK
// > 0 fixes the row length at compile time, so the block loop unrolls and the weights stay
// in registers; 0 takes it from the state. Rows is the form of the sweep's rows: int (a
// worker's own copy) or count_pair (the shared counts).
template <int FixedK, typename Rows>
__attribute__((always_inline)) inline sweep_stop sweep_words_body(sweep_state& s, sweep_cell const& c,
                                                                  std::size_t begin, xoshiro256pp& rng) noexcept {
    int const K = FixedK > 0 ? FixedK : static_cast<int>(s.K);
    int const n_blocks = (K + lane_count - 1) / lane_count;
    int const row_lines = (n_blocks * lane_count * static_cast<int>(sizeof(int)) + 63) / 64;
    // Short rows keep the coefficients in registers; longer ones would not fit beside the
    // weights.
    constexpr bool in_registers = FixedK > 0 && FixedK <= coefficient_register_limit;
    constexpr int fixed_blocks = FixedK > 0 ? (FixedK + lane_count - 1) / lane_count : 1;
    register_coefficients<fixed_blocks> registers;
    if constexpr (in_registers) registers.load(s);
    auto finish = [&](std::size_t i, sweep_outcome outcome) {
        if constexpr (in_registers) registers.store(s);
        return sweep_stop{i, outcome};
    };

    // Word i, whose row is `row`: `done` once it is resampled, else why the caller takes over.
    auto resample = [&](std::size_t i, unsigned z, auto* row) __attribute__((always_inline)) {
        using Count = std::remove_pointer_t<decltype(row)>;
        constexpr bool own = std::is_same_v<Count, int>;
        s.pz[z] -= 1.0f;  // the word leaves its neighbourhood; the global counts still hold it
        if constexpr (in_registers)
            registers.refresh(s, z);
        else
            s.refresh<own>(z);

        int const n = c.active_K->load(std::memory_order_relaxed);
        alignas(64) lane_floats running[max_blocks];  // per lane, the sum of its topics so far
        lane_floats sum{};
        lane_ints negative{};
#pragma GCC unroll 16
        for (int j = 0; j < n_blocks; ++j) {
            lane_floats weight;
            if constexpr (in_registers)
                block_weights(registers.a[j], registers.b[j], row, j * lane_count, n, weight);
            else
                block_weights(s, row, j * lane_count, n, weight);
            negative |= weight < 0.0f;
            sum += weight;
            running[j] = sum;
        }

        float lane_end[lane_count];  // running total over lanes 0 .. l
        float total = 0.0f;
        int any_negative = 0;
        for (int l = 0; l < lane_count; ++l) {
            total += sum[l];
            lane_end[l] = total;
            any_negative |= negative[l];
        }
        if (any_negative || !(total > 0.0f && total <= std::numeric_limits<float>::max()))
            return sweep_outcome::unusual_weights;

        float const t = static_cast<float>(rng.uniform() * static_cast<double>(total));
        unsigned const z_new = static_cast<unsigned>(select_topic(lane_end, sum, running, n_blocks, t));
        bool opened;
        if constexpr (in_registers)
            opened = settle_word(s, c, i, z, z_new, row, &registers);
        else
            opened = settle_word(s, c, i, z, z_new, row);
        return opened ? sweep_outcome::opened_topic : sweep_outcome::done;
    };

    for (std::size_t i = begin; i < c.n_words; ++i) {
        unsigned const w = static_cast<unsigned>(c.W[i]);
        unsigned const z = static_cast<unsigned>(c.Z[i]);
        if (c.nZg[z] <= 0) return finish(i, sweep_outcome::broken_prior);
        prefetch_row_ahead<Rows>(c, i, row_lines);
        sweep_outcome const outcome = with_word_row<Rows>(c, w, [&](auto* row) __attribute__((always_inline)) {
            return resample(i, z, row);
        });
        if (outcome != sweep_outcome::done) return finish(i, outcome);
    }
    return finish(c.n_words, sweep_outcome::done);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define NAVRO_SWEEP_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define NAVRO_SWEEP_CLONES
#endif

// One copy per common topic count and one for any other, each for the shared counts and for a
// worker's own copy of rows; each is built for AVX-512, AVX2
// and the portable baseline, and the loader picks the copy for the processor it runs on.
#define NAVRO_SWEEP_COPY(name, K, Rows)                                                                    \
    NAVRO_SWEEP_CLONES inline sweep_stop name(sweep_state& s, sweep_cell const& c, std::size_t begin,     \
                                              xoshiro256pp& rng) noexcept {                               \
        return sweep_words_body<K, Rows>(s, c, begin, rng);                                               \
    }
NAVRO_SWEEP_COPY(sweep_words_k20, 20, count_pair)
NAVRO_SWEEP_COPY(sweep_words_k50, 50, count_pair)
NAVRO_SWEEP_COPY(sweep_words_k100, 100, count_pair)
NAVRO_SWEEP_COPY(sweep_words_any, 0, count_pair)
NAVRO_SWEEP_COPY(sweep_own_words_k20, 20, int)
NAVRO_SWEEP_COPY(sweep_own_words_k50, 50, int)
NAVRO_SWEEP_COPY(sweep_own_words_k100, 100, int)
NAVRO_SWEEP_COPY(sweep_own_words_any, 0, int)
#undef NAVRO_SWEEP_COPY
#undef NAVRO_SWEEP_CLONES

// The portable kernel, for any processor.
inline sweep_stop sweep_words_portable(sweep_state& s, sweep_cell const& c, std::size_t begin,
                                       xoshiro256pp& rng) noexcept {
    if (c.own_nZW != nullptr) {
        switch (s.K) {
            case 20: return sweep_own_words_k20(s, c, begin, rng);
            case 50: return sweep_own_words_k50(s, c, begin, rng);
            case 100: return sweep_own_words_k100(s, c, begin, rng);
            default: return sweep_own_words_any(s, c, begin, rng);
        }
    }
    switch (s.K) {
        case 20: return sweep_words_k20(s, c, begin, rng);
        case 50: return sweep_words_k50(s, c, begin, rng);
        case 100: return sweep_words_k100(s, c, begin, rng);
        default: return sweep_words_any(s, c, begin, rng);
    }
}

}  // namespace navro
