// Thread scaling of parallel_refine: the same model swept with 1, 2, 4, 8 and as many worker
// threads as this process has cores. Speed-up is against the one-thread rate of the same run;
// efficiency is speed-up per thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "bench_support.hpp"

namespace {

constexpr unsigned V = 5000;
constexpr unsigned K = 50;
constexpr benchmark::IterationCount timed_sweeps = 10;

// Many smaller cells, so every thread count has a long list to share out: about 320,000
// tokens in 1,600 cells of 100 to 300 words on a 10 x 10 grid over 16 time steps.
struct SharedModel {
    bench::Corpus<navro::pose_txy> corpus;
    std::unique_ptr<navro::TALVO_txy> model;

    SharedModel() : corpus(bench::corpus_txy({.V = V, .themes = 8, .cells = 1600, .min_words = 100, .max_words = 300})) {
        model = bench::filled_model<navro::TALVO_txy>(corpus, V, K, 0.5f);
        bench::sweeps(*model, 3);
    }
};

SharedModel& shared() {
    static SharedModel instance;
    return instance;
}

double one_thread_rate = 0.0;

void scaling(benchmark::State& state, int threads) {
    SharedModel& m = shared();
    double seconds = 0.0;
    for (auto _ : state) {
        bench::Stopwatch clock;
        navro::parallel_refine(m.model.get(), threads);
        seconds += clock.seconds();
    }
    double const rate = static_cast<double>(m.corpus.tokens) * static_cast<double>(state.iterations()) / seconds;
    if (threads == 1) one_thread_rate = rate;
    state.counters["tokens/s"] = rate;
    if (one_thread_rate > 0.0) {
        double const speed_up = rate / one_thread_rate;
        state.counters["speed-up"] = speed_up;
        state.counters["efficiency"] = speed_up / threads;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::set<int> const thread_counts{1, 2, 4, 8, bench::core_count()};
    for (int threads : thread_counts) {
        std::string const name = "parallel_refine/TALVO_txy/K:50/threads:" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(), [threads](benchmark::State& state) { scaling(state, threads); })
            ->Iterations(timed_sweeps)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("cores", std::to_string(bench::core_count()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
