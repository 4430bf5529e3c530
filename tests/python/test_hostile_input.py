"""Input that changes under the model's feet, and values NumPy reads loosely: what the model
checks is what it takes in, and every refusal names the caller's value."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import talvopy
from talvopy.checks import checked_batch

# A writer thread rewrites the caller's words with out-of-range values while add_many runs;
# np.copyto releases the interpreter lock, so the two really overlap.
RACE = textwrap.dedent("""
    import threading
    import numpy as np
    import talvopy

    model = talvopy.Model(50, 4, pose="t", seed=0)
    words = np.zeros(200_000, dtype=np.int32)
    bad = np.full_like(words, 10**9)
    good = np.zeros_like(words)
    offsets = np.array([0, len(words)])
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            np.copyto(words, bad)
            np.copyto(words, good)

    writer = threading.Thread(target=rewrite)
    writer.start()
    taken = refused = 0
    for t in range(60):
        try:
            model.add_many(np.array([[t]]), words, offsets)
            taken += 1
        except IndexError:
            refused += 1
    stop.set()
    writer.join()
    assert int(model.topic_totals.sum()) == taken * len(words)
    assert int(model.topic_word.sum()) == taken * len(words)
    print(taken, refused)
""")


def test_a_buffer_rewritten_during_intake_never_reaches_the_counts():
    done = subprocess.run([sys.executable, "-c", RACE], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr


def test_a_checked_batch_is_the_models_own_copy():
    poses = np.array([[0, 1, 2], [1, 1, 2]], dtype=np.int32)
    words = np.array([1, 2, 3], dtype=np.int32)
    offsets = np.array([0, 1, 3], dtype=np.int64)
    topics = np.array([0, 1, 0], dtype=np.int32)
    batch = checked_batch(poses, words, offsets, topics, V=5, K=2, pose_size=3)
    for given, taken in zip((poses, offsets, words, topics), batch):
        assert not np.shares_memory(given, taken)
        assert np.array_equal(given, taken)


@pytest.mark.parametrize("words, message", [
    ([1, 2**63], "word 9223372036854775808 at position 1 is out of range for V = 10"),
    ([-1, 2**64], "word -1 at position 0 is out of range for V = 10"),
])
def test_python_ints_beyond_int64_are_reported_as_given(words, message):
    model = talvopy.Model(10, 2, pose="t")
    with pytest.raises(IndexError, match=message):
        model.add((0,), words)
    assert len(model) == 0


def test_python_floats_in_a_list_are_still_refused():
    model = talvopy.Model(10, 2, pose="t")
    with pytest.raises(TypeError, match="words must be integers, got dtype float64"):
        model.add((0,), [1, 1.5])


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.refine(1, threads=2**31), ValueError, "threads must be at most 1024, got 2147483648"),
    (lambda m: m.time_perplexity(2**40), OverflowError, "t must fit in a 32-bit integer, got 1099511627776"),
    (lambda m: m.time_perplexity(-2**40), OverflowError, "t must fit in a 32-bit integer, got -1099511627776"),
])
def test_call_arguments_are_refused_in_the_callers_terms(call, error, message):
    model = talvopy.Model(10, 2, pose="t", seed=0)
    model.add((0,), [1, 2])
    before = model.to_bytes()
    with pytest.raises(error, match=message):
        call(model)
    assert model.to_bytes() == before


@pytest.mark.parametrize("settings, message", [
    ({"alpha": "0.1"}, "alpha must be a real number, got str '0.1'"),
    ({"alpha": True}, "alpha must be a real number, got bool True"),
    ({"g_sigma": None}, "g_sigma must be a real number, got NoneType None"),
    ({"auto_topics": 1}, "auto_topics must be True or False, got int 1"),
    ({"V": "100"}, "V must be an integer, got str '100'"),
])
def test_settings_of_the_wrong_kind_are_refused_alike(settings, message):
    with pytest.raises(TypeError, match=message):
        talvopy.Model(**{"V": 10, "K": 2, **settings})
