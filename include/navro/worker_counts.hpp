// worker_word_topic_counts: one refinement worker's private copy of a small word-topic count
// matrix. With a vocabulary of a few dozen words (camera words) the whole matrix is a few
// dozen cache lines that every worker reads and writes for every word, so the lines travel
// between cores on nearly every access and threads stop adding speed. A worker instead samples
// from its copy (the shared counts as of its last publish plus its own moves) and adds its
// moves to the shared matrix a batch of cells at a time, taking in everyone else's.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "atomic_matrix.hpp"

namespace navro {

// Matrices up to this many counts are copied per worker; beyond it rows are rarely in use on
// many cores at once and a publish would cost more than it saves.
inline constexpr std::size_t worker_copy_limit = 4096;

class worker_word_topic_counts {
public:
    explicit worker_word_topic_counts(AtomicMatrix<int>& shared) : shared_(shared), local_(shared.data.size()),
                                                                    base_(shared.data.size()) {
        take_in();
    }
    worker_word_topic_counts(worker_word_topic_counts const&) = delete;
    worker_word_topic_counts& operator=(worker_word_topic_counts const&) = delete;
    ~worker_word_topic_counts() { publish(); }

    static bool worthwhile(AtomicMatrix<int> const& shared) noexcept {
        return shared.data.size() <= worker_copy_limit;
    }

    // Row-major like the shared matrix. Atomics although only this worker touches them, so the
    // sampling kernel reads both through one code path.
    std::atomic<int>* data() noexcept { return local_.data(); }

    // Adds this worker's moves since the last publish to the shared counts (wrapping, like the
    // counts themselves), then starts again from the shared counts as they now stand.
    void publish() noexcept {
        for (std::size_t i = 0; i < local_.size(); ++i) {
            unsigned const moved = static_cast<unsigned>(local_[i].load(std::memory_order_relaxed)) -
                                   static_cast<unsigned>(base_[i]);
            if (moved != 0) shared_.data[i].fetch_add(static_cast<int>(moved));
        }
        take_in();
    }

private:
    void take_in() noexcept {
        for (std::size_t i = 0; i < local_.size(); ++i) {
            base_[i] = shared_.data[i].load(std::memory_order_relaxed);
            local_[i].store(base_[i], std::memory_order_relaxed);
        }
    }

    AtomicMatrix<int>& shared_;
    std::vector<std::atomic<int>> local_;
    std::vector<int> base_;
};

}  // namespace navro
