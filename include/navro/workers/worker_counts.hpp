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
// Both copy their rows through copied_rows (row_buffers.hpp); which words are hot is told in
// hot_words.hpp.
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

#include "../atomic_matrix.hpp"
#include "hot_words.hpp"
#include "row_buffers.hpp"

namespace navro::detail {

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
        return every_worker_copies(shared);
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

}  // namespace navro::detail
