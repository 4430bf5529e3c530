// count_delta: the change of a model's word-topic counts since the last exchange, taken and
// applied as one dense array. Models that share a topic model (shards of one corpus) each
// take their own change and apply the others'; the snapshot kept here is the state all of
// them agreed on at the last exchange, so each change is counted exactly once.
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

namespace navro {

// Deltas are topic-major (entry k * V + w), the layout in which the topic model is read and
// written everywhere else; the snapshot follows nZW's own word-major layout so that taking a
// delta reads the live counts in memory order. Neither call may run beside a refinement or
// an intake of the same model.
template <typename Model>
class count_delta {
public:
    explicit count_delta(Model const& model) : V_(model.V), K_(model.K), snapshot_(std::size_t{model.V} * model.K) {
        for (std::size_t i = 0; i < snapshot_.size(); ++i)
            snapshot_[i] = model.nZW.data[i].load(std::memory_order_relaxed);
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
    void take(Model const& model, int* out) {
        check_model(model);
        std::atomic<int> const* live = model.nZW.data.data();
        // Blocks of words keep the strided writes into out within a few cache lines per topic.
        constexpr unsigned block = 16;
        for (unsigned w0 = 0; w0 < V_; w0 += block) {
            unsigned const w1 = w0 + block < V_ ? w0 + block : V_;
            for (unsigned w = w0; w < w1; ++w) {
                std::size_t const row = std::size_t{w} * K_;
                for (unsigned k = 0; k < K_; ++k) {
                    int const now = live[row + k].load(std::memory_order_relaxed);
                    out[std::size_t{k} * V_ + w] = static_cast<int>(static_cast<unsigned>(now) -
                                                                    static_cast<unsigned>(snapshot_[row + k]));
                    snapshot_[row + k] = now;
                }
            }
        }
    }

    std::vector<int> take(Model const& model) {
        std::vector<int> out(snapshot_.size());
        take(model, out.data());
        return out;
    }

    // Adds delta (K * V entries, others' changes) to nZW, its column sums to nZ and the whole
    // to the snapshot. Refused, with nothing changed, when any count would leave the range
    // [0, INT_MAX]: a delta that would is not a change of any set of labels.
    void apply(Model& model, int const* delta) {
        check_model(model);
        std::atomic<int>* live = model.nZW.data.data();
        std::vector<std::int64_t> topic_change(K_, 0);
        for (unsigned k = 0; k < K_; ++k) {
            int const* row = delta + std::size_t{k} * V_;
            for (unsigned w = 0; w < V_; ++w) {
                if (row[w] == 0) continue;
                std::size_t const at = std::size_t{w} * K_ + k;
                check_sum(live[at].load(std::memory_order_relaxed), row[w], w, k);
                check_sum(snapshot_[at], row[w], w, k);
                topic_change[k] += row[w];
            }
        }
        for (unsigned k = 0; k < K_; ++k) {
            std::int64_t const total = std::int64_t{model.nZ[k].load(std::memory_order_relaxed)} + topic_change[k];
            if (total < 0 || total > std::numeric_limits<int>::max())
                throw std::invalid_argument("delta takes the word total of topic " + std::to_string(k) +
                                            " out of range");
        }
        for (unsigned k = 0; k < K_; ++k) {
            int const* row = delta + std::size_t{k} * V_;
            for (unsigned w = 0; w < V_; ++w) {
                if (row[w] == 0) continue;
                std::size_t const at = std::size_t{w} * K_ + k;
                live[at].store(live[at].load(std::memory_order_relaxed) + row[w], std::memory_order_relaxed);
                snapshot_[at] += row[w];
            }
            if (topic_change[k] != 0) model.nZ[k].fetch_add(static_cast<int>(topic_change[k]));
        }
        // A topic that others filled opens here too, and the next one is held out for growth.
        // A delta that moves no total leaves the topic count as it is, as if nothing came.
        bool const totals_moved = std::any_of(topic_change.begin(), topic_change.end(), [](auto c) { return c != 0; });
        if (totals_moved && model.next_new_topic.load(std::memory_order_relaxed) >= 0) model.update_gamma();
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

    void check_model(Model const& model) const {
        if (model.V != V_ || model.K != K_)
            throw std::invalid_argument("the model has V = " + std::to_string(model.V) + ", K = " +
                                        std::to_string(model.K) + "; the delta V = " + std::to_string(V_) +
                                        ", K = " + std::to_string(K_));
    }

    static void check_sum(int count, int change, unsigned w, unsigned k) {
        std::int64_t const total = std::int64_t{count} + change;
        if (total < 0 || total > std::numeric_limits<int>::max())
            throw std::invalid_argument("delta takes the count of word " + std::to_string(w) + " in topic " +
                                        std::to_string(k) + " out of range");
    }
};

}  // namespace navro
