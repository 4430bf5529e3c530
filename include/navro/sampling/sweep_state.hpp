// What the sweep kernels share: the per-cell coefficients and pending moves a sweep carries
// from word to word (sweep_state), what it reads and writes besides (sweep_cell), why it stops,
// the moves of a word and the selection of a topic from its lane sums. The portable kernel
// (portable_kernel.hpp) and the AVX2 kernel (avx2_kernel.hpp) both build on these, so the two
// draw from the same distribution and stop for the same reasons.
//
// Within one cell's sweep the weight of topic k for a word with count n = nZW(w, k) is
//   n * a[k] + b[k],  a[k] = pz[k] / (nZ[k] + betaV),  b[k] = beta * a[k]   (a used topic),
//   a[k] = 0,         b[k] = prior[k] * pz[k] * beta / betaV                (an empty one),
// the direct formula (direct_formula.hpp) rearranged. The topic totals nZ (plus the sweep's own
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
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "../atomic_matrix.hpp"
#include "../cell.hpp"
#include "../limits.hpp"
#include "../random.hpp"
#include "direct_formula.hpp"

namespace navro::detail {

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

}  // namespace navro::detail
