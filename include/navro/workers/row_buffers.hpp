// The memory behind a worker's copy of rows of the shared counts: copied_rows holds the rows
// and the base they were taken from, in cache-line aligned buffers (huge pages for large
// ones), and kept_buffers keeps each thread's last small buffers for its next copy. What is
// copied and when it is published is the business of worker_counts.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "../atomic_matrix.hpp"

namespace navro::detail {

// A worker's copy lives for one sweep, and fresh memory for it costs a page fault per page and,
// once freed, a flush of the address translations of every core the process runs on. Each
// thread keeps the buffers of its last copy up to this size for its next one.
inline constexpr std::size_t kept_buffer_bytes = std::size_t{256} << 10;

// The buffers a thread keeps: two, as a copy takes its rows and their base.
class kept_buffers {
public:
    // A kept buffer of at least `bytes`, or null. Kept buffers are small, so all of them are
    // aligned to a cache line, as copied_rows allocates a buffer of that size.
    static void* take(std::size_t bytes) noexcept {
        for (auto& b : mine().buffers_)
            if (b.data != nullptr && b.bytes >= bytes) return std::exchange(b.data, nullptr);
        return nullptr;
    }
    // Keeps a buffer of `bytes` if it is small enough and a place is free; frees it otherwise.
    static void give(void* data, std::size_t bytes) noexcept {
        if (bytes <= kept_buffer_bytes)
            for (auto& b : mine().buffers_)
                if (b.data == nullptr) {
                    b = {data, bytes};
                    return;
                }
        std::free(data);
    }

    kept_buffers() = default;
    kept_buffers(kept_buffers const&) = delete;
    kept_buffers& operator=(kept_buffers const&) = delete;
    ~kept_buffers() {
        for (auto& b : buffers_) std::free(b.data);
    }

private:
    struct buffer {
        void* data = nullptr;
        std::size_t bytes = 0;
    };
    static kept_buffers& mine() noexcept {
        static thread_local kept_buffers buffers;
        return buffers;
    }
    buffer buffers_[2];
};

// A worker's plain copy of rows of the shared counts (every row, or the rows of given words),
// and each copied row as it stood when last taken in, which tells the worker's own moves from
// everyone else's. The copy's rows have the shared rows' padded length, zeros past K, and are
// aligned to a cache line, so a row is read in whole vectors.
class copied_rows {
public:
    // Every row, in order.
    explicit copied_rows(AtomicMatrix<int>& shared) : copied_rows(shared, {}, true) {}
    // Row r of the copy holds the shared row of words[r]; words must outlive the copy.
    copied_rows(AtomicMatrix<int>& shared, std::span<unsigned const> words) : copied_rows(shared, words, false) {}

    int* data() noexcept { return rows_.get(); }
    unsigned stride() const noexcept { return stride_; }
    std::size_t counts() const noexcept { return n_rows_ * stride_; }

    // Adds the copy minus its state at the last take-in to the shared rows (wrapping, like the
    // counts themselves), one locked add per pair of counts that moved. The rows are visited
    // from first_row on, wrapping around: workers that end a sweep together and start at
    // different rows write different lines instead of taking each line from one another.
    void add_moves(std::size_t first_row = 0) noexcept {
        unsigned const n_pairs = (shared_.n_cols + 1) / 2;  // the padding never moves
        for (std::size_t i = 0; i < n_rows_; ++i) {
            std::size_t const r = (first_row + i) % n_rows_;
            int const* const local = rows_.get() + r * stride_;
            int const* const base = base_.get() + r * stride_;
            count_pair* const shared = shared_.row_pairs(shared_row(r));
            for (unsigned p = 0; p < n_pairs; ++p) {
                int const low = moved_by(local[2 * p], base[2 * p]);
                int const high = moved_by(local[2 * p + 1], base[2 * p + 1]);
                if ((low | high) != 0) add_counts(shared[p], low, high);
            }
        }
    }

    // Copies the shared rows as they now stand, padding included (zeros there too).
    void take_in() noexcept {
        for (std::size_t r = 0; r < n_rows_; ++r) {
            int* const local = rows_.get() + r * stride_;
            int* const base = base_.get() + r * stride_;
            count_pair const* const shared = shared_.row_pairs(shared_row(r));
            for (unsigned k = 0; k < stride_; k += 2) {
                std::uint64_t const pair = shared[k / 2].load(std::memory_order_relaxed);
                local[k] = base[k] = count_half(pair, 0);
                local[k + 1] = base[k + 1] = count_half(pair, 1);
            }
        }
    }

    // Where worker `worker` of n_workers starts adding its moves to n_rows rows: at its own
    // share of them.
    static std::size_t first_row_of(std::size_t n_rows, unsigned worker, unsigned n_workers) noexcept {
        return n_workers == 0 ? 0 : n_rows * worker / n_workers;
    }

    static int moved_by(int local, int base) noexcept {
        return static_cast<int>(static_cast<unsigned>(local) - static_cast<unsigned>(base));
    }

private:
    struct give_back {
        std::size_t bytes = 0;
        void operator()(int* p) const noexcept { kept_buffers::give(p, bytes); }
    };
    using storage = std::unique_ptr<int[], give_back>;

    copied_rows(AtomicMatrix<int>& shared, std::span<unsigned const> words, bool every_row)
        : shared_(shared),
          words_(words),
          every_row_(every_row),
          n_rows_(every_row ? shared.n_rows : words.size()),
          stride_(shared.row_stride),
          rows_(allocate(counts())),
          base_(allocate(counts())) {
        take_in();
    }

    std::size_t shared_row(std::size_t r) const noexcept { return every_row_ ? r : words_[r]; }

    // Aligned to a cache line; a large copy on huge pages, as its rows are read in random order.
    // A small one takes a buffer its thread kept, if there is one.
    static storage allocate(std::size_t n) {
        constexpr std::size_t huge = std::size_t{2} << 20;
        std::size_t const bytes = std::max<std::size_t>(n * sizeof(int), 64);
        std::size_t const alignment = bytes >= huge ? huge : 64;
        std::size_t const rounded = (bytes + alignment - 1) / alignment * alignment;
        if (void* kept = rounded <= kept_buffer_bytes ? kept_buffers::take(rounded) : nullptr)
            return storage(static_cast<int*>(kept), give_back{rounded});
        void* p = std::aligned_alloc(alignment, rounded);
        if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (alignment == huge) madvise(p, rounded, MADV_HUGEPAGE);
#endif
        return storage(static_cast<int*>(p), give_back{rounded});
    }

    AtomicMatrix<int>& shared_;
    std::span<unsigned const> words_;
    bool every_row_;
    std::size_t n_rows_;
    unsigned stride_;
    storage rows_;
    storage base_;
};

}  // namespace navro::detail
