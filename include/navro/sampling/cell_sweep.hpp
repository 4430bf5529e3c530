// The Gibbs sweep of a cell, the engine's hot path: the sweep kernel (dispatch.hpp, over the
// portable and the AVX2 kernels) resamples the words from per-cell coefficients,
// with fixed scratch on the stack, no allocation and no lock; what it cannot do (errors, the
// direct formula for unusual weights, opening a topic) happens here. A worker sweeps its cells
// two at a time where the kernel can (cell_pairs).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "../atomic_matrix.hpp"
#include "../cell.hpp"
#include "../limits.hpp"
#include "../random.hpp"
#include "../workers/worker_counts.hpp"
#include "direct_formula.hpp"
#include "dispatch.hpp"
#include "sweep_state.hpp"

namespace navro::detail {

// The order in which a sweep beside a worker's copy of the hot rows (worker_hot_rows) takes a
// cell's words: first the hot words, each given as its row in the copy, then the others, as
// their ids, each part in the cell's order. Two such sweeps can then go side by side through
// their hot words (cell_pairs), where no move is a locked add, and the kernel reads each
// part's rows in one form instead of choosing per word, a choice no branch predictor learns.
// A Gibbs sweep may take a cell's words in any order; the labels go back to the cell's own.
// The arrays are kept from one cell to the next.
struct hot_first_words {
    std::vector<int> W;
    std::vector<int> Z;
    std::vector<std::uint32_t> at;  // where each word is in the cell
    std::size_t hot = 0;            // the hot words: [0, hot)

    // The words of a locked cell; slot gives each word's row in the copy, or -1.
    void gather(Cell const& cell, std::int32_t const* slot) {
        std::size_t const n = cell.W.size();
        W.resize(n);
        Z.resize(n);
        at.resize(n);
        hot = 0;
        for (int w : cell.W) hot += slot[w] >= 0;
        std::size_t next_hot = 0, next_other = hot;
        for (std::size_t i = 0; i < n; ++i) {
            int const w = cell.W[i];
            std::int32_t const row = slot[w];
            std::size_t const to = row >= 0 ? next_hot++ : next_other++;
            W[to] = row >= 0 ? row : w;
            Z[to] = cell.Z[i];
            at[to] = static_cast<std::uint32_t>(i);
        }
    }

    // The labels, back into the cell they were gathered from.
    void return_labels(Cell& cell) const noexcept {
        for (std::size_t i = 0; i < at.size(); ++i) cell.Z[at[i]] = Z[i];
    }
};

// The sweep of one locked cell from its neighbourhood to its last word: the kernel's state,
// and the handling of every word the kernel hands back.
//
// The sweep's moves in nZ are gathered in the state's pending counts and published with one
// add per topic when the sweep ends, or before update_gamma, the one reader of nZ within a
// sweep. Every worker reads all of nZ for every cell, so publishing each move at once kept
// those few cache lines travelling between all cores. The sweep samples from nZ as it read it
// plus its own pending moves; other workers see the cell's moves when it is done (or, on a
// worker's private copy, when the worker next publishes). Moves in the shared nZW stay
// immediate, since a rare word's row is seldom in use on many cores at once; a worker of a
// large model keeps the frequent words' rows in its own copy (worker_hot_rows) instead, and
// sweeps a cell's hot words first (hot_first_words).
template <typename Model>
class cell_sweep {
public:
    // Beside a worker's hot rows, the words go in the order `order` gathers (which must be
    // given then).
    cell_sweep(Model& model, Cell& cell, xoshiro256pp& rng, worker_word_topic_counts* worker_counts,
               worker_hot_rows* hot_rows, hot_first_words* order = nullptr)
        : model_(model),
          cell_(cell),
          rng_(rng),
          worker_counts_(worker_counts),
          topic_totals_(worker_counts ? worker_counts->topic_totals() : model.nZ.data()) {
        unsigned const K = model.K;
        model.neighborhood(cell, std::span<int>(nZg_, K));
        for (unsigned k = 0; k < K; ++k) {
            state_.pz[k] = static_cast<float>(nZg_[k] + model.alpha);
            state_.pending[k] = 0;
        }
        start();
        words_ = sweep_cell{model.nZW.pairs(), &model.active_K, &model.next_new_topic,
                            cell.W.data(),     cell.Z.data(),   cell.nZ.data(),
                            nZg_,              cell.W.size(),   model.update_global_model,
                            model.nZW.row_stride};
        if (worker_counts) {
            words_.own_nZW = worker_counts->word_topic();
            words_.own_row_stride = worker_counts->row_stride();
        } else if (hot_rows) {
            order->gather(cell, hot_rows->slots());
            order_ = order;
            words_.W = order->W.data();
            words_.Z = order->Z.data();
            words_.n_words = order->hot;  // then the others' (to_shared_rows)
            words_.own_nZW = hot_rows->rows();
            words_.own_row_stride = hot_rows->row_stride();
        }
    }

    cell_sweep(cell_sweep const&) = delete;
    cell_sweep& operator=(cell_sweep const&) = delete;

    // Also when an error ends the sweep: the words before it keep their new labels, and their
    // moves reach nZ.
    ~cell_sweep() {
        publish();
        if (order_) order_->return_labels(cell_);
    }

    // Finished with the words the paired kernel may take: all of them, or the hot ones of a
    // hot-first order; run() sweeps the rest.
    bool finished() const noexcept { return next_ >= words_.n_words; }
    std::size_t pairable_words() const noexcept { return words_.n_words; }
    std::size_t words() const noexcept { return order_ ? order_->at.size() : words_.n_words; }

    // The words from the current one to the last, after the word the paired kernel stopped at.
    void run() {
        settle_stop();
        for (;;) {
            while (!finished()) resume(sweep_words(state_, words_, next_, rng_));
            if (!to_shared_rows()) return;
        }
    }

    // Where the kernel stopped, and why: handles that word and moves on to the next.
    void resume(sweep_stop const stop) {
        next_ = stop.index;
        switch (stop.outcome) {
            case sweep_outcome::done:
            case sweep_outcome::more: break;
            case sweep_outcome::broken_prior:
                throw std::logic_error("Cannot decrement neighborhood prior any further!");
            case sweep_outcome::unusual_weights: draw_directly(); break;
            case sweep_outcome::opened_topic:
                // The held topic has just received a word, so the model opens the next one;
                // the coefficients start afresh from the totals and weights that leaves.
                ++next_;
                open_topic();
                break;
        }
    }

    // What the kernel needs to sweep this cell beside another, and where it left the cell;
    // settle_stop then handles the word it stopped at, once, if it stopped.
    paired_sweep side() noexcept { return {&state_, &words_, next_, &rng_}; }
    void take_back(paired_sweep const& side) noexcept {
        next_ = side.next;
        paired_outcome_ = side.outcome;
    }
    void settle_stop() {
        sweep_outcome const outcome = std::exchange(paired_outcome_, sweep_outcome::more);
        if (outcome != sweep_outcome::more) resume({next_, outcome});
    }

private:
    // Past the hot words of a hot-first order, on to the others' shared rows.
    bool to_shared_rows() noexcept {
        if (!order_ || words_.n_words == order_->at.size()) return false;
        words_.n_words = order_->at.size();
        words_.own_nZW = nullptr;
        words_.own_row_stride = 0;
        return true;
    }

    void start() noexcept {
        state_.start(topic_totals_, model_.topic_prior_weights.data(), model_.K, model_.beta, model_.betaV);
    }

    void publish() noexcept {
        for (unsigned k = 0; k < model_.K; ++k)
            if (state_.pending[k] != 0) {
                if (worker_counts_)  // this worker's own copy: no other writer
                    topic_totals_[k].store(
                        static_cast<int>(static_cast<unsigned>(topic_totals_[k].load(std::memory_order_relaxed)) +
                                         static_cast<unsigned>(state_.pending[k])),
                        std::memory_order_relaxed);
                else
                    topic_totals_[k].fetch_add(state_.pending[k], std::memory_order_relaxed);
                state_.pending[k] = 0;
            }
    }

    // Opening a topic reads the model-wide nZ, so a worker's copy is published first.
    void open_topic() {
        publish();
        if (worker_counts_) worker_counts_->publish();
        model_.update_gamma();
        start();
    }

    // Negative or non-finite weights, or none at all: the direct formula decides, and refuses
    // a total it cannot sample from.
    void draw_directly() {
        std::size_t const i = next_;
        unsigned const w = static_cast<unsigned>(words_.W[i]);
        unsigned const z = static_cast<unsigned>(words_.Z[i]);
        int const n = model_.active_K.load(std::memory_order_relaxed);
        bool const opened = with_any_word_row(words_, w, [&](auto* row) {
            int shared_counts[MAX_K];
            int const* counts = shared_counts;
            if constexpr (std::is_same_v<decltype(row), int*>)
                counts = row;
            else
                load_counts(row, model_.K, shared_counts);
            alignas(64) double cdf[MAX_K];
            conditional_cdf(counts, topic_totals_, model_.topic_prior_weights.data(), state_.pz, model_.beta,
                            model_.betaV, n, cdf, state_.pending);
            double const t = rng_.uniform() * cdf[n - 1];
            unsigned const z_new = static_cast<unsigned>(draw_index(cdf, n, t));
            return settle_word(state_, words_, i, z, z_new, row);
        });
        ++next_;
        if (opened) open_topic();
    }

    Model& model_;
    Cell& cell_;
    xoshiro256pp& rng_;
    worker_word_topic_counts* const worker_counts_;
    std::atomic<int>* const topic_totals_;
    int nZg_[MAX_K];
    sweep_state state_;
    sweep_cell words_{};
    std::size_t next_ = 0;
    sweep_outcome paired_outcome_ = sweep_outcome::more;  // where the paired kernel left next_
    hot_first_words* order_ = nullptr;
};

// A worker's sweeps of a run of cells, two at a time with their words in turn
// (sweep_word_pairs): when one cell ends, the next takes its place. Beside a worker's copy of
// the hot rows, only the cells' hot words go in pairs, and each cell's other words follow
// alone. Where the processor has no kernel for pairs, the worker shares every row with
// others, or a cell's lock is held elsewhere, cells are swept one after the other.
// Each cell draws from its own generator, seeded as the caller says. A cell whose sweep fails
// keeps the labels it reached (see cell_sweep); the cell beside it is still swept to its end
// before the error goes on to the caller.
template <typename Model>
class cell_pairs {
public:
    // Shorter cells are swept alone: a pair's start costs about as much as a few words.
    static constexpr std::size_t pair_min_words = 64;

    // Beside other workers, pairs need a worker's own copy of the rows they read: on the shared
    // counts a move is a locked add, which orders all of the worker's loads and stores and so
    // leaves the two chains little to overlap. A lone worker pairs its cells either way, so
    // that it draws the same with a copy as without.
    cell_pairs(Model& model, worker_word_topic_counts* worker_counts, worker_hot_rows* hot_rows, bool alone) noexcept
        : model_(model),
          worker_counts_(worker_counts),
          hot_rows_(hot_rows),
          paired_((alone || worker_counts != nullptr || hot_rows != nullptr) && sweeps_with_avx2()) {}

    // Sweeps the cell, beside the one in progress if there is one. A cell that intake is still
    // registering, or a ghost, is left alone.
    void sweep(Cell& cell, std::uint64_t seed) {
        if (cell.id >= model_.cell_count) return;
        slot& here = slots_[0].sweep ? slots_[1] : slots_[0];
        slot& other = &here == &slots_[0] ? slots_[1] : slots_[0];
        std::unique_lock<std::mutex> lock(cell.cell_mutex, std::defer_lock);
        // Waiting for a lock while holding the other cell's could deadlock with a thread that
        // holds this one and waits for that one.
        if (other.sweep && (&cell == other.cell || !lock.try_lock())) {
            try {
                end(other);
            } catch (...) {
                start(here, cell, std::move(lock), seed);
                if (here.sweep) end(here);
                throw;
            }
        }
        start(here, cell, std::move(lock), seed);
        if (!here.sweep) return;
        if (!paired_ || here.sweep->pairable_words() < pair_min_words) return end(here);
        if (!other.sweep) return;
        while (!here.sweep->finished() && !other.sweep->finished()) {
            paired_sweep sides[2] = {here.sweep->side(), other.sweep->side()};
            sweep_word_pairs(sides);
            here.sweep->take_back(sides[0]);
            other.sweep->take_back(sides[1]);
            settle(here, other);
            settle(other, here);
        }
        end(here.sweep->finished() ? here : other);
    }

    // Ends the sweeps still in progress.
    void finish() {
        try {
            if (slots_[0].sweep) end(slots_[0]);
        } catch (...) {
            if (slots_[1].sweep) end(slots_[1]);
            throw;
        }
        if (slots_[1].sweep) end(slots_[1]);
    }

    std::size_t cells() const noexcept { return cells_; }
    std::size_t words() const noexcept { return words_; }

private:
    struct slot {
        Cell* cell = nullptr;
        std::unique_lock<std::mutex> lock;
        xoshiro256pp rng{0};
        hot_first_words order;
        std::optional<cell_sweep<Model>> sweep;  // after the lock: ends before it is released
    };

    void start(slot& s, Cell& cell, std::unique_lock<std::mutex> lock, std::uint64_t seed) {
        if (!lock.owns_lock()) lock.lock();
        if (cell.ghost) return;  // its owner resamples it; its labels are not in these counts
        s.cell = &cell;
        s.lock = std::move(lock);
        s.rng = xoshiro256pp(seed);
        s.sweep.emplace(model_, cell, s.rng, worker_counts_, hot_rows_, hot_rows_ ? &s.order : nullptr);
    }

    // The word the kernel stopped at in s; should that fail, the partner is swept to its end
    // (from the word it stopped at, if it stopped too).
    void settle(slot& s, slot& partner) {
        try {
            s.sweep->settle_stop();
        } catch (...) {
            drop(s);
            end(partner);
            throw;
        }
    }

    void end(slot& s) {
        try {
            s.sweep->run();
        } catch (...) {
            drop(s);
            throw;
        }
        std::size_t const words = s.sweep->words();
        s.cell->note_data_addresses();
        drop(s);
        ++cells_;
        words_ += words;
        if (worker_counts_) worker_counts_->resampled(words);
        if (hot_rows_) hot_rows_->resampled(words);
    }

    static void drop(slot& s) noexcept {
        s.sweep.reset();
        s.lock.unlock();
    }

    Model& model_;
    worker_word_topic_counts* const worker_counts_;
    worker_hot_rows* const hot_rows_;
    bool const paired_;
    slot slots_[2];
    std::size_t cells_ = 0;
    std::size_t words_ = 0;
};

}  // namespace navro::detail
