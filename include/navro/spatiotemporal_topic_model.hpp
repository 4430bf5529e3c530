// SpatioTemporalTopicModel: the document index of a model. Cells are found by pose, linked
// to the cells at adjacent poses, and filled by observation intake, which checks each call
// (ingest) or takes a batch its caller has checked whole (ingest_checked). The neighbourhood
// topic counts computed here are the spatial and temporal prior of refinement and labelling.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "cell.hpp"
#include "pose.hpp"
#include "topic_model.hpp"

namespace navro {

namespace detail {
inline int saturate_to_int(double x) noexcept {
    if (!(x > static_cast<double>(std::numeric_limits<int>::min()))) return x != x ? 0 : std::numeric_limits<int>::min();
    if (!(x < static_cast<double>(std::numeric_limits<int>::max()))) return std::numeric_limits<int>::max();
    return static_cast<int>(x);
}
inline int saturating_add(int a, int b) noexcept {
    int sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int>::max() : std::numeric_limits<int>::min();
    return sum;
}
template <typename Hash, typename = void>
struct is_avalanching_hash : std::false_type {};
template <typename Hash>
struct is_avalanching_hash<Hash, std::void_t<typename Hash::is_avalanching>> : Hash::is_avalanching {};
}  // namespace detail

// The table behind cell_lookup. A strong (avalanching) hash gets an open-addressing table that
// grows with the cells; the weaker hashes keep the node-based table, which tolerates their
// clustering.
template <typename Pose, typename Hash, typename Equal>
using pose_index = std::conditional_t<detail::is_avalanching_hash<Hash>::value,
                                      boost::unordered_flat_map<Pose, unsigned, Hash, Equal>,
                                      std::unordered_map<Pose, unsigned, Hash, Equal>>;

template <typename Pose, typename Neighbors, typename Hash, typename Equal>
class SpatioTemporalTopicModel
    : public topic_model<Cell, Pose, int, int, std::vector<int>, std::vector<int>> {
    using Base = topic_model<Cell, Pose, int, int, std::vector<int>, std::vector<int>>;

public:
    using pose_type = Pose;

    Neighbors neighbors_fn;
    mutable std::mutex cells_mutex;
    std::map<int, std::set<Pose>> poses_by_time;
    std::vector<std::shared_ptr<Cell>> cells;
    unsigned cell_count = 0;
    std::vector<Pose> cell_poses;
    pose_index<Pose, Hash, Equal> cell_lookup;
    float g_sigma = 0.5f;

    // By default the lookup table is sized for ten million cells up front, so it never rehashes
    // while a stream of observations grows the model; a model that grows its table passes the
    // number of cells it expects instead.
    explicit SpatioTemporalTopicModel(unsigned V, std::size_t reserved_cells = 10'000'000) : Base(V) {
        if constexpr (std::is_same_v<decltype(cell_lookup), std::unordered_map<Pose, unsigned, Hash, Equal>>) {
            cell_lookup.rehash(reserved_cells);
            cell_lookup.max_load_factor(1.0f);
        } else {
            cell_lookup.reserve(reserved_cells);
        }
    }

    virtual double cell_perplexity_word(std::vector<int> const& words, std::vector<int> const& topic_counts) const = 0;
    virtual std::tuple<std::vector<int>, double> get_ml_topics_and_ppx_for_pose(Pose const& pose) = 0;

    // --- Index ---

    std::optional<unsigned> lookup(Pose const& pose) const {
        auto it = cell_lookup.find(pose);
        if (it == cell_lookup.end()) return std::nullopt;
        return it->second;
    }

    std::shared_ptr<Cell> fetch(unsigned id) const {
        std::lock_guard<std::mutex> lock(cells_mutex);
        return cells[id];
    }

    // The registered cell at a pose, or empty.
    std::shared_ptr<Cell> find_cell(Pose const& pose) const {
        auto id = lookup(pose);
        if (!id || *id >= cell_count) return nullptr;
        return fetch(*id);
    }

    std::shared_ptr<Cell> getDocument(Pose const& pose) const override {
        std::lock_guard<std::mutex> lock(cells_mutex);
        auto it = cell_lookup.find(pose);
        if (it == cell_lookup.end()) return nullptr;
        return cells[it->second];
    }

    std::vector<int> get_topics_for_pose(Pose const& pose) const {
        auto cell = find_cell(pose);
        if (!cell) return {};
        return cell->Z;
    }

    // nZg: the cell's own counts plus each registered adjacent cell's counts scaled by
    // g_sigma^distance and rounded up, so a topic present next door never weighs zero while
    // g_sigma > 0. Adjacent cells are read without their locks: each count is one relaxed load.
    std::vector<int> neighborhood(Cell& cell) const {
        std::vector<int> nZg(this->get_num_topics());
        neighborhood(cell, nZg);
        return nZg;
    }

    // The same into nZg, which holds K counts: a sweep keeps them on its stack.
    void neighborhood(Cell& cell, std::span<int> nZg) const {
        unsigned const K = this->get_num_topics();
        std::fill(nZg.begin(), nZg.end(), 0);
        // The adjacent cells are read from `cells` without cells_mutex, like cell_poses and
        // cell_count below: only intake appends to them, and intake never runs beside another
        // operation on the model. Every worker of a parallel sweep took that one mutex several
        // times per cell, and on small cells (camera words) they spent most of their time
        // queueing for it. Plain pointers suffice, as `cells` keeps every cell for the model's
        // whole life.
        constexpr std::size_t batch = 8;
        std::array<Cell const*, batch> adjacent;
        std::array<unsigned, batch> adjacent_ids;
        std::vector<unsigned> const& ids = cell.neighbor_ids;
        for (std::size_t next = 0; next < ids.size();) {
            std::size_t found = 0;
            for (; next < ids.size() && found < batch; ++next) {
                unsigned const b = ids[next];
                if (b >= cell_count || b == cell.id) continue;
                adjacent_ids[found] = b;
                adjacent[found++] = cells[b].get();
            }
            // Each neighbour is a chain of dependent loads (the cell, its counts, its pose) that
            // usually misses the cache; touching all of them first lets the misses overlap.
            for (std::size_t i = 0; i < found; ++i) {
                __builtin_prefetch(adjacent[i]);
                __builtin_prefetch(&cell_poses[adjacent_ids[i]]);
            }
            for (std::size_t i = 0; i < found; ++i) __builtin_prefetch(adjacent[i]->nZ.data());
            for (std::size_t i = 0; i < found; ++i)
                add_neighbour_counts(nZg, *adjacent[i], l1_distance(cell_poses[adjacent_ids[i]], cell_poses[cell.id]));
        }
        for (unsigned k = 0; k < K; ++k) nZg[k] = detail::saturating_add(nZg[k], load_count(cell.nZ[k]));
    }

    // --- Intake ---

    void addObservations(Pose const& pose, std::vector<int> const& words, std::vector<int> const& topics,
                         bool update_topic_model) override {
        add_observation(pose, words.begin(), words.end(), update_topic_model, topics.begin(), topics.end());
    }

    // Takes in words at a pose, with the given topics or, for an empty topic range, topics drawn
    // from the prior. The whole call is checked before anything changes.
    template <typename WordIt, typename TopicIt>
    void add_observation(Pose const& pose, WordIt const& words_begin, WordIt const& words_end,
                         bool update_topic_model, TopicIt const& topics_begin, TopicIt const& topics_end) {
        struct virtual_draw {
            SpatioTemporalTopicModel& model;
            int operator()() const { return model.computeRandomTopic(); }
            void check() const {}
        };
        ingest(pose, words_begin, words_end, update_topic_model, topics_begin, topics_end, virtual_draw{*this});
    }

    // The intake behind every add_observation form. draw_topic() gives the topic of a word
    // whose topic is not given; draw_topic.check() throws when no draw would succeed, so that
    // is refused before a new cell is registered.
    template <typename WordIt, typename TopicIt, typename DrawTopic>
    void ingest(Pose const& pose, WordIt const& words_begin, WordIt const& words_end, bool update_topic_model,
                TopicIt const& topics_begin, TopicIt const& topics_end, DrawTopic const& draw_topic) {
        std::size_t const n_words = static_cast<std::size_t>(std::distance(words_begin, words_end));
        std::size_t const n_topics = static_cast<std::size_t>(std::distance(topics_begin, topics_end));
        bool const topics_given = n_topics != 0;
        check_observation(words_begin, words_end, topics_given, topics_begin, n_words, n_topics);
        if (!topics_given && n_words != 0) draw_topic.check();
        ingest_checked(pose, words_begin, words_end, update_topic_model, topics_begin, topics_given, draw_topic);
    }

    // The intake without the checks of its words and topics, for a caller that has checked a
    // whole batch up front as ingest checks one call: every word in [0, V), topics_given only
    // with one topic per word, each in [0, K), and draw_topic.check() passed when topics are
    // drawn. A cell that is a ghost is still refused here, as only the index knows it.
    template <typename WordIt, typename TopicIt, typename DrawTopic>
    void ingest_checked(Pose const& pose, WordIt const& words_begin, WordIt const& words_end, bool update_topic_model,
                        TopicIt const& topics_begin, bool topics_given, DrawTopic const& draw_topic) {
        std::size_t const n_words = static_cast<std::size_t>(std::distance(words_begin, words_end));
        std::optional<unsigned> const existing = lookup(pose);
        std::shared_ptr<Cell> const found = existing ? fetch(*existing) : nullptr;
        if (found && found->ghost)
            throw std::invalid_argument("the cell at this pose is a ghost: its words come from the model that owns it");
        std::shared_ptr<Cell> cell = found ? found : register_cell(pose);
        // From here a new cell is in the index; the guard completes its registration on every
        // way out, so ids stay unique even when taking in the words fails.
        RegistrationGuard guard{*this, !existing};
        std::lock_guard<std::mutex> lock(cell->cell_mutex);
        ShrinkGuard shrink{*cell};
        record_pose_time(pose);
        if (n_words == 0) return;

        cell->W.reserve(cell->W.size() + n_words);
        cell->Z.reserve(cell->Z.size() + n_words);
        TopicIt topic = topics_begin;
        for (WordIt word = words_begin; word != words_end; ++word) {
            int const w = *word;
            int z;
            if (topics_given) {
                z = *topic;
                ++topic;
            } else {
                z = draw_topic();
            }
            cell->W.push_back(w);
            cell->Z.push_back(z);
            add_count_owned(cell->nZ[static_cast<unsigned>(z)], 1);
            this->addWordObservation(w, z, update_topic_model);
        }
    }

protected:
    ~SpatioTemporalTopicModel() = default;

private:
    void add_neighbour_counts(std::span<int> nZg, Cell const& other, std::int64_t distance) const {
        // Adjacent cells are one step away, and g_sigma^1 is g_sigma exactly: no pow for them.
        float const w = distance == 1 ? g_sigma
                                      : static_cast<float>(std::pow(static_cast<double>(g_sigma), static_cast<double>(distance)));
        std::size_t const n = std::min(nZg.size(), other.nZ.size());
        for (std::size_t k = 0; k < n; ++k) {
            double const scaled = std::ceil(static_cast<double>(w) * load_count(other.nZ[k]));
            nZg[k] = detail::saturate_to_int(static_cast<float>(scaled + nZg[k]));
        }
    }

    template <typename WordIt, typename TopicIt>
    void check_observation(WordIt words_begin, WordIt words_end, bool topics_given, TopicIt topic,
                           std::size_t n_words, std::size_t n_topics) const {
        if (topics_given && n_topics < n_words)
            throw std::invalid_argument(std::to_string(n_topics) + " topics given for " + std::to_string(n_words) +
                                        " words");
        unsigned const V = this->get_num_words();
        unsigned const K = this->get_num_topics();
        for (WordIt word = words_begin; word != words_end; ++word) {
            check_word(*word, V);
            if (topics_given) {
                check_topic(*topic, K);
                ++topic;
            }
        }
    }

public:
    static void check_word(int w, unsigned V) {
        if (w < 0 || static_cast<unsigned>(w) >= V)
            throw std::out_of_range("word " + std::to_string(w) + " is out of range for V = " + std::to_string(V));
    }
    static void check_topic(int z, unsigned K) {
        if (z < 0 || static_cast<unsigned>(z) >= K)
            throw std::out_of_range("topic " + std::to_string(z) + " is out of range for K = " + std::to_string(K));
    }

private:
    struct RegistrationGuard {
        SpatioTemporalTopicModel& model;
        bool is_new;
        ~RegistrationGuard() {
            if (is_new) ++model.cell_count;
        }
    };
    struct ShrinkGuard {
        Cell& cell;
        ~ShrinkGuard() { cell.shrink_to_fit(); }
    };

    void record_pose_time(Pose const& pose) {
        auto [entry, created] = poses_by_time.try_emplace(pose[0]);
        try {
            entry->second.insert(pose);
        } catch (...) {
            if (created) poses_by_time.erase(entry);
            throw;
        }
    }

    // Creates the cell for a new pose and enters it in the index, linked both ways with the
    // adjacent cells that exist. Either all of that happens or, on an exception, none of it.
    std::shared_ptr<Cell> register_cell(Pose const& pose) {
        unsigned const id = cell_count;
        std::vector<Pose> const adjacent = neighbors_fn(pose);
        std::vector<std::shared_ptr<Cell>> linked;
        linked.reserve(adjacent.size());
        for (Pose const& q : adjacent)
            if (auto b = lookup(q)) linked.push_back(fetch(*b));
        auto cell = std::make_shared<Cell>(id, this->get_num_topics());
        cell->neighbor_ids.reserve(linked.size());
        for (auto& b : linked) b->neighbor_ids.reserve(b->neighbor_ids.size() + 1);

        {
            std::lock_guard<std::mutex> lock(cells_mutex);
            cells.push_back(cell);
            try {
                cell_poses.push_back(pose);
            } catch (...) {
                cells.pop_back();
                throw;
            }
        }
        try {
            cell_lookup.emplace(pose, id);
        } catch (...) {
            std::lock_guard<std::mutex> lock(cells_mutex);
            cells.pop_back();
            cell_poses.pop_back();
            throw;
        }
        for (auto& b : linked) {  // capacity was reserved above: these cannot throw
            b->neighbor_ids.push_back(id);
            cell->neighbor_ids.push_back(b->id);
        }
        return cell;
    }
};

}  // namespace navro
