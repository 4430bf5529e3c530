// Observation intake in words per second: batches of 1, 100 and 10,000 words, each batch one
// add_observation call, either at a new pose (the cell is created and linked to its
// neighbours) or at a pose that already holds a cell.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.hpp"

namespace {

constexpr unsigned V = 5000;
constexpr unsigned K = 20;
constexpr unsigned existing_cells = 1000;
constexpr std::size_t pool_size = 1 << 20;
constexpr int grid_side = 64;

// A stream of Zipf-like words over all themes, drawn once and reused by every run.
std::vector<int> const& word_pool() {
    static std::vector<int> const pool = [] {
        bench::ThemeSampler sampler(V, 8, 11);
        std::vector<int> words(pool_size);
        for (std::size_t i = 0; i < pool_size; ++i) words[i] = sampler.word(static_cast<unsigned>(i % 8));
        return words;
    }();
    return pool;
}

// The i-th pose of a stream of poses: successive time steps, or a grid filled one time step
// after another, so most new cells have existing neighbours.
template <typename Pose>
Pose nth_pose(unsigned i) {
    if constexpr (std::tuple_size_v<Pose> == 1) {
        return {static_cast<int>(i)};
    } else {
        int const n = static_cast<int>(i);
        return {n / (grid_side * grid_side), n % grid_side, (n / grid_side) % grid_side};
    }
}

// Enough calls for a stable figure without letting cells grow without bound.
benchmark::IterationCount calls_for(int batch) {
    if (batch <= 1) return 200'000;
    if (batch <= 100) return 5'000;
    return 50;
}

template <typename Model>
void intake(benchmark::State& state, int batch, bool into_existing) {
    using Pose = typename Model::pose_type;
    auto const& pool = word_pool();
    Model model(V, K, 0.1, 0.01, 0.0);
    unsigned next_pose = 0;
    if (into_existing) {
        for (; next_pose < existing_cells; ++next_pose)
            model.add_observation(nth_pose<Pose>(next_pose), pool.begin(), pool.begin() + 20, true);
    }
    std::size_t offset = 0;
    unsigned call = 0;
    for (auto _ : state) {
        Pose const pose = into_existing ? nth_pose<Pose>(call % existing_cells) : nth_pose<Pose>(next_pose++);
        auto const first = pool.begin() + static_cast<std::ptrdiff_t>(offset);
        model.add_observation(pose, first, first + batch, true);
        offset += static_cast<std::size_t>(batch);
        if (offset + static_cast<std::size_t>(batch) > pool.size()) offset = 0;
        ++call;
    }
    benchmark::DoNotOptimize(model.cell_count);
    state.counters["words/s"] = benchmark::Counter(batch, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["cells"] = static_cast<double>(model.cell_count);
}

template <typename Model>
void register_intake(char const* model_name) {
    for (bool into_existing : {false, true}) {
        for (int batch : {1, 100, 10'000}) {
            std::string const name = std::string("intake/") + model_name +
                                     (into_existing ? "/existing_cells" : "/new_cells") +
                                     "/batch:" + std::to_string(batch);
            benchmark::RegisterBenchmark(name.c_str(), [batch, into_existing](benchmark::State& state) {
                intake<Model>(state, batch, into_existing);
            })
                ->Iterations(calls_for(batch))
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    word_pool();
    register_intake<navro::TALVO_t>("TALVO_t");
    register_intake<navro::TALVO_txy>("TALVO_txy");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
