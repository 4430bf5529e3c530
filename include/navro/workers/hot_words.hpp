// The hot words of a sweep: the most frequent words, whose rows every worker of a sweep on a
// larger model copies (worker_hot_rows), and the cache that keeps them from one sweep to the
// next. A model holds such a cache, so this header stays apart from the copies themselves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "../atomic_matrix.hpp"

namespace navro::detail {

// Matrices up to this many counts are copied per worker; beyond it rows are rarely in use on
// many cores at once and a publish would cost more than it saves.
inline constexpr std::size_t worker_copy_limit = 4096;

// True for a matrix small enough that every worker copies it whole.
inline bool every_worker_copies(AtomicMatrix<int> const& shared) noexcept { return shared.size() <= worker_copy_limit; }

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
        return n_workers > 1 && !every_worker_copies(shared) &&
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

}  // namespace navro::detail
