// count_delta: the change of a model's word-topic counts since the last exchange, taken and
// applied as one dense array or as the entries that moved (a sparse delta). Models that share
// a topic model (shards of one corpus) each take their own change and apply the others'; the
// snapshot kept here is the state all of them agreed on at the last exchange, so each change
// is counted exactly once. sparse_delta_sum adds up the sparse deltas of one exchange.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "atomic_matrix.hpp"

namespace navro {

// Deltas come in either layout: topic-major (entry k * V + w), the layout in which the topic
// model is read and written everywhere else, or word-major (entry w * K + k), nZW's own, which
// both calls stream through in memory order (the cheap one at a large V). The snapshot is
// always word-major. Neither call may run beside a refinement or an intake of the same model.
enum class delta_layout { topic_major, word_major };

// A sparse delta: the word-major indices of the counts that moved, strictly ascending, and
// their changes. At a large V * K a sweep moves a few hundredths of the counts, so a sparse
// delta costs memory and transfer for those alone, and applying one passes over them alone.
struct sparse_delta_view {
    std::uint32_t const* index = nullptr;
    int const* change = nullptr;
    std::size_t size = 0;
};

// Refuses a sparse delta whose indices are not strictly ascending below `counts`.
inline void check_sparse_delta(sparse_delta_view delta, std::size_t counts, char const* what) {
    for (std::size_t i = 0; i < delta.size; ++i) {
        bool const in_order = i == 0 || delta.index[i - 1] < delta.index[i];
        if (delta.index[i] >= counts || !in_order)
            throw std::invalid_argument(std::string(what) + " index " + std::to_string(delta.index[i]) +
                                        " at position " + std::to_string(i) +
                                        (in_order ? " is out of range for " + std::to_string(counts) + " counts"
                                                  : " does not follow the one before it in ascending order"));
    }
}

// Sparse deltas address counts with 32-bit indices.
inline void check_sparse_size(std::size_t counts) {
    if (counts > std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1)
        throw std::invalid_argument("sparse deltas address at most 2**32 counts; V * K = " + std::to_string(counts));
}

template <typename Model>
class count_delta {
public:
    explicit count_delta(Model const& model) : V_(model.V), K_(model.K), snapshot_(std::size_t{model.V} * model.K) {
        for (unsigned w = 0; w < V_; ++w) model.nZW.load_row(w, snapshot_.data() + std::size_t{w} * K_);
    }

    // Resumes from a snapshot saved earlier (word-major, as snapshot() gives it).
    count_delta(Model const& model, std::vector<int> snapshot)
        : V_(model.V), K_(model.K), snapshot_(std::move(snapshot)) {
        if (snapshot_.size() != std::size_t{V_} * K_)
            throw std::invalid_argument("snapshot has " + std::to_string(snapshot_.size()) + " counts, V * K = " +
                                        std::to_string(std::size_t{V_} * K_));
    }

    unsigned V() const noexcept { return V_; }
    unsigned K() const noexcept { return K_; }
    std::size_t size() const noexcept { return snapshot_.size(); }
    std::vector<int> const& snapshot() const noexcept { return snapshot_; }

    // Writes nZW minus the snapshot into out (K * V entries) and moves the snapshot to nZW.
    void take(Model const& model, int* out, delta_layout layout = delta_layout::topic_major) {
        check_model(model);
        if (layout == delta_layout::word_major) {
            for (unsigned w = 0; w < V_; ++w)
                take_row(model, w, [&](unsigned k, int change) { out[std::size_t{w} * K_ + k] = change; });
            return;
        }
        // Blocks of words keep the strided writes into out within a few cache lines per topic.
        constexpr unsigned block = 16;
        for (unsigned w0 = 0; w0 < V_; w0 += block) {
            unsigned const w1 = w0 + block < V_ ? w0 + block : V_;
            for (unsigned w = w0; w < w1; ++w) take_row(model, w, [&](unsigned k, int change) {
                out[std::size_t{k} * V_ + w] = change;
            });
        }
    }

    std::vector<int> take(Model const& model) {
        std::vector<int> out(snapshot_.size());
        take(model, out.data());
        return out;
    }

    // Writes the entries of nZW minus the snapshot that are not zero to index and change (a
    // sparse delta; each must have room for size() entries, of which only those written are
    // touched), moves the snapshot to nZW and returns how many it wrote. Every entry is
    // written and the position moves on where it is not zero: which counts moved is
    // unpredictable, and a branch on it would mostly be mispredicted.
    std::size_t take_sparse(Model const& model, std::uint32_t* index, int* change) {
        check_model(model);
        check_sparse_size(snapshot_.size());
        std::size_t moved = 0;
        for (unsigned w = 0; w < V_; ++w) {
            std::uint32_t const row = static_cast<std::uint32_t>(std::size_t{w} * K_);
            take_row(model, w, [&](unsigned k, int step) {
                index[moved] = row + k;
                change[moved] = step;
                moved += step != 0;
            });
        }
        return moved;
    }

    void take_sparse(Model const& model, std::vector<std::uint32_t>& index, std::vector<int>& change) {
        index.resize(snapshot_.size());
        change.resize(snapshot_.size());
        std::size_t const moved = take_sparse(model, index.data(), change.data());
        index.resize(moved);
        change.resize(moved);
    }

    // Adds delta (K * V entries, others' changes) to nZW, its column sums to nZ and the whole
    // to the snapshot. With less, adds delta - less instead: a merged sum of every model's
    // change less this model's own, without forming the difference first. Refused, with
    // nothing changed, when any count would leave the range [0, INT_MAX]: a delta that would
    // is not a change of any set of labels.
    void apply(Model& model, int const* delta, int const* less = nullptr,
               delta_layout layout = delta_layout::topic_major) {
        check_model(model);
        apply_changes(model, [&](auto&& f) { return for_each_change(delta, less, layout, f); });
    }

    // As apply, with a sparse delta and a sparse less (an empty view: none); refused, with
    // nothing changed, when either's indices are not strictly ascending below V * K.
    void apply_sparse(Model& model, sparse_delta_view delta, sparse_delta_view less = {}) {
        check_model(model);
        check_sparse_size(snapshot_.size());
        check_sparse_delta(delta, snapshot_.size(), "delta");
        check_sparse_delta(less, snapshot_.size(), "less");
        apply_changes(model, [&](auto&& f) { return for_each_sparse_change(delta, less, f); });
    }

    void apply(Model& model, std::vector<int> const& delta) {
        if (delta.size() != snapshot_.size())
            throw std::invalid_argument("delta has " + std::to_string(delta.size()) + " counts, K * V = " +
                                        std::to_string(snapshot_.size()));
        apply(model, delta.data());
    }

private:
    unsigned V_;
    unsigned K_;
    std::vector<int> snapshot_;

    // Calls f(k, change) for each count of word w's row, in topic order, with its change since
    // the snapshot, and moves the snapshot to the count.
    template <typename F>
    void take_row(Model const& model, unsigned w, F&& f) {
        count_pair const* const row = model.nZW.row_pairs(w);
        int* const before = snapshot_.data() + std::size_t{w} * K_;
        auto const step = [&](unsigned k, int now) {
            f(k, static_cast<int>(static_cast<unsigned>(now) - static_cast<unsigned>(before[k])));
            before[k] = now;
        };
        for (unsigned k = 0; k < K_; k += 2) {
            std::uint64_t const pair = row[k / 2].load(std::memory_order_relaxed);
            step(k, count_half(pair, 0));
            if (k + 1 < K_) step(k + 1, count_half(pair, 1));
        }
    }

    // Adds the changes that for_each_change(f) goes through to nZW, its column sums to nZ and
    // the whole to the snapshot. Refused, with nothing changed, when any count would leave the
    // range [0, INT_MAX]: a delta that would is not a change of any set of labels.
    template <typename Changes>
    void apply_changes(Model& model, Changes const& changes) {
        std::vector<std::int64_t> topic_change(K_, 0);
        // One pass that checks and adds each entry; a refused entry undoes the ones before it.
        std::size_t applied = 0;
        std::string refusal;
        bool const complete = changes([&](std::size_t at, unsigned w, unsigned k, std::int64_t change) {
            int const count = model.nZW.load(w, k);
            if (!in_range(count, change) || !in_range(snapshot_[at], change)) {
                refusal = "delta takes the count of word " + std::to_string(w) + " in topic " + std::to_string(k) +
                          " out of range";
                return false;
            }
            model.nZW(w, k).store_as_sole_writer(static_cast<int>(count + change));
            snapshot_[at] = static_cast<int>(snapshot_[at] + change);
            topic_change[k] += change;
            ++applied;
            return true;
        });
        for (unsigned k = 0; complete && k < K_ && refusal.empty(); ++k)
            if (!in_range(model.nZ[k].load(std::memory_order_relaxed), topic_change[k]))
                refusal = "delta takes the word total of topic " + std::to_string(k) + " out of range";
        if (!refusal.empty()) {
            changes([&](std::size_t at, unsigned w, unsigned k, std::int64_t change) {
                if (applied == 0) return false;
                --applied;
                model.nZW(w, k).store_as_sole_writer(static_cast<int>(model.nZW.load(w, k) - change));
                snapshot_[at] = static_cast<int>(snapshot_[at] - change);
                return true;
            });
            throw std::invalid_argument(refusal);
        }
        for (unsigned k = 0; k < K_; ++k)
            if (topic_change[k] != 0) model.nZ[k].fetch_add(static_cast<int>(topic_change[k]));
        // A topic that others filled opens here too, and the next one is held out for growth.
        // A delta that moves no total leaves the topic count as it is, as if nothing came.
        bool const totals_moved = std::any_of(topic_change.begin(), topic_change.end(), [](auto c) { return c != 0; });
        if (totals_moved && model.next_new_topic.load(std::memory_order_relaxed) >= 0) model.update_gamma();
    }

    // Calls f(word-major index, w, k, change) for every index of delta or less, in ascending
    // order, with change delta - less where not zero, until f returns false; returns whether it
    // went through all of them. The indices ascend, so a word is worked out once per row.
    template <typename F>
    bool for_each_sparse_change(sparse_delta_view delta, sparse_delta_view less, F&& f) const {
        std::size_t i = 0, j = 0;
        std::size_t row_begin = 0, row_end = 0;
        unsigned w = 0;
        while (i < delta.size || j < less.size) {
            std::size_t at;
            std::int64_t change;
            if (j == less.size || (i < delta.size && delta.index[i] < less.index[j])) {
                at = delta.index[i];
                change = delta.change[i++];
            } else if (i == delta.size || less.index[j] < delta.index[i]) {
                at = less.index[j];
                change = -std::int64_t{less.change[j++]};
            } else {
                at = delta.index[i];
                change = std::int64_t{delta.change[i++]} - less.change[j++];
            }
            if (change == 0) continue;
            if (at >= row_end) {
                w = static_cast<unsigned>(at / K_);
                row_begin = std::size_t{w} * K_;
                row_end = row_begin + K_;
            }
            if (!f(at, w, static_cast<unsigned>(at - row_begin), change)) return false;
        }
        return true;
    }

    void check_model(Model const& model) const {
        if (model.V != V_ || model.K != K_)
            throw std::invalid_argument("the model has V = " + std::to_string(model.V) + ", K = " +
                                        std::to_string(model.K) + "; the delta V = " + std::to_string(V_) +
                                        ", K = " + std::to_string(K_));
    }

    // Calls f(word-major index, w, k, change) for every non-zero entry of delta - less, until f
    // returns false; returns whether it went through all of them. A topic-major delta is read in
    // blocks of words, so that its rows and the word-major counts both stay within a few cache
    // lines per block.
    template <typename F>
    bool for_each_change(int const* delta, int const* less, delta_layout layout, F&& f) const {
        auto const change_at = [&](std::size_t i) {
            return std::int64_t{delta[i]} - (less ? std::int64_t{less[i]} : 0);
        };
        if (layout == delta_layout::word_major) {
            for (unsigned w = 0; w < V_; ++w)
                for (unsigned k = 0; k < K_; ++k) {
                    std::size_t const at = std::size_t{w} * K_ + k;
                    if (std::int64_t const change = change_at(at); change != 0 && !f(at, w, k, change)) return false;
                }
            return true;
        }
        constexpr unsigned block = 16;
        for (unsigned w0 = 0; w0 < V_; w0 += block) {
            unsigned const w1 = w0 + block < V_ ? w0 + block : V_;
            for (unsigned k = 0; k < K_; ++k) {
                std::size_t const row = std::size_t{k} * V_;
                for (unsigned w = w0; w < w1; ++w)
                    if (std::int64_t const change = change_at(row + w);
                        change != 0 && !f(std::size_t{w} * K_ + k, w, k, change))
                        return false;
            }
        }
        return true;
    }

    static bool in_range(int count, std::int64_t change) noexcept {
        std::int64_t const total = std::int64_t{count} + change;
        return total >= 0 && total <= std::numeric_limits<int>::max();
    }
};

// Adds a sparse delta to the `counts` dense entries at `into`, calling added(index) for each
// entry. Refused, with nothing changed, when the delta's indices are not strictly ascending
// below `counts` or an entry would leave the range of int: sums of deltas of counts of
// labels never do. One pass checks and adds; a refused entry undoes the ones before it.
template <typename Added>
void add_sparse_delta(int* into, std::size_t counts, sparse_delta_view delta, Added&& added) {
    for (std::size_t i = 0; i < delta.size; ++i) {
        std::size_t const at = delta.index[i];
        bool const in_order = i == 0 || delta.index[i - 1] < delta.index[i];
        std::int64_t const sum = at < counts && in_order ? std::int64_t{into[at]} + delta.change[i] : 0;
        if (at >= counts || !in_order || sum < std::numeric_limits<int>::min() ||
            sum > std::numeric_limits<int>::max()) {
            for (std::size_t j = 0; j < i; ++j) into[delta.index[j]] -= delta.change[j];
            if (at >= counts || !in_order) check_sparse_delta(delta, counts, "delta");
            throw std::invalid_argument("adding the delta takes entry " + std::to_string(at) + " out of int range");
        }
        into[at] = static_cast<int>(sum);
        added(at);
    }
}

inline void add_sparse_delta(int* into, std::size_t counts, sparse_delta_view delta) {
    add_sparse_delta(into, counts, delta, [](std::size_t) {});
}

// The sum of the sparse deltas of one exchange, as one sparse delta. Kept dense, with a bit
// per count that any delta moved, so that adding a delta costs its entries alone and reading
// the sum passes over the moved counts, 64 at a time.
class sparse_delta_sum {
public:
    explicit sparse_delta_sum(std::size_t counts) : total_(checked(counts), 0), moved_((counts + 63) / 64, 0) {}

    std::size_t size() const noexcept { return total_.size(); }

    // Refused, with nothing changed, as add_sparse_delta refuses it.
    void add(sparse_delta_view delta) {
        add_sparse_delta(total_.data(), total_.size(), delta,
                         [&](std::size_t at) { moved_[at / 64] |= std::uint64_t{1} << (at % 64); });
    }

    // At most how many entries take() writes: 64 for each block of counts any delta moved.
    std::size_t bound() const noexcept {
        std::size_t blocks = 0;
        for (std::uint64_t bits : moved_) blocks += bits != 0;
        return std::min(total_.size(), 64 * blocks);
    }

    // Writes the sum's non-zero entries to index and change, ascending (each must have room for
    // bound() entries), empties the sum and returns how many it wrote. Blocks no delta moved
    // are skipped; the others are read whole, without branches on which entries are zero.
    std::size_t take(std::uint32_t* index, int* change) {
        std::size_t written = 0;
        for (std::size_t block = 0; block < moved_.size(); ++block) {
            if (moved_[block] == 0) continue;
            moved_[block] = 0;
            std::size_t const end = std::min(total_.size(), (block + 1) * 64);
            for (std::size_t at = block * 64; at < end; ++at) {
                int const value = total_[at];
                total_[at] = 0;
                index[written] = static_cast<std::uint32_t>(at);
                change[written] = value;
                written += value != 0;
            }
        }
        return written;
    }

    void take(std::vector<std::uint32_t>& index, std::vector<int>& change) {
        index.resize(bound());
        change.resize(index.size());
        std::size_t const written = take(index.data(), change.data());
        index.resize(written);
        change.resize(written);
    }

private:
    std::vector<int> total_;
    std::vector<std::uint64_t> moved_;

    static std::size_t checked(std::size_t counts) {
        check_sparse_size(counts);
        return counts;
    }
};

}  // namespace navro
