// AtomicMatrix: a dense row-major block of atomic counters that many threads update without
// locks. It holds the model-wide word-topic counts, one row per word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace navro {

template <typename T>
class AtomicMatrix {
public:
    template <typename U>
    struct Row {
        std::atomic<U>* begin;
        unsigned size;
        std::atomic<U>& operator[](unsigned c) const noexcept { return begin[c]; }
    };

    std::vector<std::atomic<T>> data;
    unsigned n_rows = 0;
    unsigned n_cols = 0;
    std::vector<Row<T>> rows;

    AtomicMatrix(unsigned rows_, unsigned cols_) : data(checked_size(rows_, cols_)) {
        if (data.size() != std::size_t{rows_} * cols_) throw std::logic_error("Wrong size!");
        // Value-initialised atomics are already 0.
        advise_huge_pages();
        n_rows = rows_;
        n_cols = cols_;
        rows.reserve(rows_);
        for (std::size_t r = 0; r < rows_; ++r)
            rows.push_back(Row<T>{data.data() + r * cols_, cols_});
    }

    AtomicMatrix(AtomicMatrix const&) = delete;
    AtomicMatrix& operator=(AtomicMatrix const&) = delete;

    std::atomic<T>& operator()(unsigned r, unsigned c) noexcept {
        return data[std::size_t{r} * n_cols + c];
    }
    std::atomic<T> const& operator()(unsigned r, unsigned c) const noexcept {
        return data[std::size_t{r} * n_cols + c];
    }

    // Rows are read in random order, one per resampled word, so a large matrix on 4 KiB pages
    // misses the TLB on nearly every row. The 2 MiB-aligned interior of the (still all-zero,
    // untouched by any other thread) storage is marked for huge pages and handed back to the
    // kernel, which refills it on first use with zero pages of the huge size: the contents
    // (all counts 0) are unchanged. Without transparent huge pages this changes nothing.
    void advise_huge_pages() noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
        std::size_t const bytes = data.size() * sizeof(std::atomic<T>);
        if (bytes < 2 * huge) return;
        auto const begin = reinterpret_cast<std::uintptr_t>(data.data());
        std::uintptr_t const first = (begin + huge - 1) & ~(huge - 1);
        std::uintptr_t const last = (begin + bytes) & ~(huge - 1);
        if (last <= first) return;
        void* const region = reinterpret_cast<void*>(first);
        if (madvise(region, last - first, MADV_HUGEPAGE) == 0) madvise(region, last - first, MADV_DONTNEED);
#endif
    }

    // The element count for a rows x cols matrix, or the standard vector length error when no
    // vector of atomics can hold that many.
    static std::size_t checked_size(unsigned rows_, unsigned cols_) {
        std::size_t n = 0;
        if (__builtin_mul_overflow(std::size_t{rows_}, std::size_t{cols_}, &n) ||
            n > std::vector<std::atomic<T>>().max_size())
            throw std::length_error("cannot create std::vector larger than max_size()");
        return n;
    }
};

}  // namespace navro
