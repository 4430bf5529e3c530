"""Models that share one topic model: count deltas exchanged between them, and ghost cells."""

import numpy as np
import pytest

import talvopy
from talvopy import _engine

V, K = 30, 4


def corpus_model(x0, seed):
    """A seeded model owning cells at x0 .. x0 + 2 over two time steps."""
    rng = np.random.default_rng(seed)
    model = talvopy.Model(V, K, seed=seed)
    poses = [(t, x, 0) for t in range(2) for x in range(x0, x0 + 3)]
    lengths = rng.integers(3, 9, len(poses))
    model.add_many(poses, rng.integers(0, V, lengths.sum()), np.concatenate([[0], np.cumsum(lengths)]))
    return model


def label_counts(*models):
    counts = np.zeros((K, V), dtype=np.int64)
    for model in models:
        _, _, words, labels = model.cell_arrays()
        np.add.at(counts, (labels, words), 1)
    return counts


@pytest.mark.parametrize("word_major, sum_less_own", [(False, False), (False, True), (True, False), (True, True)])
def test_models_exchanging_deltas_hold_exactly_the_counts_of_all_labels(word_major, sum_less_own):
    models = [corpus_model(3 * i, seed=i) for i in range(3)]
    for _ in range(3):
        for model in models:
            model.refine(1, threads=1)
        deltas = [model.take_delta(word_major=word_major) for model in models]
        assert deltas[0].shape == ((V, K) if word_major else (K, V))
        total = sum(d.astype(np.int64) for d in deltas)
        for model, own in zip(models, deltas):
            if sum_less_own:
                model.apply_delta(total, less=own, word_major=word_major)
            else:
                model.apply_delta(total - own, word_major=word_major)
        expected = label_counts(*models)
        for model in models:
            assert np.array_equal(model.topic_word, expected)
            assert np.array_equal(model.topic_totals, expected.sum(axis=1))
            assert np.array_equal(model.delta_snapshot(), expected)


def test_sparse_deltas_are_the_moved_counts_and_their_sum_keeps_models_exact():
    models = [corpus_model(3 * i, seed=i) for i in range(3)]
    total = _engine.SparseDeltaSum(V * K)
    for _ in range(3):
        for model in models:
            model.refine(1, threads=1)
        deltas = []
        for model in models:
            twin = talvopy.Model.from_bytes(model.to_bytes())  # the same counts, taken densely
            twin.resume_deltas(model.delta_snapshot())
            dense = twin.take_delta(word_major=True).ravel()
            index, change = model.take_sparse_delta()
            assert index.dtype == np.uint32 and change.dtype == np.int32
            assert np.array_equal(index, np.flatnonzero(dense)) and np.array_equal(change, dense[index])
            total.add(index, change)
            deltas.append((index, change))
        summed = total.take()
        for model, own in zip(models, deltas):
            model.apply_sparse_delta(*summed, less=own)
        expected = label_counts(*models)
        for model in models:
            assert np.array_equal(model.topic_word, expected)
            assert np.array_equal(model.topic_totals, expected.sum(axis=1))


@pytest.mark.parametrize("index, change, error", [
    ([3, 1], [1, 1], ValueError),           # not ascending
    ([2, 2], [1, 1], ValueError),           # repeated
    ([V * K], [1], IndexError),             # beyond V * K
    ([-1], [1], IndexError),
    ([0, 1], [1], ValueError),              # lengths differ
    ([0], [1.5], TypeError),
    ([0], [-1000], ValueError),             # the count would go negative
    ([0], [2**40], OverflowError),
], ids=["unordered", "repeated", "beyond", "negative index", "lengths", "dtype", "negative count", "overflow"])
def test_refused_sparse_deltas_change_nothing(index, change, error):
    model = corpus_model(0, seed=2)
    model.take_delta()
    before = model.topic_word
    with pytest.raises(error):
        model.apply_sparse_delta(index, change)
    if change != [-1000]:  # as less, -1000 would add counts
        with pytest.raises(error):
            model.apply_sparse_delta([], [], less=(index, change))
    assert np.array_equal(model.topic_word, before)
    assert not model.take_delta().any()


def test_a_sum_refused_by_an_overflow_keeps_what_it_held():
    total = _engine.SparseDeltaSum(V * K)
    total.add(np.array([5], np.uint32), np.array([2**31 - 1], np.int32))
    with pytest.raises(ValueError, match="entry 5 out of int range"):
        total.add(np.array([1, 5], np.uint32), np.array([3, 1], np.int32))
    with pytest.raises(ValueError, match="ascending"):
        total.add(np.array([7, 1], np.uint32), np.array([3, 1], np.int32))
    index, change = total.take()
    assert index.dtype == np.uint32 and change.dtype == np.int32
    assert index.tolist() == [5] and change.tolist() == [2**31 - 1]
    merged = np.zeros(V * K, np.int32)
    _engine.add_sparse_delta(merged, index, change)
    with pytest.raises(ValueError, match="out of int range"):
        _engine.add_sparse_delta(merged, np.array([2, 5], np.uint32), np.array([1, 1], np.int32))
    assert np.flatnonzero(merged).tolist() == [5]
    with pytest.raises(TypeError, match="writable"):
        _engine.add_sparse_delta(merged.astype(np.int64), index, change)


def test_first_take_gives_all_counts_and_a_saved_snapshot_resumes_the_exchange():
    model = corpus_model(0, seed=1)
    assert np.array_equal(model.take_delta(), model.topic_word)
    snapshot = model.delta_snapshot()
    copy = talvopy.Model.from_bytes(model.to_bytes())
    copy.resume_deltas(snapshot)
    copy.add((5, 0, 0), [1, 1, 2])
    assert copy.take_delta().sum() == 3
    assert not model.take_delta().any()


@pytest.mark.parametrize("delta, error", [
    (np.zeros((V, K), dtype=np.int32), ValueError),            # transposed
    (np.zeros((K, V), dtype=np.float64), TypeError),
    (np.full((K, V), -1000, dtype=np.int32), ValueError),      # counts would go negative
    (np.full((K, V), 2**40, dtype=np.int64), OverflowError),
], ids=["shape", "dtype", "negative", "overflow"])
def test_refused_deltas_change_nothing(delta, error):
    model = corpus_model(0, seed=2)
    model.take_delta()
    before = model.topic_word
    with pytest.raises(error):
        model.apply_delta(delta)
    with pytest.raises(error):
        model.apply_delta(np.zeros((K, V), dtype=np.int32), less=-delta if error is ValueError else delta)
    assert np.array_equal(model.topic_word, before)
    assert not model.take_delta().any()


def test_ghosts_feed_neighbours_but_are_neither_counted_listed_nor_resampled():
    model = corpus_model(0, seed=3)
    counts, n_words = model.topic_word, model.n_words
    model.set_ghosts([(0, 3, 0), (1, 3, 0)], [4, 5, 6, 7], [0, 3, 4], [3, 3, 3, 1])
    model.refine(10, threads=2)
    assert model.topic_word.sum() == counts.sum()
    assert np.array_equal(model.topic_word, label_counts(model))
    assert model.n_words == n_words and all(pose[1] < 3 for pose, _, _ in model.cells())
    offsets, words, labels = model.export_cells([(0, 3, 0), (1, 3, 0)])
    assert offsets.tolist() == [0, 3, 4] and labels.tolist() == [3, 3, 3, 1]
    model.refresh_ghosts([(1, 3, 0)], [0, 1], [0])
    assert [a.tolist() for a in model.export_cells([(1, 3, 0)])] == [[0, 1], [7], [0]]
    # Refreshed by topic counts, addressed by cell id: the labels follow, sorted by topic.
    ghosts = model.cell_ids([(0, 3, 0), (1, 3, 0)])
    model.refresh_ghost_counts(ghosts, [[1, 0, 2, 0], [0, 0, 0, 1]])
    assert model.topic_counts(ghosts).tolist() == [[1, 0, 2, 0], [0, 0, 0, 1]]
    assert model.export_cells([(0, 3, 0)])[2].tolist() == [0, 2, 2]
    assert np.array_equal(model.topic_word, label_counts(model))
    # Saved and loaded, the ghosts stay ghosts.
    loaded = talvopy.Model.from_bytes(model.to_bytes())
    assert loaded.export_cells([(0, 3, 0)])[2].tolist() == [0, 2, 2]
    assert np.array_equal(loaded.topic_word, label_counts(loaded))


def test_ghost_calls_that_would_mix_own_and_ghost_cells_are_refused():
    model = corpus_model(0, seed=4)
    model.set_ghosts([(0, 3, 0)], [4], [0, 1], [2])
    before, n_cells = model.topic_word, len(model)
    with pytest.raises(ValueError, match="ghost"):
        model.add((0, 3, 0), [1])
    with pytest.raises(ValueError, match="cell 1 of the batch is at a ghost's pose"):
        model.add_many([(5, 0, 0), (0, 3, 0)], [1, 2], [0, 1, 2])  # the first cell is not taken in either
    with pytest.raises(ValueError):
        model.set_ghosts([(0, 0, 0)], [4], [0, 1], [2])  # an own cell
    with pytest.raises(IndexError):
        model.set_ghosts([(0, 9, 0)], [V], [0, 1], [0])
    with pytest.raises(IndexError):
        model.export_cells([(0, 9, 9)])
    with pytest.raises(ValueError):
        model.refresh_ghosts([(0, 3, 0)], [0, 2], [1, 1])  # the ghost holds one word
    ghost, own = model.cell_ids([(0, 3, 0), (0, 0, 0)])
    with pytest.raises(ValueError):
        model.refresh_ghost_counts([ghost], [[0, 2, 0, 0]])  # two words for a ghost of one
    with pytest.raises(ValueError):
        model.refresh_ghost_counts([ghost, own], np.eye(2, K, dtype=np.int32))  # an own cell
    with pytest.raises(IndexError):
        model.topic_counts([ghost, 99])
    assert np.array_equal(model.topic_word, before)
    assert len(model) == n_cells


def test_ghost_cells_are_not_counted_as_the_models_own():
    model = corpus_model(0, seed=4)
    own, words = len(model), model.n_words
    model.set_ghosts([(0, 3, 0)], [4], [0, 1], [2])
    assert (len(model), model.n_words) == (own, words)
    assert len(list(model.cells())) == own
