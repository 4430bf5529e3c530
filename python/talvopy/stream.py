"""Feeding observations into a model step by step and learning online.

One step of the online loop: take in everything seen at time t (one bag of words per pose),
refine with a few sweeps, then read the maximum-likelihood labels of the step's words and the
perplexity of time step t.

By default every sweep is bounded: it resamples the cells of the latest `window` time steps
and then older cells drawn at random until `budget` words in all have been resampled (twelve
times the step's words unless given), so a step costs the same however long the stream has
run. `full=True` sweeps every cell instead, whose cost grows with the stream.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass, field
from typing import Any, Iterable

import numpy as np
from numpy.typing import ArrayLike, NDArray
from tqdm import tqdm  # type: ignore[import-untyped]

from .checks import as_pose, as_words, whole_number
from .model import Model
from .words import GridCell

__all__ = ["DEFAULT_BUDGET_FACTOR", "DEFAULT_WINDOW", "Bag", "OnlineLoop", "StepResult", "add_bags", "add_frame",
           "dominant_topic"]

Bag = tuple[ArrayLike, ArrayLike]
_INT32 = np.iinfo(np.int32)

DEFAULT_WINDOW = 2
# A sweep's default budget in words, as a multiple of the words its step brought in.
DEFAULT_BUDGET_FACTOR = 12


def _check_model(model: object) -> Model:
    if not isinstance(model, Model):
        raise TypeError(f"expected a talvopy.Model, got {type(model).__name__}")
    return model


def _checked_bags(model: Model, bags: Iterable[Bag]) -> list[tuple[tuple[int, ...], NDArray[np.integer]]]:
    """The bags with their poses as tuples; every bag checked, the common case in bulk.

    Poses given as tuples of ints and words as one-dimensional integer arrays (what grid cells
    and files give) are checked together, a frame of a thousand cells in a few hundred
    microseconds; anything else, and any bag in a batch that holds a bad value, goes through
    the per-bag checks, whose errors name the value and its position.
    """
    bags = list(bags)
    D = model.pose_size
    poses: list[Any] = [pose for pose, _ in bags]
    words: list[Any] = [words for _, words in bags]
    if (all(type(pose) is tuple and len(pose) == D and all(type(v) is int for v in pose) for pose in poses)
            and all(isinstance(w, np.ndarray) and w.ndim == 1 and w.dtype.kind in "iu" for w in words)):
        coordinates = np.array(poses, dtype=np.int64)
        every_word = np.concatenate(words) if words else np.zeros(0, dtype=np.int64)
        if (not coordinates.size or (coordinates.min() >= _INT32.min and coordinates.max() <= _INT32.max)) and \
                (not every_word.size or (every_word.min() >= 0 and every_word.max() < model.V)):
            return list(zip(poses, words))
    return [(tuple(as_pose(pose, D)), as_words(w, model.V)) for pose, w in bags]


def _add_checked(model: Model, checked: list[tuple[tuple[int, ...], NDArray[np.integer]]]) -> None:
    if not checked:
        return
    poses = np.array([pose for pose, _ in checked], dtype=np.int64).reshape(len(checked), model.pose_size)
    lengths = np.fromiter((len(words) for _, words in checked), dtype=np.int64, count=len(checked))
    offsets = np.zeros(len(checked) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    model.add_many(poses, np.concatenate([words for _, words in checked]), offsets)


def add_bags(model: Model, bags: Iterable[Bag]) -> tuple[list[tuple[int, ...]], int]:
    """Add bags of words at their poses; every bag is checked before the first is added.

    Returns the poses (as tuples, in the order given) and the number of words added.
    """
    checked = _checked_bags(_check_model(model), bags)
    _add_checked(model, checked)
    return [pose for pose, _ in checked], sum(len(words) for _, words in checked)


def add_frame(model: Model, t: int, cells: Iterable[GridCell]) -> tuple[list[tuple[int, ...]], int]:
    """Add one frame's grid cells at time t as poses (t, x, y)."""
    return add_bags(model, (((t, cell.x, cell.y), cell.words) for cell in cells))


def dominant_topic(labels: ArrayLike, K: int) -> int:
    """The most frequent label of a cell (lowest topic on ties), or -1 for no labels."""
    array = np.asarray(labels, dtype=np.int64)
    return int(np.bincount(array, minlength=K).argmax()) if array.size else -1


@dataclass
class StepResult:
    """What one step of the online loop learnt about its time step.

    `poses` and `labels` follow the bags of the step in the order given: labels[i] holds one
    topic for each word of bag i, also when two bags share a pose.
    """

    t: int
    poses: list[tuple[int, ...]]
    labels: list[NDArray[np.int32]] = field(repr=False)
    perplexity: float
    n_words: int
    words_resampled: int = 0

    def dominant_topics(self, K: int) -> NDArray[np.int64]:
        """The dominant topic of each pose, in the order of `poses`."""
        return np.array([dominant_topic(labels, K) for labels in self.labels], dtype=np.int64)


class OnlineLoop:
    """Runs the online loop on one `talvopy.Model`: add a step, refine, read labels and perplexity.

    sweeps:  sweeps after each step (0 adds and scores without learning).
    threads: worker threads per sweep (None: all cores).
    window:  a bounded sweep resamples every cell of the latest `window` time steps (None: none).
    budget:  ... and then older cells drawn at random until `budget` words in all have been
             resampled; None means twelve times the words of the step.
    full:    sweep every cell instead (window and budget must then be left unset).
    """

    def __init__(self, model: Model, *, sweeps: int = 2, threads: int | None = 2, window: int | None = DEFAULT_WINDOW,
                 budget: int | None = None, full: bool = False) -> None:
        self.model = _check_model(model)
        self.sweeps = whole_number(sweeps, "sweeps", 0)
        self.threads = None if threads is None else whole_number(threads, "threads", 1)
        if not isinstance(full, bool):
            raise TypeError(f"full must be True or False, got {full!r}")
        if full and (window != DEFAULT_WINDOW or budget is not None):
            raise ValueError("full=True sweeps every cell: leave window and budget unset")
        self.full = full
        self.window = None if full or window is None else whole_number(window, "window", 1)
        self.budget = None if full or budget is None else whole_number(budget, "budget", 0)
        self.tokens_sampled = 0

    def _sweep_budget(self, n_words: int) -> int | None:
        if self.full:
            return None
        return self.budget if self.budget is not None else DEFAULT_BUDGET_FACTOR * n_words

    def step(self, t: int, bags: Iterable[Bag]) -> StepResult:
        """Add the bags of time step t, refine, and score the step.

        Every pose must have time t. Bags that share a pose go to the same cell, and each gets
        the labels of its own words. Nothing is added when any bag is refused.
        """
        t = whole_number(t, "t", -(2**31))
        checked = _checked_bags(self.model, bags)
        for pose, _ in checked:
            if pose[0] != t:
                raise ValueError(f"pose {pose} has time {pose[0]}, not the step's time {t}")
        # A step's words are appended to their cells, so each cell ends with this step's bags
        # in the order given: bag i's labels are read from its offset among them.
        added: dict[tuple[int, ...], int] = {}
        offsets = []
        for pose, words in checked:
            offsets.append(added.get(pose, 0))
            added[pose] = offsets[-1] + len(words)
        _add_checked(self.model, checked)
        n_words = sum(len(words) for _, words in checked)

        resampled = 0
        if self.sweeps:
            resampled = self.model.refine(self.sweeps, threads=self.threads, window=self.window,
                                          budget=self._sweep_budget(n_words))
        self.tokens_sampled += resampled
        cells = list(added)
        cell_offsets, cell_labels = self.model.ml_labels_many(
            np.array(cells, dtype=np.int64).reshape(len(cells), self.model.pose_size))
        index = {pose: i for i, pose in enumerate(cells)}
        labels = []
        for (pose, words), offset in zip(checked, offsets):
            i = index[pose]
            start = int(cell_offsets[i + 1]) - added[pose] + offset
            labels.append(cell_labels[start:start + len(words)])
        perplexity = self.model.time_perplexity(t) if checked else float("nan")
        return StepResult(t, [pose for pose, _ in checked], labels, perplexity, n_words, resampled)

    def run(
        self, steps: Iterable[tuple[int, Iterable[Bag]]], *, total: int | None = None, progress: bool | None = None
    ) -> list[StepResult]:
        """Run `step` for every (t, bags) in order; a progress bar shows on a terminal by default."""
        show = sys.stderr.isatty() if progress is None else progress
        results = []
        with tqdm(total=total, disable=not show, unit="step", file=sys.stderr) as bar:
            for t, bags in steps:
                result = self.step(t, bags)
                results.append(result)
                bar.set_postfix(perplexity=f"{result.perplexity:.1f}", active_K=self.model.active_K)
                bar.update()
        return results

    def final_labels(self, poses: Iterable[tuple[int, ...]]) -> list[NDArray[np.int32]]:
        """Maximum-likelihood labels of the given poses under the model as it is now."""
        return [self.model.ml_labels(pose) for pose in poses]
