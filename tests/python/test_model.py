"""talvopy.Model: checked parameters and input, NumPy in and out, seeds, save/load and pickling,
the interpreter free while it samples, and every refused call leaving the model unchanged."""

import copy
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import talvopy
from talvopy import Model

POSE_KINDS = ("t", "txy", "xy")


def pose_of(kind, t, x=0, y=0):
    return (t,) if kind == "t" else (t, x, y)


def feed(model, steps=6, start=0, cells_per_step=4, words_per_cell=10, seed=0):
    """Cells at consecutive times (and x positions), words from a fixed generator."""
    rng = np.random.default_rng(seed + start)
    poses = [pose_of(model.pose, t, x, t % 2) for t in range(start, start + steps) for x in range(cells_per_step)]
    if model.pose == "t":
        poses = sorted(set(poses))
    words = rng.integers(0, model.V, len(poses) * words_per_cell)
    offsets = np.arange(len(poses) + 1) * words_per_cell
    model.add_many(np.array(poses), words, offsets)


def counts_from_cells(model):
    """The (K, V) counts that the labels of all cells add up to."""
    _, _, words, labels = model.cell_arrays()
    counts = np.zeros((model.K, model.V), dtype=np.int64)
    np.add.at(counts, (labels, words), 1)
    return counts


def assert_counts_exact(model):
    counts = counts_from_cells(model)
    np.testing.assert_array_equal(model.topic_word, counts)
    np.testing.assert_array_equal(model.topic_totals, counts.sum(axis=1))


def run_python(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


@pytest.fixture(params=POSE_KINDS)
def kind(request):
    return request.param


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(V=0, K=5), "V must be at least 1"),
        (dict(V=10, K=1), "K must be between 2 and 100"),
        (dict(V=10, K=101), "K must be between 2 and 100"),
        (dict(V=10, K=5, alpha=0.0), "alpha must be a finite number > 0"),
        (dict(V=10, K=5, alpha=float("inf")), "alpha must be"),
        (dict(V=10, K=5, alpha=1e39), "alpha must be"),
        (dict(V=10, K=5, beta=0.0), "beta must be a finite number > 0"),
        (dict(V=10, K=5, beta=float("nan")), "beta must be"),
        (dict(V=10, K=5, gamma=-0.5), "gamma must be a finite number >= 0"),
        (dict(V=10, K=5, g_sigma=-1.0), "g_sigma must be a finite number >= 0"),
        (dict(V=10, K=5, auto_topics=True), "auto_topics needs gamma > 0"),
        (dict(V=10, K=5, pose="yx"), 'pose must be "t", "txy" or "xy"'),
        (dict(V=10, K=5, seed=-1), "seed must be at least 0"),
    ],
)
def test_bad_parameters_are_refused(arguments, message):
    with pytest.raises(ValueError, match=message):
        Model(**arguments)


def test_parameters_read_back_and_g_sigma_is_checked_when_written():
    m = Model(50, 7, pose="xy", alpha=0.2, beta=0.05, gamma=0.5, g_sigma=0.25, auto_topics=True, seed=9)
    assert (m.V, m.K, m.pose, m.pose_size, m.auto_topics, m.seed) == (50, 7, "xy", 3, True, 9)
    assert (m.alpha, m.beta, m.gamma, m.g_sigma) == pytest.approx((0.2, 0.05, 0.5, 0.25))
    assert m.active_K == 3 and len(m) == 0 and m.n_words == 0
    m.g_sigma = 0.75
    assert m.g_sigma == 0.75
    with pytest.raises(ValueError, match="g_sigma"):
        m.g_sigma = float("nan")
    assert m.g_sigma == 0.75
    with pytest.raises(AttributeError):
        m.K = 3


def test_empty_models_are_small():
    def rss():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096

    before = rss()
    models = [Model(1000, 10) for _ in range(20)]
    assert (rss() - before) / len(models) < 1_000_000
    assert all(len(m) == 0 for m in models)


def test_intake_reading_and_cells_in_creation_order(kind):
    m = Model(20, 4, pose=kind, seed=1)
    m.add(pose_of(kind, 3, 1, 1), np.array([1, 2, 3], dtype=np.uint8))
    m.add(pose_of(kind, 1), [4, 5], topics=[2, 3])
    m.add_many(np.array([pose_of(kind, 2), pose_of(kind, 3, 1, 1)]), [6, 7, 8], [0, 1, 3], topics=[0, 1, 2])
    assert len(m) == 3 and m.n_words == 8
    cells = list(m.cells())
    assert [c[0] for c in cells] == [pose_of(kind, 3, 1, 1), pose_of(kind, 1), pose_of(kind, 2)]
    np.testing.assert_array_equal(cells[0][1], [1, 2, 3, 7, 8])
    np.testing.assert_array_equal(cells[1][2], [2, 3])
    np.testing.assert_array_equal(m.labels(pose_of(kind, 3, 1, 1))[3:], [1, 2])
    assert m.labels(pose_of(kind, 9)).dtype == np.int32 and m.labels(pose_of(kind, 9)).size == 0
    np.testing.assert_array_equal(m.times(), [1, 2, 3])
    assert m.ml_labels(pose_of(kind, 1)).shape == (2,)
    assert np.isnan(m.cell_perplexity(pose_of(kind, 9)))
    assert np.isfinite(m.perplexity()) and np.isfinite(m.time_perplexity(2))
    assert m.topic_word.shape == (4, 20) and m.topic_word.dtype == np.int32
    assert_counts_exact(m)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.add((0, 0, 0), [1.0, 2.0]), TypeError, "words must be integers"),
        (lambda m: m.add((0, 0, 0), [np.float32(1.7)]), TypeError, "words must be integers"),
        (lambda m: m.add((0, 0, 0), [Decimal(1)]), TypeError, "words must be integers"),
        (lambda m: m.add((0, 0, 0), [Fraction(3, 1)]), TypeError, "words must be integers"),
        (lambda m: m.add((0, 0, 0), [True, 1]), TypeError, "words must be integers"),
        (lambda m: m.add((np.float32(2.75), 0, 0), [1]), TypeError, "pose must be integers"),
        (lambda m: m.add((0, 0), [1]), ValueError, "pose must have 3"),
        (lambda m: m.add((2**31, 0, 0), [1]), OverflowError, "32-bit"),
        (lambda m: m.add((0, 0, 0), [[1, 2]]), ValueError, "one-dimensional"),
        (lambda m: m.add((0, 0, 0), [1, 2, 20]), IndexError, "word 20 at position 2 is out of range for V = 20"),
        (lambda m: m.add((0, 0, 0), np.array([2**64 - 1], dtype=np.uint64)), IndexError, "word 18446744073709551615"),
        (lambda m: m.add((0, 0, 0), [1, 2], topics=[0, 4]), IndexError, "topic 4 at position 1 is out of range for K = 4"),
        (lambda m: m.add((0, 0, 0), [1, 2], topics=[0]), ValueError, "1 topics given for 2 words"),
        (lambda m: m.add_many([[0, 0, 0]], [1, 2], [0, 3]), ValueError, "offsets must rise from 0 to 2"),
        (lambda m: m.add_many([[0, 0, 0], [1, 0, 0]], [1, 2], [0, 2, 1]), ValueError, "offsets must rise"),
        (lambda m: m.add_many([[0, 0, 0]], [1, 2], [0, 1, 2]), ValueError, "offsets must have 2 entries"),
        (lambda m: m.add_many([[0, 0]], [1, 2], [0, 2]), ValueError, r"poses must have shape \(N, 3\)"),
        (lambda m: m.add_many([[0, 0, 0], [1, 0, 0]], [1, 25], [0, 1, 2]), IndexError, "word 25 at position 1"),
    ],
)
def test_refused_input_changes_nothing(call, error, message):
    m = Model(20, 4, seed=3)
    feed(m, steps=2)
    before = m.to_bytes()
    with pytest.raises(error, match=message):
        call(m)
    assert m.to_bytes() == before


def test_refine_counts_words_and_keeps_counts_exact_on_many_threads(kind):
    m = Model(30, 6, pose=kind, gamma=0.3, auto_topics=True, seed=4)
    feed(m, steps=30)
    assert m.refine(0) == 0
    for threads in (1, 3, 16):
        assert m.refine(2, threads=threads) == 2 * m.n_words
        assert_counts_exact(m)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        m.refine(threads=0)
    with pytest.raises(TypeError, match="sweeps must be an integer"):
        m.refine(2.5)


def test_top_words_rank_each_open_topic_and_name_words_through_a_vocabulary():
    m = Model(6, 3, seed=0)
    m.add((0, 0, 0), [5, 5, 5, 1, 1, 2, 0, 3, 3], topics=[0, 0, 0, 0, 0, 0, 1, 1, 1])
    assert m.top_words(2) == [[5, 1], [3, 0], [0, 1]]
    vocabulary = ["a", "b", "c", "d", "e", "f"]
    assert m.top_words(3, vocabulary=vocabulary)[0] == ["f", "b", "c"]
    with pytest.raises(ValueError, match="vocabulary has 2 entries"):
        m.top_words(vocabulary=["a", "b"])


@pytest.mark.parametrize("automatic", [False, True], ids=["fixed-K", "auto-topics"])
def test_save_and_load_rebuild_the_model_exactly_and_it_goes_on_learning(tmp_path, kind, automatic):
    m = Model(40, 8, pose=kind, gamma=0.5 if automatic else 0.0, auto_topics=automatic, g_sigma=0.3, seed=21)
    feed(m, steps=8)
    m.refine(3, threads=1)
    path = tmp_path / "model.navro"
    m.save(path)
    loaded = Model.load(path)
    assert type(loaded) is Model and loaded.pose == kind and loaded.seed == 21
    for read in (lambda x: x.cell_arrays(), lambda x: x.topic_word, lambda x: x.topic_totals):
        for a, b in zip(np.atleast_1d(read(m)) if not isinstance(read(m), tuple) else read(m),
                        np.atleast_1d(read(loaded)) if not isinstance(read(loaded), tuple) else read(loaded)):
            np.testing.assert_array_equal(a, b)
    assert (loaded.active_K, loaded.g_sigma, len(loaded)) == (m.active_K, m.g_sigma, len(m))
    assert loaded.perplexity() == m.perplexity()
    for model in (m, loaded):
        feed(model, steps=2, start=8)
        model.refine(2, threads=1)
    assert loaded.to_bytes() == m.to_bytes()


def test_save_replaces_the_file_whole(tmp_path):
    path = tmp_path / "model.navro"
    path.write_bytes(b"old contents")
    m = Model(10, 3)
    feed(m, steps=1)
    m.save(path)
    assert Model.load(path).n_words == m.n_words
    assert [p.name for p in tmp_path.iterdir()] == ["model.navro"]


def test_damaged_files_are_refused_without_a_crash(tmp_path):
    m = Model(12, 3, seed=5)
    feed(m, steps=3)
    (tmp_path / "good").write_bytes(m.to_bytes())
    result = run_python(f"""
        import pathlib, talvopy
        good = pathlib.Path({str(tmp_path / "good")!r}).read_bytes()
        damaged = [good[:n] for n in (0, 7, 8, 31, 32, len(good) // 2, len(good) - 1)]
        damaged += [good[:i] + bytes([good[i] ^ 0xFF]) + good[i + 1:] for i in range(0, len(good), 3)]
        damaged += [good + b"!", b"not a model at all"]
        for data in damaged:
            try:
                talvopy.Model.from_bytes(data)
            except ValueError:
                continue
            raise SystemExit(f"accepted {{len(data)}} bytes")
        print("refused", len(damaged))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused")


def test_seeded_runs_are_identical_across_processes():
    code = """
        import hashlib, numpy as np, talvopy
        m = talvopy.Model(50, 10, seed=123, g_sigma=0.5)
        rng = np.random.default_rng(0)
        for t in range(10):
            m.add_many(np.array([[t, x, 0] for x in range(8)]), rng.integers(0, 50, 80), np.arange(9) * 10)
            m.refine(2, threads=1)
        print(hashlib.sha256(m.to_bytes()).hexdigest(), repr(m.perplexity()))
    """
    first, second = run_python(code), run_python(code)
    assert first.returncode == 0, first.stderr
    assert first.stdout == second.stdout


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_and_copies_go_through_the_same_bytes(protocol):
    m = Model(15, 4, pose="t", seed=8)
    feed(m, steps=4)
    for clone in (pickle.loads(pickle.dumps(m, protocol=protocol)), copy.copy(m), copy.deepcopy(m)):
        assert clone is not m and clone.to_bytes() == m.to_bytes()


def test_attacks_on_the_class_end_in_exceptions():
    class WithState(Model):
        def __getstate__(self):
            return {}

    blank = Model.__new__(Model)
    for use in (lambda: blank.K, lambda: blank.refine(), lambda: blank.add((0, 0, 0), [1]), lambda: len(blank),
                lambda: blank.to_bytes(), lambda: pickle.dumps(blank)):
        with pytest.raises(TypeError, match="never initialised"):
            use()
    assert "not initialised" in repr(blank)
    original = WithState(10, 3, seed=1)
    feed(original, steps=1)
    clone = copy.copy(original)
    assert type(clone) is WithState and clone.n_words == original.n_words

    result = run_python("""
        import pickle, talvopy
        m = talvopy.Model(10, 3)
        engine_type = type(m._engine)
        for attack in (lambda: engine_type.__new__(engine_type).K, lambda: engine_type(),
                       lambda: engine_type.__mro__[1](), lambda: m._engine.__reduce_ex__(1),
                       lambda: pickle.dumps(m._engine, protocol=0)):
            try:
                attack()
            except Exception as error:
                print(type(error).__name__)
    """)
    assert result.returncode == 0, result.stderr


def test_interpreter_runs_other_threads_while_a_model_refines():
    m = Model(1000, 50, seed=2)
    feed(m, steps=400, cells_per_step=10, words_per_cell=50)
    ticks = 0
    done = threading.Event()

    def count():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    before = ticks
    m.refine(10, threads=1)
    during = ticks - before
    done.set()
    counter.join()
    assert during > 5


def test_calls_from_many_threads_wait_for_each_other_and_keep_counts_exact():
    m = Model(40, 6, seed=3)
    feed(m, steps=20)
    errors = []

    def worker(i):
        try:
            for j in range(15):
                m.add((100 + i, j, 0), np.arange(j % 7) % 40)
                m.refine(1, threads=2)
                m.labels((100 + i, j, 0))
                m.topic_word
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert len(m) == 80 + 6 * 15
    assert_counts_exact(m)


def test_ctrl_c_stops_a_long_refine_with_counts_exact():
    result = run_python("""
        import os, signal, threading, time, numpy as np, talvopy
        m = talvopy.Model(500, 50, seed=1)
        rng = np.random.default_rng(0)
        m.add_many(np.array([[t, 0, 0] for t in range(5000)]), rng.integers(0, 500, 500000), np.arange(5001) * 100)
        # A runner started in the background hands its children SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            m.refine(10000, threads=2)
        except KeyboardInterrupt:
            elapsed = time.monotonic() - start
            _, _, words, labels = m.cell_arrays()
            counts = np.zeros((m.K, m.V), dtype=np.int64)
            np.add.at(counts, (labels, words), 1)
            # All 10,000 sweeps would take minutes on any machine; 30 s leaves room for a
            # starved test runner and still shows the sweep stopped at the signal.
            print("stopped", elapsed < 30, bool((counts == m.topic_word).all()))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["stopped", "True", "True"]


def test_structured_poses_take_no_long_chains():
    m = Model(10, 3, pose="xy")
    n = 40_000
    m.add_many(np.column_stack([np.arange(n), np.full(n, 2), np.full(n, 3)]), np.zeros(n, dtype=np.int64),
               np.arange(n + 1))
    m.add_many(np.column_stack([np.zeros(n, int), np.arange(n), 128 * np.arange(n)]), [], np.zeros(n + 1, int))
    assert len(m) == 2 * n
