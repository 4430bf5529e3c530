// worker_word_topic_counts: one refinement worker's private copy of the model's counts, the
// word-topic matrix nZW and the topic totals nZ. The worker samples from its copy (the shared
// counts as of its last publish plus its own moves) and adds its moves to the shared counts
// from time to time, taking in everyone else's. Three cases pay for a copy:
// - small models (camera words): the whole matrix is a few dozen cache lines and nZ one line
//   that every worker reads and writes for every word, so the lines travel between cores on
//   nearly every access and threads stop adding speed;
// - a sweep on one worker over at least as many words as the matrix holds counts: the copy
//   costs two passes over the matrix per sweep (two more per publish), and in return the
//   kernel reads a row with vector loads and moves a word with plain stores instead of locked
//   read-modify-writes.
//   With one worker nothing is stale: the copy is exactly what the shared counts would be.
// - a sweep on a few workers, each resampling at least an eighth as many words as the matrix
//   holds counts: beside others, a worker without a copy makes every move a locked add on the
//   shared rows and sweeps its cells one at a time. Such a copy is usually published only when
//   the worker ends its part of the sweep, so a worker sees the others' moves as they stood
//   when the sweep started. Two and four workers measured 1.3-1.6 times as fast as on the
//   shared rows, eight 1.0-1.3 times, fifteen 0.6-0.8 times (copying_workers_limit).
// The copy's rows are padded to whole vectors (zeros past K) and aligned, so a row is read in
// whole vectors.
//
// worker_hot_rows: for a sweep of a larger model on several workers, each worker's private copy
// of only the rows of the most frequent words (hot_words). In a long-tailed vocabulary a
// thousand words hold half the tokens: their rows are the ones every core writes all the time,
// so each write waits for the line to come back from another core. The rare words' rows cost a
// miss with one core or fifteen, and stay shared. A hot word's row, like a row of the whole
// copy, is read with vector loads and moved with plain stores.
//
// Both copy their rows through copied_rows.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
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

// The largest matrix a lone worker copies: 256 MiB for the copy and its base. Several workers
// that each copy a larger matrix together keep to the same size.
inline constexpr std::size_t lone_copy_limit = std::size_t{32} << 20;

// The most workers of one sweep that each copy a larger matrix: every copy costs passes over
// the whole matrix when the sweep starts and ends, all at once, and with more workers those
// passes cost more than the copies save (see worthwhile_beside_others).
inline constexpr unsigned copying_workers_limit = 8;

// A worker publishes once it has resampled this many times as many words as the copy holds
// counts. A publish touches every line of the shared counts, most of them last written by
// another core: publishing after each batch of cells cost camera-word workers about as much
// as the batch itself. At this interval it costs a few per cent of one thread's time, and each
// worker's unpublished moves stay a small share of the model's words.
inline constexpr std::size_t words_per_publish_per_count = 4;

// When a worker's copy of `counts` counts is due to be published: every
// words_per_publish_per_count times as many resampled words.
class publish_schedule {
public:
    explicit publish_schedule(std::size_t counts) noexcept : interval_(words_per_publish_per_count * counts) {}

    // Counts words resampled since the last publish; true once a publish is due.
    bool due_after(std::size_t words) noexcept { return (words_since_publish_ += words) >= interval_; }
    void published() noexcept { words_since_publish_ = 0; }

private:
    std::size_t interval_;
    std::size_t words_since_publish_ = 0;
};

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

class worker_word_topic_counts {
public:
    // Counts per row of the copy: K rounded up to whole vectors of eight.
    static constexpr unsigned padded_row(unsigned K) noexcept {
        return static_cast<unsigned>(AtomicMatrix<int>::padded_cols(K));
    }

    // The copy of worker `worker` of n_workers: each worker adds its moves starting at its own
    // share of the rows.
    worker_word_topic_counts(AtomicMatrix<int>& shared_word_topic, std::vector<std::atomic<int>>& shared_topic,
                             unsigned worker = 0, unsigned n_workers = 1)
        : word_topic_(shared_word_topic),
          first_row_(copied_rows::first_row_of(shared_word_topic.n_rows, worker, n_workers)),
          shared_topic_(shared_topic),
          topic_(shared_topic.size()),
          topic_base_(shared_topic.size()),
          schedule_(shared_word_topic.size() + shared_topic.size()) {
        take_in_totals();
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
    // Several workers, up to copying_workers_limit, each copy a larger matrix once each resamples
    // at least an eighth as many words as the matrix counts. Beside other workers a copy pays
    // sooner than alone: without one, every move is a locked add on the shared rows and cells
    // are swept one at a time (cell_pairs). With all of them together the copies stay within
    // lone_copy_limit counts.
    static bool worthwhile_beside_others(AtomicMatrix<int> const& shared, unsigned n_workers,
                                         std::size_t words) noexcept {
        std::size_t const counts = shared.size();
        return n_workers >= 2 && n_workers <= copying_workers_limit && words / n_workers >= counts / 8 &&
               counts <= lone_copy_limit / n_workers;
    }

    // Rows of row_stride() counts, padded with zeros, and the topic totals. The totals are
    // atomics although only this worker touches them, so the sweep reads both forms through
    // one code path.
    int* word_topic() noexcept { return word_topic_.data(); }
    unsigned row_stride() const noexcept { return word_topic_.stride(); }
    std::atomic<int>* topic_totals() noexcept { return topic_.data(); }

    // Counts words resampled since the last publish, and publishes when one is due.
    void resampled(std::size_t words) noexcept {
        if (schedule_.due_after(words)) publish();
    }

    // Adds this worker's moves since the last publish to the shared counts (wrapping, like the
    // counts themselves), then starts again from the shared counts as they now stand.
    void publish() noexcept {
        add_moves();
        word_topic_.take_in();
        take_in_totals();
    }

private:
    void add_moves() noexcept {
        word_topic_.add_moves(first_row_);
        for (std::size_t k = 0; k < topic_.size(); ++k)
            if (int const moved = copied_rows::moved_by(topic_[k].load(std::memory_order_relaxed), topic_base_[k]))
                shared_topic_[k].fetch_add(moved, std::memory_order_relaxed);
    }

    void take_in_totals() noexcept {
        for (std::size_t k = 0; k < topic_.size(); ++k) {
            topic_base_[k] = shared_topic_[k].load(std::memory_order_relaxed);
            topic_[k].store(topic_base_[k], std::memory_order_relaxed);
        }
        schedule_.published();
    }

    copied_rows word_topic_;
    std::size_t first_row_;
    std::vector<std::atomic<int>>& shared_topic_;
    std::vector<std::atomic<int>> topic_;
    std::vector<int> topic_base_;
    publish_schedule schedule_;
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

// The hot words of a model's sweeps, kept from one sweep to the next: telling them reads the
// first words of a sweep and the whole vocabulary on the caller's thread while the workers
// wait. They are told again every hot_words_reuse sweeps, and sooner once the model's words
// have changed by an eighth. Which words are hot decides only where a worker reads a word's
// row, never what it draws.
inline constexpr unsigned hot_words_reuse = 16;

class hot_words_cache {
public:
    // No hot words.
    static std::shared_ptr<hot_words const> none() {
        static auto const empty = std::make_shared<hot_words const>();
        return empty;
    }

    // The kept hot words, or those tell() gives when they are due to be told again; `words` is
    // the model's count of words now.
    template <typename Tell>
    std::shared_ptr<hot_words const> get(std::size_t words, Tell&& tell) {
        std::lock_guard<std::mutex> lock(mutex_);
        bool const changed = words > words_ + words_ / 8 || words < words_ - words_ / 8;
        if (!hot_ || uses_ >= hot_words_reuse || changed) {
            hot_ = std::make_shared<hot_words const>(tell());
            words_ = words;
            uses_ = 0;
        }
        ++uses_;
        return hot_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<hot_words const> hot_;
    std::size_t words_ = 0;
    unsigned uses_ = 0;
};

class worker_hot_rows {
public:
    // Copies the rows of the given words, which must be rows of shared, for worker `worker` of
    // n_workers: each worker adds its moves starting at its own share of the rows.
    worker_hot_rows(AtomicMatrix<int>& shared, hot_words const& hot, unsigned worker = 0, unsigned n_workers = 1)
        : hot_(hot),
          rows_(shared, hot.words),
          first_row_(copied_rows::first_row_of(hot.words.size(), worker, n_workers)),
          schedule_(rows_.counts()) {}
    worker_hot_rows(worker_hot_rows const&) = delete;
    worker_hot_rows& operator=(worker_hot_rows const&) = delete;
    ~worker_hot_rows() { rows_.add_moves(first_row_); }  // nothing reads the copy again: no take-in

    // The copied rows, row_stride() counts each, and per word its row there or -1.
    int* rows() noexcept { return rows_.data(); }
    unsigned row_stride() const noexcept { return rows_.stride(); }
    std::int32_t const* slots() const noexcept { return hot_.slot.data(); }

    // Counts words resampled since the last publish, and publishes when one is due.
    void resampled(std::size_t words) noexcept {
        if (schedule_.due_after(words)) publish();
    }

    // Adds this worker's moves since the last take-in to the shared rows (wrapping, like the
    // counts), then takes the shared rows in again.
    void publish() noexcept {
        rows_.add_moves(first_row_);
        rows_.take_in();
        schedule_.published();
    }

private:
    hot_words const& hot_;
    copied_rows rows_;
    std::size_t first_row_;
    publish_schedule schedule_;
};

}  // namespace navro
