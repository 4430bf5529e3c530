// Poses locate a cell in time (and optionally on an x/y grid). This header holds the pose
// types' functors: equality, the two hashes used by the cell index, the list of adjacent
// poses, and the per-coordinate distance.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace navro {

using pose_t = std::array<int, 1>;
using pose_txy = std::array<int, 3>;

template <typename Pose>
struct pose_equal {
    bool operator()(Pose const& a, Pose const& b) const noexcept { return a == b; }
};

namespace detail {
// Rotate-and-xor over coordinates [first, D); negative values enter as their two's complement
// in the full width of size_t (the standard conversion), so the 1-D hash of t is size_t(t).
template <typename Pose>
std::size_t hash_coordinates(Pose const& p, std::size_t first) noexcept {
    std::size_t h = 0;
    for (std::size_t d = first; d < p.size(); ++d)
        h = std::rotl(h, 7) ^ static_cast<std::size_t>(p[d]);
    return h;
}
}  // namespace detail

template <typename Pose>
struct hash_container {
    std::size_t operator()(Pose const& p) const noexcept { return detail::hash_coordinates(p, 0); }
};

// Leaves time out of the hash: all observations of one place share a bucket, while
// pose_equal still keeps different times apart.
template <typename Pose>
struct hash_pose_ignoretime {
    std::size_t operator()(Pose const& p) const noexcept { return detail::hash_coordinates(p, 1); }
};

// A hash whose every output bit depends on every coordinate bit, for the growing
// open-addressing index of the engine models. The two hashes above leave structured poses
// (a place seen at many times, or (0, i, 128 i)) on one value or a few; this one spreads them.
// Each coordinate is folded in through the splitmix64 finaliser.
template <typename Pose>
struct strong_pose_hash {
    using is_avalanching = std::true_type;

    std::size_t operator()(Pose const& p) const noexcept {
        std::uint64_t h = 0x9e3779b97f4a7c15ull;
        for (int c : p) h = mix(h ^ static_cast<std::uint32_t>(c));
        return static_cast<std::size_t>(h);
    }

    static std::uint64_t mix(std::uint64_t z) noexcept {
        z += 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

template <typename Pose>
struct neighbors {
    Pose radius;
    int count;

    neighbors() noexcept {
        radius.fill(1);
        count = 0;
        for (int r : radius) count += 2 * (r > 0 ? r : 0);
    }

    // Two poses per step along each coordinate: +j first, then -j. A step that would leave the
    // int range has no pose there and is left out, so a pose at the edge of the range has fewer
    // than `count` neighbours: adjacency is a difference of j in exact arithmetic.
    std::vector<Pose> operator()(Pose const& p) const {
        std::vector<Pose> result;
        result.reserve(static_cast<std::size_t>(count));
        for (std::size_t d = 0; d < p.size(); ++d) {
            for (int j = 1; j <= radius[d]; ++j) {
                for (std::int64_t const step : {std::int64_t{j}, -std::int64_t{j}}) {
                    std::int64_t const moved = std::int64_t{p[d]} + step;
                    if (moved < std::numeric_limits<int>::min() || moved > std::numeric_limits<int>::max()) continue;
                    result.push_back(p);
                    result.back()[d] = static_cast<int>(moved);
                }
            }
        }
        return result;
    }
};

// |a - b|, saturated at the largest value of T instead of overflowing.
template <typename T>
T pose_distance(T const& a, T const& b) noexcept {
    std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
    if (d < 0) d = -d;
    constexpr std::int64_t top = static_cast<std::int64_t>(std::numeric_limits<T>::max());
    return static_cast<T>(d > top ? top : d);
}

// L1 distance over all coordinates, time included, in a type that cannot overflow.
template <typename Pose>
std::int64_t l1_distance(Pose const& a, Pose const& b) noexcept {
    std::int64_t sum = 0;
    for (std::size_t d = 0; d < a.size(); ++d) sum += pose_distance<int>(a[d], b[d]);
    return sum;
}

}  // namespace navro
