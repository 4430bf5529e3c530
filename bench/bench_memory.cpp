// Memory, read as growth of this process's resident set: an empty model (its cell lookup
// table is sized for ten million cells up front and dominates), then the cost of each word in
// large cells and of each cell holding a single word.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>

#include "bench_support.hpp"

namespace {

constexpr double MB = 1024.0 * 1024.0;

// Hands freed memory back to the system, so one measurement does not reuse what the last one
// left resident and look smaller than it is.
void release_free_memory() { malloc_trim(0); }

template <typename Model>
void empty_model(benchmark::State& state, unsigned V, unsigned K) {
    double growth = 0.0;
    for (auto _ : state) {
        release_free_memory();
        double const before = bench::resident_bytes();
        auto model = std::make_unique<Model>(V, K, 0.1, 0.01, 0.0);
        growth += bench::resident_bytes() - before;
        benchmark::DoNotOptimize(model.get());
    }
    state.counters["RSS_MB"] = growth / MB / static_cast<double>(state.iterations());
}

// words_per_cell words in each of n_cells cells on a 100 x 100 grid, one time step after
// another; what the model holds beyond its empty state, per word and per cell.
void filled_model(benchmark::State& state, unsigned n_cells, unsigned words_per_cell) {
    constexpr unsigned V = 10'000;
    constexpr unsigned K = 100;
    auto const corpus = bench::corpus_txy(
        {.V = V, .themes = 8, .cells = n_cells, .min_words = words_per_cell, .max_words = words_per_cell}, 100);
    double growth = 0.0;
    for (auto _ : state) {
        release_free_memory();
        auto model = std::make_unique<navro::TALVO_txy>(V, K, 0.1, 0.01, 0.0);
        double const empty = bench::resident_bytes();
        for (std::size_t c = 0; c < corpus.poses.size(); ++c) model->add_observation(corpus.poses[c], corpus.words[c]);
        growth += bench::resident_bytes() - empty;
        benchmark::DoNotOptimize(model.get());
    }
    double const per_run = growth / static_cast<double>(state.iterations());
    state.counters["words"] = static_cast<double>(corpus.tokens);
    state.counters["RSS_MB"] = per_run / MB;
    state.counters["bytes/word"] = per_run / static_cast<double>(corpus.tokens);
    state.counters["bytes/cell"] = per_run / n_cells;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("empty_model/TALVO_txy/V:1000/K:10",
                                 [](benchmark::State& s) { empty_model<navro::TALVO_txy>(s, 1000, 10); })
        ->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("empty_model/TALVO_t/V:1000/K:10",
                                 [](benchmark::State& s) { empty_model<navro::TALVO_t>(s, 1000, 10); })
        ->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("empty_model/TALVO_txy/V:10000/K:100",
                                 [](benchmark::State& s) { empty_model<navro::TALVO_txy>(s, 10'000, 100); })
        ->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("filled/TALVO_txy/K:100/10000_cells_of_500_words",
                                 [](benchmark::State& s) { filled_model(s, 10'000, 500); })
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("filled/TALVO_txy/K:100/200000_cells_of_1_word",
                                 [](benchmark::State& s) { filled_model(s, 200'000, 1); })
        ->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
