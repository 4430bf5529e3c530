// worker_word_topic_counts: one refinement worker's private copy of the model's counts, the
// word-topic matrix nZW and the topic totals nZ. The worker samples from its copy (the shared
// counts as of its last publish plus its own moves) and adds its moves to the shared counts
// from time to time, taking in everyone else's. Two cases pay for a copy:
// - small models (camera words): the whole matrix is a few dozen cache lines and nZ one line
//   that every worker reads and writes for every word, so the lines travel between cores on
//   nearly every access and threads stop adding speed;
// - a sweep on one worker over at least as many words as the matrix holds counts: the copy
//   costs two passes over the matrix per sweep (two more per publish), and in return the
//   kernel reads a row with vector loads and moves a word with plain stores instead of locked
//   read-modify-writes.
//   With one worker nothing is stale: the copy is exactly what the shared counts would be.
// The copy's rows are padded to whole vectors (zeros past K) and aligned, so a row is read in
// whole vectors.
//
// worker_hot_rows: for a sweep of a larger model on several workers, each worker's private copy
// of only the rows of the most frequent words (hot_words). In a long-tailed vocabulary a
// thousand words hold half the tokens: their rows are the ones every core writes all the time,
// so each write waits for the line to come back from another core. The rare words' rows cost a
// miss with one core or fifteen, and stay shared.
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
        take_in();
    }
    worker_word_topic_counts(worker_word_topic_counts const&) = delete;
    worker_word_topic_counts& operator=(worker_word_topic_counts const&) = delete;
    ~worker_word_topic_counts() { add_moves(); }  // nothing reads the copy again: no take-in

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
        add_moves();
        take_in();
    }

private:
    struct free_deleter {
        void operator()(int* p) const noexcept { std::free(p); }
    };
    using storage = std::unique_ptr<int[], free_deleter>;

    void add_moves() noexcept {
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
    }

    // Aligned to a cache line; a large copy on huge pages, as its rows are read in random order.
    static storage allocate(std::size_t n) {
        constexpr std::size_t huge = std::size_t{2} << 20;
        std::size_t const bytes = std::max<std::size_t>(n * sizeof(int), 64);
        std::size_t const alignment = bytes >= huge ? huge : 64;
        std::size_t const rounded = (bytes + alignment - 1) / alignment * alignment;
        void* p = std::aligned_alloc(alignment, rounded);
        if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (alignment == huge) madvise(p, rounded, MADV_HUGEPAGE);
#endif
        return storage(static_cast<int*>(p));
    }

    static int moved_by(int local, int base) noexcept {
        return static_cast<int>(static_cast<unsigned>(local) - static_cast<unsigned>(base));
    }
    static void add_move(int local, int base, count_pair* shared_row, unsigned k) noexcept {
        if (int const moved = moved_by(local, base)) add_count(shared_row, k, moved);
    }

    // Writes every count of the copy, its padding included (zeros in the shared rows too).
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

// A worker copies the hot words' rows up to this size: well within a core's L2 beside the
// sweep's other data. At K = 20 that is about 2,700 rows, at K = 100 about 630.
inline constexpr std::size_t hot_rows_bytes = std::size_t{256} << 10;

// The words whose rows each worker of a sweep copies, and where in the copy each one's row is.
struct hot_words {
    std::vector<std::int32_t> slot;  // per word: its row in a worker's copy, or -1
    std::vector<unsigned> words;     // per row of the copy: its word

    // Rows a worker copies for a matrix of this shape.
    static std::size_t row_limit(AtomicMatrix<int> const& shared) noexcept {
        std::size_t const row_bytes = std::size_t{shared.row_stride} * sizeof(int);
        return row_bytes == 0 ? 0 : std::min<std::size_t>(shared.n_rows, hot_rows_bytes / row_bytes);
    }

    // Worth it for a sweep on several workers of a matrix too large for every worker to copy
    // whole, when each worker resamples at least as many words as its copy holds counts: the
    // copy costs about three passes over it.
    static bool worthwhile(AtomicMatrix<int> const& shared, unsigned n_workers, std::size_t words) noexcept {
        return n_workers > 1 && !worker_word_topic_counts::worthwhile(shared) &&
               words / n_workers >= row_limit(shared) * shared.row_stride;
    }

    // The most frequent of the words seen, by their counts (one per word of the vocabulary),
    // at most row_limit(shared) of them; words not seen are never hot. Ties go to the lower id.
    static hot_words most_frequent(AtomicMatrix<int> const& shared, std::span<unsigned const> seen) {
        std::vector<unsigned> order;
        for (unsigned w = 0; w < seen.size(); ++w)
            if (seen[w] > 0) order.push_back(w);
        std::size_t const n = std::min(order.size(), row_limit(shared));
        auto more_frequent = [&](unsigned a, unsigned b) { return seen[a] != seen[b] ? seen[a] > seen[b] : a < b; };
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), more_frequent);
        order.resize(n);
        hot_words hot;
        hot.slot.assign(shared.n_rows, -1);
        hot.words = std::move(order);
        for (std::size_t i = 0; i < hot.words.size(); ++i) hot.slot[hot.words[i]] = static_cast<std::int32_t>(i);
        return hot;
    }
};

class worker_hot_rows {
public:
    // Copies the rows of the given words; the words must be rows of shared.
    worker_hot_rows(AtomicMatrix<int>& shared, hot_words const& hot)
        : shared_(shared),
          hot_(hot),
          pairs_per_row_(shared.row_stride / 2),
          rows_(hot.words.size() * pairs_per_row_),
          base_(rows_.size()),
          publish_interval_(words_per_publish_per_count * rows_.size() * 2) {
        take_in();
    }
    worker_hot_rows(worker_hot_rows const&) = delete;
    worker_hot_rows& operator=(worker_hot_rows const&) = delete;
    ~worker_hot_rows() { add_moves(); }  // nothing reads the copy again: no take-in

    // The copied rows, as pairs with the shared rows' stride, and per word its row or -1.
    count_pair* rows() noexcept { return rows_.data(); }
    std::int32_t const* slots() const noexcept { return hot_.slot.data(); }

    // Counts words resampled since the last publish, and publishes when they reach the interval.
    void resampled(std::size_t words) noexcept {
        words_since_publish_ += words;
        if (words_since_publish_ >= publish_interval_) publish();
    }

    // Adds this worker's moves since the last take-in to the shared rows (wrapping, like the
    // counts), then takes the shared rows in again.
    void publish() noexcept {
        add_moves();
        take_in();
    }

private:
    void add_moves() noexcept {
        for (std::size_t i = 0; i < hot_.words.size(); ++i) {
            count_pair* const shared = shared_.row_pairs(hot_.words[i]);
            for (std::size_t p = 0; p < pairs_per_row_; ++p) {
                std::uint64_t const now = rows_[i * pairs_per_row_ + p].load(std::memory_order_relaxed);
                std::uint64_t const was = base_[i * pairs_per_row_ + p];
                if (now == was) continue;
                for (unsigned half = 0; half < 2; ++half) {
                    unsigned const k = static_cast<unsigned>(2 * p) + half;
                    int const moved = static_cast<int>(static_cast<unsigned>(count_half(now, half)) -
                                                       static_cast<unsigned>(count_half(was, half)));
                    if (moved != 0) add_count(shared, k, moved);
                }
            }
        }
    }

    void take_in() noexcept {
        for (std::size_t i = 0; i < hot_.words.size(); ++i) {
            count_pair const* const shared = shared_.row_pairs(hot_.words[i]);
            for (std::size_t p = 0; p < pairs_per_row_; ++p) {
                std::uint64_t const pair = shared[p].load(std::memory_order_relaxed);
                rows_[i * pairs_per_row_ + p].store(pair, std::memory_order_relaxed);
                base_[i * pairs_per_row_ + p] = pair;
            }
        }
        words_since_publish_ = 0;
    }

    AtomicMatrix<int>& shared_;
    hot_words const& hot_;
    std::size_t pairs_per_row_;
    std::vector<count_pair> rows_;
    std::vector<std::uint64_t> base_;
    std::size_t publish_interval_;
    std::size_t words_since_publish_ = 0;
};

}  // namespace navro
