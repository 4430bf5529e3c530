"""The online loop: a model learns a stream one time step after another.

One step takes in everything seen at time t (cells of words at their poses), refines with a
few sweeps, then reads the maximum-likelihood labels of the step's words and the perplexity of
time step t. The run, demo, text and video pipelines all learn through this loop.

By default every sweep is bounded: it resamples the cells of the latest `window` time steps
and then older cells drawn at random until `budget` words in all have been resampled (twelve
times the step's words unless given), so a step costs the same however long the stream has
run. `full=True` sweeps every cell instead, whose cost grows with the stream.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass, field
from typing import Iterable

import numpy as np
from numpy.typing import ArrayLike, NDArray
from tqdm import tqdm  # type: ignore[import-untyped]

from .bags import Bag, add_checked, checked_bags, checked_model
from .checks import int32_value, thread_count, whole_number
from .model import Model

__all__ = ["DEFAULT_BUDGET_FACTOR", "DEFAULT_WINDOW", "OnlineLoop", "StepResult", "dominant_topic",
           "dominant_topics"]

DEFAULT_WINDOW = 2
# A sweep's default budget in words, as a multiple of the words its step brought in.
DEFAULT_BUDGET_FACTOR = 12


def dominant_topic(labels: ArrayLike, K: int) -> int:
    """The most frequent label of a cell (lowest topic on ties), or -1 for no labels."""
    array = np.asarray(labels, dtype=np.int64)
    return int(np.bincount(array, minlength=K).argmax()) if array.size else -1


def dominant_topics(labels: NDArray[np.integer], K: int) -> NDArray[np.int16]:
    """The most frequent label of each row of an (n cells, words per cell) array (lowest topic
    on ties): one bincount for all the cells of a frame."""
    n = labels.shape[0]
    flat = (labels.astype(np.int64) + K * np.arange(n)[:, None]).ravel()
    counts = np.bincount(flat, minlength=n * K).reshape(n, K)
    dominant: NDArray[np.int16] = counts.argmax(axis=1).astype(np.int16)
    return dominant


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
             resampled; None means `budget_factor` (twelve) times the words of the step, or no
             older cells when `budget_factor` is None.
    full:    sweep every cell instead (window and budget must then be left unset).

    `step` is the whole loop for bags of words; `take_in`, `refine` and `read` are its three
    parts, for callers that hold a step's cells as arrays already (a video frame's grid).
    """

    def __init__(self, model: Model, *, sweeps: int = 2, threads: int | None = 2, window: int | None = DEFAULT_WINDOW,
                 budget: int | None = None, full: bool = False,
                 budget_factor: int | None = DEFAULT_BUDGET_FACTOR) -> None:
        self.model = checked_model(model)
        self.sweeps = whole_number(sweeps, "sweeps", 0)
        self.threads = None if threads is None else thread_count(threads)
        if not isinstance(full, bool):
            raise TypeError(f"full must be True or False, got {full!r}")
        if full and (window != DEFAULT_WINDOW or budget is not None):
            raise ValueError("full=True sweeps every cell: leave window and budget unset")
        self.full = full
        self.window = None if full or window is None else whole_number(window, "window", 1)
        self.budget = None if full or budget is None else whole_number(budget, "budget", 0)
        self.budget_factor = None if budget_factor is None else whole_number(budget_factor, "budget_factor", 0)
        self.tokens_sampled = 0

    def _sweep_budget(self, n_words: int) -> int | None:
        if self.full or self.budget is not None or self.budget_factor is None:
            return self.budget
        return self.budget_factor * n_words

    def take_in(self, poses: ArrayLike, words: ArrayLike, offsets: ArrayLike) -> None:
        """Add a step's cells: the words ``words[offsets[i]:offsets[i+1]]`` at ``poses[i]``."""
        self.model.add_many(poses, words, offsets)

    def refine(self, sweeps: int, n_words: int) -> int:
        """Run `sweeps` sweeps on the loop's schedule after a step of `n_words` words; returns
        (and counts in `tokens_sampled`) the words resampled."""
        resampled = 0
        if sweeps:
            resampled = self.model.refine(sweeps, threads=self.threads, window=self.window,
                                          budget=self._sweep_budget(n_words), progress=False)
        self.tokens_sampled += resampled
        return resampled

    def read(self, t: int, poses: ArrayLike) -> tuple[NDArray[np.int64], NDArray[np.int32], float]:
        """(offsets, labels, perplexity of time step t): the maximum-likelihood labels of the
        cells at `poses`, those of cell i at ``labels[offsets[i]:offsets[i+1]]``."""
        offsets, labels = self.model.ml_labels_many(poses)
        return offsets, labels, self.model.time_perplexity(t)

    def step(self, t: int, bags: Iterable[Bag]) -> StepResult:
        """Add the bags of time step t, refine, and score the step.

        Every pose must have time t. Bags that share a pose go to the same cell, and each gets
        the labels of its own words. Nothing is added when any bag is refused.
        """
        t = int32_value(t, "t")
        checked = checked_bags(self.model, bags)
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
        add_checked(self.model, checked)
        n_words = sum(len(words) for _, words in checked)
        resampled = self.refine(self.sweeps, n_words)
        if not checked:
            return StepResult(t, [], [], float("nan"), 0, resampled)
        cells = list(added)
        cell_offsets, cell_labels, perplexity = self.read(
            t, np.array(cells, dtype=np.int64).reshape(len(cells), self.model.pose_size))
        index = {pose: i for i, pose in enumerate(cells)}
        labels = []
        for (pose, words), offset in zip(checked, offsets):
            i = index[pose]
            start = int(cell_offsets[i + 1]) - added[pose] + offset
            labels.append(cell_labels[start:start + len(words)])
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
