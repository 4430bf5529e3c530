// Shared pieces of the C++ benchmarks: a synthetic corpus with the shape of real data (a few
// latent themes, Zipf-like word frequencies, themes that change smoothly over time and space),
// models filled from it, a wall clock, and the process's resident memory.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include <navro/navro.hpp>

namespace bench {

// Every latent theme ranks the whole vocabulary in its own random order and draws word r of
// that order with weight 1 / (r + 1)^1.1, so a few words are frequent and most are rare.
class ThemeSampler {
public:
    ThemeSampler(unsigned V, unsigned n_themes, std::uint32_t seed) : rng_(seed) {
        std::vector<double> weights(V);
        for (unsigned r = 0; r < V; ++r) weights[r] = 1.0 / std::pow(r + 1.0, 1.1);
        for (unsigned t = 0; t < n_themes; ++t) {
            std::vector<int> order(V);
            std::iota(order.begin(), order.end(), 0);
            std::shuffle(order.begin(), order.end(), rng_);
            orders_.push_back(std::move(order));
            ranks_.emplace_back(weights.begin(), weights.end());
        }
    }

    unsigned themes() const { return static_cast<unsigned>(orders_.size()); }

    int word(unsigned theme) { return orders_[theme][static_cast<std::size_t>(ranks_[theme](rng_))]; }

    // A cell's words: 70 % from its main theme, 20 % from a second one, 10 % from any theme.
    std::vector<int> cell_words(unsigned main_theme, std::size_t n) {
        unsigned const second = (main_theme + 1 + static_cast<unsigned>(rng_() % (themes() - 1))) % themes();
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        std::vector<int> words(n);
        for (auto& w : words) {
            double const u = coin(rng_);
            unsigned const theme = u < 0.7 ? main_theme : u < 0.9 ? second : static_cast<unsigned>(rng_() % themes());
            w = word(theme);
        }
        return words;
    }

    std::mt19937& engine() { return rng_; }

private:
    std::mt19937 rng_;
    std::vector<std::vector<int>> orders_;
    std::vector<std::discrete_distribution<int>> ranks_;
};

template <typename Pose>
struct Corpus {
    std::vector<Pose> poses;
    std::vector<std::vector<int>> words;
    std::size_t tokens = 0;
};

struct CorpusShape {
    unsigned V = 5000;
    unsigned themes = 8;
    unsigned cells = 400;
    unsigned min_words = 200;
    unsigned max_words = 800;
    std::uint32_t seed = 7;
};

// Time-only poses 0, 1, 2, ...; the main theme changes every 25 time steps.
inline Corpus<navro::pose_t> corpus_t(CorpusShape const& shape) {
    ThemeSampler sampler(shape.V, shape.themes, shape.seed);
    std::uniform_int_distribution<unsigned> length(shape.min_words, shape.max_words);
    Corpus<navro::pose_t> corpus;
    for (unsigned c = 0; c < shape.cells; ++c) {
        corpus.poses.push_back({static_cast<int>(c)});
        corpus.words.push_back(sampler.cell_words((c / 25) % shape.themes, length(sampler.engine())));
        corpus.tokens += corpus.words.back().size();
    }
    return corpus;
}

// (time, x, y) poses filling a side x side grid one time step after another; the main theme
// is fixed per quadrant of the grid and moves on one quadrant every 4 time steps.
inline Corpus<navro::pose_txy> corpus_txy(CorpusShape const& shape, int side = 10) {
    ThemeSampler sampler(shape.V, shape.themes, shape.seed);
    std::uniform_int_distribution<unsigned> length(shape.min_words, shape.max_words);
    Corpus<navro::pose_txy> corpus;
    int const half = std::max(1, side / 2);
    for (unsigned c = 0; c < shape.cells; ++c) {
        int const t = static_cast<int>(c) / (side * side);
        int const x = static_cast<int>(c) % side;
        int const y = (static_cast<int>(c) / side) % side;
        unsigned const quadrant = static_cast<unsigned>((x / half) + 2 * (y / half));
        corpus.poses.push_back({t, x, y});
        corpus.words.push_back(sampler.cell_words((quadrant + static_cast<unsigned>(t / 4)) % shape.themes,
                                                  length(sampler.engine())));
        corpus.tokens += corpus.words.back().size();
    }
    return corpus;
}

template <typename Model, typename Pose>
std::unique_ptr<Model> filled_model(Corpus<Pose> const& corpus, unsigned V, unsigned K, float g_sigma,
                                    double alpha = 0.1, double beta = 0.01, double gamma = 0.0) {
    auto model = std::make_unique<Model>(V, K, alpha, beta, gamma);
    model->g_sigma = g_sigma;
    for (std::size_t c = 0; c < corpus.poses.size(); ++c) model->add_observation(corpus.poses[c], corpus.words[c]);
    return model;
}

template <typename Model>
void sweeps(Model& model, int n, int threads = 1) {
    for (int i = 0; i < n; ++i) navro::parallel_refine(&model, threads);
}

class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// Resident set size of this process in bytes (second field of /proc/self/statm).
inline double resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0.0;
    unsigned long size = 0, resident = 0;
    int const read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    if (read != 2) return 0.0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The cores this process may run on, as nproc counts them.
inline int core_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace bench
