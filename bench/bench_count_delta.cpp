// Merging shards' counts at V = 10,000, K = 100: taking one model's change as a dense K x V
// array, and applying the others' change, after a sweep has moved some of the counts.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_support.hpp"

namespace {

constexpr unsigned V = 10'000;
constexpr unsigned K = 100;

struct Shard {
    bench::Corpus<navro::pose_txy> corpus;
    std::unique_ptr<navro::TALVO_txy> model;
    std::unique_ptr<navro::count_delta<navro::TALVO_txy>> delta;

    Shard() : corpus(bench::corpus_txy({.V = V, .themes = 20, .cells = 2000, .min_words = 100, .max_words = 100}, 20)) {
        model = bench::filled_model<navro::TALVO_txy>(corpus, V, K, 0.5f);
        delta = std::make_unique<navro::count_delta<navro::TALVO_txy>>(*model);
    }
};

Shard& shard() {
    static Shard instance;
    return instance;
}

void take_after_sweep(benchmark::State& state) {
    Shard& s = shard();
    std::vector<int> out(std::size_t{V} * K);
    for (auto _ : state) {
        state.PauseTiming();
        bench::sweeps(*s.model, 1);
        state.ResumeTiming();
        s.delta->take(*s.model, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// Others' change: a few counts moved in every topic, as after one sweep of a neighbour shard.
void apply_others(benchmark::State& state) {
    Shard& s = shard();
    std::vector<int> plus(std::size_t{V} * K, 0), minus(std::size_t{V} * K, 0);
    for (unsigned k = 0; k < K; ++k)
        for (unsigned w = k; w < V; w += 97) plus[std::size_t{k} * V + w] = 1;
    for (std::size_t i = 0; i < plus.size(); ++i) minus[i] = -plus[i];
    bool forward = true;
    for (auto _ : state) {
        s.delta->apply(*s.model, forward ? plus.data() : minus.data());
        forward = !forward;
    }
}

}  // namespace

BENCHMARK(take_after_sweep)->Unit(benchmark::kMillisecond);
BENCHMARK(apply_others)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
