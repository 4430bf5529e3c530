// Sums of 32-bit counts that wrap around instead of overflowing (signed overflow would be
// undefined behaviour): used by the perplexity measures and by replacing the topic model.
// A header of its own, so that both can be included first, in either order.
#pragma once

namespace navro::detail {

// Adds with two's-complement wrap-around: count sums are 32-bit and never trap.
inline int wrapping_sum(int a, int b) noexcept {
    return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

}  // namespace navro::detail
