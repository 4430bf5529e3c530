"""`Model`: the topic model to use from Python.

A model labels every word it is given with one of K topics and improves the labels by Gibbs
sampling in which a cell's topic mix (a cell: all words seen at one pose) is pulled towards
that of the cells next to it in space and time. Arrays go in and come out as NumPy arrays;
a seeded model is reproducible; a model saves to one self-checking file and loads back exactly.
"""

from __future__ import annotations

import os
import sys
import threading
from collections.abc import Iterator, Sequence
from typing import Any, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray
from tqdm import tqdm  # type: ignore[import-untyped]

from . import _engine
from .checks import (MAX_THREADS, POSE_SIZES, checked_batch, in_range, int32_array, int32_value, integer_array, pose_rows,
                     thread_count, whole_number, word_array)
from .files import read_regular_file, replace_file
from .options import ModelOptions

__all__ = ["Model"]

Pose = tuple[int, ...]
PathLike = Union[str, "os.PathLike[str]"]
_NEW_DELTA_TRACKER = threading.Lock()


def _sparse_arrays(index: ArrayLike, change: ArrayLike, what: str,
                   counts: int) -> tuple[NDArray[np.uint32], NDArray[np.int32]]:
    """A sparse delta's (indices, changes) as uint32 and int32, after checking both are
    one-dimensional and of one length and every index is in [0, counts) (their order is
    checked where they are used)."""
    index_array, change_array = integer_array(index, f"{what} indices"), integer_array(change, f"{what} changes")
    if index_array.ndim != 1 or index_array.shape != change_array.shape:
        raise ValueError(f"{what} needs one-dimensional indices and changes of one length, got shapes "
                         f"{index_array.shape} and {change_array.shape}")
    if index_array.dtype != np.uint32:
        bad = np.flatnonzero((index_array < 0) | (index_array >= counts))
        if len(bad):
            raise IndexError(f"{what} index {index_array[bad[0]]} at position {bad[0]} is out of range for "
                             f"V * K = {counts}")
    return np.ascontiguousarray(index_array, dtype=np.uint32), int32_array(change_array, f"{what} changes")


def _cell_id_array(ids: ArrayLike) -> NDArray[np.uint32]:
    array = integer_array(ids, "ids")
    if array.ndim != 1:
        raise ValueError(f"ids must be one-dimensional, got shape {array.shape}")
    bad = np.flatnonzero((array < 0) | (array > np.iinfo(np.uint32).max))
    if len(bad):
        raise IndexError(f"cell id {array[bad[0]]} at position {bad[0]} is out of range")
    return np.ascontiguousarray(array, dtype=np.uint32)


def ranked_words(counts: NDArray[Any], n: int, vocabulary: Sequence[str] | None) -> list[list[Any]]:
    """The `n` most frequent words of each row of a (topics, V) count matrix, most frequent first
    (ties to the lower id), as ids or as the `vocabulary`'s strings."""
    n = whole_number(n, "n", 0)
    if vocabulary is not None and len(vocabulary) != counts.shape[1]:
        raise ValueError(f"vocabulary has {len(vocabulary)} entries, V = {counts.shape[1]}")
    order = np.argsort(-counts.astype(np.int64), axis=1, kind="stable")[:, :n]
    if vocabulary is None:
        return [[int(w) for w in row] for row in order]
    return [[vocabulary[int(w)] for w in row] for row in order]


class Model:
    """An online topic model of words observed at poses in time, or in time and space.

    Parameters
    ----------
    V : int
        Vocabulary size: words are integers in [0, V).
    K : int
        Number of topics, `MIN_K` (2) to `MAX_K` (100), from `talvopy.options`.
    pose : {"txy", "t", "xy"}
        What a pose is: "t" a time step; "txy" (time, x, y) on a grid. "xy" forms the same cells
        and neighbours as "txy" (it exists for models made as such).
    alpha, beta : float
        Dirichlet priors of the cell-topic and topic-word distributions, finite and > 0.
    gamma : float
        Weight of the topic held open for growth when ``auto_topics`` is on (finite, >= 0).
    g_sigma : float
        Damping of a neighbour's topic counts per unit of distance (0 ignores neighbours).
    auto_topics : bool
        Start with two topics and open one more whenever a word lands in the held-open topic.
    seed : int or None
        Makes every draw reproducible: the same seed and the same calls on one thread give the
        same labels, counts and perplexities in every process. None takes fresh entropy.

    Every call is checked whole before anything changes; refused input raises ValueError,
    TypeError or IndexError and leaves the model as it was.
    """

    def __init__(
        self,
        V: int,
        K: int,
        *,
        pose: str = "txy",
        alpha: float = 0.1,
        beta: float = 0.01,
        gamma: float = 0.0,
        g_sigma: float = 0.5,
        auto_topics: bool = False,
        seed: int | None = None,
    ) -> None:
        self._engine = ModelOptions(V, K, pose=pose, alpha=alpha, beta=beta, gamma=gamma, g_sigma=g_sigma,
                                    auto_topics=auto_topics, seed=seed).create_engine()

    @classmethod
    def from_options(cls, options: ModelOptions) -> "Model":
        """A new, empty model with these settings."""
        model = cls.__new__(cls)
        model._engine = options.create_engine()
        return model

    @property
    def options(self) -> ModelOptions:
        """The settings this model was made with (g_sigma as it is now)."""
        return ModelOptions(self.V, self.K, pose=self.pose, alpha=self.alpha, beta=self.beta, gamma=self.gamma,
                            g_sigma=self.g_sigma, auto_topics=self.auto_topics, seed=self.seed)

    # --- construction from bytes and files ---

    @classmethod
    def from_bytes(cls, data: bytes) -> "Model":
        """A model rebuilt from `to_bytes()` output; ValueError for anything that is not a whole,
        intact model, or whose counts are not those of its labels (a model that took in others'
        count deltas, a shard, holds their labels' counts too, and its bytes say so)."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data must be bytes, got {type(data).__name__}")
        model = cls.__new__(cls)
        model._engine = _engine.from_bytes(bytes(data))
        return model

    @classmethod
    def load(cls, path: PathLike) -> "Model":
        """Load a model saved with `save`. ValueError for anything that is not a whole, intact
        model file, a FIFO or device included (refused without reading it)."""
        return cls.from_bytes(read_regular_file(path, _engine.check_file_header, _engine.FILE_HEADER_SIZE))

    def to_bytes(self) -> bytes:
        """The whole model as one versioned, checksummed block of bytes."""
        return bytes(self._e.to_bytes())

    def save(self, path: PathLike) -> None:
        """Write the model to `path`. A temporary file is written and renamed over `path`, so a
        crash while saving leaves any earlier file intact; a symbolic link is followed and an
        existing file keeps its permissions. Only a regular file is replaced (ValueError else)."""
        data = self.to_bytes()
        replace_file(path, lambda out: out.write(data))

    def __reduce__(self) -> tuple[Any, tuple[bytes]]:
        return (type(self).from_bytes, (self.to_bytes(),))

    @property
    def _e(self) -> Any:
        engine = self.__dict__.get("_engine")
        if engine is None:
            raise TypeError("this Model was never initialised: create it with Model(V, K, ...) or Model.load(path)")
        return engine

    # --- parameters ---

    @property
    def V(self) -> int:
        """Vocabulary size."""
        return int(self._e.V)

    @property
    def K(self) -> int:
        """Number of topics."""
        return int(self._e.K)

    @property
    def pose(self) -> str:
        """"t", "txy" or "xy"."""
        return str(self._e.pose)

    @property
    def pose_size(self) -> int:
        """Coordinates per pose: 1 for "t", 3 otherwise."""
        return POSE_SIZES[self.pose]

    @property
    def alpha(self) -> float:
        return float(self._e.alpha)

    @property
    def beta(self) -> float:
        return float(self._e.beta)

    @property
    def gamma(self) -> float:
        return float(self._e.gamma)

    @property
    def auto_topics(self) -> bool:
        return bool(self._e.auto_topics)

    @property
    def seed(self) -> int | None:
        return self._e.seed  # type: ignore[no-any-return]

    @property
    def g_sigma(self) -> float:
        """Neighbour damping per unit of distance; writable (finite, >= 0)."""
        return float(self._e.g_sigma)

    @g_sigma.setter
    def g_sigma(self, value: float) -> None:
        self._e.g_sigma = float(value)

    @property
    def active_K(self) -> int:
        """Topics currently open (K unless the automatic topic count is on)."""
        return int(self._e.active_K)

    @property
    def n_words(self) -> int:
        """Words held by the model's cells."""
        return int(self._e.n_words)

    def __len__(self) -> int:
        """Number of cells (the model's own; ghost cells held for a neighbouring shard are not counted)."""
        return int(self._e.n_cells)

    def __repr__(self) -> str:
        if self.__dict__.get("_engine") is None:
            return f"<{type(self).__name__} (not initialised)>"
        return (f"{type(self).__name__}(V={self.V}, K={self.K}, pose={self.pose!r}, alpha={self.alpha:g}, "
                f"beta={self.beta:g}, gamma={self.gamma:g}, g_sigma={self.g_sigma:g}, "
                f"auto_topics={self.auto_topics}, seed={self.seed}) with {len(self)} cells, {self.n_words} words")

    # --- intake ---

    def _pose(self, pose: ArrayLike) -> tuple[int, ...]:
        array = integer_array(pose, "pose")
        if array.shape != (self.pose_size,):
            raise ValueError(f"pose must have {self.pose_size} integer(s), got shape {array.shape}")
        return tuple(int(v) for v in int32_array(array, "pose coordinates"))

    def add(self, pose: ArrayLike, words: ArrayLike, topics: ArrayLike | None = None) -> None:
        """Add words seen at `pose`; their topics are drawn from the prior unless given (one per word)."""
        words_array = word_array(words)
        poses = np.array([self._pose(pose)], dtype=np.int32)
        self.add_many(poses, words_array, np.array([0, len(words_array)]), topics)

    def add_many(self, poses: ArrayLike, words: ArrayLike, offsets: ArrayLike, topics: ArrayLike | None = None) -> None:
        """Add many cells at once: cell i holds ``words[offsets[i]:offsets[i+1]]`` at ``poses[i]``.

        `poses` is an (N, D) integer array (D = `pose_size`), `words` one flat integer array,
        `offsets` N + 1 non-decreasing integers from 0 to len(words), `topics` None or one per word.
        """
        batch = checked_batch(poses, words, offsets, topics, V=self.V, K=self.K, pose_size=self.pose_size)
        self._e.add_many(batch.poses.ravel(), batch.offsets, batch.words, batch.topics)

    # --- refinement ---

    def refine(self, sweeps: int = 1, *, threads: int | None = None, window: int | None = None,
               budget: int | None = None, progress: bool | None = None) -> int:
        """Resample words `sweeps` times; returns the number of words resampled.

        Without `window` and `budget` every sweep resamples every word. With ``window=W`` a
        sweep resamples every cell whose time is among the latest W distinct time steps seen;
        with ``budget=N`` it then adds older cells drawn at random, each at most once, until N
        words in all (the window's included) have been resampled, overshooting by less than the
        last cell's words. A bounded sweep costs the same however many cells the model holds.

        The workers run with the interpreter lock released; other calls on this model wait for
        the sweep. ``threads=None`` uses every core. Ctrl-C stops within about a tenth of a
        second, after the cells in progress, with all counts consistent. A progress bar shows
        on a terminal for several sweeps (``progress`` forces it on or off).
        """
        sweeps = whole_number(sweeps, "sweeps", 0)
        n_threads = min(os.cpu_count() or 1, MAX_THREADS) if threads is None else thread_count(threads)
        # Beyond the largest values the engine takes, a window or budget already covers everything.
        window = None if window is None else min(whole_number(window, "window", 1), 2**63)
        budget = None if budget is None else min(whole_number(budget, "budget", 0), 2**63)
        full = window is None and budget is None
        show = (sweeps > 1 and sys.stderr.isatty()) if progress is None else bool(progress)
        resampled = 0
        with tqdm(total=sweeps, disable=not show, unit="sweep", file=sys.stderr) as bar:
            for _ in range(sweeps):
                _, words = self._e.refine(n_threads) if full else self._e.refine_scheduled(window, budget, n_threads)
                resampled += int(words)
                bar.update()
        return resampled

    # --- reading ---

    def labels(self, pose: ArrayLike) -> NDArray[np.int32]:
        """Current topic labels of the words at `pose` (empty for a pose never seen)."""
        return np.frombuffer(self._e.labels(self._pose(pose)), dtype=np.int32)

    def ml_labels(self, pose: ArrayLike) -> NDArray[np.int32]:
        """Maximum-likelihood topic of each word at `pose` given its neighbourhood."""
        return np.frombuffer(self._e.ml_labels(self._pose(pose)), dtype=np.int32)

    def ml_labels_many(self, poses: ArrayLike) -> tuple[NDArray[np.int64], NDArray[np.int32]]:
        """`ml_labels` of many poses in one call, for an (N, D) array of poses: (offsets, labels),
        the labels of poses[i] being ``labels[offsets[i]:offsets[i+1]]``."""
        pose_array = integer_array(poses, "poses")
        if pose_array.size == 0:
            pose_array = pose_array.reshape(0, self.pose_size)
        offsets, labels = self._e.ml_labels_many(pose_rows(pose_array, self.pose_size).ravel())
        return np.frombuffer(offsets, dtype=np.int64), np.frombuffer(labels, dtype=np.int32)

    @property
    def topic_word(self) -> NDArray[np.int32]:
        """Word counts per topic, shape (K, V) (a copy)."""
        return np.frombuffer(self._e.topic_word(), dtype=np.int32).reshape(self.K, self.V)

    @property
    def topic_totals(self) -> NDArray[np.int64]:
        """Words per topic, shape (K,)."""
        return np.frombuffer(self._e.topic_totals(), dtype=np.int64)

    def top_words(self, n: int = 10, vocabulary: Sequence[str] | None = None) -> list[list[Any]]:
        """The `n` most frequent words of each open topic (0 .. active_K - 1), most frequent first,
        as ids or, with a `vocabulary` of V strings, as words. Ties go to the lower id."""
        return ranked_words(self.topic_word[: self.active_K], n, vocabulary)

    def cell_arrays(self) -> tuple[NDArray[np.int32], NDArray[np.int64], NDArray[np.int32], NDArray[np.int32]]:
        """Every cell at once, in creation order: (poses (N, D), offsets (N + 1), words, labels)."""
        poses, offsets, words, labels, ghosts = self.cell_arrays_with_ghosts()
        if np.any(ghosts):
            keep = ~ghosts
            lengths = np.diff(offsets)[keep]
            mask = np.repeat(keep, np.diff(offsets))
            offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
            poses, words, labels = poses[keep], words[mask], labels[mask]
        return poses, offsets, words, labels

    def cell_arrays_with_ghosts(self) -> tuple[NDArray[np.int32], NDArray[np.int64], NDArray[np.int32],
                                               NDArray[np.int32], NDArray[np.bool_]]:
        """As `cell_arrays`, with the ghost cells held for other models (`set_ghosts`) among
        them, and a fifth array saying which cells are ghosts."""
        pose_bytes, offset_bytes, word_bytes, label_bytes, ghost_bytes = self._e.cell_arrays()
        return (np.frombuffer(pose_bytes, dtype=np.int32).reshape(-1, self.pose_size),
                np.frombuffer(offset_bytes, dtype=np.int64), np.frombuffer(word_bytes, dtype=np.int32),
                np.frombuffer(label_bytes, dtype=np.int32), np.frombuffer(ghost_bytes, dtype=np.uint8).astype(bool))

    def cells(self) -> Iterator[tuple[Pose, NDArray[np.int32], NDArray[np.int32]]]:
        """(pose, words, labels) of every cell, in the order the cells were created."""
        poses, offsets, words, labels = self.cell_arrays()
        for i, pose in enumerate(poses):
            first, last = offsets[i], offsets[i + 1]
            yield tuple(int(c) for c in pose), words[first:last], labels[first:last]

    def times(self) -> NDArray[np.int64]:
        """The distinct time steps seen, ascending."""
        return np.frombuffer(self._e.times(), dtype=np.int64)

    def perplexity(self) -> float:
        """Perplexity of all words under the current model (lower is better), rescoring every cell."""
        return float(self._e.perplexity())

    def time_perplexity(self, t: int) -> float:
        """Perplexity of the words at the first time step at or after `t` (NaN when there is none)."""
        return float(self._e.time_perplexity(int32_value(t, "t")))

    def cell_perplexity(self, pose: ArrayLike) -> float:
        """Perplexity of the words at `pose` (NaN for a pose never seen)."""
        return float(self._e.cell_perplexity(self._pose(pose)))

    # --- sharing one topic model with other models (the shards of a sharded model) ---

    def _delta_tracker(self) -> Any:
        tracker = self.__dict__.get("_delta")
        if tracker is None:
            with _NEW_DELTA_TRACKER:  # two threads' first exchange must share one tracker
                tracker = self.__dict__.get("_delta")
                if tracker is None:
                    tracker = self._e.count_delta(np.zeros(self.K * self.V, dtype=np.int32))
                    self._delta = tracker
        return tracker

    def take_delta(self, *, word_major: bool = False) -> NDArray[np.int32]:
        """The change of the word-topic counts since the last `take_delta` or `apply_delta`, as a
        (K, V) array, or (V, K) with `word_major` (the layout the counts are kept in: cheaper to
        take and apply at a large V); the first call gives all counts (the change since the
        model was empty).

        Models that share one topic model each take their own change and apply the sum of the
        others'; afterwards each holds exactly the counts of all their labels. The counts last
        exchanged are kept beside the model while deltas are in use (`delta_snapshot`); they are
        not part of `to_bytes`.
        """
        shape = (self.V, self.K) if word_major else (self.K, self.V)
        return np.frombuffer(self._delta_tracker().take(self._e, word_major), dtype=np.int32).reshape(shape)

    def apply_delta(self, delta: ArrayLike, less: ArrayLike | None = None, *, word_major: bool = False) -> None:
        """Add others' changes, a (K, V) integer array ((V, K) with `word_major`), to the
        word-topic counts and the topic totals; with `less`, add ``delta - less``: the sum of
        every model's change less this one's own (its last `take_delta`), without forming the
        difference. Refused whole (ValueError) if any count would fall below 0 or overflow."""
        shape = (self.V, self.K) if word_major else (self.K, self.V)
        arrays = []
        for values, what in ((delta, "delta"), (less, "less")):
            if values is None:
                continue
            array = integer_array(values, what)
            if array.shape != shape:
                raise ValueError(f"{what} must have shape {shape}, got {array.shape}")
            arrays.append(int32_array(array, what).ravel())
        self._delta_tracker().apply(self._e, *arrays, word_major=word_major)

    def take_sparse_delta(self) -> tuple[NDArray[np.uint32], NDArray[np.int32]]:
        """As `take_delta(word_major=True)`, but only the counts that moved: (their word-major
        indices w * K + k, ascending; their changes). The cheaper form when few counts move
        between exchanges (a large vocabulary, later sweeps)."""
        index, change = self._delta_tracker().take_sparse(self._e)
        return index, change

    def apply_sparse_delta(self, index: ArrayLike, change: ArrayLike,
                           less: tuple[ArrayLike, ArrayLike] | None = None) -> None:
        """As `apply_delta(..., word_major=True)` with sparse deltas: `change[i]` at word-major
        index `index[i]` (strictly ascending, below V * K), less the sparse delta `less` (as
        `take_sparse_delta` gives it). Refused whole (ValueError) on bad indices or counts."""
        arrays = [*_sparse_arrays(index, change, "delta", self.V * self.K)]
        if less is not None:
            if not isinstance(less, tuple) or len(less) != 2:
                raise TypeError("less must be a pair (indices, changes), as take_sparse_delta gives it")
            arrays += _sparse_arrays(*less, "less", self.V * self.K)
        self._delta_tracker().apply_sparse(self._e, *arrays)

    def delta_snapshot(self) -> NDArray[np.int32]:
        """The (K, V) counts as last exchanged (zeros before the first `take_delta`)."""
        return np.frombuffer(self._delta_tracker().snapshot(), dtype=np.int32).reshape(self.K, self.V)

    def resume_deltas(self, snapshot: ArrayLike) -> None:
        """Continue exchanging deltas from a `delta_snapshot` saved with this model's bytes."""
        array = integer_array(snapshot, "snapshot")
        if array.shape != (self.K, self.V):
            raise ValueError(f"snapshot must have shape ({self.K}, {self.V}), got {array.shape}")
        self._delta = self._e.count_delta(int32_array(array, "snapshot").ravel())

    def set_ghosts(self, poses: ArrayLike, words: ArrayLike, offsets: ArrayLike, labels: ArrayLike) -> None:
        """Hold the cells at `poses` as ghosts: copies of cells another model owns. Their labels
        feed the neighbourhoods of adjacent cells here, but they are never resampled and never
        counted in `topic_word`; sending a pose again replaces its words and labels. A pose that
        holds one of this model's own cells is refused (ValueError)."""
        pose_array = pose_rows(poses, self.pose_size)
        word_ids = in_range(integer_array(words, "words"), self.V, "word")
        label_array = in_range(integer_array(labels, "labels"), self.K, "topic")
        offset_array = np.ascontiguousarray(integer_array(offsets, "offsets"), dtype=np.int64)
        if offset_array.shape != (len(pose_array) + 1,):
            raise ValueError(f"offsets must have {len(pose_array) + 1} entries (one more than poses), "
                             f"got shape {offset_array.shape}")
        self._e.set_ghosts(pose_array.ravel(), offset_array,
                           word_ids.ravel(), label_array.ravel())

    def refresh_ghosts(self, poses: ArrayLike, offsets: ArrayLike, labels: ArrayLike) -> None:
        """Replace the labels of the ghosts at `poses`, keeping their words: the cheaper refresh
        when the owner's cells took in no words. ValueError unless every pose holds a ghost
        with as many words as labels are given for it."""
        pose_array = pose_rows(poses, self.pose_size)
        label_array = in_range(integer_array(labels, "labels"), self.K, "topic")
        offset_array = np.ascontiguousarray(integer_array(offsets, "offsets"), dtype=np.int64)
        if offset_array.shape != (len(pose_array) + 1,):
            raise ValueError(f"offsets must have {len(pose_array) + 1} entries (one more than poses), "
                             f"got shape {offset_array.shape}")
        self._e.refresh_ghosts(pose_array.ravel(), offset_array, label_array.ravel())

    def export_cells(self, poses: ArrayLike) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.int32]]:
        """(offsets, words, labels) of the cells at `poses`, in that order, for `set_ghosts` on
        another model; IndexError for a pose without a cell."""
        pose_array = pose_rows(poses, self.pose_size)
        offsets, words, labels = self._e.export_cells(pose_array.ravel())
        return (np.frombuffer(offsets, dtype=np.int64), np.frombuffer(words, dtype=np.int32),
                np.frombuffer(labels, dtype=np.int32))

    def cell_ids(self, poses: ArrayLike) -> NDArray[np.uint32]:
        """The ids of the cells at `poses` (uint32), for `topic_counts` and
        `refresh_ghost_counts`; a cell keeps its id for the model's life. IndexError for a pose
        without a cell."""
        pose_array = pose_rows(poses, self.pose_size)
        return np.frombuffer(self._e.cell_ids(pose_array.ravel()), dtype=np.uint32)

    def topic_counts(self, ids: ArrayLike) -> NDArray[np.int32]:
        """The topic counts of the cells with these ids, shape (len(ids), K): all a ghost of a
        cell needs once it holds the cell's words. IndexError for an id without a cell."""
        id_array = _cell_id_array(ids)
        counts = np.frombuffer(self._e.export_topic_counts(id_array), dtype=np.int32)
        return counts.reshape(len(id_array), self.K)

    def refresh_ghost_counts(self, ids: ArrayLike, counts: ArrayLike) -> None:
        """Set the topic counts of the ghosts with these ids from a (len(ids), K) array (their
        owner's `topic_counts`); their labels follow, sorted by topic. Refused whole
        (ValueError) unless every id holds a ghost whose counts add up to its words."""
        id_array = _cell_id_array(ids)
        count_array = integer_array(counts, "counts")
        if count_array.shape != (len(id_array), self.K):
            raise ValueError(f"counts must have shape ({len(id_array)}, {self.K}), got {count_array.shape}")
        self._e.refresh_ghost_counts(id_array, int32_array(count_array, "counts").ravel())

    def own_log_likelihood(self) -> tuple[float, int]:
        """(log-likelihood, number of words) of this model's own cells, rescored; ghosts are left
        to their owners. Sums over models give one perplexity, exp(-sum L / sum N)."""
        log_likelihood, n_words = self._e.own_log_likelihood()
        return float(log_likelihood), int(n_words)
