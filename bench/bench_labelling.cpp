// Maximum-likelihood labelling over every cell of a warmed-up model, in tokens per second:
// computeMaxLikelihoodTopics (labels only) and get_ml_topics_for_pose with update_ppx, which
// also stores the word probabilities and log-likelihood that perplexity reads.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_support.hpp"

namespace {

constexpr unsigned V = 5000;
constexpr unsigned K = 50;
// The fixed count makes the library call labelling once per case; otherwise it could repeat the
// untimed filling and sweeping while searching for an iteration count.
constexpr benchmark::IterationCount timed_passes = 10;

// The default shape draws word ids below 5000, so its V and the constant above must change
// together; 400 cells averaging 500 words give about 200,000 tokens.
bench::CorpusShape const shape{};

template <typename Model, typename Pose>
void labelling(benchmark::State& state, bench::Corpus<Pose> const& corpus, float g_sigma, bool update_ppx) {
    // Each case builds its own model, so values stored with update_ppx never reach another case.
    auto model = bench::filled_model<Model>(corpus, V, K, g_sigma);
    bench::sweeps(*model, 3);
    for (auto _ : state) {
        for (Pose const& pose : corpus.poses) {
            auto labels = update_ppx ? model->get_ml_topics_for_pose(pose, true) : model->computeMaxLikelihoodTopics(pose);
            benchmark::DoNotOptimize(labels.data());
        }
    }
    // The library multiplies this single-pass token count by the iterations: 10 passes over
    // 200,000 tokens count as 2,000,000.
    state.counters["tokens/s"] =
        benchmark::Counter(static_cast<double>(corpus.tokens), benchmark::Counter::kIsIterationInvariantRate);
}

template <typename Model, typename Pose>
void register_labelling(std::string const& model_name, bench::Corpus<Pose> const& corpus, float g_sigma) {
    for (bool update_ppx : {false, true}) {
        // K:50 is plain text here and does not follow the constant K.
        std::string const name = "ml_labels/" + model_name + "/K:50/" +
                                 (update_ppx ? "get_ml_topics_for_pose(update_ppx)" : "computeMaxLikelihoodTopics");
        // The corpus is captured by reference and must outlive the run; the loop's flag is copied.
        benchmark::RegisterBenchmark(name.c_str(), [&corpus, g_sigma, update_ppx](benchmark::State& state) {
            labelling<Model>(state, corpus, g_sigma, update_ppx);
        })->Iterations(timed_passes)->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto const corpus_t = bench::corpus_t(shape);
    auto const corpus_txy = bench::corpus_txy(shape);
    register_labelling<navro::TALVO_t>("TALVO_t/g_sigma:0", corpus_t, 0.0f);
    register_labelling<navro::TALVO_txy>("TALVO_txy/g_sigma:0.5", corpus_txy, 0.5f);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
