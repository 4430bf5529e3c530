"""A corpus learnt online, one time step after another, and how much of each time step every
topic explains."""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..model import Model
from ..online import OnlineLoop
from .corpus import Corpus

__all__ = ["LearnStats", "learn", "topic_shares"]

@dataclass
class LearnStats:
    steps: int
    words: int
    tokens_sampled: int
    seconds: float


def learn(
    model: Model,
    corpus: Corpus,
    *,
    sweeps: int = 2,
    final_sweeps: int = 300,
    threads: int = 2,
    schedule: dict[str, Any] | None = None,
    progress: bool | None = None,
) -> LearnStats:
    """Feed the corpus to the model one time step after another, `sweeps` sweeps after each
    (`schedule` holds further options of `model.refine` for these sweeps), then `final_sweeps`
    sweeps over everything, so that early steps also see the words of later ones. A progress
    bar shows on a terminal by default."""
    from tqdm import tqdm  # type: ignore[import-untyped]

    if sweeps < 0 or final_sweeps < 0:
        raise ValueError(f"sweeps must be >= 0, got {sweeps} and {final_sweeps}")
    # Sweeps after each step cover every cell unless a window or a budget bounds them; a window
    # alone resamples the window's cells and no older ones.
    bounds = {name: value for name, value in (schedule or {}).items() if value is not None}
    if bounds:
        loop = OnlineLoop(model, sweeps=sweeps, threads=threads, window=bounds.get("window"),
                          budget=bounds.get("budget"), budget_factor=None)
    else:
        loop = OnlineLoop(model, sweeps=sweeps, threads=threads, full=True)
    steps = list(corpus.time_steps())
    show = sys.stderr.isatty() if progress is None else progress
    start = time.perf_counter()
    with tqdm(total=len(steps), disable=not show, unit="step", file=sys.stderr, desc="time steps") as bar:
        for t, where in steps:
            poses, words, offsets = corpus.cells(where)
            loop.take_in(poses, words, offsets)
            loop.refine(sweeps, len(words))
            bar.set_postfix(t=t, active_K=model.active_K, refresh=False)
            bar.update()
    sampled = loop.tokens_sampled
    with tqdm(total=final_sweeps, disable=not show or not final_sweeps, unit="sweep", file=sys.stderr,
              desc="final sweeps") as bar:
        for _ in range(final_sweeps):
            sampled += int(model.refine(1, threads=threads, progress=False))
            bar.update()
    return LearnStats(len(steps), corpus.n_words, sampled, time.perf_counter() - start)


def topic_shares(model: Model) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """(time steps ascending, words of each topic at each step, shape (steps, K)) from the
    model's current labels."""
    poses, offsets, _, labels = model.cell_arrays()
    K = model.K
    if not len(poses):
        return np.zeros(0, np.int64), np.zeros((0, K), np.int64)
    times, step_of_cell = np.unique(np.asarray(poses)[:, 0], return_inverse=True)
    sizes: NDArray[np.int64] = offsets[1:] - offsets[:-1]
    step_of_word = np.repeat(step_of_cell.ravel(), sizes)
    counts = np.bincount(step_of_word * K + np.asarray(labels, dtype=np.int64), minlength=len(times) * K)
    return times.astype(np.int64), counts.reshape(len(times), K).astype(np.int64)
