// Merging shards' counts at V = 10,000, K = 100: taking one model's change as a dense array,
// and applying the others' change, after a sweep has moved some of the counts; topic-major
// (K x V) and word-major (V x K, nZW's own layout, as the sharded model exchanges them).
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

navro::delta_layout layout_of(benchmark::State const& state) {
    return state.range(0) ? navro::delta_layout::word_major : navro::delta_layout::topic_major;
}

void take_after_sweep(benchmark::State& state) {
    Shard& s = shard();
    std::vector<int> out(std::size_t{V} * K);
    for (auto _ : state) {
        state.PauseTiming();
        bench::sweeps(*s.model, 1);
        state.ResumeTiming();
        s.delta->take(*s.model, out.data(), layout_of(state));
        benchmark::DoNotOptimize(out.data());
    }
}

// The merged sum of every shard's change less this shard's own, as the sharded model applies
// it: the own change taken after a sweep; the others' share the counts it added (always
// applicable), undone again outside the timing.
void apply_sum_less_own(benchmark::State& state) {
    Shard& s = shard();
    std::vector<int> own(std::size_t{V} * K), total(own.size()), back(own.size());
    for (auto _ : state) {
        state.PauseTiming();
        bench::sweeps(*s.model, 1);
        s.delta->take(*s.model, own.data(), layout_of(state));
        for (std::size_t i = 0; i < own.size(); ++i) {
            int const others = own[i] > 0 ? own[i] : 0;
            total[i] = own[i] + others;
            back[i] = -others;
        }
        state.ResumeTiming();
        s.delta->apply(*s.model, total.data(), own.data(), layout_of(state));
        state.PauseTiming();
        s.delta->apply(*s.model, back.data(), nullptr, layout_of(state));
        state.ResumeTiming();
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

BENCHMARK(take_after_sweep)->Arg(0)->Arg(1)->ArgName("word_major")->Unit(benchmark::kMillisecond);
BENCHMARK(apply_sum_less_own)->Arg(0)->Arg(1)->ArgName("word_major")->Unit(benchmark::kMillisecond);
BENCHMARK(apply_others)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
