// Single-thread Gibbs sweeps: one parallel_refine(&model, 1) call resamples every word of every
// cell once on one worker thread (so times are wall-clock). Reported in tokens per second and
// in nanoseconds per token and open topic, the cost of one step of the sampler's inner loop.
// Each case runs the kernel copy this processor takes and, where that is not the portable one,
// the portable copy too.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"

namespace {

constexpr unsigned V = 5000;
constexpr int warm_up_sweeps = 3;
constexpr benchmark::IterationCount timed_sweeps = 10;

// About 200,000 tokens in 400 cells of 200 to 800 words.
bench::CorpusShape const shape{};

template <typename Model, typename Pose>
void sweep(benchmark::State& state, bench::Corpus<Pose> const& corpus, unsigned K, float g_sigma,
           navro::sweep_kernel kernel) {
    navro::sweep_kernel_choice = kernel;
    auto model = bench::filled_model<Model>(corpus, V, K, g_sigma);
    bench::sweeps(*model, warm_up_sweeps);
    double seconds = 0.0;
    for (auto _ : state) {
        bench::Stopwatch clock;
        navro::parallel_refine(model.get(), 1);
        seconds += clock.seconds();
    }
    double const tokens = static_cast<double>(corpus.tokens) * static_cast<double>(state.iterations());
    double const open_topics = model->get_active_topics();
    state.counters["tokens"] = static_cast<double>(corpus.tokens);
    state.counters["tokens/s"] = tokens / seconds;
    state.counters["ns/token/topic"] = seconds * 1e9 / (tokens * open_topics);
    navro::sweep_kernel_choice = navro::sweep_kernel::automatic;
}

}  // namespace

int main(int argc, char** argv) {
    auto const corpus_t = bench::corpus_t(shape);
    auto const corpus_txy = bench::corpus_txy(shape);
    std::vector<std::pair<navro::sweep_kernel, std::string>> kernels{
        {navro::sweep_kernel::automatic, navro::sweeps_with_avx2() ? "avx2" : "portable"}};
    if (navro::sweeps_with_avx2()) kernels.emplace_back(navro::sweep_kernel::portable, "portable");
    auto add = [](std::string const& name, auto run) {
        benchmark::RegisterBenchmark(name.c_str(), run)
            ->Iterations(timed_sweeps)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    for (unsigned K : {10u, 20u, 50u, 100u}) {
        for (auto const& [kernel, kernel_name] : kernels) {
            std::string const k = "/K:" + std::to_string(K) + "/kernel:" + kernel_name;
            add("sweep/TALVO_t/g_sigma:0" + k, [&corpus_t, K, kernel = kernel](benchmark::State& state) {
                sweep<navro::TALVO_t>(state, corpus_t, K, 0.0f, kernel);
            });
            add("sweep/TALVO_txy/g_sigma:0.5" + k, [&corpus_txy, K, kernel = kernel](benchmark::State& state) {
                sweep<navro::TALVO_txy>(state, corpus_txy, K, 0.5f, kernel);
            });
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
