// The one seam of the sweep kernel. sweep_words takes the copy written for the processor the
// library runs on, and the portable one anywhere else or when asked to; the choice itself
// (sweep_kernel_choice, sweeps_with_avx2) is public so that tests and benchmarks can compare
// the two on one machine.
#pragma once

#include <atomic>
#include <cstddef>

#include "../random.hpp"
#include "avx2_kernel.hpp"
#include "portable_kernel.hpp"
#include "sweep_state.hpp"

namespace navro {

enum class sweep_kernel {
    automatic,  // the processor's own copy where there is one
    portable,   // the portable copy everywhere: for tests and side-by-side measurements
};

// The copy sweep_words takes, for the whole process.
inline std::atomic<sweep_kernel> sweep_kernel_choice{sweep_kernel::automatic};

// True when sweep_words takes the AVX2 copy.
inline bool sweeps_with_avx2() noexcept {
#if NAVRO_AVX2_KERNEL
    return detail::avx2_kernel_supported() && sweep_kernel_choice.load(std::memory_order_relaxed) == sweep_kernel::automatic;
#else
    return false;
#endif
}

}  // namespace navro

namespace navro::detail {

// Resamples words [begin, c.n_words) of a cell until one needs the caller (see sweep_outcome).
inline sweep_stop sweep_words(sweep_state& s, sweep_cell const& c, std::size_t begin, xoshiro256pp& rng) noexcept {
#if NAVRO_AVX2_KERNEL
    if (sweeps_with_avx2()) return sweep_words_avx2(s, c, begin, rng);
#endif
    return sweep_words_portable(s, c, begin, rng);
}

// Words of two cells in turn until one needs the caller; only where sweeps_with_avx2().
inline void sweep_word_pairs(paired_sweep (&cells)[2]) noexcept {
#if NAVRO_AVX2_KERNEL
    sweep_word_pairs_avx2(cells);
#else
    (void)cells;
    __builtin_unreachable();
#endif
}

}  // namespace navro::detail
