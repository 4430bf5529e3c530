// What sharing rows of nZW between cores costs a sweep on all cores. Two corpora with the same
// word statistics: every worker owns a range of the vocabulary, and in "owned" each cell's
// words all lie in the range of the worker that refines it, so no other core reads or writes
// its rows; in "spread" each word lies in a random range, so every row is in use on every
// core. Cells are dealt to workers statically (cell c to worker c mod threads). The difference
// bounds what a sweep that gives each worker rows of its own (a sweep in rounds over
// vocabulary ranges) could gain, before the cost of the rounds themselves.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace {

constexpr unsigned V = 27'856;  // the size of the tiled peer corpus's vocabulary
constexpr unsigned cells = 2'250;
constexpr int warm_up_sweeps = 5;
constexpr benchmark::IterationCount timed_sweeps = 10;

struct Corpus {
    std::unique_ptr<navro::TALVO_t> model;
    std::size_t tokens = 0;
};

// Cells of 1,000 to 1,700 words, like the documents of the peer corpus; the words of a range
// follow the synthetic corpus's themes and Zipf-like frequencies.
Corpus corpus(unsigned K, unsigned threads, bool owned) {
    unsigned const range = V / threads;
    bench::ThemeSampler sampler(range, 20, 7);
    std::mt19937 rng(11);
    std::uniform_int_distribution<unsigned> length(1000, 1700);
    Corpus c{std::make_unique<navro::TALVO_t>(V, K, 0.1, 0.01, 0.0)};
    c.model->g_sigma = 0.0f;
    for (unsigned id = 0; id < cells; ++id) {
        std::vector<int> words = sampler.cell_words(id % 20, length(rng));
        for (int& w : words) w += static_cast<int>((owned ? id % threads : rng() % threads) * range);
        c.tokens += words.size();
        c.model->add_observation({static_cast<int>(2 * id)}, words);
    }
    return c;
}

void sweep_statically(navro::TALVO_t& model, unsigned threads, std::uint64_t seed) {
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&model, threads, seed, t] {
            xoshiro256pp rng(navro::derive_seed(seed, t));
            for (unsigned id = t; id < cells; id += threads) model.refine_cell(*model.cells[id], true, rng, nullptr);
        });
    for (auto& worker : workers) worker.join();
}

void sweep(benchmark::State& state, unsigned K, bool owned) {
    unsigned const threads = static_cast<unsigned>(bench::core_count());
    Corpus c = corpus(K, threads, owned);
    std::uint64_t seed = 1;
    for (int i = 0; i < warm_up_sweeps; ++i) sweep_statically(*c.model, threads, seed++);
    double seconds = 0.0;
    for (auto _ : state) {
        bench::Stopwatch clock;
        sweep_statically(*c.model, threads, seed++);
        seconds += clock.seconds();
    }
    state.counters["threads"] = threads;
    state.counters["tokens/s"] = static_cast<double>(c.tokens) * static_cast<double>(state.iterations()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    for (unsigned K : {20u, 50u, 100u})
        for (bool owned : {false, true})
            benchmark::RegisterBenchmark(("sweep/K:" + std::to_string(K) + (owned ? "/rows:owned" : "/rows:spread")).c_str(),
                                         [K, owned](benchmark::State& state) { sweep(state, K, owned); })
                ->Iterations(timed_sweeps)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
