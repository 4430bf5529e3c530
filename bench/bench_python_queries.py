"""Whole-model queries from Python: maximum-likelihood labelling of every cell, perplexity of a
model of one million words, and get_topic_model for V = 10,000, K = 100, where the cost is
mostly the conversion of a million counts to Python lists."""

from __future__ import annotations

import _talvopy

from synthetic import Stopwatch, corpus_t, corpus_txy, fill, print_table, si


def best_of(repeats: int, run) -> float:
    """The shortest of a few runs, in seconds: the figure least disturbed by other load."""
    best = float("inf")
    for _ in range(repeats):
        clock = Stopwatch()
        run()
        best = min(best, clock.seconds())
    return best


def warmed(kind: str, corpus, V: int, K: int, g_sigma: float, sweeps: int):
    model = getattr(_talvopy, kind)(V, K, 0.1, 0.01, 0.0)
    model.g_sigma = g_sigma
    fill(model, corpus)
    for _ in range(sweeps):
        _talvopy.parallel_refine(model, 1)
    return model


def labelling_rows() -> list[list[object]]:
    V, K = 5000, 50
    rows = []
    for kind, make, g_sigma in (("TALVO_t", corpus_t, 0.0), ("TALVO_txy", corpus_txy, 0.5)):
        corpus = make(V, 400, 200, 800)
        model = warmed(kind, corpus, V, K, g_sigma, 3)
        poses = corpus.poses
        calls = {
            "computeMaxLikelihoodTopics": lambda: [model.computeMaxLikelihoodTopics(p) for p in poses],
            "get_ml_topics_for_pose(update_ppx)": lambda: [model.get_ml_topics_for_pose(p, True) for p in poses],
        }
        for name, run in calls.items():
            seconds = best_of(3, run)
            rows.append([f"{kind} g_sigma {g_sigma}", f"{name} over all cells", corpus.tokens,
                         f"{seconds * 1e3:.1f}", si(corpus.tokens / seconds)])
    return rows


def perplexity_rows() -> list[list[object]]:
    V, K = 5000, 50
    corpus = corpus_txy(V, 2000, 500, 500, side=20)
    model = warmed("TALVO_txy", corpus, V, K, 0.5, 2)
    seconds = best_of(3, lambda: model.perplexity(True))
    rescored = [f"TALVO_txy K {K}", "perplexity(True)", corpus.tokens, f"{seconds * 1e3:.1f}", si(corpus.tokens / seconds)]
    # The stored form only sums the cells' last log-likelihoods: a per-token rate says nothing.
    seconds = best_of(3, lambda: model.perplexity(False))
    stored = [f"TALVO_txy K {K}", "perplexity(False)", corpus.tokens, f"{seconds * 1e3:.3f}", "-"]
    return [rescored, stored]


def topic_model_rows() -> list[list[object]]:
    V, K = 10_000, 100
    model = fill(_talvopy.TALVO_t(V, K, 0.1, 0.01, 0.0), corpus_t(V, 200, 500, 500))
    rows = []
    for name, run in (("get_topic_model()", model.get_topic_model), ("get_topic_weights()", model.get_topic_weights)):
        seconds = best_of(5, run)
        entries = V * K if name.startswith("get_topic_model") else K
        rows.append([f"TALVO_t V {V} K {K}", name, entries, f"{seconds * 1e3:.3f}", si(entries / seconds)])
    return rows


def main() -> None:
    rows = labelling_rows() + perplexity_rows() + topic_model_rows()
    print_table("Whole-model queries from Python (best of 3 to 5 runs)",
                ["model", "call", "tokens or entries", "ms/call", "per second"], rows)


if __name__ == "__main__":
    main()
