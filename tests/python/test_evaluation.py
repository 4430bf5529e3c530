"""Perplexity measures from Python: the whole model, one cell, one time step, the words of a
cell, and topic or word data that the caller supplies."""

import math

import pytest

import _talvopy
from conftest import POSE_LENGTH, make_pose

V, K, ALPHA, BETA = 10, 4, 0.5, 0.1


def new_model(model_class, K=K):
    return model_class(V, K, ALPHA, BETA, 0.0)


def scored_corpus(model_class):
    """A model with four cells of different sizes; returns it with {pose: words}."""
    model = new_model(model_class)
    words_at = {}
    for i, words in enumerate([[1, 2, 3], [3, 3, 4, 5, 6], [7], [8, 9, 1, 1]]):
        pose = tuple(make_pose(model_class, 2 * i, i, 0))
        words_at[pose] = words
        model.add_observation(list(pose), words)
    _talvopy.parallel_refine(model, 2)
    return model, words_at


def pose_text(model_class):
    return f"Annotated[List[int], FixedSize({POSE_LENGTH[model_class]})]"


# --- whole model and one cell ---


def test_whole_model_perplexity_is_the_pooled_log_likelihood(model_class):
    model, words_at = scored_corpus(model_class)
    # Never scored: every stored log-likelihood is 0, so the flag decides the result.
    for flag in (False, None, 0):
        assert model.perplexity(flag) == 1.0

    total_ll = 0.0
    for pose in words_at:
        _, ll = model.get_ml_topics_and_ppx_for_pose(list(pose))
        total_ll += ll
    n_words = sum(len(words) for words in words_at.values())
    expected = math.exp(-total_ll / n_words)
    assert expected > 1.0
    assert model.perplexity(True) == pytest.approx(expected, rel=1e-12)
    assert model.perplexity(False) == pytest.approx(expected, rel=1e-12)
    assert model.perplexity(None) == pytest.approx(expected, rel=1e-12)


def test_cell_perplexity_reads_the_cell_score(model_class):
    model, words_at = scored_corpus(model_class)
    pose, words = next(iter(words_at.items()))
    pose = list(pose)
    assert model.perplexity(pose, False) == 1.0  # never scored: exp(0)
    assert model.word_perplexity(pose, False) == []

    value = model.perplexity(pose, True)
    _, ll = model.get_topics_and_ppx_for_pose(pose)
    assert ll < 0.0
    assert value == pytest.approx(math.exp(-ll / len(words)), rel=1e-12)
    assert model.perplexity(pose, False) == value

    word_prob = model.word_perplexity(pose, True)
    assert len(word_prob) == len(words)
    assert all(type(p) is float and 0.0 < p <= 1.0 for p in word_prob)
    assert sum(math.log(p) for p in word_prob) == pytest.approx(ll, rel=1e-6)


def test_perplexity_overload_choice():
    model = new_model(_talvopy.TALVO_t)
    model.add_observation([7], [1, 2, 3])
    # 0 and 1 reach the whole-model form in the conversion pass, as False and True.
    assert model.perplexity(0) == 1.0
    whole = model.perplexity(1)
    assert whole > 1.0
    assert math.isnan(model.perplexity([8], True))  # per-cell form, pose without a cell
    assert model.perplexity([7], True) == pytest.approx(whole, rel=1e-12)  # the only cell
    with pytest.raises(TypeError):
        model.perplexity([7])
    with pytest.raises(TypeError):
        model.perplexity([7], recompute=True)

    model = new_model(_talvopy.TALVO_txy)
    model.add_observation([7, 0, 0], [1, 2, 3])
    with pytest.raises(TypeError):
        model.perplexity([7], True)
    assert model.perplexity([7, 0, 0], True) > 1.0


def test_a_model_without_words_scores_nan(model_class, pose):
    model = new_model(model_class)
    assert math.isnan(model.perplexity(True))
    assert math.isnan(model.perplexity(False))
    model.add_observation(pose(1), [])  # a cell without words: 0 / 0 as well
    assert math.isnan(model.perplexity(True))
    assert math.isnan(model.perplexity(pose(1), True))


def test_pose_forms_on_a_pose_without_a_cell(model_class, pose):
    model = new_model(model_class)
    model.add_observation(pose(1), [1, 2])
    absent = pose(4)
    for flag in (True, False):
        assert math.isnan(model.perplexity(absent, flag))
        assert model.word_perplexity(absent, flag) == []
    assert model.topic_perplexity(absent) == 1.0
    assert model.word_topic_perplexity(absent) == []
    assert model.get_topics_for_pose(absent) == []  # nothing was added to the index


# --- time steps ---


def test_time_perplexity_scores_the_first_observed_time_at_or_after(model_class, pose):
    model = new_model(model_class)
    # On three-coordinate models time 2 holds two cells; on TALVO_t both batches share one.
    model.add_observation(pose(2, 0, 0), [1, 2, 3])
    model.add_observation(pose(2, 5, 5), [4, 4])
    model.add_observation(pose(5), [6, 7, 8, 9])
    at_2 = {tuple(pose(2, 0, 0)), tuple(pose(2, 5, 5))}

    value_2 = model.time_perplexity(2, True)
    lls = [model.get_topics_and_ppx_for_pose(list(p))[1] for p in at_2]
    assert value_2 == pytest.approx(math.exp(-sum(lls) / 5), rel=1e-12)
    assert model.time_perplexity(-1000, False) == value_2

    value_5 = model.time_perplexity(3, True)  # between the observed times: the later one
    assert value_5 == pytest.approx(model.perplexity(pose(5), False), rel=1e-12)
    assert model.time_perplexity(5, False) == value_5
    for flag in (True, False):
        assert math.isnan(model.time_perplexity(6, flag))


def test_time_perplexity_of_a_model_without_observations_is_nan(model_class):
    assert math.isnan(new_model(model_class).time_perplexity(0, True))


# --- caller-supplied data ---


@pytest.mark.parametrize(
    "counts, expected",
    [([1, 1, 1, 1], 4.0), ([0, 0, 0, 0], 1.0), ([3, 3, 3, 3, 100], 4.0), ([2, 0, 0, 0], 4.0)],
)
def test_cell_perplexity_topic_on_a_fresh_model(model_class, counts, expected):
    # All model counts are 0, so every topic has probability alpha / (K alpha) = 1/4.
    assert new_model(model_class).cell_perplexity_topic(counts) == pytest.approx(expected, rel=1e-12)


def test_cell_perplexity_topic_follows_the_model_totals(model_class, pose):
    model = new_model(model_class)
    model.addObservations(pose(0), [1, 1, 2, 3, 3, 3], [0, 0, 0, 1, 1, 2], True)  # nZ = [3, 2, 1, 0]
    counts = [1, 0, 2, 5]
    totals = model.get_topic_weights()
    alpha = model.alpha
    D = K * alpha + sum(totals)
    T = -sum(c * math.log((n + alpha) / D) for c, n in zip(counts, totals))
    assert model.cell_perplexity_topic(counts) == pytest.approx(math.exp(T / sum(counts)), rel=1e-9)


@pytest.mark.parametrize("counts", [[1, 1, 1], []])
def test_cell_perplexity_topic_needs_k_entries(model_class, counts):
    with pytest.raises(ValueError, match=f"^topic_counts has {len(counts)} entries, fewer than K = 4$"):
        new_model(model_class).cell_perplexity_topic(counts)


@pytest.mark.parametrize("words", [[0], [3, 3, 9], list(range(V))])
@pytest.mark.parametrize("counts", [[1, 1, 1, 1], [0, 7, 0, 2], [0, 0, 0, 0]])
def test_cell_perplexity_word_on_a_fresh_model_is_v(model_class, words, counts):
    assert new_model(model_class).cell_perplexity_word(words, counts) == pytest.approx(V, rel=1e-6)


def test_cell_perplexity_word_follows_the_topic_model(model_class, pose):
    model = new_model(model_class)
    model.addObservations(pose(0), [1, 1, 2, 3], [0, 0, 1, 2], True)
    words, counts = [1, 2, 5], [2, 1]  # fewer than K entries: only topics 0 and 1 are mixed
    nZW, nZ = model.get_topic_model(), model.get_topic_weights()
    alpha, beta = model.alpha, model.beta
    M = sum(counts)
    ll = sum(
        math.log(
            sum(
                (nZW[k][w] + beta) / (nZ[k] + V * beta) * (counts[k] + alpha) / (M + K * alpha)
                for k in range(len(counts))
            )
        )
        for w in words
    )
    assert model.cell_perplexity_word(words, counts) == pytest.approx(math.exp(-ll / len(words)), rel=1e-9)


def test_cell_perplexity_word_degenerate_input(model_class):
    model = new_model(model_class)
    assert math.isnan(model.cell_perplexity_word([], [1, 1, 1, 1]))
    assert model.cell_perplexity_word([2], []) == math.inf


@pytest.mark.parametrize(
    "words, counts, error, message",
    [
        ([V], [1, 1, 1, 1], IndexError, "word 10 is out of range for V = 10"),
        ([0, -1], [1, 1, 1, 1], IndexError, "word -1 is out of range for V = 10"),
        ([0], [1, 1, 1, 1, 1], ValueError, "topic_counts has 5 entries, more than K = 4"),
    ],
)
def test_cell_perplexity_word_refuses_input_outside_the_model(model_class, words, counts, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        new_model(model_class).cell_perplexity_word(words, counts)


def test_word_and_topic_perplexity_of_a_labelled_cell(model_class, pose):
    model = new_model(model_class, K=2)
    model.addObservations(pose(0), [3, 4, 5], [0, 0, 1], True)  # the model's nZ is [2, 1]
    values = model.word_topic_perplexity(pose(0))
    assert values == pytest.approx([5 / 3, 5 / 3, 5 / 2], rel=1e-6)
    assert all(type(v) is float for v in values)

    # The cell's mix [2, 1] against the model's totals [2, 1].
    alpha = model.alpha
    D = 2 * alpha + 3
    T = -(2 * math.log((2 + alpha) / D) + math.log((1 + alpha) / D))
    assert model.topic_perplexity(pose(0)) == pytest.approx(math.exp(T / 3), rel=1e-9)

    model.add_observation(pose(1), [])  # a cell without words
    assert model.topic_perplexity(pose(1)) == 1.0
    assert model.word_topic_perplexity(pose(1)) == []


@pytest.mark.parametrize(
    "name, texts",
    [
        ("perplexity", None),
        ("time_perplexity", "(self: {cls}, arg0: int, arg1: bool) -> float"),
        ("word_perplexity", "(self: {cls}, arg0: {pose}, arg1: bool) -> List[float]"),
        ("topic_perplexity", "(self: {cls}, arg0: {pose}) -> float"),
        ("cell_perplexity_topic", "(self: {cls}, arg0: List[int]) -> float"),
        ("cell_perplexity_word", "(self: {cls}, arg0: List[int], arg1: List[int]) -> float"),
        ("word_topic_perplexity", "(self: {cls}, arg0: {pose}) -> List[float]"),
    ],
)
def test_evaluation_signature_texts(model_class, name, texts):
    fill = {"cls": f"_talvopy.{model_class.__name__}", "pose": pose_text(model_class)}
    if texts is None:  # the two overloads of perplexity, whole model first
        expected = (
            "perplexity(*args, **kwargs)\nOverloaded function.\n\n"
            "1. perplexity(self: {cls}, arg0: bool) -> float\n\n"
            "2. perplexity(self: {cls}, arg0: {pose}, arg1: bool) -> float\n"
        ).format(**fill)
    else:
        expected = name + texts.format(**fill) + "\n"
    assert getattr(model_class, name).__doc__ == expected
