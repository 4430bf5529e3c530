// worker_word_topic_counts: one refinement worker's private copy of the model's counts, the
// word-topic matrix nZW and the topic totals nZ. The worker samples from its copy (the shared
// counts as of its last publish plus its own moves) and adds its moves to the shared counts
// from time to time, taking in everyone else's. Two cases pay for a copy:
// - small models (camera words): the whole matrix is a few dozen cache lines and nZ one line
//   that every worker reads and writes for every word, so the lines travel between cores on
//   nearly every access and threads stop adding speed;
// - a sweep on one worker over at least as many words as the matrix holds counts: the copy
//   costs three passes over the matrix per sweep, and in return the kernel reads a row with
//   vector loads and moves a word with plain stores instead of locked read-modify-writes.
//   With one worker nothing is stale: the copy is exactly what the shared counts would be.
// The copy's rows are padded to whole vectors (zeros past K) and aligned, so a row is read in
// whole vectors.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "atomic_matrix.hpp"

namespace navro {

// Matrices up to this many counts are copied per worker; beyond it rows are rarely in use on
// many cores at once and a publish would cost more than it saves.
inline constexpr std::size_t worker_copy_limit = 4096;

// The largest matrix a lone worker copies: 256 MiB for the copy and its base.
inline constexpr std::size_t lone_copy_limit = std::size_t{32} << 20;

// A worker publishes once it has resampled this many times as many words as the copy holds
// counts. A publish touches every line of the shared counts, most of them last written by
// another core: publishing after each batch of cells cost camera-word workers about as much
// as the batch itself. At this interval it costs a few per cent of one thread's time, and each
// worker's unpublished moves stay a small share of the model's words.
inline constexpr std::size_t words_per_publish_per_count = 4;

class worker_word_topic_counts {
public:
    // Counts per row of the copy: K rounded up to whole vectors of eight.
    static constexpr unsigned padded_row(unsigned K) noexcept {
        return static_cast<unsigned>(AtomicMatrix<int>::padded_cols(K));
    }

    worker_word_topic_counts(AtomicMatrix<int>& shared_word_topic, std::vector<std::atomic<int>>& shared_topic)
        : shared_word_topic_(shared_word_topic),
          shared_topic_(shared_topic),
          stride_(padded_row(shared_word_topic.n_cols)),
          size_(std::size_t{shared_word_topic.n_rows} * stride_),
          word_topic_(allocate(size_)),
          word_topic_base_(allocate(size_)),
          topic_(shared_topic.size()),
          topic_base_(shared_topic.size()),
          publish_interval_(words_per_publish_per_count * (shared_word_topic.size() + shared_topic.size())) {
        for (std::size_t i = 0; i < size_; ++i) word_topic_[i] = word_topic_base_[i] = 0;  // the padding stays 0
        take_in();
    }
    worker_word_topic_counts(worker_word_topic_counts const&) = delete;
    worker_word_topic_counts& operator=(worker_word_topic_counts const&) = delete;
    ~worker_word_topic_counts() { publish(); }

    // Every worker copies a small matrix.
    static bool worthwhile(AtomicMatrix<int> const& shared) noexcept {
        return shared.size() <= worker_copy_limit;
    }
    // A lone worker copies a larger matrix once the sweep has as many words as the matrix
    // counts, up to lone_copy_limit counts (the copy and its base take 8 bytes per count while
    // the sweep runs).
    static bool worthwhile_alone(AtomicMatrix<int> const& shared, std::size_t words) noexcept {
        return words >= shared.size() && shared.size() <= lone_copy_limit;
    }

    // Rows of row_stride() counts, padded with zeros, and the topic totals. The totals are
    // atomics although only this worker touches them, so the sweep reads both forms through
    // one code path.
    int* word_topic() noexcept { return word_topic_.get(); }
    unsigned row_stride() const noexcept { return stride_; }
    std::atomic<int>* topic_totals() noexcept { return topic_.data(); }

    // Counts words resampled since the last publish, and publishes when they reach the interval.
    void resampled(std::size_t words) noexcept {
        words_since_publish_ += words;
        if (words_since_publish_ >= publish_interval_) publish();
    }

    // Adds this worker's moves since the last publish to the shared counts (wrapping, like the
    // counts themselves), then starts again from the shared counts as they now stand.
    void publish() noexcept {
        unsigned const K = shared_word_topic_.n_cols;
        for (unsigned r = 0; r < shared_word_topic_.n_rows; ++r) {
            int const* const local = word_topic_.get() + std::size_t{r} * stride_;
            int const* const base = word_topic_base_.get() + std::size_t{r} * stride_;
            count_pair* const shared = shared_word_topic_.row_pairs(r);
            for (unsigned k = 0; k < K; ++k) add_move(local[k], base[k], shared, k);
        }
        for (std::size_t k = 0; k < topic_.size(); ++k)
            if (int const moved = moved_by(topic_[k].load(std::memory_order_relaxed), topic_base_[k]))
                shared_topic_[k].fetch_add(moved, std::memory_order_relaxed);
        take_in();
    }

private:
    struct free_deleter {
        void operator()(int* p) const noexcept { std::free(p); }
    };
    using storage = std::unique_ptr<int[], free_deleter>;

    // Aligned to a cache line; a large copy on huge pages, as its rows are read in random order.
    static storage allocate(std::size_t n) {
        constexpr std::size_t huge = std::size_t{2} << 20;
        std::size_t const bytes = std::max<std::size_t>(n * sizeof(int), 64);
        std::size_t const alignment = bytes >= 2 * huge ? huge : 64;
        void* p = std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
        if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (alignment == huge) madvise(p, bytes / huge * huge, MADV_HUGEPAGE);
#endif
        return storage(static_cast<int*>(p));
    }

    static int moved_by(int local, int base) noexcept {
        return static_cast<int>(static_cast<unsigned>(local) - static_cast<unsigned>(base));
    }
    static void add_move(int local, int base, count_pair* shared_row, unsigned k) noexcept {
        if (int const moved = moved_by(local, base)) add_count(shared_row, k, moved);
    }

    void take_in() noexcept {
        // The copy's rows have the shared rows' padded length, so they are taken pair by pair.
        for (unsigned r = 0; r < shared_word_topic_.n_rows; ++r) {
            int* const local = word_topic_.get() + std::size_t{r} * stride_;
            int* const base = word_topic_base_.get() + std::size_t{r} * stride_;
            count_pair const* const shared = shared_word_topic_.row_pairs(r);
            for (unsigned k = 0; k < stride_; k += 2) {
                std::uint64_t const pair = shared[k / 2].load(std::memory_order_relaxed);
                local[k] = base[k] = count_half(pair, 0);
                local[k + 1] = base[k + 1] = count_half(pair, 1);
            }
        }
        for (std::size_t k = 0; k < topic_.size(); ++k) {
            topic_base_[k] = shared_topic_[k].load(std::memory_order_relaxed);
            topic_[k].store(topic_base_[k], std::memory_order_relaxed);
        }
        words_since_publish_ = 0;
    }

    AtomicMatrix<int>& shared_word_topic_;
    std::vector<std::atomic<int>>& shared_topic_;
    unsigned stride_;
    std::size_t size_;
    storage word_topic_;
    storage word_topic_base_;
    std::vector<std::atomic<int>> topic_;
    std::vector<int> topic_base_;
    std::size_t publish_interval_;
    std::size_t words_since_publish_ = 0;
};

}  // namespace navro
