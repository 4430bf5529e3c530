// Whole-model evaluation and access: perplexity of a model of one million words, with and
// without rescoring every cell first, and copying out the topic model for V = 10,000, K = 100.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_support.hpp"

namespace {

// One million tokens: 2,000 cells of exactly 500 words on a 20 x 20 grid over 5 time steps.
struct MillionWordModel {
    static constexpr unsigned V = 5000;
    static constexpr unsigned K = 50;
    bench::Corpus<navro::pose_txy> corpus;
    std::unique_ptr<navro::TALVO_txy> model;

    MillionWordModel()
        : corpus(bench::corpus_txy({.V = V, .themes = 8, .cells = 2000, .min_words = 500, .max_words = 500}, 20)) {
        model = bench::filled_model<navro::TALVO_txy>(corpus, V, K, 0.5f);
        bench::sweeps(*model, 2);
        model->perplexity(true);
    }
};

MillionWordModel& million_word_model() {
    static MillionWordModel instance;
    return instance;
}

void perplexity(benchmark::State& state, bool recompute) {
    MillionWordModel& m = million_word_model();
    for (auto _ : state) benchmark::DoNotOptimize(m.model->perplexity(recompute));
    state.counters["tokens"] = static_cast<double>(m.corpus.tokens);
    // The stored form only sums the cells' last log-likelihoods: a per-token rate says nothing.
    if (recompute)
        state.counters["tokens/s"] =
            benchmark::Counter(static_cast<double>(m.corpus.tokens), benchmark::Counter::kIsIterationInvariantRate);
}

// The copy's cost depends on V and K only, so the counts come from a modest corpus.
void get_topic_model(benchmark::State& state) {
    constexpr unsigned V = 10'000;
    constexpr unsigned K = 100;
    static auto const model = [] {
        auto const corpus = bench::corpus_t({.V = V, .themes = 8, .cells = 200, .min_words = 500, .max_words = 500});
        return bench::filled_model<navro::TALVO_t>(corpus, V, K, 0.0f);
    }();
    for (auto _ : state) {
        auto topic_model = model->get_topic_model();
        benchmark::DoNotOptimize(topic_model.data());
    }
    state.counters["entries/s"] = benchmark::Counter(double{V} * K, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK_CAPTURE(perplexity, TALVO_txy_1M_words_K50_recompute, true)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(perplexity, TALVO_txy_1M_words_K50_stored, false)->Unit(benchmark::kMillisecond);
BENCHMARK(get_topic_model)->Name("get_topic_model/V:10000/K:100")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
