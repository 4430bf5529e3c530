// worker_word_topic_counts: one refinement worker's private copy of a small model's counts,
// the word-topic matrix nZW and the topic totals nZ. With a vocabulary of a few dozen words
// (camera words) the whole matrix is a few dozen cache lines and nZ one line that every worker
// reads and writes for every word, so the lines travel between cores on nearly every access
// and threads stop adding speed. A worker instead samples from its copy (the shared counts as
// of its last publish plus its own moves) and adds its moves to the shared counts once it has
// resampled a few times as many words as the matrix holds, taking in everyone else's.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "atomic_matrix.hpp"

namespace navro {

// Matrices up to this many counts are copied per worker; beyond it rows are rarely in use on
// many cores at once and a publish would cost more than it saves.
inline constexpr std::size_t worker_copy_limit = 4096;

// A worker publishes once it has resampled this many times as many words as the copy holds
// counts. A publish touches every line of the shared counts, most of them last written by
// another core: publishing after each batch of cells cost camera-word workers about as much
// as the batch itself. At this interval it costs a few per cent of one thread's time, and each
// worker's unpublished moves stay a small share of the model's words.
inline constexpr std::size_t words_per_publish_per_count = 4;

class worker_word_topic_counts {
public:
    worker_word_topic_counts(AtomicMatrix<int>& shared_word_topic, std::vector<std::atomic<int>>& shared_topic)
        : shared_word_topic_(shared_word_topic),
          shared_topic_(shared_topic),
          word_topic_(shared_word_topic.data.size()),
          word_topic_base_(shared_word_topic.data.size()),
          topic_(shared_topic.size()),
          topic_base_(shared_topic.size()),
          publish_interval_(words_per_publish_per_count * (shared_word_topic.data.size() + shared_topic.size())) {
        take_in();
    }
    worker_word_topic_counts(worker_word_topic_counts const&) = delete;
    worker_word_topic_counts& operator=(worker_word_topic_counts const&) = delete;
    ~worker_word_topic_counts() { publish(); }

    static bool worthwhile(AtomicMatrix<int> const& shared) noexcept {
        return shared.data.size() <= worker_copy_limit;
    }

    // Row-major like the shared matrix, and the topic totals. Atomics although only this
    // worker touches them, so the sampling kernel reads both forms through one code path.
    std::atomic<int>* word_topic() noexcept { return word_topic_.data(); }
    std::atomic<int>* topic_totals() noexcept { return topic_.data(); }

    // Counts words resampled since the last publish, and publishes when they reach the interval.
    void resampled(std::size_t words) noexcept {
        words_since_publish_ += words;
        if (words_since_publish_ >= publish_interval_) publish();
    }

    // Adds this worker's moves since the last publish to the shared counts (wrapping, like the
    // counts themselves), then starts again from the shared counts as they now stand.
    void publish() noexcept {
        add_moves(word_topic_, word_topic_base_, shared_word_topic_.data.data());
        add_moves(topic_, topic_base_, shared_topic_.data());
        take_in();
    }

private:
    static void add_moves(std::vector<std::atomic<int>> const& local, std::vector<int> const& base,
                          std::atomic<int>* shared) noexcept {
        for (std::size_t i = 0; i < local.size(); ++i) {
            unsigned const moved =
                static_cast<unsigned>(local[i].load(std::memory_order_relaxed)) - static_cast<unsigned>(base[i]);
            if (moved != 0) shared[i].fetch_add(static_cast<int>(moved), std::memory_order_relaxed);
        }
    }

    static void copy(std::atomic<int> const* shared, std::vector<std::atomic<int>>& local,
                     std::vector<int>& base) noexcept {
        for (std::size_t i = 0; i < local.size(); ++i) {
            base[i] = shared[i].load(std::memory_order_relaxed);
            local[i].store(base[i], std::memory_order_relaxed);
        }
    }

    void take_in() noexcept {
        copy(shared_word_topic_.data.data(), word_topic_, word_topic_base_);
        copy(shared_topic_.data(), topic_, topic_base_);
        words_since_publish_ = 0;
    }

    AtomicMatrix<int>& shared_word_topic_;
    std::vector<std::atomic<int>>& shared_topic_;
    std::vector<std::atomic<int>> word_topic_;
    std::vector<int> word_topic_base_;
    std::vector<std::atomic<int>> topic_;
    std::vector<int> topic_base_;
    std::size_t publish_interval_;
    std::size_t words_since_publish_ = 0;
};

}  // namespace navro
