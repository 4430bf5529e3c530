"""The online loop on talvopy.Model: labels aligned with the bags of a step, the schedule of its
sweeps, and the refusals that keep a step from changing the model."""

import numpy as np
import pytest

from talvopy import Model, OnlineLoop, add_bags
from talvopy.online import DEFAULT_BUDGET_FACTOR


def stream(pose_kind, steps, cells=3, seed=0):
    rng = np.random.default_rng(seed)
    pose = (lambda t, x: (t,)) if pose_kind == "t" else (lambda t, x: (t, x, 0))
    cells = 1 if pose_kind == "t" else cells
    return [(t, [(pose(t, x), rng.integers(0, 20, size=5 + x)) for x in range(cells)]) for t in range(steps)]


@pytest.mark.parametrize("pose_kind", ["t", "txy", "xy"])
@pytest.mark.parametrize("full", [False, True], ids=["bounded", "full"])
def test_every_word_labelled_every_step_scored(pose_kind, full):
    model = Model(20, 4, pose=pose_kind, alpha=0.1, beta=0.1, seed=1)
    loop = OnlineLoop(model, sweeps=2, threads=2, full=full)
    # Long enough for the default budget to leave older cells out in the last steps.
    steps = stream(pose_kind, DEFAULT_BUDGET_FACTOR + 3)
    results = loop.run(steps, progress=False)
    total = 0
    for result, (t, bags) in zip(results, steps):
        assert result.t == t and result.poses == [tuple(pose) for pose, _ in bags]
        assert [len(labels) for labels in result.labels] == [len(words) for _, words in bags]
        assert all(((0 <= labels) & (labels < 4)).all() for labels in result.labels)
        assert np.isfinite(result.perplexity) and result.perplexity >= 1
        assert result.n_words == sum(len(words) for _, words in bags)
        total += result.n_words
        budget = DEFAULT_BUDGET_FACTOR * result.n_words
        if full or total <= budget:
            assert result.words_resampled == 2 * total  # every cell, each sweep
        else:
            # The default budget, met to within one cell (at most 7 words).
            assert 2 * budget <= result.words_resampled < 2 * (budget + 7)
    assert loop.tokens_sampled == sum(r.words_resampled for r in results)


def test_window_only_leaves_older_cells_alone():
    model = Model(20, 4, pose="txy", seed=2)
    loop = OnlineLoop(model, sweeps=3, threads=2, window=1, budget=0)
    steps = stream("txy", 4)
    for t, bags in steps[:3]:
        loop.step(t, bags)
    before = {pose: labels for pose, _, labels in model.cells() if pose[0] < 2}
    loop.step(*steps[3])
    assert {pose: labels.tolist() for pose, _, labels in model.cells() if pose[0] < 2} == \
        {pose: labels.tolist() for pose, labels in before.items()}


def test_bags_sharing_a_pose_keep_their_own_labels():
    model = Model(10, 3, pose="txy", seed=3)
    loop = OnlineLoop(model, sweeps=1, threads=1)
    first = loop.step(0, [((0, 0, 0), [1, 2]), ((0, 1, 0), [3]), ((0, 0, 0), [4])])
    assert [len(labels) for labels in first.labels] == [2, 1, 1]
    # A second step at the same time appends to the same cells; its labels are its own words'.
    second = loop.step(0, [((0, 0, 0), [5, 6, 7])])
    cell = model.ml_labels((0, 0, 0))
    assert len(cell) == 6
    assert second.labels[0].tolist() == cell[3:].tolist()
    words = {pose: words.tolist() for pose, words, _ in model.cells()}
    assert words[(0, 0, 0)] == [1, 2, 4, 5, 6, 7]


@pytest.mark.parametrize(
    ("t", "bags", "error", "message"),
    [
        (1, [((1, 0, 0), [1]), ((9, 0, 0), [2])], ValueError, r"pose \(9, 0, 0\) has time 9, not the step's time 1"),
        (1, [((1, 0, 0), [1]), ((1, 1, 0), [10])], IndexError, "word 10"),
        (1, [((1, 0), [1])], ValueError, "pose must have 3"),
        (1.0, [((1, 0, 0), [1])], TypeError, "t must be an integer"),
    ],
)
def test_refused_step_adds_nothing(t, bags, error, message):
    model = Model(10, 3, pose="txy", seed=4)
    loop = OnlineLoop(model)
    with pytest.raises(error, match=message):
        loop.step(t, bags)
    assert len(model) == 0 and model.n_words == 0 and loop.tokens_sampled == 0


@pytest.mark.parametrize(
    ("settings", "error", "message"),
    [
        ({"sweeps": 2.5}, TypeError, "sweeps must be an integer, got float 2.5"),
        ({"sweeps": True}, TypeError, "sweeps must be an integer"),
        ({"sweeps": -1}, ValueError, "sweeps must be at least 0"),
        ({"threads": 0}, ValueError, "threads must be at least 1"),
        ({"window": 0}, ValueError, "window must be at least 1"),
        ({"window": 1.5}, TypeError, "window must be an integer"),
        ({"budget": -1}, ValueError, "budget must be at least 0"),
        ({"full": True, "budget": 100}, ValueError, "leave window and budget unset"),
        ({"full": 1}, TypeError, "full must be True or False"),
    ],
)
def test_loop_refuses_bad_settings(settings, error, message):
    with pytest.raises(error, match=message):
        OnlineLoop(Model(5, 2, pose="t"), **settings)


def test_loop_and_add_bags_take_only_a_model():
    import _talvopy

    with pytest.raises(TypeError, match="expected a talvopy.Model, got TALVO_t"):
        OnlineLoop(_talvopy.TALVO_t(5, 2, 0.1, 0.1, 0.0))
    model = Model(10, 3, pose="txy")
    with pytest.raises(IndexError, match="word 10"):
        add_bags(model, [((0, 0, 0), [1, 2]), ((0, 1, 0), [3, 10])])
    assert len(model) == 0
    assert add_bags(model, [((0, 0, 0), [1, 2]), ((0, 1, 0), np.array([3], dtype=np.uint8))]) == \
        ([(0, 0, 0), (0, 1, 0)], 3)
