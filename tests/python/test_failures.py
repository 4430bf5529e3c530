"""Failures reach Python as their documented exceptions and leave a model that still works:
an exception on a refinement worker, an allocation that cannot be satisfied, refused input,
and a Python error raised while an argument is read."""

import re

import pytest

import _talvopy

from conftest import assert_counts_match_labels, make_pose

INT_MAX = 2**31 - 1


def cell_count(model):
    with pytest.raises(IndexError) as error:
        model.forget(INT_MAX)
    return int(re.search(r"for (\d+) cells", str(error.value)).group(1))


@pytest.mark.parametrize("K", [3, 20], ids=lambda k: f"K{k}")
@pytest.mark.parametrize("n_threads", [1, 4])
def test_worker_exception_reaches_python_and_the_model_stays_usable(model_class, K, n_threads):
    # With beta = 0 an empty open topic weighs 0/0, so every draw meets a total that is not a
    # number, and the index draw's scan (up to 20 topics) refuses it on the worker thread.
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


@pytest.mark.parametrize("sequence, error", [(UnreadableLength, ZeroDivisionError), (UnreadableItem, KeyError)])
def test_python_error_while_reading_an_argument_propagates_unchanged(model_class, sequence, error):
    model = model_class(4, 3, 0.1, 0.1, 0.0)
    with pytest.raises(error):
        model.add_observation(make_pose(model_class, 0), sequence())
    assert cell_count(model) == 0
    assert model.get_topic_weights() == [0, 0, 0]
    model.add_observation(make_pose(model_class, 0), [1, 2])
    assert cell_count(model) == 1
