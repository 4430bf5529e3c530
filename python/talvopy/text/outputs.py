"""What a text run writes: its topics with their shares, each topic's share of every time step,
and a plot of those shares, each into a binary stream (the run replaces all its files at once)."""

from __future__ import annotations

import csv
import io
from contextlib import contextmanager
from typing import Any, BinaryIO, Iterator, Sequence

import numpy as np
from numpy.typing import NDArray

from .dates import TimeStep

__all__ = ["plot_topics_over_time", "write_topics", "write_topics_over_time"]


@contextmanager
def _csv_writer(out: BinaryIO) -> Iterator[Any]:
    handle = io.TextIOWrapper(out, newline="", encoding="utf-8", write_through=True)
    try:
        yield csv.writer(handle)
    finally:
        handle.detach()  # the stream stays open for its owner


def write_topics(out: BinaryIO, top_words: Sequence[Sequence[str]], totals: NDArray[np.int64]) -> None:
    """One row per open topic: its id, its share of all words and its top words."""
    total = max(int(totals.sum()), 1)
    with _csv_writer(out) as writer:
        writer.writerow(["topic", "share", "top_words"])
        for k, words in enumerate(top_words):
            writer.writerow([k, f"{int(totals[k]) / total:.6f}", " ".join(words)])


def write_topics_over_time(out: BinaryIO, step: TimeStep, times: NDArray[np.int64], counts: NDArray[np.int64],
                           documents: dict[int, int]) -> None:
    """One row per time step: t, its start, documents and words in it, each topic's share."""
    words = counts.sum(axis=1)
    with _csv_writer(out) as writer:
        writer.writerow(["t", "start", "documents", "words", *(f"topic_{k}" for k in range(counts.shape[1]))])
        for t, row, n in zip(times.tolist(), counts, words.tolist()):
            writer.writerow([t, step.label(t), documents.get(t, 0), n, *(f"{c / max(n, 1):.6f}" for c in row)])


def plot_topics_over_time(out: BinaryIO, step: TimeStep, times: NDArray[np.int64], counts: NDArray[np.int64],
                          top_words: Sequence[Sequence[str]], *, words_in_title: int = 4,
                          title: str | None = None, dpi: int = 100) -> None:
    """A grid of small plots, one per topic, of its share of each time step's words; each is
    titled by the topic's top words, and the topics are ordered by the mean time of their words,
    so that the grid reads from the earliest topic to the latest. All plots share one scale."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    from ..plotting import topic_colours

    K = len(top_words)
    shares = counts[:, :K] / np.maximum(counts.sum(axis=1, keepdims=True), 1)
    x = np.array([step.decimal_year(t) for t in times.tolist()])
    weight = counts[:, :K].sum(axis=0)
    mean_time = (x[:, None] * counts[:, :K]).sum(axis=0) / np.maximum(weight, 1)
    order = np.argsort(mean_time, kind="stable")
    columns = 4 if K > 6 else max(K, 1)
    rows = -(-K // columns)
    fig = Figure(figsize=(3.2 * columns, 1.45 * rows + 0.6))
    FigureCanvasAgg(fig)
    axes = fig.subplots(rows, columns, squeeze=False, sharex=True, sharey=True)
    colours = topic_colours(K)
    top = float(shares.max()) if shares.size else 1.0
    for ax, k in zip(axes.flat, order.tolist()):
        ax.fill_between(x, shares[:, k], color=colours[k], alpha=0.85, linewidth=0, step="mid")
        ax.set_title(f"{k}: " + " ".join(top_words[k][:words_in_title]), fontsize=8, loc="left")
        ax.tick_params(labelsize=7)
        ax.grid(alpha=0.25)
        ax.set_ylim(0, min(1.0, top * 1.05) or 1.0)
    for ax in axes.flat[K:]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.tick_params(labelbottom=True)
    fig.supylabel("share of the step's words", fontsize=8)
    fig.suptitle(title or f"topic shares per {step}", fontsize=10)
    fig.tight_layout()
    fig.savefig(out, format="png", dpi=dpi)
