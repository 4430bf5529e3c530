// The sweep kernel written out for x86 processors with AVX2 and FMA: the same weights and the
// same draw as the portable kernel (portable_kernel.hpp), in fewer instructions per word.
// Compiled for AVX2 whatever the build's own target and used only where the processor has it
// (see dispatch.hpp).
//
// Where it differs from the portable kernel:
// - The coefficients of short rows (up to register_blocks vectors) stay in registers from
//   word to word; longer rows keep them in the state's arrays, changed a whole vector at a time.
// - The weight of the word's own topic, without the word, is formed apart and put in place of
//   the one the coefficients give; the coefficients change only when the word moves. About
//   half the words draw their topic again, and for those nothing is updated at all.
// - Topics at and above the open count have their coefficients held at zero, so a word's
//   weights need no mask; a change of the open count rebuilds them.
// - The lanes' running totals come from a prefix in registers (three steps instead of a
//   chain of seven additions), and the lane and the block are found by vector compares. The
//   tree of additions rounds differently from the left-to-right chain, so in rare cases a
//   lane without weight could look as if it held some, and a threshold can round past the
//   lane it falls in; such words, and thresholds at the total, are decided by select_topic,
//   the portable kernel's own selection.
// - The threshold is a float uniform of 24 bits times the float total, instead of a double
//   uniform times the total rounded to float: the same resolution, without the conversions.
// - The generator is copied into the call and back, so that its state need not go through
//   memory on every word.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "../random.hpp"
#include "sweep_state.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NAVRO_AVX2_KERNEL 1
#include <immintrin.h>
#else
#define NAVRO_AVX2_KERNEL 0
#endif

#if NAVRO_AVX2_KERNEL

#define NAVRO_INLINE __attribute__((always_inline))

namespace navro::detail {

// True where the processor, and the operating system's saved state, support the kernel.
inline bool avx2_kernel_supported() noexcept {
    static bool const supported =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi");
    return supported;
}

// Everything from here on is compiled for AVX2, FMA and BMI, lambdas included, and with
// PREFETCHW for prefetch_row_ahead: a hint, which AVX2 processors without it run as a no-op.
#pragma GCC push_options
#pragma GCC target("avx2,fma,bmi,prfchw")

namespace avx2 {

// f(std::integral_constant<int, j>{}) for j = 0 .. N - 1, unrolled where the code is written,
// so that arrays of vectors indexed by j are held in registers.
template <int N, typename F>
NAVRO_INLINE inline void for_each_block(F&& f) noexcept {
    [&]<int... j>(std::integer_sequence<int, j...>) NAVRO_INLINE {
        (f(std::integral_constant<int, j>{}), ...);
    }(std::make_integer_sequence<int, N>{});
}

// Rows of up to this many vectors keep the coefficients in registers: 2 per block, beside the
// block's running sum and a few constants, within the 16 vector registers.
inline constexpr int register_blocks = 3;

NAVRO_INLINE inline __m256i lane_topics(int block) noexcept {
    return _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(block * lane_count));
}

// A sweep's coefficients a[k] and b[k], zero for topics at and above the open count: for
// short rows in registers, for longer ones in the state's own arrays (where those topics are
// set to zero while the sweep runs and restored when it ends).
template <int Blocks, bool InRegisters = Blocks <= register_blocks>
struct coefficients {
    static constexpr bool in_registers = InRegisters;
    static constexpr int held = in_registers ? Blocks : 1;
    __m256 a_held[held];
    __m256 b_held[held];
    float* a_memory = nullptr;
    float* b_memory = nullptr;
    int open = 0;

    template <int Block>
    NAVRO_INLINE __m256 a() const noexcept {
        if constexpr (in_registers) return a_held[Block];
        else return _mm256_load_ps(a_memory + Block * lane_count);
    }
    template <int Block>
    NAVRO_INLINE __m256 b() const noexcept {
        if constexpr (in_registers) return b_held[Block];
        else return _mm256_load_ps(b_memory + Block * lane_count);
    }

    // Takes the state's coefficients as they are, zero from topic `open` on.
    NAVRO_INLINE void load(sweep_state& s, int open_) noexcept {
        open = open_;
        if constexpr (in_registers) {
            for_each_block<Blocks>([&](auto j) NAVRO_INLINE {
                __m256 const shut = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(open), lane_topics(j)));
                a_held[j] = _mm256_and_ps(_mm256_load_ps(s.a + j * lane_count), shut);
                b_held[j] = _mm256_and_ps(_mm256_load_ps(s.b + j * lane_count), shut);
            });
        } else {
            a_memory = s.a;
            b_memory = s.b;
            for (unsigned k = static_cast<unsigned>(open); k < s.K; ++k) s.a[k] = s.b[k] = 0.0f;
        }
    }

    // Hands the coefficients back, with those of the topics held at zero restored.
    NAVRO_INLINE void store(sweep_state& s) const noexcept {
        if constexpr (in_registers) {
            for_each_block<Blocks>([&](auto j) NAVRO_INLINE {
                _mm256_store_ps(s.a + j * lane_count, a_held[j]);
                _mm256_store_ps(s.b + j * lane_count, b_held[j]);
            });
        }
        for (unsigned k = static_cast<unsigned>(open); k < s.K; ++k) s.refresh(k);
    }

    // After the open count changed to open_.
    NAVRO_INLINE void reopen(sweep_state& s, int open_) noexcept {
        store(s);
        load(s, open_);
    }

    NAVRO_INLINE void set(unsigned k, float a_k, float b_k) noexcept {
        __m256 const a_v = _mm256_set1_ps(a_k);
        __m256 const b_v = _mm256_set1_ps(b_k);
        if constexpr (in_registers) {
            __m256i const topic = _mm256_set1_epi32(static_cast<int>(k));
            for_each_block<Blocks>([&](auto j) NAVRO_INLINE {
                __m256 const here = _mm256_castsi256_ps(_mm256_cmpeq_epi32(topic, lane_topics(j)));
                a_held[j] = _mm256_blendv_ps(a_held[j], a_v, here);
                b_held[j] = _mm256_blendv_ps(b_held[j], b_v, here);
            });
        } else {
            // The block is rewritten whole: see add_to_lane.
            std::size_t const base = k & ~(lane_count - 1u);
            __m256 const here = _mm256_castsi256_ps(
                _mm256_cmpeq_epi32(_mm256_set1_epi32(static_cast<int>(k % lane_count)), lane_topics(0)));
            _mm256_store_ps(a_memory + base, _mm256_blendv_ps(_mm256_load_ps(a_memory + base), a_v, here));
            _mm256_store_ps(b_memory + base, _mm256_blendv_ps(_mm256_load_ps(b_memory + base), b_v, here));
        }
    }

    // After pz[k] or s.totals[k] changed (then with its inverse refreshed).
    NAVRO_INLINE void refresh(sweep_state const& s, unsigned k) noexcept {
        float a_k = 0.0f, b_k = 0.0f;
        if (static_cast<int>(k) < open) s.coefficients(k, a_k, b_k);
        set(k, a_k, b_k);
    }
};

// The counts of topics [8 block, 8 block + 8) of a row, which both forms pad with zeros to
// whole blocks: a worker's copy in one load, the shared pairs one relaxed load per two counts.
// A count below zero weighs as zero (see conditional_cdf).
template <int Block, typename Count>
NAVRO_INLINE inline __m256i block_counts(Count const* row) noexcept {
    __m256i counts;
    if constexpr (std::is_same_v<Count, int>) {
        counts = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(row + Block * lane_count));
    } else {
        count_pair const* const block = row + Block * lane_count / 2;
        auto at = [&](int p) NAVRO_INLINE {
            return static_cast<long long>(block[p].load(std::memory_order_relaxed));
        };
        counts = _mm256_setr_epi64x(at(0), at(1), at(2), at(3));
    }
    return _mm256_max_epi32(counts, _mm256_setzero_si256());
}

// The count of topic k in a row, zero when below.
template <typename Count>
NAVRO_INLINE inline int count_at(Count const* row, unsigned k) noexcept {
    if constexpr (std::is_same_v<Count, int>)
        return std::max(row[k], 0);
    else
        return std::max(load_count(row, k), 0);
}

// The weights of topics [8 block, 8 block + 8) for the word whose row of counts is row.
template <int Block, int Blocks, bool InRegisters, typename Count>
NAVRO_INLINE inline __m256 block_weights(coefficients<Blocks, InRegisters> const& co, Count const* row) noexcept {
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(block_counts<Block>(row)), co.template a<Block>(),
                           co.template b<Block>());
}

// x[0], x[0] + x[1], ..., x[0] + ... + x[7].
NAVRO_INLINE inline __m256 lane_prefix(__m256 x) noexcept {
    x = _mm256_add_ps(x, _mm256_castsi256_ps(_mm256_slli_si256(_mm256_castps_si256(x), 4)));
    x = _mm256_add_ps(x, _mm256_castsi256_ps(_mm256_slli_si256(_mm256_castps_si256(x), 8)));
    __m256 const low_total = _mm256_permute_ps(x, 0xff);  // lane 3 of each half
    return _mm256_add_ps(x, _mm256_permute2f128_ps(low_total, low_total, 0x08));
}

NAVRO_INLINE inline lane_floats as_lanes(__m256 x) noexcept {
    lane_floats v;
    __builtin_memcpy(&v, &x, sizeof v);
    return v;
}

// select_topic for a word the vector selection leaves undecided.
__attribute__((noinline, cold)) inline int select_topic_exactly(lane_floats lanes, lane_floats const* running,
                                                                int n_blocks, float t) noexcept {
    float lane_end[lane_count];
    float total = 0.0f;
    for (int l = 0; l < lane_count; ++l) lane_end[l] = total += lanes[l];
    return select_topic(lane_end, lanes, running, n_blocks, t);
}

// A uniform float in [0, 1) from the top 24 bits of the generator's next output: as fine as a
// float threshold can resolve.
inline float float_uniform(xoshiro256pp& rng) noexcept {
    return static_cast<float>(rng() >> 40) * 0x1.0p-24f;
}

// Topics [0, open) take words; the others weigh nothing.
inline int open_topics(sweep_cell const& c, int K) noexcept {
    return std::clamp(c.active_K->load(std::memory_order_relaxed), 0, K);
}

// One word's way through the sweep, in four steps: its label is read (begin_word), its
// weights formed (weigh_word), its topic drawn (draw_topic) and the move made (settle_drawn).
// One cell's sweep takes them word by word; two cells' sweeps side by side take each step
// for both cells' words together.
template <int Blocks, typename Count>
struct word_in_sweep {
    unsigned w;
    unsigned z;
    Count* row;
    float pz_without_word;
    __m256 running[Blocks];  // per lane, the sum of its topics so far
    __m256 sum;
    __m256 lane_end;
    __m256 total;
};

// Reads word i, word w whose row is `row` (Rows: the form of the sweep's rows); false when
// its neighbourhood does not count its label.
template <typename Rows, int Blocks, typename Count, typename Coefficients>
NAVRO_INLINE inline bool begin_word(sweep_state& s, sweep_cell const& c, std::size_t i, unsigned w, Count* row,
                                    Coefficients& co, word_in_sweep<Blocks, Count>& word) noexcept {
    constexpr int row_lines = (Blocks * lane_count * static_cast<int>(sizeof(int)) + 63) / 64;
    word.w = w;
    word.row = row;
    word.z = static_cast<unsigned>(c.Z[i]);
    if (c.nZg[word.z] <= 0) return false;
    prefetch_row_ahead<Rows>(c, i, row_lines);
    if (int const open = open_topics(c, static_cast<int>(s.K)); open != co.open) [[unlikely]]
        co.reopen(s, open);
    return true;
}

// The word's weights. The word leaves its neighbourhood (the global counts still hold it): the
// weight of its topic is formed apart, and the coefficients change only if it draws another
// topic. False when the weights cannot be drawn from; the word has then left the state's
// neighbourhood weights, and the caller draws it the direct way.
template <int Blocks, typename Count, typename Coefficients>
NAVRO_INLINE inline bool weigh_word(sweep_state& s, Coefficients& co,
                                    word_in_sweep<Blocks, Count>& word) noexcept {
    unsigned const z = word.z;
    word.pz_without_word = s.pz[z] - 1.0f;
    float a_z = 0.0f, b_z = 0.0f;
    if (static_cast<int>(z) < co.open) s.coefficients(z, word.pz_without_word, a_z, b_z);
    __m256 const own_weight = _mm256_set1_ps(std::fma(static_cast<float>(count_at(word.row, z)), a_z, b_z));
    __m256i const own_topic = _mm256_set1_epi32(static_cast<int>(z));
    __m256 sum = _mm256_setzero_ps();
    __m256 signs = _mm256_setzero_ps();
    for_each_block<Blocks>([&](auto j) NAVRO_INLINE {
        __m256 const own = _mm256_castsi256_ps(_mm256_cmpeq_epi32(own_topic, lane_topics(j)));
        __m256 const weight = _mm256_blendv_ps(block_weights<j>(co, word.row), own_weight, own);
        signs = _mm256_or_ps(signs, weight);
        sum = _mm256_add_ps(sum, weight);
        word.running[j] = sum;
    });
    word.sum = sum;
    word.lane_end = lane_prefix(sum);
    word.total = _mm256_permutevar8x32_ps(word.lane_end, _mm256_set1_epi32(lane_count - 1));
    float const total = _mm256_cvtss_f32(word.total);
    if (_mm256_movemask_ps(signs) != 0 || !(total > 0.0f && total <= std::numeric_limits<float>::max())) {
        s.pz[z] = word.pz_without_word;
        co.refresh(s, z);
        return false;
    }
    return true;
}

// The word's new topic. The threshold t, and per block and lane the running total of every
// topic up to that one in lane order (the lanes before it, then its lane's running sum): the
// topic is the first lane whose running total exceeds t and in it the first block whose
// total does. Only the lane waits for t; the topics of all eight lanes are formed meanwhile.
template <int Blocks, typename Count>
NAVRO_INLINE inline unsigned draw_topic(word_in_sweep<Blocks, Count> const& word, xoshiro256pp& rng) noexcept {
    __m256 const threshold = _mm256_mul_ps(_mm256_set1_ps(float_uniform(rng)), word.total);
    __m256 const lanes_before = _mm256_blend_ps(
        _mm256_permutevar8x32_ps(word.lane_end, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)), _mm256_setzero_ps(), 0x01);
    __m256i blocks_not_above = _mm256_setzero_si256();
    for_each_block<Blocks>([&](auto j) NAVRO_INLINE {
        __m256 const up_to = _mm256_add_ps(word.running[j], lanes_before);
        blocks_not_above =
            _mm256_sub_epi32(blocks_not_above, _mm256_castps_si256(_mm256_cmp_ps(up_to, threshold, _CMP_LE_OQ)));
    });
    alignas(32) int lane_topic[lane_count];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane_topic),
                       _mm256_add_epi32(_mm256_slli_epi32(blocks_not_above, 3), lane_topics(0)));
    unsigned const not_above =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(word.lane_end, threshold, _CMP_LE_OQ)));
    unsigned const lane = static_cast<unsigned>(__builtin_ctz(~not_above));
    int z_new = lane < lane_count ? lane_topic[lane] : Blocks * lane_count;
    // No lane's total exceeds t, or none of the lane's blocks does: t rounded up to a total,
    // or the tree of additions gave a lane without weight a share. select_topic decides.
    if (z_new >= Blocks * lane_count) [[unlikely]] {
        lane_floats running_lanes[Blocks];
        for_each_block<Blocks>([&](auto j) NAVRO_INLINE { running_lanes[j] = as_lanes(word.running[j]); });
        z_new = select_topic_exactly(as_lanes(word.sum), running_lanes, Blocks, _mm256_cvtss_f32(threshold));
    }
    return static_cast<unsigned>(z_new);
}

// Word i takes topic z_new. True when that is the topic held open for growth.
template <int Blocks, typename Count, typename Coefficients>
NAVRO_INLINE inline bool settle_drawn(sweep_state& s, sweep_cell const& c, std::size_t i, Coefficients& co,
                                      word_in_sweep<Blocks, Count> const& word, unsigned z_new) noexcept {
    unsigned const z = word.z;
    if (z_new == z) return static_cast<int>(z_new) == c.next_new_topic->load(std::memory_order_relaxed);
    s.pz[z] = word.pz_without_word;
    move_word(s, c, z, z_new, word.row);
    co.refresh(s, z);
    co.refresh(s, z_new);
    return relabel_word(c, i, z, z_new);
}

// Word i, word w whose row is `row`: `done` once it is resampled, else why the caller takes
// over.
template <int Blocks, typename Rows, typename Count, typename Coefficients>
NAVRO_INLINE inline sweep_outcome resample_word(sweep_state& s, sweep_cell const& c, std::size_t i, unsigned w,
                                                Count* row, Coefficients& co, xoshiro256pp& rng) noexcept {
    word_in_sweep<Blocks, Count> word;
    if (!begin_word<Rows>(s, c, i, w, row, co, word)) return sweep_outcome::broken_prior;
    if (!weigh_word(s, co, word)) return sweep_outcome::unusual_weights;
    if (settle_drawn(s, c, i, co, word, draw_topic(word, rng))) return sweep_outcome::opened_topic;
    return sweep_outcome::done;
}

template <int Blocks, typename Rows>
sweep_stop sweep_words(sweep_state& s, sweep_cell const& c, std::size_t begin, xoshiro256pp& caller_rng) noexcept {
    xoshiro256pp rng = caller_rng;
    coefficients<Blocks> co;
    co.load(s, open_topics(c, static_cast<int>(s.K)));
    sweep_stop stop{c.n_words, sweep_outcome::done};
    for (std::size_t i = begin; i < c.n_words; ++i) {
        unsigned const w = static_cast<unsigned>(c.W[i]);
        sweep_outcome outcome;
        // with_word_row, written out: its lambda would not be inlined across the change of target.
        outcome = resample_word<Blocks, Rows>(s, c, i, w, word_row<Rows>(c, w), co, rng);
        if (outcome != sweep_outcome::done) {
            stop = {i, outcome};
            break;
        }
    }
    co.store(s);
    caller_rng = rng;
    return stop;
}

// f(0) and f(1), for the two cells of a pair: each step is written out for both cells'
// words together, so that their instructions stand side by side.
template <typename F>
NAVRO_INLINE inline void for_both(F&& f) noexcept {
    f(0);
    f(1);
}

// Words of two cells, one of each in turn, until one of them needs the caller (sweep_words for
// two cells). A word's draw, the coefficients its move changes and the next word's weights form
// a chain of dependent steps; with the two cells' chains side by side the processor works on
// both at once. Both cells' coefficients stay in memory: in registers they would not fit twice.
template <int Blocks, typename Count>
void sweep_word_pairs(paired_sweep (&cells)[2]) noexcept {
    sweep_state* const s[2] = {cells[0].state, cells[1].state};
    sweep_cell const* const c[2] = {cells[0].cell, cells[1].cell};
    xoshiro256pp rng[2] = {*cells[0].rng, *cells[1].rng};
    std::size_t i[2] = {cells[0].next, cells[1].next};
    sweep_outcome outcome[2] = {sweep_outcome::more, sweep_outcome::more};
    coefficients<Blocks, false> co[2];
    for_both([&](int p) NAVRO_INLINE { co[p].load(*s[p], open_topics(*c[p], static_cast<int>(s[p]->K))); });
    // True when either word stopped: the other's outcome stays `more`.
    auto stopped = [&](auto&& step, sweep_outcome why) NAVRO_INLINE {
        bool any = false;
        for_both([&](int p) NAVRO_INLINE {
            if (!step(p)) {
                outcome[p] = why;
                any = true;
            }
        });
        return any;
    };
    for (;;) {
        if (i[0] == c[0]->n_words || i[1] == c[1]->n_words) {
            for_both([&](int p) NAVRO_INLINE {
                if (i[p] == c[p]->n_words) outcome[p] = sweep_outcome::done;
            });
            break;
        }
        word_in_sweep<Blocks, Count> word[2];
        if (stopped(
                [&](int p) NAVRO_INLINE {
                    unsigned const w = static_cast<unsigned>(c[p]->W[i[p]]);
                    return begin_word<Count>(*s[p], *c[p], i[p], w, word_row<Count>(*c[p], w), co[p], word[p]);
                },
                sweep_outcome::broken_prior))
            break;
        if (stopped([&](int p) NAVRO_INLINE { return weigh_word(*s[p], co[p], word[p]); },
                    sweep_outcome::unusual_weights))
            break;
        unsigned z_new[2];
        for_both([&](int p) NAVRO_INLINE { z_new[p] = draw_topic(word[p], rng[p]); });
        bool const opened = stopped(
            [&](int p) NAVRO_INLINE { return !settle_drawn(*s[p], *c[p], i[p], co[p], word[p], z_new[p]); },
            sweep_outcome::opened_topic);
        for_both([&](int p) NAVRO_INLINE {
            if (outcome[p] == sweep_outcome::more) ++i[p];
        });
        if (opened) break;
    }
    for_both([&](int p) NAVRO_INLINE {
        co[p].store(*s[p]);
        *cells[p].rng = rng[p];
        cells[p].next = i[p];
        cells[p].outcome = outcome[p];
    });
}

// f(std::integral_constant<int, B>{}) for B, the number of vectors a row of K counts takes.
template <typename F>
inline auto with_blocks(unsigned K, F&& f) {
    using std::integral_constant;
    switch ((K + lane_count - 1) / lane_count) {
        case 1: return f(integral_constant<int, 1>{});
        case 2: return f(integral_constant<int, 2>{});
        case 3: return f(integral_constant<int, 3>{});
        case 4: return f(integral_constant<int, 4>{});
        case 5: return f(integral_constant<int, 5>{});
        case 6: return f(integral_constant<int, 6>{});
        case 7: return f(integral_constant<int, 7>{});
        case 8: return f(integral_constant<int, 8>{});
        case 9: return f(integral_constant<int, 9>{});
        case 10: return f(integral_constant<int, 10>{});
        case 11: return f(integral_constant<int, 11>{});
        case 12: return f(integral_constant<int, 12>{});
        default: return f(integral_constant<int, max_blocks>{});
    }
}

}  // namespace avx2

// Resamples words [begin, c.n_words) as sweep_words_portable does; only where
// avx2_kernel_supported().
inline sweep_stop sweep_words_avx2(sweep_state& s, sweep_cell const& c, std::size_t begin, xoshiro256pp& rng) noexcept {
    return avx2::with_blocks(s.K, [&](auto blocks) {
        if (c.own_nZW != nullptr) return avx2::sweep_words<blocks, int>(s, c, begin, rng);
        return avx2::sweep_words<blocks, count_pair>(s, c, begin, rng);
    });
}

inline void sweep_word_pairs_avx2(paired_sweep (&cells)[2]) noexcept {
    avx2::with_blocks(cells[0].state->K, [&](auto blocks) {
        if (cells[0].cell->own_nZW != nullptr) return avx2::sweep_word_pairs<blocks, int>(cells);
        return avx2::sweep_word_pairs<blocks, count_pair>(cells);
    });
}

// The weights this kernel draws a word from, one per topic of [0, n), as sweep_weights gives
// the portable kernel's; only where avx2_kernel_supported(). Either form of row must be padded
// to a multiple of lane_count.
template <typename Count>
void sweep_weights_avx2(sweep_state s, Count const* row, int n, float* weights) noexcept {
    avx2::with_blocks(s.K, [&](auto blocks) {
        int const K = static_cast<int>(s.K);
        avx2::coefficients<blocks> co;
        co.load(s, std::clamp(n, 0, K));
        avx2::for_each_block<blocks>([&](auto j) {
            alignas(32) float block[lane_count];
            _mm256_store_ps(block, avx2::block_weights<j>(co, row));
            for (int l = 0; l < lane_count && j * lane_count + l < n; ++l) weights[j * lane_count + l] = block[l];
        });
    });
}

#pragma GCC pop_options

}  // namespace navro::detail

#undef NAVRO_INLINE

#endif
