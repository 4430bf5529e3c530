// TALVO: the concrete topic model. Holds the priors, the model-wide topic counts and the
// state of the automatic topic count, and defines every operation of the model interface.
// The larger member groups (refinement, labelling, perplexity, topic-model access) are
// defined in the headers under talvo/, included at the end of this file.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "atomic_matrix.hpp"
#include "limits.hpp"
#include "model_options.hpp"
#include "random.hpp"
#include "sampling/direct_formula.hpp"
#include "spatiotemporal_topic_model.hpp"
#include "workers/hot_words.hpp"

namespace navro {

// A worker's private copies of the counts (workers/worker_counts.hpp); the model only passes
// them on to the sweep, which is defined with the rest of refinement in talvo/refine.hpp.
namespace detail {
class worker_word_topic_counts;
class worker_hot_rows;
}  // namespace detail

// Final: models are created and destroyed as this type, so no destructor needs to be virtual.
template <typename Pose, typename Neighbors, typename Hash, typename Equal>
class TALVO final : public SpatioTemporalTopicModel<Pose, Neighbors, Hash, Equal> {
    using Base = SpatioTemporalTopicModel<Pose, Neighbors, Hash, Equal>;

public:
    using Base::cell_count;
    using Base::cells;
    using Base::V;

    unsigned K;
    std::atomic<int> active_K;
    float alpha;
    float beta;
    float gamma;
    float betaV;
    std::vector<float> topic_prior_weights;
    uniform_topic_distribution uniform_topic;
    AtomicMatrix<int> nZW;
    std::vector<std::atomic<int>> nZ;
    std::mutex gamma_mutex;
    bool update_global_model = true;
    std::atomic<int> next_new_topic{-1};
    // The hot words of the last sweeps on several workers (workers/hot_words.hpp).
    detail::hot_words_cache hot_words_of_sweeps;

    // The arguments are checked before anything is allocated; a refused K therefore never
    // pays for the lookup table or the count matrix.
    TALVO(unsigned V_, unsigned K_, double alpha_, double beta_, double gamma_)
        : Base(checked_vocabulary(V_, K_)),
          K(K_),
          active_K(static_cast<int>(K_)),
          alpha(static_cast<float>(alpha_)),
          beta(static_cast<float>(beta_)),
          gamma(static_cast<float>(gamma_)),
          betaV(static_cast<float>(static_cast<double>(beta) * V_)),
          topic_prior_weights(K_, 1.0f),
          uniform_topic(0, static_cast<int>(K_) - 1),
          nZW(V_, K_),
          nZ(K_) {}

    // A model from checked options (see model_options::validate): the pose index holds only
    // the cells expected, the neighbourhood damping and the automatic topic count are set.
    explicit TALVO(model_options const& options)
        : Base(checked_options(options).V, options.expected_cells),
          K(options.K),
          active_K(static_cast<int>(options.K)),
          alpha(static_cast<float>(options.alpha)),
          beta(static_cast<float>(options.beta)),
          gamma(static_cast<float>(options.gamma)),
          betaV(static_cast<float>(static_cast<double>(beta) * options.V)),
          topic_prior_weights(options.K, 1.0f),
          uniform_topic(0, static_cast<int>(options.K) - 1),
          nZW(options.V, options.K),
          nZ(options.K) {
        this->g_sigma = static_cast<float>(options.g_sigma);
        if (options.auto_topics) enable_auto_topics_size(true);
    }

    TALVO(TALVO const&) = delete;
    TALVO& operator=(TALVO const&) = delete;

    unsigned get_num_topics() const override { return K; }
    int get_active_topics() const { return active_K.load(); }

    // --- Sampling kernel ---

    std::vector<float> computeTopicCdf(int w, std::vector<int> const& nZg) override {
        Base::check_word(w, V);
        if (nZg.size() < K)
            throw std::invalid_argument("nZg has " + std::to_string(nZg.size()) + " entries, K = " + std::to_string(K));
        float pz[MAX_K];
        double cdf[MAX_K];
        int word_counts[MAX_K];
        for (unsigned k = 0; k < K; ++k) pz[k] = static_cast<float>(nZg[k] + alpha);
        nZW.load_row(static_cast<unsigned>(w), word_counts);
        detail::conditional_cdf(word_counts, nZ.data(), topic_prior_weights.data(), pz, beta,
                        betaV, static_cast<int>(K), cdf);
        return std::vector<float>(cdf, cdf + K);
    }

    // A topic drawn from the prior weights alone, ignoring all counts.
    int computeRandomTopic() const override { return draw_prior_topic(navro::random); }

    int draw_prior_topic(xoshiro256pp& rng) const {
        float running[MAX_K];
        float sum = 0.0f;
        for (unsigned k = 0; k < K; ++k) {
            sum += detail::load_weight(topic_prior_weights[k]);
            running[k] = sum;
        }
        double const t = rng.uniform() * running[K - 1];
        return detail::draw_index(running, static_cast<int>(K), t);
    }

    // The prior draw needs a positive, finite total weight; a NaN or infinite gamma breaks it.
    void check_prior_weights() const {
        float sum = 0.0f;
        for (unsigned k = 0; k < K; ++k) sum += detail::load_weight(topic_prior_weights[k]);
        if (!(sum > 0.0f) || !std::isfinite(sum)) throw std::logic_error("Should be unreachable");
    }

    // --- Intake ---

    void addWordObservation(int w, int z, bool update_topic_model) override {
        if (update_topic_model && update_global_model) {
            nZ[static_cast<unsigned>(z)].fetch_add(1);
            nZW(static_cast<unsigned>(w), static_cast<unsigned>(z)).fetch_add(1);
        }
        if (z == next_new_topic.load(std::memory_order_relaxed)) update_gamma();
    }

    // Draws the topics of new words from the prior with the given engine; a prior that
    // cannot be drawn from is refused before the intake changes anything. The running sums of
    // the weights are formed once and reused: within one intake the weights change only when a
    // drawn word opens the held-out topic (update_gamma), and that draw drops them.
    struct prior_draw {
        TALVO const& model;
        xoshiro256pp& rng;
        mutable float running[MAX_K];
        mutable bool formed = false;

        prior_draw(TALVO const& m, xoshiro256pp& r) : model(m), rng(r) {}

        int operator()() const {
            int const n = static_cast<int>(model.K);
            if (!formed) {
                float sum = 0.0f;
                for (int k = 0; k < n; ++k) {
                    sum += detail::load_weight(model.topic_prior_weights[static_cast<unsigned>(k)]);
                    running[k] = sum;
                }
                formed = true;
            }
            double const t = rng.uniform() * running[n - 1];
            int const z = detail::draw_index(running, n, t);
            if (z == model.next_new_topic.load(std::memory_order_relaxed)) formed = false;
            return z;
        }
        void check() const { model.check_prior_weights(); }
    };

    template <typename Words>
    void add_observation(Pose const& pose, Words const& words) {
        Base::ingest(pose, words.begin(), words.end(), true, words.end(), words.end(), prior_draw{*this, navro::random});
    }

    template <typename It>
    void add_observation(Pose const& pose, It const& words_begin, It const& words_end, bool update_topic_model) {
        Base::ingest(pose, words_begin, words_end, update_topic_model, words_end, words_end,
                     prior_draw{*this, navro::random});
    }

    template <typename It>
    void add_observation(Pose const& pose, It const& words_begin, It const& words_end, bool update_topic_model,
                         It const& topics_begin, It const& topics_end) {
        Base::ingest(pose, words_begin, words_end, update_topic_model, topics_begin, topics_end,
                     prior_draw{*this, navro::random});
    }

    void addObservations(Pose const& pose, std::vector<int> const& words, std::vector<int> const& topics,
                         bool update_topic_model) override {
        Base::ingest(pose, words.begin(), words.end(), update_topic_model, topics.begin(), topics.end(),
                     prior_draw{*this, navro::random});
    }

    // --- Automatic topic count ---

    // Topics 0 and 1 stay open, every topic holding words stays open, and the lowest empty
    // topic above them is held out with weight gamma; active_K covers all of those.
    void update_gamma() {
        std::lock_guard<std::mutex> lock(gamma_mutex);
        detail::store_weight(topic_prior_weights[0], 1.0f);
        detail::store_weight(topic_prior_weights[1], 1.0f);
        int last = 2;
        bool held = false;
        for (unsigned k = 2; k < K; ++k) {
            if (nZ[k].load(std::memory_order_relaxed) != 0) {
                detail::store_weight(topic_prior_weights[k], 1.0f);
                last = static_cast<int>(k) + 1;
            } else if (!held) {
                detail::store_weight(topic_prior_weights[k], gamma);
                next_new_topic.store(static_cast<int>(k), std::memory_order_relaxed);
                last = static_cast<int>(k) + 1;
                held = true;
            } else {
                detail::store_weight(topic_prior_weights[k], 0.0f);
            }
        }
        active_K.store(last);
    }

    void enable_auto_topics_size(bool enable) {
        if (gamma == 0.0f) throw std::logic_error("Cannot enable auto topic size when gamma is 0");
        if (enable) {
            update_gamma();
            return;
        }
        std::lock_guard<std::mutex> lock(gamma_mutex);
        for (auto& weight : topic_prior_weights) detail::store_weight(weight, 1.0f);
        next_new_topic.store(-1, std::memory_order_relaxed);
    }

    // --- Refinement (talvo/refine.hpp) ---
    void refine(Cell& cell, bool wait) override;
    // The same sweep drawing from the given engine instead of the calling thread's, so a
    // caller that owns its random state (a seeded model) gets reproducible draws. Returns the
    // words it resampled (0 for a cell it left alone): once the cell's lock is released, intake
    // may add more.
    std::size_t refine_cell(Cell& cell, bool wait, xoshiro256pp& rng);
    // The same sweep sampling from, and moving counts in, a worker's private copy of nZW and
    // nZ, or else of the hot words' rows of nZW (null: the shared counts).
    std::size_t refine_cell(Cell& cell, bool wait, xoshiro256pp& rng, detail::worker_word_topic_counts* worker_counts,
                            detail::worker_hot_rows* hot_rows = nullptr);

    // --- Maximum-likelihood labelling (talvo/labelling.hpp) ---
    std::vector<int> estimate(Cell& cell, bool update_ppx);
    std::vector<int> computeMaxLikelihoodTopics(Pose const& pose) override;
    std::vector<int> get_ml_topics_for_pose(Pose const& pose, bool update_ppx);
    std::tuple<std::vector<int>, double> get_ml_topics_and_ppx_for_pose(Pose const& pose) override;
    std::tuple<std::vector<int>, double> get_topics_and_ppx_for_pose(Pose const& pose) const;

    // --- Perplexity (talvo/perplexity.hpp) ---
    double perplexity(bool recompute);
    double perplexity(Pose const& pose, bool recompute);
    double time_perplexity(int time, bool recompute);
    std::vector<float> word_perplexity(Pose const& pose, bool recompute);
    double topic_perplexity(Pose const& pose) const;
    std::vector<float> word_topic_perplexity(Pose const& pose) const;
    double cell_perplexity_topic(std::vector<int> const& topic_counts) const;
    double cell_perplexity_word(std::vector<int> const& words, std::vector<int> const& topic_counts) const override;

    // --- Topic model access and editing (talvo/topic_model_access.hpp) ---
    std::vector<std::vector<int>> get_topic_model() const override;
    std::vector<int> get_topic_weights() const override;
    void set_topic_model(activity_manager::WriteToken const& token, std::vector<std::vector<int>> const& topic_model,
                         std::vector<int> const& unused) override;
    void set_topic_model(std::vector<int> const& flat_topic_model, std::vector<int> const& unused);
    void add_count(int w, int k, int count);
    void relabel(int w, int old_topic, int new_topic);
    void shuffle_topics();
    bool forget(int id);

private:
    static model_options const& checked_options(model_options const& options) {
        options.validate();
        return options;
    }

    static unsigned checked_vocabulary(unsigned V_, unsigned K_) {
        AtomicMatrix<int>::check_size(V_, K_);
        if (K_ > MAX_K) throw std::logic_error("K is too large -- increase MAX_K");
        if (K_ < 2) throw std::logic_error("K must be at least 2");
        return V_;
    }
};

using TALVO_t = TALVO<pose_t, neighbors<pose_t>, hash_container<pose_t>, pose_equal<pose_t>>;
using TALVO_txy = TALVO<pose_txy, neighbors<pose_txy>, hash_container<pose_txy>, pose_equal<pose_txy>>;
using TALVO_xy = TALVO<pose_txy, neighbors<pose_txy>, hash_pose_ignoretime<pose_txy>, pose_equal<pose_txy>>;

}  // namespace navro

#include "talvo/refine.hpp"
#include "talvo/labelling.hpp"
#include "talvo/perplexity.hpp"
#include "talvo/topic_model_access.hpp"
