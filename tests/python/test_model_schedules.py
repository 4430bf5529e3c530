"""Model.refine with a window and a budget: which words a sweep resamples, exact counts after
bounded sweeps, and refused schedules that change nothing."""

import numpy as np
import pytest

from talvopy import Model


def fill(model, times, side=3, seed=0):
    """`times` steps of side x side cells (one cell per step for "t" models) of 1 to 9 words."""
    rng = np.random.default_rng(seed)
    cells = 1 if model.pose_size == 1 else side * side
    for t in range(times):
        poses = np.array([[t] if model.pose_size == 1 else [t, i % side, i // side] for i in range(cells)])
        sizes = rng.integers(1, 10, size=cells)
        offsets = np.r_[0, np.cumsum(sizes)]
        model.add_many(poses, rng.integers(0, model.V, size=offsets[-1]), offsets)


def words_at_times(model, first):
    return sum(len(words) for pose, words, _ in model.cells() if pose[0] >= first)


def assert_counts_match_labels(model):
    expected = np.zeros((model.K, model.V), dtype=np.int64)
    for _, words, labels in model.cells():
        np.add.at(expected, (labels, words), 1)
    assert np.array_equal(model.topic_word, expected)
    assert np.array_equal(model.topic_totals, expected.sum(axis=1))


def test_window_resamples_exactly_the_latest_times():
    model = Model(30, 4, pose="txy", seed=1)
    fill(model, 8)
    before = {pose: labels.tolist() for pose, _, labels in model.cells()}
    assert model.refine(3, threads=2, window=2) == 3 * words_at_times(model, 6)
    after = {pose: labels.tolist() for pose, _, labels in model.cells()}
    assert {p: z for p, z in after.items() if p[0] < 6} == {p: z for p, z in before.items() if p[0] < 6}
    assert any(after[p] != before[p] for p in after if p[0] >= 6)


@pytest.mark.parametrize("window", [None, 1, 3])
def test_budget_is_met_within_one_cell(window):
    model = Model(30, 4, pose="txy", seed=2)
    fill(model, 10)
    window_words = 0 if window is None else words_at_times(model, 10 - window)
    for budget in (0, 5, 100, 400):
        resampled = model.refine(1, threads=2, window=window, budget=budget)
        if budget <= window_words:
            assert resampled == window_words
        else:
            assert budget <= resampled < budget + 9  # cells hold at most 9 words


@pytest.mark.parametrize(("window", "budget"), [(1, None), (2, 50), (None, 50), (50, None), (1, 10**9)])
def test_empty_models_and_schedules_beyond_the_stream(window, budget):
    model = Model(30, 4, pose="t", seed=3)
    assert model.refine(2, window=window, budget=budget) == 0
    fill(model, 4)
    resampled = model.refine(1, window=window, budget=budget)
    if window == 50 or budget == 10**9:
        assert resampled == model.n_words  # every cell there is, once


@pytest.mark.parametrize("pose_kind", ["t", "txy", "xy"])
def test_counts_exact_after_bounded_sweeps_with_auto_topics(pose_kind):
    model = Model(40, 12, pose=pose_kind, alpha=0.1, beta=0.1, gamma=0.5, auto_topics=True, seed=4)
    rng = np.random.default_rng(4)
    cells = 1 if pose_kind == "t" else 16
    for t in range(10):
        poses = np.array([[t] if pose_kind == "t" else [t, i % 4, i // 4] for i in range(cells)])
        offsets = np.arange(0, 12 * cells + 1, 12)
        model.add_many(poses, rng.integers(0, model.V, size=offsets[-1]), offsets)
        for threads in (1, 4):
            model.refine(2, threads=threads, window=2, budget=120)
        assert_counts_match_labels(model)
    assert model.active_K > 3


def test_seeded_bounded_runs_repeat():
    def run():
        model = Model(30, 4, pose="txy", seed=5)
        fill(model, 6)
        model.refine(4, threads=1, window=2, budget=80)
        return [labels.tolist() for _, _, labels in model.cells()]

    assert run() == run()


@pytest.mark.parametrize(
    ("schedule", "error", "message"),
    [
        ({"window": 0}, ValueError, "window must be at least 1, got 0"),
        ({"window": -2}, ValueError, "window must be at least 1"),
        ({"budget": -1}, ValueError, "budget must be at least 0, got -1"),
        ({"window": 2.0}, TypeError, "window must be an integer"),
        ({"budget": True}, TypeError, "budget must be an integer"),
        ({"budget": "10"}, TypeError, "budget must be an integer"),
    ],
)
def test_refused_schedule_changes_nothing(schedule, error, message):
    model = Model(30, 4, pose="txy", seed=6)
    fill(model, 3)
    before = model.to_bytes()
    with pytest.raises(error, match=message):
        model.refine(2, **schedule)
    assert model.to_bytes() == before
