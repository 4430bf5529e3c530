// The portable sweep kernel: resamples the words of a cell from the sweep's coefficients in
// single precision, written with vector types that the compiler lowers for the processor the
// library loads on (one copy each for AVX-512, AVX2 and the baseline, picked by the loader).
// It runs wherever the AVX2 kernel cannot, and decides the rare words that kernel hands back.
#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>

#include "../random.hpp"
#include "sweep_state.hpp"

namespace navro::detail {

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

}  // namespace navro::detail
