"""PNG plots of topic maps and perplexity over time.

Figures are drawn on matplotlib's Agg canvas directly (no pyplot), so plotting changes no
global backend state and needs no display.
"""

from __future__ import annotations

from pathlib import Path
from typing import Mapping, Sequence

import numpy as np
from matplotlib import colormaps
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import Colormap, ListedColormap
from matplotlib.figure import Figure
from numpy.typing import ArrayLike, NDArray

__all__ = [
    "grid_image",
    "plot_frame_strip",
    "plot_perplexity",
    "plot_topic_grids",
    "plot_topic_shares",
    "plot_world_map",
    "topic_colours",
]

TopicMap = Mapping[tuple[int, int], int]


def topic_colours(K: int) -> NDArray[np.float64]:
    """One distinct RGB colour per topic: a qualitative palette, hues beyond 20 topics."""
    if K <= 20:
        palette = colormaps["tab20"]
        assert isinstance(palette, ListedColormap)
        return np.asarray(palette.colors)[:K, :3]
    return colormaps["hsv"](np.linspace(0, 1, K, endpoint=False))[:, :3]


def grid_image(topics: TopicMap, xs: range, ys: range) -> NDArray[np.float64]:
    """Topics of cells on a (len(ys), len(xs)) grid; NaN where a cell has no topic."""
    image = np.full((len(ys), len(xs)), np.nan)
    for (x, y), topic in topics.items():
        if x in xs and y in ys and topic >= 0:
            image[y - ys.start, x - xs.start] = topic
    return image


def _save(fig: Figure, path: Path | str) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    FigureCanvasAgg(fig)
    fig.savefig(path, dpi=100)
    return path


def _cmap(K: int) -> Colormap:
    return ListedColormap(topic_colours(K)).with_extremes(bad=(1.0, 1.0, 1.0))


def plot_frame_strip(
    frames: Sequence[ArrayLike],
    origins: Sequence[tuple[int, int]],
    topic_maps: Sequence[TopicMap],
    *,
    cell_size: int,
    K: int,
    path: Path | str,
    titles: Sequence[str] | None = None,
) -> Path:
    """Frames on the top row, their topic maps (world cells, aligned to the frame) beneath."""
    n = len(frames)
    fig = Figure(figsize=(2.4 * n, 5.0))
    axes = fig.subplots(2, n, squeeze=False)
    for i, (frame, (row0, col0), topics) in enumerate(zip(frames, origins, topic_maps)):
        height, width = np.shape(frame)[:2]
        xs = range(col0 // cell_size, (col0 + width - 1) // cell_size + 1)
        ys = range(row0 // cell_size, (row0 + height - 1) // cell_size + 1)
        extent = (
            xs.start * cell_size - col0,
            xs.stop * cell_size - col0,
            ys.stop * cell_size - row0,
            ys.start * cell_size - row0,
        )
        axes[0, i].imshow(frame)
        axes[1, i].imshow(grid_image(topics, xs, ys), cmap=_cmap(K), vmin=-0.5, vmax=K - 0.5,
                          extent=extent, interpolation="nearest")
        for ax in axes[:, i]:
            ax.set_xlim(0, width)
            ax.set_ylim(height, 0)
            ax.set_xticks([])
            ax.set_yticks([])
        axes[0, i].set_title(titles[i] if titles else f"frame {i}", fontsize=9)
    axes[1, 0].set_ylabel("dominant topic per cell", fontsize=9)
    fig.tight_layout()
    return _save(fig, path)


def plot_world_map(
    world: ArrayLike, topics: TopicMap, *, cell_size: int, K: int, path: Path | str
) -> Path:
    """The whole scene, the topic of each world cell, and each cell painted in its topic's mean colour."""
    world = np.asarray(world)
    height, width = world.shape[:2]
    xs, ys = range(0, -(-width // cell_size)), range(0, -(-height // cell_size))
    grid = grid_image(topics, xs, ys)
    scene = world[:, :, :3].astype(np.float64)
    if world.dtype == np.uint8:
        scene /= 255
    pixel_topic = np.kron(np.nan_to_num(grid, nan=-1), np.ones((cell_size, cell_size)))[:height, :width]
    painted = np.ones_like(scene)
    for k in range(K):
        mask = pixel_topic == k
        if mask.any():
            painted[mask] = scene[mask].mean(axis=0)
    fig = Figure(figsize=(12, 5.2))
    axes = fig.subplots(1, 3)
    axes[0].imshow(scene)
    axes[0].set_title("scene")
    axes[1].imshow(grid, cmap=_cmap(K), vmin=-0.5, vmax=K - 0.5, interpolation="nearest",
                   extent=(0, xs.stop * cell_size, ys.stop * cell_size, 0))
    axes[1].set_title("topic of each world cell")
    axes[2].imshow(painted)
    axes[2].set_title("cells in their topic's mean colour")
    for ax in axes:
        ax.set_xlim(0, width)
        ax.set_ylim(height, 0)
        ax.set_xticks([])
        ax.set_yticks([])
    fig.tight_layout()
    return _save(fig, path)


def plot_perplexity(times: Sequence[int], perplexities: Sequence[float], *, path: Path | str,
                    title: str = "perplexity per time step") -> Path:
    """Perplexity of each time step, as scored right after that step was learnt."""
    fig = Figure(figsize=(6.4, 3.6))
    ax = fig.subplots()
    ax.plot(times, perplexities, marker="o", markersize=3)
    ax.set_xlabel("time step")
    ax.set_ylabel("perplexity")
    ax.set_title(title)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    return _save(fig, path)


def plot_topic_grids(
    times: Sequence[int], topic_maps: Sequence[TopicMap], *, K: int, path: Path | str
) -> Path:
    """Topic maps of a few time steps on the common (x, y) extent of all of them."""
    cells = [cell for topics in topic_maps for cell in topics]
    if not cells:
        raise ValueError("no cells to plot")
    xs = range(min(x for x, _ in cells), max(x for x, _ in cells) + 1)
    ys = range(min(y for _, y in cells), max(y for _, y in cells) + 1)
    n = len(topic_maps)
    fig = Figure(figsize=(2.6 * n, 2.9))
    axes = fig.subplots(1, n, squeeze=False)[0]
    for ax, t, topics in zip(axes, times, topic_maps):
        ax.imshow(grid_image(topics, xs, ys), cmap=_cmap(K), vmin=-0.5, vmax=K - 0.5, interpolation="nearest",
                  extent=(xs.start - 0.5, xs.stop - 0.5, ys.stop - 0.5, ys.start - 0.5))
        ax.set_title(f"t = {t}", fontsize=9)
        ax.set_xlabel("x")
    axes[0].set_ylabel("y")
    fig.tight_layout()
    return _save(fig, path)


def plot_topic_shares(times: Sequence[int], shares: ArrayLike, *, K: int, path: Path | str) -> Path:
    """Share of each topic among the words of each time step, stacked."""
    shares = np.asarray(shares, dtype=np.float64)
    fig = Figure(figsize=(6.4, 3.6))
    ax = fig.subplots()
    ax.stackplot(times, shares.T, colors=topic_colours(K), labels=[f"topic {k}" for k in range(K)])
    ax.set_xlabel("time step")
    ax.set_ylabel("share of words")
    ax.set_ylim(0, 1)
    if K <= 12:
        ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.0, 1.0))
    fig.tight_layout()
    return _save(fig, path)
