"""Feeding observations into a model step by step and learning online.

One step of the online loop: take in everything seen at time t (one bag of words per pose),
refine all cells with a few sweeps of `parallel_refine`, then read the maximum-likelihood
labels of the new poses and the perplexity of time step t.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass, field
from typing import Iterable, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray
from tqdm import tqdm  # type: ignore[import-untyped]

import _talvopy

from .checks import as_pose, as_words
from .words import GridCell

__all__ = ["Bag", "Model", "OnlineLoop", "StepResult", "add_bags", "add_frame", "dominant_topic", "pose_length"]

Model = Union[_talvopy.TALVO_t, _talvopy.TALVO_txy, _talvopy.TALVO_xy]
Bag = tuple[ArrayLike, ArrayLike]


def pose_length(model: Model) -> int:
    """1 for a time-only model, 3 for (time, x, y) models."""
    if isinstance(model, _talvopy.TALVO_t):
        return 1
    if isinstance(model, (_talvopy.TALVO_txy, _talvopy.TALVO_xy)):
        return 3
    raise TypeError(f"expected a TALVO_t, TALVO_txy or TALVO_xy model, got {type(model).__name__}")


def add_bags(model: Model, bags: Iterable[Bag]) -> tuple[list[tuple[int, ...]], int]:
    """Add bags of words at their poses; every bag is checked before the first is added.

    Returns the poses (as tuples, in the order given) and the number of words added.
    """
    length = pose_length(model)
    checked = [(as_pose(pose, length), as_words(words, model.V).tolist()) for pose, words in bags]
    for pose, words in checked:
        model.add_observation(pose, words)
    return [tuple(pose) for pose, _ in checked], sum(len(words) for _, words in checked)


def add_frame(model: Model, t: int, cells: Iterable[GridCell]) -> tuple[list[tuple[int, ...]], int]:
    """Add one frame's grid cells at time t as poses (t, x, y)."""
    return add_bags(model, (((t, cell.x, cell.y), cell.words) for cell in cells))


def dominant_topic(labels: ArrayLike, K: int) -> int:
    """The most frequent label of a cell (lowest topic on ties), or -1 for no labels."""
    array = np.asarray(labels, dtype=np.int64)
    return int(np.bincount(array, minlength=K).argmax()) if array.size else -1


@dataclass
class StepResult:
    """What one step of the online loop learnt about its time step."""

    t: int
    poses: list[tuple[int, ...]]
    labels: list[NDArray[np.int32]] = field(repr=False)
    perplexity: float
    n_words: int

    def dominant_topics(self, K: int) -> NDArray[np.int64]:
        """The dominant topic of each pose, in the order of `poses`."""
        return np.array([dominant_topic(labels, K) for labels in self.labels], dtype=np.int64)


class OnlineLoop:
    """Runs the online loop on one model: add a step, refine, read labels and perplexity."""

    def __init__(self, model: Model, *, sweeps: int = 2, threads: int = 2) -> None:
        if sweeps < 0:
            raise ValueError(f"sweeps must be >= 0, got {sweeps}")
        if threads < 1:
            raise ValueError(f"threads must be >= 1, got {threads}")
        pose_length(model)
        self.model = model
        self.sweeps = sweeps
        self.threads = threads
        self.tokens_sampled = 0
        self._tokens_held = 0

    def step(self, t: int, bags: Iterable[Bag]) -> StepResult:
        """Add the bags of time step t, refine all cells, and score the step."""
        poses, n_words = add_bags(self.model, bags)
        self._tokens_held += n_words
        for _ in range(self.sweeps):
            _talvopy.parallel_refine(self.model, self.threads)
        self.tokens_sampled += self.sweeps * self._tokens_held
        labels = []
        for pose in poses:
            # Estimating while scoring leaves each cell's log-likelihood in place, so the
            # time step is scored from it without estimating a second time.
            topics, _ = self.model.get_ml_topics_and_ppx_for_pose(list(pose))
            labels.append(np.array(topics, dtype=np.int32))
        perplexity = self.model.time_perplexity(t, False) if poses else float("nan")
        return StepResult(t, poses, labels, perplexity, n_words)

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
        return [np.array(self.model.get_ml_topics_for_pose(list(pose), False), dtype=np.int32) for pose in poses]
