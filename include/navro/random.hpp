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
