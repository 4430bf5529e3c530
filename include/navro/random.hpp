// Random number sources: the xoshiro256++ engine behind every topic draw (one per thread,
// seeded on first use), and the fixed-seed topic distribution a model uses to scramble labels.
#pragma once

#include <bit>
#include <cstdint>
#include <random>

class xoshiro256pp {
public:
    using result_type = std::uint64_t;

    std::uint64_t s[4];

    xoshiro256pp() { seed(); }

    // A state fully determined by one 64-bit value, spread by splitmix64 (never all zero).
    explicit xoshiro256pp(std::uint64_t seed_value) noexcept {
        for (auto& word : s) word = splitmix64(seed_value);
    }

    // One step of splitmix64: advances the state and returns a well-mixed 64-bit value.
    static std::uint64_t splitmix64(std::uint64_t& state) noexcept {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    // 32 bits from the OS entropy source, spread over the 256-bit state by MT19937-64.
    void seed() {
        std::random_device device;
        std::uint32_t v = static_cast<std::uint32_t>(device());
        std::mt19937_64 spread(static_cast<std::uint64_t>(v));
        for (auto& word : s) word = spread();
    }

    static constexpr std::uint64_t min() noexcept { return 0; }
    static constexpr std::uint64_t max() noexcept { return ~std::uint64_t{0}; }

    std::uint64_t operator()() noexcept {
        std::uint64_t const result = std::rotl(s[0] + s[3], 23) + s[0];
        std::uint64_t const t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = std::rotl(s[3], 45);
        return result;
    }

    // Uniform in [0, 1) from the top 53 bits; never reaches 1.
    double uniform() noexcept { return static_cast<double>((*this)() >> 11) * 0x1.0p-53; }
};

namespace navro {

// The calling thread's engine; seeded the first time the thread uses it.
inline thread_local xoshiro256pp random;

// 64 bits from the OS entropy source, for a model that was given no seed.
inline std::uint64_t entropy_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
}

// The seed of one stream derived from a parent seed and a number (a sweep, a cell id): distinct
// numbers give unrelated streams, so a cell's draws do not depend on which thread runs it.
inline std::uint64_t derive_seed(std::uint64_t parent, std::uint64_t number) noexcept {
    std::uint64_t state = parent ^ (number * 0xd1b54a32d192ed03ull);
    return xoshiro256pp::splitmix64(state);
}

// Uniform integers in [a, b] from 32-bit engine outputs by rejection and downscaling, so a
// given engine state always yields the same topics, whatever the standard library.
class uniform_topic_distribution {
public:
    uniform_topic_distribution(int a, int b) noexcept : a_(a), b_(b) {}

    int a() const noexcept { return a_; }
    int b() const noexcept { return b_; }

    template <typename Engine>
    int operator()(Engine& engine) {
        std::uint32_t const range = static_cast<std::uint32_t>(b_) - static_cast<std::uint32_t>(a_);
        if (range == ~std::uint32_t{0}) return static_cast<int>(static_cast<std::uint32_t>(engine()) + static_cast<std::uint32_t>(a_));
        std::uint32_t const buckets = range + 1;
        std::uint32_t const scaling = ~std::uint32_t{0} / buckets;
        std::uint32_t const limit = buckets * scaling;
        std::uint32_t r;
        do r = static_cast<std::uint32_t>(engine());
        while (r >= limit);
        return static_cast<int>(r / scaling + static_cast<std::uint32_t>(a_));
    }

private:
    int a_;
    int b_;
};

}  // namespace navro
