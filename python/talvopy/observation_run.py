"""A file of observations learnt online: the pipeline behind `python -m talvopy run`.

The observations of each time step become one step of the online loop, one cell per pose;
every observation gets the topic of its word as read right after its step was learnt (or,
with labels "final", after the last step). The outputs are the observations with their topics,
each step's perplexity, each topic's top words, and optionally plots and the model itself.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

import numpy as np

from .bags import Bag
from .csvio import Observations, write_labels, write_perplexity, write_topics
from .model import Model
from .online import DEFAULT_BUDGET_FACTOR, StepResult
from .plotting import plot_perplexity, plot_topic_grids, plot_topic_shares
from .settings import LearnerSettings

__all__ = ["RunOutcome", "RunSettings", "load_model", "run_observations", "write_run_outputs"]


@dataclass(frozen=True, kw_only=True)
class RunSettings(LearnerSettings):
    """One run: the file, where its outputs go, the vocabulary size (None: the largest word id
    + 1), which labels are written ("online" or "final"), whether plots are drawn, and the files
    a model is saved to and loaded from (a loaded model keeps its own settings)."""

    input: Path
    out: Path
    V: int | None = None
    labels: str = "online"
    plots: bool = False
    save: Path | None = None
    load: Path | None = None

    def schedule_text(self) -> str:
        """The sweeps after each step, in words."""
        if self.full:
            return f"{self.sweeps} full sweeps per step"
        budget = f"{DEFAULT_BUDGET_FACTOR}x the step's words" if self.budget is None else f"{self.budget} words"
        return (f"{self.sweeps} sweeps per step over the latest {self.window} time steps and older cells "
                f"up to {budget}")


@dataclass
class RunOutcome:
    """The model learnt, the topic of every observation (in file order), each step's result,
    and the time and words the sweeps took."""

    model: Model
    topics: np.ndarray
    results: list[StepResult]
    seconds: float
    tokens_sampled: int

    def summary(self, n_observations: int, settings: RunSettings) -> str:
        ppx = [r.perplexity for r in self.results]
        model = self.model
        return "\n".join([
            f"{n_observations} observations in {len(self.results)} time steps, V = {model.V}, K = {model.K} "
            f"(active {model.active_K}); {self.seconds:.2f} s",
            f"perplexity: first step {ppx[0]:.3f}, last step {ppx[-1]:.3f}",
            f"learning: {settings.schedule_text()}; {self.tokens_sampled} words resampled",
        ])


def load_model(path: Path, V: int | None = None) -> Model:
    """The model saved in `path`; ValueError with a message for the user when it cannot be
    read or its vocabulary size is not `V`."""
    try:
        model = Model.load(path)
    except OSError as error:
        raise ValueError(f"cannot load {path}: {error.strerror or error}") from error
    except ValueError as error:
        raise ValueError(f"cannot load {path}: {error}") from error
    if V is not None and V != model.V:
        raise ValueError(f"--vocabulary {V} differs from the loaded model's V = {model.V}")
    return model


def run_observations(observations: Observations, model: Model, settings: RunSettings, *,
                     progress: bool | None = None) -> RunOutcome:
    """Learn online from observations into `model` (new, or loaded to continue a run); returns
    the topic of every observation and the result of every step."""
    n = len(observations)
    if observations.spatial:
        assert observations.x is not None and observations.y is not None
        keys = np.stack([observations.t, observations.x, observations.y], axis=1)
    else:
        keys = observations.t[:, None]
    poses, inverse = np.unique(keys, axis=0, return_inverse=True)
    inverse = inverse.ravel()
    order = np.argsort(inverse, kind="stable")
    starts = np.searchsorted(inverse[order], np.arange(len(poses)))
    rank = np.empty(n, dtype=np.int64)
    rank[order] = np.arange(n) - starts[inverse[order]]
    word_groups = np.split(observations.word[order], starts[1:])

    times, step_starts = np.unique(poses[:, 0], return_index=True)
    step_ends = np.r_[step_starts[1:], len(poses)]
    loop = settings.loop(model)

    pose_tuples = [tuple(pose) for pose in poses.tolist()]

    def steps() -> Iterator[tuple[int, list[Bag]]]:
        for t, begin, end in zip(times, step_starts, step_ends):
            yield int(t), [(pose_tuples[p], word_groups[p]) for p in range(begin, end)]

    start = time.perf_counter()
    results = loop.run(steps(), total=len(times), progress=progress)
    seconds = time.perf_counter() - start
    labels = [labels for result in results for labels in result.labels]
    if settings.labels == "final":
        # A continued run may add to cells the loaded model already held: the file's words are
        # the last ones of each cell.
        labels = [cell[len(cell) - len(word_groups[p]):] for p, cell in
                  enumerate(loop.final_labels(tuple(int(v) for v in pose) for pose in poses))]
    topics = np.empty(n, dtype=np.int64)
    for p, pose_labels in enumerate(labels):
        members = order[starts[p]:starts[p] + len(word_groups[p])]
        topics[members] = pose_labels[rank[members]]
    return RunOutcome(model, topics, results, seconds, loop.tokens_sampled)


def write_run_outputs(settings: RunSettings, observations: Observations, outcome: RunOutcome) -> list[Path]:
    """labels.csv, perplexity.csv and topics.csv in `settings.out`, the model when it is to be
    saved, and the plots when asked for; returns the paths written."""
    results = outcome.results
    model = outcome.model
    out = settings.out
    times = [r.t for r in results]
    ppx = [r.perplexity for r in results]
    paths = [
        write_labels(out / "labels.csv", observations, outcome.topics),
        write_perplexity(out / "perplexity.csv", times, ppx, [r.n_words for r in results]),
        write_topics(out / "topics.csv", model.topic_word, model.top_words(10)),
    ]
    if settings.save is not None:
        settings.save.parent.mkdir(parents=True, exist_ok=True)
        model.save(settings.save)
        paths.append(settings.save)
    if settings.plots:
        paths.append(plot_perplexity(times, ppx, path=out / "perplexity.png"))
        if observations.spatial:
            shown = sorted(set(np.linspace(0, len(results) - 1, min(6, len(results))).round().astype(int).tolist()))
            maps = [{(p[1], p[2]): int(k) for p, k in zip(results[i].poses, results[i].dominant_topics(model.K))}
                    for i in shown]
            paths.append(plot_topic_grids([times[i] for i in shown], maps, K=model.K, path=out / "topics.png"))
        else:
            shares = np.array([np.bincount(np.concatenate(r.labels), minlength=model.K) / max(r.n_words, 1)
                               for r in results])
            paths.append(plot_topic_shares(times, shares, K=model.K, path=out / "topics.png"))
    return paths
