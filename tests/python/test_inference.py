"""Inference from Python: maximum-likelihood labels with and without the log-likelihood, the
uncallable Cell-typed methods, and parallel_refine with its overloads and its effect on the
model-wide counts."""

import collections
import math
import random

import pytest

import _talvopy
from conftest import MODEL_CLASSES, POSE_LENGTH, assert_counts_match_labels, make_pose

V, K = 20, 5


def pose_text(model_class):
    return f"Annotated[List[int], FixedSize({POSE_LENGTH[model_class]})]"


def build_corpus(model_class, n_cells=10, n_words=20, seed=1, construct=None):
    """A model (of model_class, or built by construct) with n_cells cells of n_words random
    words each; returns it with {pose: words}. Cells lie on adjacent poses so that refinement
    sees neighbours."""
    model = (construct or model_class)(V, K, 0.5, 0.1, 0.0)
    rnd = random.Random(seed)
    words_at = {}
    for i in range(n_cells):
        pose = tuple(make_pose(model_class, i, i % 2, 0))
        words_at[pose] = [rnd.randrange(V) for _ in range(n_words)]
        model.add_observation(list(pose), words_at[pose])
    return model, words_at


def labels_of(model, words_at):
    return {pose: model.get_topics_for_pose(list(pose)) for pose in words_at}


# --- maximum-likelihood labels ---


def test_every_label_query_gives_one_label_per_word(model_class):
    model, words_at = build_corpus(model_class, n_cells=4, n_words=7)
    _talvopy.parallel_refine(model, 2)
    for pose, words in words_at.items():
        p = list(pose)
        ml = model.get_ml_topics_for_pose(p, False)
        assert model.computeMaxLikelihoodTopics(p) == ml
        assert model.get_ml_topics_for_pose(p, True) == ml  # scoring does not change the labels
        with_ll = model.get_ml_topics_and_ppx_for_pose(p)
        sampled = model.get_topics_and_ppx_for_pose(p)
        for result in (with_ll, sampled):
            assert type(result) is tuple and len(result) == 2
            assert type(result[0]) is list and type(result[1]) is float
        assert with_ll[0] == ml
        assert sampled[0] == model.get_topics_for_pose(p)
        assert len(ml) == len(sampled[0]) == len(words)
        assert all(type(z) is int and 0 <= z < K for z in ml)


def test_a_pose_without_a_cell_gives_empty_results(model_class, pose):
    model, _ = build_corpus(model_class, n_cells=2, n_words=3)
    absent = pose(50, 7, 7)
    assert model.get_ml_topics_for_pose(absent, True) == []
    assert model.computeMaxLikelihoodTopics(absent) == []
    for result in (model.get_ml_topics_and_ppx_for_pose(absent), model.get_topics_and_ppx_for_pose(absent)):
        assert result == ([], 0.0) and type(result) is tuple
    assert model.get_topics_for_pose(absent) == []  # the queries did not create a cell


def test_stored_log_likelihood_is_the_last_scoring(model_class, pose):
    model = model_class(V, K, 0.5, 0.1, 0.0)
    model.add_observation(pose(3), [1, 2, 2, 7])
    labels = model.get_topics_for_pose(pose(3))
    assert model.get_topics_and_ppx_for_pose(pose(3)) == (labels, 0.0)  # never scored
    model.get_ml_topics_for_pose(pose(3), False)
    assert model.get_topics_and_ppx_for_pose(pose(3)) == (labels, 0.0)  # False does not score

    _, ll = model.get_ml_topics_and_ppx_for_pose(pose(3))
    assert -math.inf < ll < 0.0
    assert model.get_topics_and_ppx_for_pose(pose(3)) == (labels, ll)
    # The log-likelihood is the sum of the logs of the stored word probabilities (kept as floats).
    word_prob = model.word_perplexity(pose(3), False)
    assert len(word_prob) == 4
    assert ll == pytest.approx(sum(math.log(p) for p in word_prob), rel=1e-6)

    # New counts change the next scoring, and get_ml_topics_for_pose(..., True) stores it too.
    model.add_observation(pose(3), [9, 9, 9])
    model.get_ml_topics_for_pose(pose(3), True)
    _, ll_after = model.get_topics_and_ppx_for_pose(pose(3))
    assert ll_after != ll and len(model.word_perplexity(pose(3), False)) == 7


@pytest.mark.parametrize("name", ["refine", "estimate"])
@pytest.mark.parametrize("args", [(), (None,), (None, True), (None, None), (0, True), ([0], False), ("cell", True)])
def test_cell_typed_methods_cannot_be_called(model_class, name, args):
    model = model_class(V, K, 0.5, 0.1, 0.0)
    model.add_observation(make_pose(model_class, 0), [1])
    with pytest.raises(TypeError):
        getattr(model, name)(*args)
    with pytest.raises(TypeError):
        getattr(model, name)(model, True)


@pytest.mark.parametrize(
    "name, text",
    [
        ("get_ml_topics_for_pose", "(self: {cls}, arg0: {pose}, arg1: bool) -> List[int]"),
        ("get_ml_topics_and_ppx_for_pose", "(self: {cls}, arg0: {pose}) -> Tuple[List[int], float]"),
        ("get_topics_and_ppx_for_pose", "(self: {cls}, arg0: {pose}) -> Tuple[List[int], float]"),
        ("computeMaxLikelihoodTopics", "(self: {cls}, arg0: {pose}) -> List[int]"),
        ("update_gamma", "(self: {cls}) -> None"),
        ("enable_auto_topics_size", "(self: {cls}, arg0: bool) -> None"),
        ("refine", "(self: {cls}, arg0: navro::Cell, arg1: bool) -> None"),
        ("estimate", "(self: {cls}, arg0: navro::Cell, arg1: bool) -> List[int]"),
    ],
)
def test_inference_signature_texts(model_class, name, text):
    expected = name + text.format(cls=f"_talvopy.{model_class.__name__}", pose=pose_text(model_class))
    assert getattr(model_class, name).__doc__ == expected + "\n"


def test_parallel_refine_signature_text():
    overloads = "\n".join(
        f"{i}. parallel_refine(arg0: _talvopy.{cls.__name__}, arg1: int) -> None\n"
        for i, cls in enumerate(MODEL_CLASSES, start=1)
    )
    assert _talvopy.parallel_refine.__doc__ == (
        "parallel_refine(*args, **kwargs)\nOverloaded function.\n\n" + overloads
    )


# --- parallel_refine ---


@pytest.mark.parametrize("n_threads", [0, -3])
def test_no_threads_refine_nothing(model_class, n_threads):
    model, words_at = build_corpus(model_class)
    before = labels_of(model, words_at)
    assert _talvopy.parallel_refine(model, n_threads) is None
    assert labels_of(model, words_at) == before
    # The same corpus does change under one real sweep (200 words, each keeping its label with
    # probability well below 1), so the check above is not vacuous.
    _talvopy.parallel_refine(model, 1)
    assert labels_of(model, words_at) != before


@pytest.mark.parametrize("n_threads", [1, 2, 8, 64], ids=lambda n: f"{n}threads")
def test_sweeps_keep_the_counts_equal_to_the_labels(model_class, n_threads):
    # 64 threads for 10 cells: the extra workers have nothing to take.
    model, words_at = build_corpus(model_class)
    before = labels_of(model, words_at)
    for _ in range(3):
        assert _talvopy.parallel_refine(model, n_threads) is None
        assert_counts_match_labels(model, words_at)
    assert labels_of(model, words_at) != before


def test_parallel_refine_on_a_model_without_cells(model_class):
    model = model_class(V, K, 0.5, 0.1, 0.0)
    assert _talvopy.parallel_refine(model, 4) is None
    assert model.get_topic_weights() == [0] * K


def test_each_class_and_a_subclass_reach_their_own_overload(model_class):
    class Derived(model_class):
        pass

    for cls in (model_class, Derived):
        model, words_at = build_corpus(model_class, n_cells=3, n_words=5, construct=cls)
        _talvopy.parallel_refine(model, 2)
        assert_counts_match_labels(model, words_at)


@pytest.mark.parametrize(
    "call",
    [
        lambda m: _talvopy.parallel_refine(model=m, n_threads=4),
        lambda m: _talvopy.parallel_refine(m, n_threads=4),
        lambda m: _talvopy.parallel_refine(m, 4.0),
        lambda m: _talvopy.parallel_refine(m, "4"),
        lambda m: _talvopy.parallel_refine(m, 2**31),
        lambda m: _talvopy.parallel_refine(None, 2),
        lambda m: _talvopy.parallel_refine(type(m), 2),
        lambda m: _talvopy.parallel_refine(m),
        lambda m: _talvopy.parallel_refine(m, 2, 2),
    ],
    ids=["keywords", "keyword_threads", "float", "str", "int_overflow", "none", "class", "one_arg", "three_args"],
)
def test_parallel_refine_refuses_unmatched_arguments(model_class, call):
    model, words_at = build_corpus(model_class, n_cells=3, n_words=5)
    before = labels_of(model, words_at)
    with pytest.raises(TypeError):
        call(model)
    assert labels_of(model, words_at) == before


def test_sweeps_with_automatic_topic_count_sample_only_active_topics(model_class):
    K_slots = 50
    model = model_class(V, K_slots, 0.5, 0.1, 1.0)
    model.enable_auto_topics_size(True)
    rnd = random.Random(2)
    words_at = {}
    for i in range(10):
        pose = tuple(make_pose(model_class, i))
        words_at[pose] = [rnd.randrange(V) for _ in range(20)]
        model.add_observation(list(pose), words_at[pose])
    # Growth with gamma 1 behaves like a table count after 200 draws: well above 3 and far
    # below 50 (expected about six open topics).
    assert 3 < model.active_K < K_slots

    def max_label():
        return max(max(labels) for labels in labels_of(model, words_at).values())

    for _ in range(5):
        _talvopy.parallel_refine(model, 4)
        assert max_label() < model.active_K <= K_slots
        assert_counts_match_labels(model, words_at)

    # Switched off, every topic has prior weight 1 again, yet refinement keeps to the first
    # active_K topics, which stays where growth left it.
    model.enable_auto_topics_size(False)
    active = model.active_K
    for _ in range(5):
        _talvopy.parallel_refine(model, 4)
        assert model.active_K == active
        assert max_label() < active


def test_sweeps_without_global_updates_leave_the_topic_model_alone(model_class):
    model, words_at = build_corpus(model_class)
    topic_model, weights = model.get_topic_model(), model.get_topic_weights()
    labels = labels_of(model, words_at)
    model.update_global_model = False
    for _ in range(3):
        _talvopy.parallel_refine(model, 4)
    assert model.get_topic_model() == topic_model
    assert model.get_topic_weights() == weights
    assert labels_of(model, words_at) != labels


def test_separated_vocabularies_are_recovered(model_class):
    # Three topics, each with a vocabulary of its own; every document draws from one vocabulary.
    # Documents sit at distinct, non-adjacent times with g_sigma 0, so only the topic model
    # links them. Smaller priors sometimes leave two vocabularies stuck in one topic (about 1
    # run in 100 with alpha 0.1, beta 0.1); with alpha 2 and beta 1 all three vocabularies were
    # recovered, every word labelled as its vocabulary, in 6000 of 6000 trial runs of this
    # set-up after 30 sweeps and in 6000 of 6000 after the 60 used here. The 90 % bound below
    # leaves room for stray words on top of that.
    n_topics, per_vocab, docs_per_topic, n_words = 3, 10, 8, 20
    model = model_class(n_topics * per_vocab, n_topics, 2.0, 1.0, 0.0)
    model.g_sigma = 0.0
    rnd = random.Random(3)
    docs = []
    for d in range(n_topics * docs_per_topic):
        vocab = d % n_topics
        pose = make_pose(model_class, 3 * d)
        model.add_observation(pose, [vocab * per_vocab + rnd.randrange(per_vocab) for _ in range(n_words)])
        docs.append((pose, vocab))
    for _ in range(60):
        _talvopy.parallel_refine(model, 4)

    votes = collections.defaultdict(collections.Counter)
    for pose, vocab in docs:
        labels = model.get_ml_topics_for_pose(pose, False)
        assert len(labels) == n_words
        votes[vocab].update(labels)
    topic_of = {vocab: votes[vocab].most_common(1)[0][0] for vocab in range(n_topics)}
    assert sorted(topic_of.values()) == list(range(n_topics))
    for vocab in range(n_topics):
        assert votes[vocab][topic_of[vocab]] >= 0.9 * docs_per_topic * n_words
