"""Input that changes under the model's feet, and values NumPy reads loosely: what the model
checks is what it takes in, and every refusal names the caller's value."""

import signal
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


# The interpreter ends (its main thread returns, or raises KeyboardInterrupt as Ctrl-C makes
# it) while a daemon thread is inside a long refine.
EXIT_DURING_SWEEP = textwrap.dedent("""
    import threading, time
    import numpy as np
    import talvopy

    model = talvopy.Model(200, 20, pose="t", seed=1)
    rng = np.random.default_rng(0)
    model.add_many(np.arange(2000).reshape(-1, 1), rng.integers(0, 200, 100_000), np.arange(0, 100_001, 50))
    started = threading.Event()

    def sweep():
        started.set()
        model.refine(10**6, threads=4)

    threading.Thread(target=sweep, daemon=True).start()
    started.wait()
    time.sleep(0.3)
    {ending}
""")


@pytest.mark.parametrize("ending", ["pass", "raise KeyboardInterrupt"])
def test_the_interpreter_exits_cleanly_while_another_thread_sweeps(ending):
    done = subprocess.run([sys.executable, "-c", EXIT_DURING_SWEEP.format(ending=ending)], capture_output=True,
                          text=True, timeout=120)
    assert "terminate called" not in done.stderr
    # An uncaught KeyboardInterrupt ends the interpreter by SIGINT, as Ctrl-C would have.
    assert done.returncode == (0 if ending == "pass" else -signal.SIGINT), done.stderr[-2000:]


def test_first_sparse_deltas_taken_on_two_threads_at_once_do_not_wait_for_each_other():
    script = textwrap.dedent("""
        import threading
        import numpy as np
        import talvopy

        models = [talvopy.Model(30, 3, pose="t", seed=s) for s in range(2)]
        for model in models:
            model.add_many(np.arange(4).reshape(-1, 1), np.arange(40) % 30, np.arange(0, 41, 10))
        barrier = threading.Barrier(2)

        def take(model):
            barrier.wait()
            model.take_sparse_delta()

        threads = [threading.Thread(target=take, args=(m,)) for m in models]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in threads), "deadlocked"
    """)
    for _ in range(3):  # each run is a fresh interpreter, so each takes the first deltas
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
