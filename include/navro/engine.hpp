// engine: a model that owns its random state, for hosts that want reproducible runs, small
// models and bulk intake. It wraps the same TALVO class (same intake, sampler and queries)
// instantiated with the strong pose hash, whose index grows with the cells instead of being
// sized for ten million up front. A seeded engine derives every draw from its seed: the prior
// draws of intake from one stream, each sweep's cell order and each cell's draws in a sweep
// from (seed, sweep number, cell id).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model_options.hpp"
#include "pose.hpp"
#include "random.hpp"
#include "schedule.hpp"
#include "talvo.hpp"
#include "workers/refine_cells.hpp"

namespace navro {

template <typename Pose>
using engine_model = TALVO<Pose, neighbors<Pose>, strong_pose_hash<Pose>, pose_equal<Pose>>;

// What a pose means. "xy" models form the same cells and neighbours as "txy" ones (time is
// still compared and stepped); the kind is kept so a saved model comes back as it was made.
enum class pose_kind : std::uint8_t { t = 0, txy = 1, xy = 2 };

// What a saved model's word-topic counts hold: the counts of its own labels, or counts it
// shares with other models (the shards of one topic model), which also count their labels.
enum class saved_counts { of_own_labels, shared };

inline char const* pose_kind_name(pose_kind kind) noexcept {
    switch (kind) {
        case pose_kind::t: return "t";
        case pose_kind::txy: return "txy";
        case pose_kind::xy: return "xy";
    }
    return "?";
}

template <typename Pose>
class engine {
public:
    using pose_type = Pose;
    using model_type = engine_model<Pose>;
    static constexpr std::size_t pose_size = std::tuple_size_v<Pose>;

    engine(model_options const& options, pose_kind kind)
        : options_(checked(options, kind)),
          kind_(kind),
          seed_(options.seed ? *options.seed : entropy_seed()),
          intake_rng_(derive_seed(seed_, intake_stream)),
          model_(std::make_unique<model_type>(options)) {}

    model_type& model() noexcept { return *model_; }
    model_type const& model() const noexcept { return *model_; }
    model_options const& options() const noexcept { return options_; }
    pose_kind kind() const noexcept { return kind_; }
    bool seeded() const noexcept { return options_.seed.has_value(); }
    std::uint64_t seed() const noexcept { return seed_; }
    std::uint64_t sweeps_done() const noexcept { return sweeps_done_; }

    void set_g_sigma(double value) {
        model_options::check_g_sigma(value);
        model_->g_sigma = static_cast<float>(value);
    }

    // --- Intake ---

    // Words at one pose; topics empty (drawn from the prior) or one per word.
    void add(Pose const& pose, std::span<int const> words, std::span<int const> topics = {}) {
        std::int64_t const offsets[2] = {0, static_cast<std::int64_t>(words.size())};
        add_many(std::span<int const>(pose.data(), pose_size), offsets, words, topics);
    }

    // Cell i holds words[offsets[i], offsets[i+1]) at pose poses[i*D, (i+1)*D); topics empty or
    // one per word. Everything is checked before the first cell is touched, once for the whole
    // batch, so each cell goes in through the model's intake without checking its words again.
    void add_many(std::span<int const> poses, std::span<std::int64_t const> offsets, std::span<int const> words,
                  std::span<int const> topics = {}) {
        check_batch(poses, offsets, words, topics);
        std::size_t const n_cells = offsets.size() - 1;
        typename model_type::prior_draw const draw{*model_, intake_rng_};
        for (std::size_t i = 0; i < n_cells; ++i) {
            Pose pose;
            std::copy_n(poses.begin() + static_cast<std::ptrdiff_t>(i * pose_size), pose_size, pose.begin());
            auto const first = static_cast<std::size_t>(offsets[i]);
            auto const last = static_cast<std::size_t>(offsets[i + 1]);
            auto const w = words.subspan(first, last - first);
            auto const z = topics.empty() ? topics : topics.subspan(first, last - first);
            model_->ingest_checked(pose, w.begin(), w.end(), true, z.begin(), !z.empty(), draw);
        }
    }

    // --- Refinement ---

    // One sweep over every cell this model owns (ghosts excepted): runs of sweep_block cells
    // of consecutive ids, the runs in an order shuffled anew for each sweep. Any order is a
    // valid Gibbs scan; this one is kind to the caches. Cells made together (one time step's,
    // or a batch of documents) are consecutive ids, so a run's cells and most of their
    // neighbours' data sit close together, and a worker hands its run's data on to nobody:
    // refine_cells gives out ids a run at a time, so workers rarely sweep adjacent cells at
    // the same moment.
    sweep_result refine(int n_threads, std::function<bool()> const& interrupted = {}) {
        std::vector<unsigned> ids = own_cells();
        check_sweep(*model_, ids, n_threads);
        std::uint64_t const seed = begin_sweep();
        xoshiro256pp order(derive_seed(seed, order_stream));
        std::size_t const n_runs = (ids.size() + sweep_block - 1) / sweep_block;
        std::vector<std::size_t> runs(n_runs);
        for (std::size_t r = 0; r < n_runs; ++r) runs[r] = r;
        for (std::size_t i = n_runs; i > 1; --i) {
            auto const j = static_cast<std::size_t>(order() % i);
            std::swap(runs[i - 1], runs[j]);
        }
        std::vector<unsigned> ordered;
        ordered.reserve(ids.size());
        for (std::size_t r : runs) {
            auto const first = ids.begin() + static_cast<std::ptrdiff_t>(r * sweep_block);
            auto const last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), (r + 1) * sweep_block));
            ordered.insert(ordered.end(), first, last);
        }
        return refine_cells(*model_, ordered, n_threads, seed, interrupted);
    }

    // One sweep over the cells a schedule chooses (schedule.hpp), drawn from this sweep's seed;
    // a schedule with neither a window nor a budget is the full sweep above.
    sweep_result refine(sweep_schedule const& schedule, int n_threads, std::function<bool()> const& interrupted = {}) {
        if (schedule.is_full()) return refine(n_threads, interrupted);
        check_sweep(*model_, std::span<unsigned const>{}, n_threads);
        std::uint64_t const seed = begin_sweep();
        xoshiro256pp draw(derive_seed(seed, order_stream));
        scheduled_cells const chosen = schedule_cells(*model_, schedule, draw);
        return refine_cells(*model_, chosen.ids, n_threads, seed, interrupted);
    }

    // One sweep over the given cells, in the order given.
    sweep_result refine(std::span<unsigned const> ids, int n_threads, std::function<bool()> const& interrupted = {}) {
        check_sweep(*model_, ids, n_threads);
        return refine_cells(*model_, ids, n_threads, begin_sweep(), interrupted);
    }

    // The seed of the next sweep; each call starts a new sweep.
    std::uint64_t begin_sweep() noexcept { return derive_seed(seed_, sweeps_done_++); }

    // --- Reading ---

    std::vector<unsigned> own_cells() const {
        std::vector<unsigned> ids;
        unsigned const n = model_->cell_count;
        ids.reserve(n);
        for (unsigned id = 0; id < n; ++id)
            if (!model_->cells[id]->ghost) ids.push_back(id);
        return ids;
    }

    // Every registered cell, ghosts included (cell ids run below this).
    std::size_t n_cells() const noexcept { return model_->cell_count; }

    // Cells this model owns. A cell is a ghost or not from its creation on, so only cells
    // created since the last call are looked at: streaming hosts ask this every step.
    std::size_t n_own_cells() const {
        for (; own_counted_up_to_ < model_->cell_count; ++own_counted_up_to_)
            own_cells_ += !model_->cells[own_counted_up_to_]->ghost;
        return own_cells_;
    }

    std::size_t n_words() const {
        std::size_t total = 0;
        for (unsigned id = 0; id < model_->cell_count; ++id) {
            Cell const& cell = *model_->cells[id];
            if (!cell.ghost) total += cell.W.size();
        }
        return total;
    }

    // Calls f(pose, cell) for every registered cell in id (creation) order.
    template <typename F>
    void for_each_cell(F&& f) const {
        for (unsigned id = 0; id < model_->cell_count; ++id) f(model_->cell_poses[id], *model_->cells[id]);
    }

    // --- Saving (engine_io.hpp) ---
    // A model that takes in other models' count deltas (a shard of one topic model) holds counts
    // of their labels too; its file says so, and loading then checks only that every own label
    // is counted. Whoever applies deltas to model() marks the engine first.
    void share_counts() noexcept { counts_shared_ = true; }
    bool counts_shared() const noexcept { return counts_shared_; }
    std::string to_bytes() const;
    // `counts` = shared loads a file as shared counts even when it does not say so.
    static engine from_bytes(std::string_view bytes, saved_counts counts = saved_counts::of_own_labels);

private:
    // Stream numbers below the sweeps' would collide with sweep seeds; these sit at the top.
    static constexpr std::uint64_t intake_stream = ~std::uint64_t{0};
    static constexpr std::uint64_t order_stream = ~std::uint64_t{0} - 1;

    static model_options const& checked(model_options const& options, pose_kind kind) {
        bool const time_only = kind == pose_kind::t;
        if (time_only != (pose_size == 1))
            throw std::invalid_argument(std::string("pose kind \"") + pose_kind_name(kind) + "\" needs " +
                                        (time_only ? "1 coordinate" : "3 coordinates") + " per pose");
        options.validate();
        return options;
    }

    void check_batch(std::span<int const> poses, std::span<std::int64_t const> offsets, std::span<int const> words,
                     std::span<int const> topics) const {
        if (offsets.empty()) throw std::invalid_argument("offsets must hold at least one entry (0)");
        std::size_t const n_cells = offsets.size() - 1;
        if (poses.size() != n_cells * pose_size)
            throw std::invalid_argument(std::to_string(poses.size() / pose_size) + " poses given for " +
                                        std::to_string(n_cells) + " cells");
        if (offsets[0] != 0) throw std::invalid_argument("offsets must start at 0, got " + std::to_string(offsets[0]));
        for (std::size_t i = 0; i < n_cells; ++i)
            if (offsets[i + 1] < offsets[i])
                throw std::invalid_argument("offsets must not decrease: offsets[" + std::to_string(i + 1) + "] = " +
                                            std::to_string(offsets[i + 1]) + " < " + std::to_string(offsets[i]));
        if (static_cast<std::uint64_t>(offsets[n_cells]) != words.size())
            throw std::invalid_argument("offsets end at " + std::to_string(offsets[n_cells]) + " but " +
                                        std::to_string(words.size()) + " words were given");
        if (!topics.empty() && topics.size() != words.size())
            throw std::invalid_argument(std::to_string(topics.size()) + " topics given for " +
                                        std::to_string(words.size()) + " words");
        unsigned const V = model_->V;
        unsigned const K = model_->K;
        for (std::size_t i = 0; i < words.size(); ++i)
            if (words[i] < 0 || static_cast<unsigned>(words[i]) >= V)
                throw std::out_of_range("word " + std::to_string(words[i]) + " at position " + std::to_string(i) +
                                        " is out of range for V = " + std::to_string(V));
        for (std::size_t i = 0; i < topics.size(); ++i)
            if (topics[i] < 0 || static_cast<unsigned>(topics[i]) >= K)
                throw std::out_of_range("topic " + std::to_string(topics[i]) + " at position " + std::to_string(i) +
                                        " is out of range for K = " + std::to_string(K));
        if (topics.empty() && !words.empty()) model_->check_prior_weights();
        for (std::size_t i = 0; i < n_cells; ++i) {
            Pose pose;
            std::copy_n(poses.begin() + static_cast<std::ptrdiff_t>(i * pose_size), pose_size, pose.begin());
            if (auto const id = model_->lookup(pose); id && model_->fetch(*id)->ghost)
                throw std::invalid_argument("cell " + std::to_string(i) +
                                            " of the batch is at a ghost's pose: its words come from the model that "
                                            "owns it");
        }
    }

    model_options options_;
    pose_kind kind_;
    std::uint64_t seed_;
    std::uint64_t sweeps_done_ = 0;
    xoshiro256pp intake_rng_;
    std::unique_ptr<model_type> model_;
    mutable unsigned own_counted_up_to_ = 0;
    mutable std::size_t own_cells_ = 0;
    bool counts_shared_ = false;

    template <typename P>
    friend struct engine_io;
};

using engine_t = engine<pose_t>;
using engine_txy = engine<pose_txy>;  // "txy" and "xy" models alike

}  // namespace navro

#include "engine_io.hpp"
