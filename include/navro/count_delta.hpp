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

// Deltas come in either layout: topic-major (entry k * V + w), the layout in which the topic
// model is read and written everywhere else, or word-major (entry w * K + k), nZW's own, which
// both calls stream through in memory order (the cheap one at a large V). The snapshot is
// always word-major. Neither call may run beside a refinement or an intake of the same model.
enum class delta_layout { topic_major, word_major };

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
    void take(Model const& model, int* out, delta_layout layout = delta_layout::topic_major) {
        check_model(model);
        std::atomic<int> const* live = model.nZW.data.data();
        auto const take_one = [&](std::size_t at) {
            int const now = live[at].load(std::memory_order_relaxed);
            int const change = static_cast<int>(static_cast<unsigned>(now) - static_cast<unsigned>(snapshot_[at]));
            snapshot_[at] = now;
            return change;
        };
        if (layout == delta_layout::word_major) {
            for (std::size_t at = 0; at < snapshot_.size(); ++at) out[at] = take_one(at);
            return;
        }
        // Blocks of words keep the strided writes into out within a few cache lines per topic.
        constexpr unsigned block = 16;
        for (unsigned w0 = 0; w0 < V_; w0 += block) {
            unsigned const w1 = w0 + block < V_ ? w0 + block : V_;
            for (unsigned w = w0; w < w1; ++w) {
                std::size_t const row = std::size_t{w} * K_;
                for (unsigned k = 0; k < K_; ++k) out[std::size_t{k} * V_ + w] = take_one(row + k);
            }
        }
    }

    std::vector<int> take(Model const& model) {
        std::vector<int> out(snapshot_.size());
        take(model, out.data());
        return out;
    }

    // Adds delta (K * V entries, others' changes) to nZW, its column sums to nZ and the whole
    // to the snapshot. With less, adds delta - less instead: a merged sum of every model's
    // change less this model's own, without forming the difference first. Refused, with
    // nothing changed, when any count would leave the range [0, INT_MAX]: a delta that would
    // is not a change of any set of labels.
    void apply(Model& model, int const* delta, int const* less = nullptr,
               delta_layout layout = delta_layout::topic_major) {
        check_model(model);
        std::atomic<int>* live = model.nZW.data.data();
        std::vector<std::int64_t> topic_change(K_, 0);
        // One pass that checks and adds each entry; a refused entry undoes the ones before it.
        std::size_t applied = 0;
        std::string refusal;
        bool const complete = for_each_change(delta, less, layout, [&](std::size_t at, unsigned w, unsigned k,
                                                                       std::int64_t change) {
            int const count = live[at].load(std::memory_order_relaxed);
            if (!in_range(count, change) || !in_range(snapshot_[at], change)) {
                refusal = "delta takes the count of word " + std::to_string(w) + " in topic " + std::to_string(k) +
                          " out of range";
                return false;
            }
            live[at].store(static_cast<int>(count + change), std::memory_order_relaxed);
            snapshot_[at] = static_cast<int>(snapshot_[at] + change);
            topic_change[k] += change;
            ++applied;
            return true;
        });
        for (unsigned k = 0; complete && k < K_ && refusal.empty(); ++k)
            if (!in_range(model.nZ[k].load(std::memory_order_relaxed), topic_change[k]))
                refusal = "delta takes the word total of topic " + std::to_string(k) + " out of range";
        if (!refusal.empty()) {
            for_each_change(delta, less, layout, [&](std::size_t at, unsigned, unsigned, std::int64_t change) {
                if (applied == 0) return false;
                --applied;
                live[at].store(static_cast<int>(live[at].load(std::memory_order_relaxed) - change),
                               std::memory_order_relaxed);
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

}  // namespace navro
