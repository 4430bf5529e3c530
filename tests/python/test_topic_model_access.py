"""Reading, replacing and editing the model-wide topic model from Python, scrambling every
label, and emptying cells."""

import random
import re

import pytest

import _talvopy
from conftest import counts_from_labels, make_pose

V, K = 10, 4
INT_MAX = 2**31 - 1


def new_model(model_class, K=K, gamma=0.0):
    return model_class(V, K, 0.5, 0.1, gamma)


def flat_model(K=K):
    """A flat topic model whose entry k*V + w is distinct for every (k, w)."""
    return [10 * k + w for k in range(K) for w in range(V)]


def corpus(model_class, n_cells=3, n_words=6, seed=0, **kwargs):
    """A model with n_cells cells at times 0, 1, ...; returns it with {pose: words}."""
    model = new_model(model_class, **kwargs)
    rnd = random.Random(seed)
    words_at = {}
    for t in range(n_cells):
        pose = tuple(make_pose(model_class, t))
        words_at[pose] = [rnd.randrange(V) for _ in range(n_words)]
        model.add_observation(list(pose), words_at[pose])
    return model, words_at


def counts(model):
    return model.get_topic_model(), model.get_topic_weights()


def labels_of(model, words_at):
    return {pose: model.get_topics_for_pose(list(pose)) for pose in words_at}


def cell_count(model):
    """The number of cells, read from the refusal to forget a cell past the last id."""
    with pytest.raises(IndexError) as refused:
        model.forget(INT_MAX)
    return int(re.search(r"for (\d+) cells$", str(refused.value)).group(1))


# --- reading and replacing ---


def test_fresh_model_has_an_empty_topic_model(model_class):
    assert counts(new_model(model_class)) == ([[0] * V for _ in range(K)], [0] * K)


@pytest.mark.parametrize("extra", [[], [99, 99]], ids=["exact", "longer"])
@pytest.mark.parametrize("unused", [[], [5, -7, 123]], ids=["empty", "ignored"])
def test_set_topic_model_round_trip(model_class, extra, unused):
    model, words_at = corpus(model_class)
    labels = labels_of(model, words_at)
    flat = flat_model()
    assert model.set_topic_model(tuple(flat + extra), unused) is None
    rows = [flat[k * V : (k + 1) * V] for k in range(K)]
    assert counts(model) == (rows, [sum(row) for row in rows])
    assert labels_of(model, words_at) == labels  # the cells are not touched


@pytest.mark.parametrize("length", [0, 1, K * V - 1])
def test_set_topic_model_refuses_a_short_list(model_class, length):
    model = new_model(model_class)
    model.set_topic_model(flat_model(), [])
    before = counts(model)
    with pytest.raises(ValueError, match=f"^topic model has {length} entries, fewer than K \\* V = {K * V}$"):
        model.set_topic_model([1] * length, [])
    assert counts(model) == before


@pytest.mark.parametrize(
    "flat, unused",
    [("0" * (K * V), []), (b"\0" * (K * V), []), ([0.0] * (K * V), []), (None, []), ([0] * (K * V), None),
     ([0] * (K * V - 1) + [2**31], [])],
    ids=["str", "bytes", "floats", "none", "unused_none", "int_overflow"],
)
def test_set_topic_model_refuses_unconvertible_lists(flat, unused):
    model = new_model(_talvopy.TALVO_t)
    with pytest.raises(TypeError):
        model.set_topic_model(flat, unused)
    assert counts(model) == ([[0] * V for _ in range(K)], [0] * K)


def test_returned_lists_are_copies(model_class):
    model = new_model(model_class)
    model.set_topic_model(flat_model(), [])
    before = counts(model)
    topic_model, weights = counts(model)
    topic_model[0][0] = -5
    topic_model.append([1])
    weights[1] = 1000
    assert counts(model) == before


# --- direct edits ---


def test_add_count(model_class):
    model = new_model(model_class)
    model.add_count(3, 2, 0)
    assert counts(model) == ([[0] * V for _ in range(K)], [0] * K)
    model.add_count(3, 2, -2)  # counts have no lower bound
    model.add_count(5, 2, 7)
    topic_model, weights = counts(model)
    assert weights == [0, 0, 5, 0]
    assert topic_model[2][3] == -2 and topic_model[2][5] == 7
    assert sum(map(sum, topic_model)) == 5


def test_relabel(model_class):
    model = new_model(model_class)
    model.relabel(4, 2, 2)
    assert counts(model) == ([[0] * V for _ in range(K)], [0] * K)
    model.relabel(4, 0, 1)
    topic_model, weights = counts(model)
    assert weights == [-1, 1, 0, 0]
    assert topic_model[0][4] == -1 and topic_model[1][4] == 1
    assert sum(map(abs, sum(topic_model, []))) == 2


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.add_count(V, 0, 1), "word 10 is out of range for V = 10"),
        (lambda m: m.add_count(-1, 0, 1), "word -1 is out of range for V = 10"),
        (lambda m: m.add_count(0, K, 1), "topic 4 is out of range for K = 4"),
        (lambda m: m.add_count(0, -1, 0), "topic -1 is out of range for K = 4"),  # refused even with 0
        (lambda m: m.relabel(V, 0, 1), "word 10 is out of range for V = 10"),
        (lambda m: m.relabel(0, K, 0), "topic 4 is out of range for K = 4"),
        (lambda m: m.relabel(0, 0, K), "topic 4 is out of range for K = 4"),
        (lambda m: m.relabel(0, -2, -2), "topic -2 is out of range for K = 4"),  # refused even when equal
    ],
)
def test_edits_outside_the_model_are_refused(model_class, call, message):
    model = new_model(model_class)
    model.set_topic_model(flat_model(), [])
    before = counts(model)
    with pytest.raises(IndexError, match=f"^{message}$"):
        call(model)
    assert counts(model) == before


# --- scrambling labels ---


@pytest.mark.parametrize("update_global_model", [True, False])
def test_shuffle_topics_keeps_the_counts_equal_to_the_labels(model_class, update_global_model):
    model, words_at = corpus(model_class, n_cells=5, n_words=20)
    labels = labels_of(model, words_at)
    model.update_global_model = update_global_model  # the shuffle moves the global counts anyway
    assert model.shuffle_topics() is None
    assert counts(model) == counts_from_labels(model, words_at)
    assert labels_of(model, words_at) != labels  # 100 fresh draws over 4 topics


def test_shuffle_topics_draws_over_all_topics_not_only_active_ones(model_class, pose):
    model = new_model(model_class, K=50, gamma=0.01)
    model.enable_auto_topics_size(True)
    words_at = {}
    for t in range(5):
        words_at[tuple(pose(t))] = [(t + i) % V for i in range(20)]
        model.add_observation(pose(t), words_at[tuple(pose(t))])
    active = model.active_K
    # With gamma 0.01 intake opens a topic about once per 200 words, so after 100 words
    # active_K is 3 or 4 and exceeds 10 with probability below 1e-7.
    assert active <= 10
    model.shuffle_topics()
    drawn = {z for labels in labels_of(model, words_at).values() for z in labels}
    # 100 uniform draws over 50 topics all stay below active_K with probability <= 0.2^100.
    assert max(drawn) >= active and drawn <= set(range(50))
    assert counts(model) == counts_from_labels(model, words_at)


def test_shuffle_topics_is_the_same_for_equal_models(model_class, pose):
    models = [new_model(model_class) for _ in range(2)]
    observed = [(pose(t), [t % V, (3 * t) % V, 7], [t % K, 0, 1]) for t in range(6)]
    for model in models:
        for p, words, topics in observed:
            model.addObservations(p, words, topics, True)
    for _ in range(2):  # each model draws from its own generator, so both go on alike
        for model in models:
            model.shuffle_topics()
        first, second = ([m.get_topics_for_pose(p) for p, _, _ in observed] for m in models)
        assert first == second
    assert counts(models[0]) == counts(models[1])


# --- emptying cells ---


@pytest.mark.parametrize("update_global_model", [True, False])
def test_forget_empties_one_cell(model_class, update_global_model):
    model, words_at = corpus(model_class, n_cells=3, n_words=6)
    _talvopy.parallel_refine(model, 2)
    model.update_global_model = update_global_model  # forgetting moves the global counts anyway
    poses = list(words_at)
    kept = {p: words_at[p] for p in poses if p != poses[1]}
    kept_labels = labels_of(model, kept)

    assert model.forget(1) is True
    assert model.get_topics_for_pose(list(poses[1])) == []
    assert labels_of(model, kept) == kept_labels
    assert counts(model) == counts_from_labels(model, kept)
    after = counts(model)
    assert model.forget(1) is True  # already empty
    assert counts(model) == after
    assert cell_count(model) == 3  # the cell stays, at its pose and id

    model.update_global_model = True
    model.add_observation(list(poses[1]), [2, 2])  # goes into the same, emptied cell
    assert cell_count(model) == 3
    assert counts(model) == counts_from_labels(model, {**kept, poses[1]: [2, 2]})


@pytest.mark.parametrize("n_cells", [0, 1])
def test_random_forget_needs_two_cells(model_class, n_cells):
    model, words_at = corpus(model_class, n_cells=n_cells)
    before = counts(model), labels_of(model, words_at)
    assert model.forget(-1) is True
    assert (counts(model), labels_of(model, words_at)) == before


@pytest.mark.parametrize("random_id", [-1, -(2**31)])
def test_random_forget_never_picks_the_newest_cell(model_class, random_id):
    model, words_at = corpus(model_class, n_cells=3, n_words=4)
    poses = list(words_at)
    newest = model.get_topics_for_pose(list(poses[2]))
    forgotten = set()
    for _ in range(30):
        model.forget(random_id)
        emptied = [p for p in poses if model.get_topics_for_pose(list(p)) == []]
        assert len(emptied) == 1 and emptied[0] != poses[2]
        forgotten.add(emptied[0])
        model.add_observation(list(emptied[0]), words_at[emptied[0]])  # refill the same cell
        assert counts(model) == counts_from_labels(model, words_at)
    assert model.get_topics_for_pose(list(poses[2])) == newest
    assert forgotten == set(poses[:2])  # each older cell is picked; 30 equal picks: p = 2^-29


@pytest.mark.parametrize("cell_id", [3, INT_MAX])
def test_forget_past_the_last_cell_is_refused(model_class, cell_id):
    model, words_at = corpus(model_class, n_cells=3)
    before = counts(model), labels_of(model, words_at)
    with pytest.raises(IndexError, match=f"^cell id {cell_id} is out of range for 3 cells$"):
        model.forget(cell_id)
    assert (counts(model), labels_of(model, words_at)) == before


@pytest.mark.parametrize(
    "name, text",
    [
        ("get_topic_weights", "(self: {cls}) -> List[int]"),
        ("get_topic_model", "(self: {cls}) -> List[List[int]]"),
        ("add_count", "(self: {cls}, arg0: int, arg1: int, arg2: int) -> None"),
        ("relabel", "(self: {cls}, arg0: int, arg1: int, arg2: int) -> None"),
        ("shuffle_topics", "(self: {cls}) -> None"),
        ("forget", "(self: {cls}, arg0: int) -> bool"),
        ("set_topic_model", "(self: {cls}, arg0: List[int], arg1: List[int]) -> None"),
    ],
)
def test_model_access_signature_texts(model_class, name, text):
    assert getattr(model_class, name).__doc__ == name + text.format(cls=f"_talvopy.{model_class.__name__}") + "\n"
