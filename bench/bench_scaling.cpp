// Thread scaling of parallel_refine: the same model swept with 1, 2, 4, 8 and as many worker
// threads as this process has cores. Speed-up is against the one-thread rate of the same
// model in the same run; efficiency is speed-up per thread. Two models: mid-sized text-like
// cells, and camera-like ones (a 20 x 20 grid of 16-word cells over 100 frames, V = 80),
// where the cost per cell rather than per word decides how well threads share the work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <navro/workers/refine_cells.hpp>

#include "bench_support.hpp"

namespace {

constexpr benchmark::IterationCount timed_sweeps = 10;

struct SharedModel {
    bench::Corpus<navro::pose_txy> corpus;
    std::unique_ptr<navro::TALVO_txy> model;
    double one_thread_rate[2] = {0.0, 0.0};  // per driver

    SharedModel(bench::CorpusShape const& shape, int side, unsigned K)
        : corpus(bench::corpus_txy(shape, side)) {
        model = bench::filled_model<navro::TALVO_txy>(corpus, shape.V, K, 0.5f);
        bench::sweeps(*model, 3);
    }
};

// Many smaller cells, so every thread count has a long list to share out: about 320,000
// tokens in 1,600 cells of 100 to 300 words on a 10 x 10 grid over 16 time steps.
SharedModel& text_like() {
    static SharedModel instance({.V = 5000, .themes = 8, .cells = 1600, .min_words = 100, .max_words = 300}, 10, 50);
    return instance;
}

// 40,000 cells of 16 words from V = 80: 640,000 tokens.
SharedModel& camera_like() {
    static SharedModel instance({.V = 80, .themes = 8, .cells = 40000, .min_words = 16, .max_words = 16}, 20, 8);
    return instance;
}

// The two drivers: parallel_refine, and refine_cells (the seeded engine's sweep over a list
// of cell ids, here all of them in order).
enum class Driver { parallel_refine, refine_cells };

void scaling(benchmark::State& state, SharedModel& m, Driver driver, int threads) {
    std::vector<unsigned> ids(m.model->cell_count);
    for (unsigned i = 0; i < ids.size(); ++i) ids[i] = i;
    double seconds = 0.0;
    std::uint64_t sweep = 0;
    for (auto _ : state) {
        bench::Stopwatch clock;
        if (driver == Driver::parallel_refine)
            navro::parallel_refine(m.model.get(), threads);
        else
            navro::refine_cells(*m.model, ids, threads, navro::derive_seed(42, ++sweep));
        seconds += clock.seconds();
    }
    double const rate = static_cast<double>(m.corpus.tokens) * static_cast<double>(state.iterations()) / seconds;
    double& one_thread_rate = m.one_thread_rate[static_cast<int>(driver)];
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
    struct Case {
        char const* name;
        SharedModel& (*model)();
    };
    for (Case const c : {Case{"TALVO_txy/K:50", text_like}, Case{"TALVO_txy/camera/V:80/K:8", camera_like}}) {
        for (Driver const driver : {Driver::parallel_refine, Driver::refine_cells}) {
            for (int threads : thread_counts) {
                char const* const driver_name = driver == Driver::parallel_refine ? "parallel_refine/" : "refine_cells/";
                std::string const name = driver_name + std::string(c.name) + "/threads:" + std::to_string(threads);
                benchmark::RegisterBenchmark(name.c_str(), [c, driver, threads](benchmark::State& state) {
                    scaling(state, c.model(), driver, threads);
                })
                    ->Iterations(timed_sweeps)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("cores", std::to_string(bench::core_count()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
