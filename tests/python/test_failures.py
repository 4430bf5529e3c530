"""Failures reach Python as their documented exceptions and leave a model that still works:
an exception on a refinement worker, an allocation that cannot be satisfied, refused input,
a Python error raised while an argument is read, and objects that hold no model at all."""

import re
import subprocess
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _talvopy

from conftest import POSE_LENGTH, assert_counts_match_labels, make_pose

INT_MAX = 2**31 - 1


def cell_count(model):
    with pytest.raises(IndexError) as error:
        model.forget(INT_MAX)
    return int(re.search(r"for (\d+) cells", str(error.value)).group(1))


@pytest.mark.parametrize("K", [3, 20, 50], ids=lambda k: f"K{k}")
@pytest.mark.parametrize("n_threads", [1, 4])
def test_worker_exception_reaches_python_and_the_model_stays_usable(model_class, K, n_threads):
    # With beta = 0 an empty open topic weighs 0/0, so every draw meets a total that is not a
    # number, which the index draw refuses on the worker thread: by its scan up to 20 topics,
    # by its halving search above (K = 50), rather than sending every word to topic 0.
    model = model_class(10, K, 0.1, 0.0, 0.0)
    words_at = {}
    for t in range(12):
        pose = tuple(make_pose(model_class, t, t % 3, 0))
        words_at[pose] = [(t + i) % 10 for i in range(5)]
        model.addObservations(list(pose), words_at[pose], [i % 2 for i in range(5)], True)

    with pytest.raises(RuntimeError, match="^Should be unreachable$"):
        _talvopy.parallel_refine(model, n_threads)

    # Every worker was joined and no count went astray: each label change moved the counts
    # in full, and the throwing draw changed nothing.
    assert_counts_match_labels(model, words_at)
    pose = list(next(iter(words_at)))
    assert len(model.get_ml_topics_for_pose(pose, True)) == 5
    model.perplexity(True)
    new_pose = tuple(make_pose(model_class, 99))
    model.addObservations(list(new_pose), [3, 4], [0, 1], True)
    words_at[new_pose] = [3, 4]
    assert cell_count(model) == 13
    assert_counts_match_labels(model, words_at)
    with pytest.raises(RuntimeError, match="^Should be unreachable$"):  # fails again, the same way
        _talvopy.parallel_refine(model, n_threads)
    assert_counts_match_labels(model, words_at)


def test_a_worker_exception_on_a_sound_model_does_not_happen():
    # The counterpart: the same data with beta > 0 refines without error on many threads.
    model = _talvopy.TALVO_txy(10, 5, 0.1, 0.1, 0.0)
    words_at = {}
    for t in range(12):
        pose = (t, t % 3, 0)
        words_at[pose] = [(t + i) % 10 for i in range(5)]
        model.add_observation(list(pose), words_at[pose])
    for _ in range(3):
        _talvopy.parallel_refine(model, 8)
    assert_counts_match_labels(model, words_at)


def _under_address_sanitizer():
    try:
        with open("/proc/self/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


def _reservation_can_fail(n_bytes):
    """Whether the kernel refuses a single reservation this large instead of promising it."""
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            mode = int(f.read())
        with open("/proc/meminfo") as f:
            info = {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f}
    except OSError:
        return False
    return mode == 2 or (mode == 0 and n_bytes > info["MemTotal"] + info.get("SwapTotal", 0))


def test_impossible_allocation_is_memory_error_and_others_still_work(model_class):
    V, K = 2**32 - 1, 100  # 1.7 TB of counts: within a vector's max_size, beyond any machine
    if not _reservation_can_fail(V * K * 4):
        pytest.skip("this kernel would promise the memory and only fail on touching it")
    if _under_address_sanitizer():
        pytest.skip("AddressSanitizer's throwing operator new aborts instead of throwing")
    with pytest.raises(MemoryError):
        model_class(V, K, 0.1, 0.1, 0.0)
    model = model_class(10, 3, 0.1, 0.1, 0.0)
    model.add_observation(make_pose(model_class, 0), [1, 2, 3])
    _talvopy.parallel_refine(model, 2)
    assert len(model.get_topics_for_pose(make_pose(model_class, 0))) == 3


def test_refused_input_then_normal_use(model_class):
    model = model_class(6, 4, 0.1, 0.1, 0.5)
    model.add_observation(make_pose(model_class, 0), [0, 1])
    refusals = [
        (lambda: model.add_observation(make_pose(model_class, 1), [0, 6]), IndexError),
        (lambda: model.addObservations(make_pose(model_class, 1), [0, 1], [0, 4], True), IndexError),
        (lambda: model.addObservations(make_pose(model_class, 1), [0, 1], [2], True), ValueError),
        (lambda: model.add_count(6, 0, 1), IndexError),
        (lambda: model.relabel(0, 0, 4), IndexError),
        (lambda: model.forget(1), IndexError),
        (lambda: model.set_topic_model([1] * 23, []), ValueError),
        (lambda: model.cell_perplexity_topic([]), ValueError),
        (lambda: model.cell_perplexity_word([0], [0] * 5), ValueError),
        (lambda: model.add_observation(make_pose(model_class, 1), [0.0]), TypeError),
    ]
    for call, exception in refusals:
        with pytest.raises(exception):
            call()
    assert cell_count(model) == 1
    assert model.get_topics_for_pose(make_pose(model_class, 1)) == []

    # The refused pose is taken in normally afterwards, as the next cell.
    model.addObservations(make_pose(model_class, 1), [5, 4, 3], [3, 2, 1], True)
    assert cell_count(model) == 2
    model.enable_auto_topics_size(True)
    _talvopy.parallel_refine(model, 3)
    words_at = {tuple(make_pose(model_class, 0)): [0, 1], tuple(make_pose(model_class, 1)): [5, 4, 3]}
    assert_counts_match_labels(model, words_at)


class UnreadableLength:
    """A sequence whose length cannot be taken."""

    def __len__(self):
        raise ZeroDivisionError("no length")

    def __getitem__(self, index):
        return 0


class UnreadableItem:
    """A sequence whose second item cannot be read."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index >= 1:
            raise KeyError("second item")
        return 0


class UnreadableIndex:
    """An integer-like object whose __index__ fails."""

    def __index__(self):
        raise LookupError("no index")


@pytest.mark.parametrize(
    "pose_item, words, error",
    [
        (0, UnreadableLength(), ZeroDivisionError),
        (0, UnreadableItem(), KeyError),
        (0, [1, UnreadableIndex()], LookupError),
        (UnreadableIndex(), [1], LookupError),
    ],
    ids=["length", "item", "word-index", "pose-index"],
)
def test_python_error_while_reading_an_argument_propagates_unchanged(model_class, pose_item, words, error):
    model = model_class(4, 3, 0.1, 0.1, 0.0)
    with pytest.raises(error):
        model.add_observation(make_pose(model_class, pose_item), words)
    assert cell_count(model) == 0
    assert model.get_topic_weights() == [0, 0, 0]
    model.add_observation(make_pose(model_class, 0), [1, 2])
    assert cell_count(model) == 1


class IndexOnly:
    """An integer that is not an int: it has __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


NON_INTEGERS = [np.float32(2.75), np.float16(2.0), np.longdouble(2.0), np.float64(2.0), 2.0, Decimal(2),
                Fraction(2, 1), np.bool_(True)]
INTEGERS = [2, np.int64(2), np.uint8(2), np.int32(2), IndexOnly(2)]


@pytest.mark.parametrize("value", NON_INTEGERS, ids=repr)
def test_integer_arguments_refuse_every_non_integer(model_class, value):
    model = model_class(6, 3, 0.1, 0.1, 0.5)
    model.add_observation(make_pose(model_class, 0), [1, 2])
    calls = [
        lambda: model.add_observation(make_pose(model_class, 1), [1, value]),
        lambda: model.add_observation(make_pose(model_class, value), [1]),
        lambda: model.addObservations(make_pose(model_class, 1), [1], [value], True),
        lambda: model.add_count(value, 0, 1),
        lambda: model.forget(value),
        lambda: model.time_perplexity(value, True),
        lambda: _talvopy.parallel_refine(model, value),
        lambda: model_class(value, 3, 0.1, 0.1, 0.0),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    if POSE_LENGTH[model_class] == 3:
        with pytest.raises(TypeError):
            model.add_observation([1, value, 0], [1])
    assert cell_count(model) == 1
    assert_counts_match_labels(model, {tuple(make_pose(model_class, 0)): [1, 2]})


@pytest.mark.parametrize("value", INTEGERS, ids=lambda v: type(v).__name__)
def test_integer_arguments_take_ints_and_index_objects(model_class, value):
    model = model_class(6, 3, 0.1, 0.1, 0.0)
    model.addObservations(make_pose(model_class, value, value, value), [value, 5], [value, 0], True)
    assert model.get_topics_for_pose(make_pose(model_class, 2, 2, 2)) == [2, 0]
    assert model.get_topic_model()[2] == [0, 0, 1, 0, 0, 0]
    assert model_class(value, 3, 0.1, 0.1, 0.0).V == 2


# --- Objects without a model: each attack runs in a fresh interpreter, so a crash fails the test ---

def run_in_fresh_interpreter(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout.splitlines()


# Each makes pybind11's common instance base build an instance (pickle protocols 0 and 1 call
# the first non-Python base of the class), or pickles the model some other way.
BASE_TYPE_ATTACKS = {
    "pickle-protocol-0": "pickle.dumps(model, protocol=0)",
    "pickle-protocol-1": "pickle.dumps(model, protocol=1)",
    "reduce_ex-1": "model.__reduce_ex__(1)",
    "call-the-base": "type(model).__mro__[1]()",
    "new-of-the-base": "base = type(model).__mro__[1]; base.__new__(base)",
    "class-on-the-base": "type('Bare', (type(model).__mro__[1],), {})()",
    "pickle-protocol-5": "pickle.dumps(model, protocol=5)",
    "deepcopy": "copy.deepcopy(model)",
}


@pytest.mark.parametrize("attack", BASE_TYPE_ATTACKS.values(), ids=BASE_TYPE_ATTACKS.keys())
def test_copying_a_model_or_building_the_instance_base_is_a_type_error(attack):
    lines = run_in_fresh_interpreter(f"""
        import copy, pickle
        import _talvopy
        for cls, pose in ((_talvopy.TALVO_t, [0]), (_talvopy.TALVO_txy, [0, 1, 2]), (_talvopy.TALVO_xy, [0, 1, 2])):
            model = cls(10, 3, 0.1, 0.1, 0.0)
            model.add_observation(pose, [1, 2, 3])
            try:
                {attack}
            except TypeError as error:
                print("TypeError", error)
            else:
                print("accepted")
            _talvopy.parallel_refine(model, 2)
            print(sum(model.get_topic_weights()))
    """)
    assert len(lines) == 6
    for refusal, words in zip(lines[::2], lines[1::2]):
        assert refusal.startswith("TypeError cannot "), refusal
        assert words == "3"


# Arguments for one valid call of every member (properties: read, and written if writable).
UNINITIALISED_USE = """
    import copy, inspect, pickle
    import _talvopy

    cls, pose = _talvopy.{name}, {pose}
    CALLS = {{
        "perplexity": [(True,), (pose, True)], "time_perplexity": [(0, True)], "word_perplexity": [(pose, True)],
        "topic_perplexity": [(pose,)], "cell_perplexity_topic": [([0, 0, 0],)],
        "cell_perplexity_word": [([1], [0, 0, 0])], "word_topic_perplexity": [(pose,)],
        "get_topic_weights": [()], "get_topic_model": [()], "get_ml_topics_for_pose": [(pose, True)],
        "get_ml_topics_and_ppx_for_pose": [(pose,)], "get_topics_and_ppx_for_pose": [(pose,)],
        "get_topics_for_pose": [(pose,)], "add_count": [(1, 0, 1)], "relabel": [(1, 0, 1)],
        "shuffle_topics": [()], "add_observation": [(pose, [1])], "forget": [(-1,)], "update_gamma": [()],
        "enable_auto_topics_size": [(True,)], "refine": [(None, True)], "estimate": [(None, True)],
        "computeMaxLikelihoodTopics": [(pose,)], "addObservations": [(pose, [1], [0], True)],
        "set_topic_model": [([0] * 30, [])],
    }}
    PROPERTIES = ["alpha", "beta", "gamma", "betaV", "V", "g_sigma", "update_global_model", "K", "active_K"]
    assert sorted([*CALLS, *PROPERTIES]) == sorted(n for n in vars(cls) if not n.startswith("__")), "a member is missed"

    def uses(blank):
        for name, argument_lists in CALLS.items():
            for arguments in argument_lists:
                yield name, lambda: getattr(blank, name)(*arguments)
        for name in PROPERTIES:
            yield name, lambda: getattr(blank, name)
            if inspect.getattr_static(cls, name).fset is not None:
                yield name + "=", lambda: setattr(blank, name, 1)
        yield "parallel_refine", lambda: _talvopy.parallel_refine(blank, 2)

    def refused(blank):
        for name, use in uses(blank):
            try:
                use()
            except TypeError as error:
                assert "__init__ was never called" in str(error), (name, str(error))
            else:
                raise AssertionError(name + " was accepted")
        return "refused"

    class Stateful(cls):
        def __getstate__(self):
            return {{"label": 1}}

    original = Stateful(10, 3, 0.1, 0.1, 0.0)
    original.add_observation(pose, [1, 2])
    print(refused(cls.__new__(cls)))
    print(refused(Stateful.__new__(Stateful)))
    print(refused(copy.copy(original)))
    print(refused(copy.deepcopy(original)))
    print(refused(pickle.loads(pickle.dumps(original))))

    blank = cls.__new__(cls)
    blank.__init__(10, 3, 0.1, 0.1, 0.0)
    blank.add_observation(pose, [1, 2])
    _talvopy.parallel_refine(blank, 2)
    _talvopy.parallel_refine(original, 2)
    print(len(blank.get_topics_for_pose(pose)), len(original.get_topics_for_pose(pose)))
"""


def test_an_instance_whose_init_never_ran_refuses_every_use(model_class):
    pose = make_pose(model_class, 0, 1, 2)
    lines = run_in_fresh_interpreter(UNINITIALISED_USE.format(name=model_class.__name__, pose=pose))
    assert lines == ["refused"] * 5 + ["2 2"]
