"""Observation intake from Python: add_observation, addObservations, get_topics_for_pose, and
the automatic topic count switches that intake drives."""

import array
import collections.abc
import random

import pytest

import _talvopy
from conftest import POSE_LENGTH, make_pose

V, K = 10, 4

# The demangled native iterator type that the two range overloads of add_observation take.
ITERATOR = "__gnu_cxx::__normal_iterator<int const*, std::vector<int, std::allocator<int> > >"


def new_model(model_class, V=V, K=K, gamma=0.0):
    return model_class(V, K, 0.1, 0.1, gamma)


def pose_text(model_class):
    return f"Annotated[List[int], FixedSize({POSE_LENGTH[model_class]})]"


def add_observation_signatures(model_class):
    cls = f"_talvopy.{model_class.__name__}"
    pose = pose_text(model_class)
    return [
        f"(self: {cls}, arg0: {pose}, arg1: List[int]) -> None",
        f"(self: {cls}, arg0: {pose}, arg1: {ITERATOR}, arg2: {ITERATOR}, arg3: bool) -> None",
        f"(self: {cls}, arg0: {pose}, arg1: {ITERATOR}, arg2: {ITERATOR}, arg3: bool, "
        f"arg4: {ITERATOR}, arg5: {ITERATOR}) -> None",
    ]


def cell_count(model):
    """The number of registered cells, read from the refusal to forget a cell past the last id."""
    with pytest.raises(IndexError) as refused:
        model.forget(2**31 - 1)
    return int(str(refused.value).rsplit(" for ", 1)[1].split()[0])


def expected_counts(observations):
    """Topic weights and topic model implied by (word, topic) pairs that entered the model."""
    weights = [0] * K
    topic_model = [[0] * V for _ in range(K)]
    for word, topic in observations:
        weights[topic] += 1
        topic_model[topic][word] += 1
    return weights, topic_model


class WordSequence(collections.abc.Sequence):
    """A sequence that is neither list nor tuple."""

    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, i):
        return self._items[i]


# --- Accepted forms ---

@pytest.mark.parametrize(
    "words",
    [[3, 4, 5], (3, 4, 5), range(3, 6), array.array("i", [3, 4, 5]), WordSequence([3, 4, 5])],
    ids=["list", "tuple", "range", "array", "sequence"],
)
def test_any_int_sequence_serves_as_word_list(model_class, pose, words):
    model = new_model(model_class)
    assert model.add_observation(pose(7), words) is None
    topics = model.get_topics_for_pose(pose(7))
    assert len(topics) == 3 and all(0 <= z < K for z in topics)
    assert sum(model.get_topic_weights()) == 3
    per_word = [sum(row[w] for row in model.get_topic_model()) for w in range(V)]
    assert per_word == [0, 0, 0, 1, 1, 1, 0, 0, 0, 0]


def test_list_and_tuple_name_the_same_pose(model_class, pose):
    model = new_model(model_class)
    model.addObservations(tuple(pose(5, 1, 2)), [1], [3], True)
    model.addObservations(pose(5, 1, 2), [2], [0], True)
    assert model.get_topics_for_pose(tuple(pose(5, 1, 2))) == [3, 0]
    assert cell_count(model) == 1


def test_empty_word_list_registers_a_cell_and_nothing_else(model_class, pose):
    model = new_model(model_class)
    assert model.add_observation(pose(7), []) is None
    assert model.get_topics_for_pose(pose(7)) == []
    assert cell_count(model) == 1
    assert model.get_topic_weights() == [0] * K
    model.add_observation(pose(7), [])
    assert cell_count(model) == 1


def test_second_call_for_a_pose_appends(model_class, pose):
    model = new_model(model_class)
    model.addObservations(pose(2), [1], [3], True)
    model.add_observation(pose(2), [2, 3])
    topics = model.get_topics_for_pose(pose(2))
    assert len(topics) == 3 and topics[0] == 3
    model.addObservations(pose(2), [4, 5], [1, 2], True)
    assert model.get_topics_for_pose(pose(2)) == topics + [1, 2]
    assert cell_count(model) == 1


def test_get_topics_for_unknown_pose_is_empty_and_creates_nothing(model_class, pose):
    model = new_model(model_class)
    assert model.get_topics_for_pose(pose(9)) == []
    assert cell_count(model) == 0
    model.addObservations(pose(1), [1, 2], [0, 1], True)
    assert model.get_topics_for_pose(pose(9)) == []
    assert cell_count(model) == 1


def test_returned_labels_are_a_copy(model_class, pose):
    model = new_model(model_class)
    model.addObservations(pose(1), [1, 2], [0, 1], True)
    labels = model.get_topics_for_pose(pose(1))
    labels[0] = 3
    labels.append(2)
    assert model.get_topics_for_pose(pose(1)) == [0, 1]


# --- addObservations ---

def test_addObservations_without_topics_acts_like_add_observation(model_class, pose):
    model = new_model(model_class)
    model.addObservations(pose(7), [3, 4], [], True)
    topics = model.get_topics_for_pose(pose(7))
    assert len(topics) == 2
    assert (model.get_topic_weights(), model.get_topic_model()) == expected_counts(zip([3, 4], topics))


def test_addObservations_uses_given_topics_and_ignores_extras(model_class, pose):
    model = new_model(model_class)
    model.addObservations(pose(7), [3, 4], [2, 0, 1], True)
    assert model.get_topics_for_pose(pose(7)) == [2, 0]
    assert (model.get_topic_weights(), model.get_topic_model()) == expected_counts([(3, 2), (4, 0)])


def test_addObservations_without_update_leaves_the_topic_model(model_class, pose):
    model = new_model(model_class)
    model.addObservations(pose(1), [5], [3], True)
    before = model.get_topic_weights(), model.get_topic_model()
    model.addObservations(pose(5, 1, 1), [3, 3, 9], [1, 1, 0], False)
    assert model.get_topics_for_pose(pose(5, 1, 1)) == [1, 1, 0]
    assert (model.get_topic_weights(), model.get_topic_model()) == before


def test_update_global_model_false_keeps_counts_while_cells_fill(model_class, pose):
    model = new_model(model_class)
    model.addObservations(pose(1), [5], [3], True)
    before = model.get_topic_weights(), model.get_topic_model()
    model.update_global_model = False
    model.add_observation(pose(2), [1, 2, 3])
    model.addObservations(pose(3), [4], [0], True)
    assert len(model.get_topics_for_pose(pose(2))) == 3
    assert model.get_topics_for_pose(pose(3)) == [0]
    assert (model.get_topic_weights(), model.get_topic_model()) == before
    model.update_global_model = True
    model.addObservations(pose(3), [4], [2], True)
    assert model.get_topic_weights() == [0, 0, 1, 1]


def test_counts_match_the_labels_of_all_cells(model_class, pose):
    # A mixed stream: drawn and given topics, repeated poses, some words kept out of the
    # model-wide counts. Afterwards the counts must be exactly those of the counted words.
    rng = random.Random(7)
    model = new_model(model_class)
    words_at = collections.defaultdict(list)
    counted_at = collections.defaultdict(list)
    for step in range(60):
        p = tuple(pose(rng.randrange(4), rng.randrange(3), rng.randrange(3)))
        words = [rng.randrange(V) for _ in range(rng.randrange(4))]
        counted = step % 7 != 3
        if step % 3 == 0:
            model.addObservations(p, words, [rng.randrange(K) for _ in words], counted)
        elif step % 3 == 1:
            model.addObservations(p, words, [], counted)
        else:
            model.add_observation(p, words)
            counted = True
        words_at[p] += words
        counted_at[p] += [counted] * len(words)
    pairs = []
    for p, words in words_at.items():
        topics = model.get_topics_for_pose(p)
        assert len(topics) == len(words)
        pairs += [(w, z) for w, z, c in zip(words, topics, counted_at[p]) if c]
    assert (model.get_topic_weights(), model.get_topic_model()) == expected_counts(pairs)
    assert cell_count(model) == len(words_at)


# --- Cells and adjacency ---

@pytest.mark.parametrize("model_class", [_talvopy.TALVO_xy, _talvopy.TALVO_txy], ids=lambda c: c.__name__)
def test_adjacent_time_steps_are_separate_linked_cells(model_class):
    # No word enters the model-wide counts, so every topic scores alike except through the
    # neighbourhood: each cell's maximum-likelihood label is then its neighbour's label
    # (or topic 0 on a tie, for a cell without neighbours).
    model = new_model(model_class)
    model.addObservations([5, 2, 3], [0], [1], False)
    model.addObservations([6, 2, 3], [0], [2], False)
    model.addObservations([9, 2, 3], [0], [3], False)
    assert model.get_topics_for_pose([5, 2, 3]) == [1]
    assert model.get_topics_for_pose([6, 2, 3]) == [2]
    assert model.get_topics_for_pose([9, 2, 3]) == [3]
    assert cell_count(model) == 3
    assert model.get_ml_topics_for_pose([5, 2, 3], False) == [2]
    assert model.get_ml_topics_for_pose([6, 2, 3], False) == [1]
    assert model.get_ml_topics_for_pose([9, 2, 3], False) == [0]


# --- Refused input ---

REFUSED = [
    ("word-negative", lambda m, p: m.add_observation(p, [1, -1]), IndexError,
     "word -1 is out of range for V = 10"),
    ("word-V", lambda m, p: m.add_observation(p, [1, 10]), IndexError, "word 10 is out of range for V = 10"),
    ("given-word-V", lambda m, p: m.addObservations(p, [2, 10], [0, 1], True), IndexError,
     "word 10 is out of range for V = 10"),
    ("topic-negative", lambda m, p: m.addObservations(p, [1, 2], [0, -1], True), IndexError,
     "topic -1 is out of range for K = 4"),
    ("topic-K", lambda m, p: m.addObservations(p, [1, 2], [0, 4], True), IndexError,
     "topic 4 is out of range for K = 4"),
    ("short-topics", lambda m, p: m.addObservations(p, [1, 2, 3], [0, 1], True), ValueError,
     "2 topics given for 3 words"),
    ("word-beyond-int32", lambda m, p: m.add_observation(p, [1, 2**31]), TypeError, None),
    ("word-below-int32", lambda m, p: m.add_observation(p, [1, -2**31 - 1]), TypeError, None),
    ("topic-beyond-int32", lambda m, p: m.addObservations(p, [1], [2**31], True), TypeError, None),
    ("float-word", lambda m, p: m.add_observation(p, [1, 2.0]), TypeError, None),
    ("str-words", lambda m, p: m.add_observation(p, "123"), TypeError, None),
    ("bytes-words", lambda m, p: m.add_observation(p, b"123"), TypeError, None),
]


def snapshot(model, poses):
    return (model.get_topic_weights(), model.get_topic_model(), [model.get_topics_for_pose(p) for p in poses],
            model.active_K, cell_count(model), model.perplexity(True))


@pytest.mark.parametrize("at", ["known-pose", "new-pose"])
@pytest.mark.parametrize("call, error, message", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_refused_input_changes_nothing(model_class, pose, at, call, error, message):
    model = new_model(model_class)
    known = [pose(1), pose(2, 1, 0)]
    model.add_observation(known[0], [1, 2, 3])
    model.addObservations(known[1], [4, 5], [3, 2], True)
    target = known[0] if at == "known-pose" else pose(3, 0, 1)
    before = snapshot(model, known + [target])
    with pytest.raises(error) as raised:
        call(model, target)
    if message is not None:
        assert str(raised.value) == message
    assert snapshot(model, known + [target]) == before
    # The refused call left no half-registered cell behind: the target and a further new pose
    # still get cells of their own.
    model.addObservations(target, [6], [1], True)
    model.addObservations(pose(4, 1, 1), [7], [2], True)
    assert model.get_topics_for_pose(target)[-1:] == [1]
    assert model.get_topics_for_pose(pose(4, 1, 1)) == [2]
    assert cell_count(model) == (4 if at == "new-pose" else 3)


@pytest.mark.parametrize("wrong", [[], [5, 1], [5, 1, 2, 3], 5, None, "5"])
def test_pose_of_wrong_length_or_kind_does_not_match(model_class, wrong):
    model = new_model(model_class)
    with pytest.raises(TypeError):
        model.add_observation(wrong, [1])
    with pytest.raises(TypeError):
        model.get_topics_for_pose(wrong)
    assert cell_count(model) == 0


def test_time_only_model_refuses_three_coordinates():
    model = new_model(_talvopy.TALVO_t)
    with pytest.raises(TypeError):
        model.add_observation([5, 1, 2], [1])
    model.add_observation((5,), [1])
    assert len(model.get_topics_for_pose([5])) == 1


@pytest.mark.parametrize("model_class", [_talvopy.TALVO_txy, _talvopy.TALVO_xy], ids=lambda c: c.__name__)
def test_spatial_models_refuse_a_time_only_pose(model_class):
    model = new_model(model_class)
    with pytest.raises(TypeError):
        model.add_observation([7], [1])
    model.add_observation([7, 0, 0], [1])
    assert len(model.get_topics_for_pose([7, 0, 0])) == 1


# --- add_observation overloads ---

@pytest.mark.parametrize(
    "extra",
    [(), ("WORDS", True), ("WORDS", "WORDS", True), ("WORDS", "WORDS", True, "WORDS", "WORDS"), ("WORDS", [1])],
    ids=["one", "three", "four", "six", "three-lists"],
)
def test_other_than_two_arguments_lists_all_three_signatures(model_class, pose, extra):
    model = new_model(model_class)
    args = [pose(1)] + [[1, 2] if a == "WORDS" else a for a in extra]
    with pytest.raises(TypeError) as raised:
        model.add_observation(*args)
    text = str(raised.value)
    assert text.startswith("add_observation(): incompatible function arguments.")
    for number, signature in enumerate(add_observation_signatures(model_class), start=1):
        assert f"\n    {number}. {signature}\n" in text
    assert cell_count(model) == 0


def test_add_observation_signature_list(model_class):
    name = model_class.__name__
    overloads = "".join(
        f"\n{number}. add_observation{signature}\n"
        for number, signature in enumerate(add_observation_signatures(model_class), start=1)
    )
    assert model_class.add_observation.__doc__ == f"add_observation(*args, **kwargs)\nOverloaded function.\n{overloads}"
    assert model_class.addObservations.__doc__ == (
        f"addObservations(self: _talvopy.{name}, arg0: {pose_text(model_class)}, arg1: List[int], "
        "arg2: List[int], arg3: bool) -> None\n"
    )


# --- Automatic topic count ---

@pytest.mark.parametrize("enable", [True, False])
def test_auto_topics_refused_when_gamma_is_zero(model_class, enable):
    model = new_model(model_class, K=10, gamma=0.0)
    with pytest.raises(RuntimeError) as raised:
        model.enable_auto_topics_size(enable)
    assert str(raised.value) == "Cannot enable auto topic size when gamma is 0"
    assert model.active_K == 10
    model.add_observation(make_pose(model_class, 0), list(range(V)) * 20)
    assert max(model.get_topics_for_pose(make_pose(model_class, 0))) >= 3  # prior draw still spans all topics


def test_auto_topics_switch_on_and_off(model_class, pose):
    model = new_model(model_class, K=10, gamma=0.5)
    assert model.enable_auto_topics_size(False) is None
    assert model.active_K == 10
    assert model.enable_auto_topics_size(True) is None
    assert model.active_K == 3
    # While on, the prior draw only reaches the open topics and the one held out.
    for step in range(30):
        model.add_observation(pose(step), [step % V])
        assert all(z < model.active_K for z in model.get_topics_for_pose(pose(step)))
    grown = model.active_K
    model.enable_auto_topics_size(False)
    assert model.active_K == grown
    if grown < model.K:
        model.add_observation(pose(99), list(range(V)) * 40)
        assert max(model.get_topics_for_pose(pose(99))) >= grown


def test_update_gamma_applies_the_pattern_without_checking_gamma(model_class):
    model = new_model(model_class, K=10, gamma=0.0)
    assert model.update_gamma() is None
    assert model.active_K == 3


def test_two_topics_stay_two_with_auto_topics(model_class):
    model = new_model(model_class, K=2, gamma=0.5)
    model.enable_auto_topics_size(True)
    assert model.active_K == 2


@pytest.mark.parametrize("counted, active_K", [(True, 5), (False, 3)])
def test_word_on_the_held_out_topic_opens_it_before_the_next_word(model_class, pose, counted, active_K):
    # Topic 2 is held out; the first word opens it and holds out 3, which the second word opens.
    # Without the model-wide counts the recomputation finds every topic from 2 up still empty.
    model = new_model(model_class, K=10, gamma=0.5)
    model.enable_auto_topics_size(True)
    model.addObservations(pose(0), [1, 2], [2, 3], counted)
    assert model.active_K == active_K


def test_nan_gamma_with_auto_topics_refuses_drawn_words_without_a_new_cell(model_class, pose):
    model = model_class(10, 4, 0.1, 0.1, float("nan"))
    model.enable_auto_topics_size(True)
    with pytest.raises(RuntimeError, match="Should be unreachable"):
        model.add_observation(pose(1), [1, 2])
    assert model.get_topics_for_pose(pose(1)) == []
    with pytest.raises(IndexError, match="out of range for 0 cells"):
        model.forget(0)
    model.addObservations(pose(1), [1, 2], [0, 1], True)  # given topics need no draw
    assert model.get_topics_for_pose(pose(1)) == [0, 1]
