// AtomicMatrix: a dense row-major block of 32-bit counters that many threads update without
// locks. It holds the model-wide word-topic counts, one row per word.
//
// The counters are stored two to a std::atomic<std::uint64_t> (a count_pair: topic 2j in the
// low half, 2j + 1 in the high half), so the sampler reads a word's row with one relaxed load
// per two counts; relaxed loads of 32-bit atomics cannot be combined into vector loads, and
// assembling a row from them cost as much as the arithmetic on it. Rows are padded to whole
// blocks of eight counts with zeros that are never written, so a block of a row is always
// four pairs and never reaches into the next row.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace navro {

using count_pair = std::atomic<std::uint64_t>;
static_assert(count_pair::is_always_lock_free, "count pairs need lock-free 64-bit atomics");

inline constexpr int count_half(std::uint64_t pair, unsigned k) noexcept {
    return static_cast<int>(static_cast<std::uint32_t>(pair >> (32 * (k & 1u))));
}

// The pair with the count of topic k (its half) replaced by value.
inline constexpr std::uint64_t with_count(std::uint64_t pair, unsigned k, int value) noexcept {
    unsigned const shift = 32 * (k & 1u);
    return (pair & ~(std::uint64_t{0xffff'ffffu} << shift)) | (std::uint64_t{static_cast<std::uint32_t>(value)} << shift);
}

// The count of topic k in a row of pairs.
inline int load_count(count_pair const* row, unsigned k,
                      std::memory_order order = std::memory_order_relaxed) noexcept {
    return count_half(row[k >> 1].load(order), k);
}

// Writes the first n counts of a row of pairs to out.
inline void load_counts(count_pair const* row, unsigned n, int* out) noexcept {
    for (unsigned k = 0; k < n; ++k) out[k] = load_count(row, k);
}

// Adds low and high to the two counts of a pair (wrapping, like int counters) in one locked add,
// and returns the pair before. The high half takes its change exactly. The low half is added
// as a signed 64-bit change, which carries into the high half when the low count wraps: past 0
// on the way down (a count another writer has not yet raised) or past the 32-bit limit. The
// carry is then taken back with a second add; until it is, readers see the high count off by
// one, as they would see any count another worker is about to move.
inline std::uint64_t add_counts(count_pair& pair, int low, int high,
                                std::memory_order order = std::memory_order_relaxed) noexcept {
    std::uint64_t const change =
        static_cast<std::uint64_t>(std::int64_t{low}) + (std::uint64_t{static_cast<std::uint32_t>(high)} << 32);
    std::uint64_t const before = pair.fetch_add(change, order);
    std::int64_t const carry = (static_cast<std::int64_t>(before & 0xffff'ffffu) + low) >> 32;
    if (carry != 0) [[unlikely]]
        pair.fetch_sub(static_cast<std::uint64_t>(carry) << 32, order);
    return before;
}

// Adds change to the count of topic k in a row of pairs (wrapping, like int counters) and
// returns the count before, as add_counts does for the pair's other count left as it is.
inline int add_count(count_pair* row, unsigned k, int change,
                     std::memory_order order = std::memory_order_relaxed) noexcept {
    count_pair& pair = row[k >> 1];
    if (k & 1u) {
        std::uint64_t const before =
            pair.fetch_add(std::uint64_t{static_cast<std::uint32_t>(change)} << 32, order);
        return count_half(before, 1);
    }
    return count_half(add_counts(pair, change, 0, order), 0);
}

// One counter of a row of pairs, with the interface of a std::atomic<int> (of a const one for
// a row of const pairs).
template <typename Pair>
class basic_count_reference {
    static constexpr bool writable = !std::is_const_v<Pair>;

public:
    basic_count_reference(Pair* row, unsigned k) noexcept : row_(row), k_(k) {}

    int load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return load_count(row_, k_, order); }
    operator int() const noexcept { return load(); }
    int fetch_add(int change, std::memory_order order = std::memory_order_seq_cst) const noexcept
        requires writable
    {
        return add_count(row_, k_, change, order);
    }
    int fetch_sub(int change, std::memory_order order = std::memory_order_seq_cst) const noexcept
        requires writable
    {
        return add_count(row_, k_, static_cast<int>(0u - static_cast<unsigned>(change)), order);
    }
    // Replaces this count and leaves the other half of its pair as another writer leaves it.
    void store(int value, std::memory_order order = std::memory_order_seq_cst) const noexcept
        requires writable
    {
        count_pair& pair = row_[k_ >> 1];
        std::uint64_t expected = pair.load(std::memory_order_relaxed);
        while (!pair.compare_exchange_weak(expected, with_count(expected, k_, value), order,
                                           std::memory_order_relaxed)) {
        }
    }
    // store() for a caller that no other thread writes beside: a load and a store of the pair
    // in place of a compare-and-swap loop.
    void store_as_sole_writer(int value) const noexcept
        requires writable
    {
        count_pair& pair = row_[k_ >> 1];
        pair.store(with_count(pair.load(std::memory_order_relaxed), k_, value), std::memory_order_relaxed);
    }
    basic_count_reference const& operator=(int value) const noexcept
        requires writable
    {
        store(value);
        return *this;
    }

private:
    Pair* row_;
    unsigned k_;
};

using count_reference = basic_count_reference<count_pair>;
using const_count_reference = basic_count_reference<count_pair const>;

template <typename T>
class AtomicMatrix {
    static_assert(std::is_same_v<T, int>, "the counters are 32-bit ints stored in pairs");

public:
    // A row: size counts in pairs.
    template <typename Pair>
    struct Row {
        Pair* pairs;
        unsigned size;
        basic_count_reference<Pair> operator[](unsigned c) const noexcept { return {pairs, c}; }
        int load(unsigned c, std::memory_order order = std::memory_order_relaxed) const noexcept {
            return load_count(pairs, c, order);
        }
    };

    // Counts per row in storage: cols rounded up to whole blocks of eight.
    static constexpr std::size_t padded_cols(unsigned cols) noexcept { return (std::size_t{cols} + 7) & ~std::size_t{7}; }

    unsigned n_rows = 0;
    unsigned n_cols = 0;
    unsigned row_stride = 0;  // counts from one row to the next (pairs: half that)

    AtomicMatrix(unsigned rows_, unsigned cols_)
        : n_rows(rows_), n_cols(cols_), pairs_(checked_pairs(rows_, cols_)) {
        row_stride = static_cast<unsigned>(padded_cols(cols_));
        // Value-initialised atomics are already 0.
        advise_huge_pages();
    }

    AtomicMatrix(AtomicMatrix const&) = delete;
    AtomicMatrix& operator=(AtomicMatrix const&) = delete;

    // The counts the matrix holds, n_rows * n_cols (not counting the padding).
    std::size_t size() const noexcept { return std::size_t{n_rows} * n_cols; }
    bool empty() const noexcept { return size() == 0; }

    count_reference operator()(unsigned r, unsigned c) noexcept { return {row_pairs(r), c}; }
    const_count_reference operator()(unsigned r, unsigned c) const noexcept { return {row_pairs(r), c}; }
    int load(unsigned r, unsigned c, std::memory_order order = std::memory_order_relaxed) const noexcept {
        return load_count(row_pairs(r), c, order);
    }

    // Writes the n_cols counts of row r to out.
    void load_row(unsigned r, int* out) const noexcept { load_counts(row_pairs(r), n_cols, out); }

    Row<count_pair> row(unsigned r) noexcept { return {row_pairs(r), n_cols}; }
    Row<count_pair const> row(unsigned r) const noexcept { return {row_pairs(r), n_cols}; }
    count_pair* row_pairs(unsigned r) noexcept { return pairs_.data() + std::size_t{r} * (row_stride / 2); }
    count_pair const* row_pairs(unsigned r) const noexcept {
        return pairs_.data() + std::size_t{r} * (row_stride / 2);
    }
    // The first row's pairs; row r starts row_stride / 2 pairs further on.
    count_pair* pairs() noexcept { return pairs_.data(); }

    // Rows are read in random order, one per resampled word, so a large matrix on 4 KiB pages
    // misses the TLB on nearly every row. The 2 MiB-aligned interior of the (still all-zero,
    // untouched by any other thread) storage is marked for huge pages and handed back to the
    // kernel, which refills it on first use with zero pages of the huge size: the contents
    // (all counts 0) are unchanged. Without transparent huge pages this changes nothing.
    void advise_huge_pages() noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
        std::size_t const bytes = pairs_.size() * sizeof(count_pair);
        if (bytes < 2 * huge) return;
        auto const begin = reinterpret_cast<std::uintptr_t>(pairs_.data());
        std::uintptr_t const first = (begin + huge - 1) & ~(huge - 1);
        std::uintptr_t const last = (begin + bytes) & ~(huge - 1);
        if (last <= first) return;
        void* const region = reinterpret_cast<void*>(first);
        if (madvise(region, last - first, MADV_HUGEPAGE) == 0) madvise(region, last - first, MADV_DONTNEED);
#endif
    }

    // Refuses, with the standard vector length error, a rows x cols matrix whose storage no
    // vector of pairs can hold.
    static void check_size(unsigned rows_, unsigned cols_) { checked_pairs(rows_, cols_); }

private:
    std::vector<count_pair> pairs_;

    static std::size_t checked_pairs(unsigned rows_, unsigned cols_) {
        std::size_t n = 0;
        if ((rows_ > 0 && padded_cols(cols_) > std::numeric_limits<unsigned>::max()) ||
            __builtin_mul_overflow(std::size_t{rows_}, padded_cols(cols_) / 2, &n) ||
            n > std::vector<count_pair>().max_size())
            throw std::length_error("cannot create std::vector larger than max_size()");
        return n;
    }
};

}  // namespace navro
