// The bounds every part of the library agrees on: the range of topic counts a model accepts.
// MAX_K also sizes the sampler's fixed scratch arrays, so the option checks, the sampler and
// the bindings read it from here instead of from the kernel that uses it.
#pragma once

namespace navro {

// The fewest topics a model can have: one topic cannot be sampled between.
inline constexpr unsigned MIN_K = 2;
// The most topics a model can have; the sampler's stack scratch is sized by it.
inline constexpr unsigned MAX_K = 100;

}  // namespace navro
