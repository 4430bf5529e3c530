"""Images to visual words: one word per pixel, collected on a grid of cells.

A pixel's word joins two cues that tell regions of a photograph apart: its colour, quantised
to the nearest of a small codebook of CIELAB colours, and the orientation of the brightness
gradient through it (a few bins over 0..180 degrees, plus one bin for "flat" pixels whose
gradient is weak). CIELAB is used because Euclidean distance in it follows perceived colour
difference, so a k-means codebook there spends its entries on the colours a viewer tells
apart rather than on shades of one hue; the orientation bins let topics separate textured
regions (hair, fabric folds, edges) from smooth ones of similar colour (skin, a wall).
Word id = colour index * (n_orientations + 1) + orientation bin, with bin 0 meaning flat.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterable

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .checks import as_image

__all__ = ["Codebook", "GridCell", "grid_cells", "rgb_to_lab"]

# D65 white point and the sRGB-to-XYZ matrix.
_WHITE = np.array([0.95047, 1.0, 1.08883])
_RGB_TO_XYZ = np.array(
    [
        [0.4124564, 0.3575761, 0.1804375],
        [0.2126729, 0.7151522, 0.0721750],
        [0.0193339, 0.1191920, 0.9503041],
    ]
)


def rgb_to_lab(image: ArrayLike) -> NDArray[np.float64]:
    """Convert an RGB image (uint8, or floats in [0, 1]) to CIELAB, shape (H, W, 3)."""
    rgb = as_image(image)
    linear = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    xyz = linear @ _RGB_TO_XYZ.T / _WHITE
    eps = (6 / 29) ** 3
    f = np.where(xyz > eps, np.cbrt(xyz), xyz / (3 * (6 / 29) ** 2) + 4 / 29)
    lab: NDArray[np.float64] = np.empty_like(f)
    lab[..., 0] = 116 * f[..., 1] - 16
    lab[..., 1] = 500 * (f[..., 0] - f[..., 1])
    lab[..., 2] = 200 * (f[..., 1] - f[..., 2])
    return lab


def _gradient(lightness: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Sobel gradient of the L channel, in L units per pixel (edges replicated)."""
    p = np.pad(lightness, 1, mode="edge")
    gx = (p[:-2, 2:] + 2 * p[1:-1, 2:] + p[2:, 2:] - p[:-2, :-2] - 2 * p[1:-1, :-2] - p[2:, :-2]) / 8
    gy = (p[2:, :-2] + 2 * p[2:, 1:-1] + p[2:, 2:] - p[:-2, :-2] - 2 * p[:-2, 1:-1] - p[:-2, 2:]) / 8
    return gx, gy


def _nearest(points: NDArray[np.float64], centres: NDArray[np.float64]) -> NDArray[np.intp]:
    distances = (
        np.einsum("ij,ij->i", points, points)[:, None]
        - 2 * points @ centres.T
        + np.einsum("ij,ij->i", centres, centres)[None, :]
    )
    nearest: NDArray[np.intp] = np.argmin(distances, axis=1)
    return nearest


@dataclass(frozen=True)
class Codebook:
    """Colour centres (CIELAB) and gradient bins that turn pixels into word ids."""

    colours: NDArray[np.float64]
    n_orientations: int = 4
    edge_threshold: float = 2.0

    def __post_init__(self) -> None:
        colours = np.asarray(self.colours, dtype=np.float64)
        if colours.ndim != 2 or colours.shape[1] != 3 or len(colours) == 0:
            raise ValueError(f"colours must have shape (n, 3) with n >= 1, got {colours.shape}")
        if self.n_orientations < 0:
            raise ValueError(f"n_orientations must be >= 0, got {self.n_orientations}")
        object.__setattr__(self, "colours", colours)

    @property
    def V(self) -> int:
        """Number of distinct words, the vocabulary size a model needs."""
        return len(self.colours) * (self.n_orientations + 1)

    @classmethod
    def fit(
        cls,
        images: Iterable[ArrayLike],
        n_colours: int = 16,
        *,
        n_orientations: int = 4,
        edge_threshold: float = 2.0,
        sample: int = 20000,
        iterations: int = 20,
        seed: int = 0,
    ) -> Codebook:
        """Learn the colour centres by k-means (k-means++ start) on pixels of the given images."""
        if n_colours < 1:
            raise ValueError(f"n_colours must be >= 1, got {n_colours}")
        pixels = np.concatenate([rgb_to_lab(image).reshape(-1, 3) for image in images])
        if len(pixels) < n_colours:
            raise ValueError(f"{len(pixels)} pixels cannot give {n_colours} colours")
        rng = np.random.default_rng(seed)
        if len(pixels) > sample:
            pixels = pixels[rng.choice(len(pixels), sample, replace=False)]
        centres = [pixels[rng.integers(len(pixels))]]
        closest = np.sum((pixels - centres[0]) ** 2, axis=1)
        for _ in range(1, n_colours):
            total = closest.sum()
            pick = rng.choice(len(pixels), p=closest / total) if total > 0 else rng.integers(len(pixels))
            centres.append(pixels[pick])
            closest = np.minimum(closest, np.sum((pixels - pixels[pick]) ** 2, axis=1))
        means = np.array(centres)
        for _ in range(iterations):
            owner = _nearest(pixels, means)
            for k in range(n_colours):
                members = pixels[owner == k]
                if len(members):
                    means[k] = members.mean(axis=0)
        return cls(means, n_orientations=n_orientations, edge_threshold=edge_threshold)

    def word_map(self, image: ArrayLike) -> NDArray[np.int32]:
        """The word id of every pixel, shape (H, W)."""
        lab = rgb_to_lab(image)
        height, width = lab.shape[:2]
        colour = _nearest(lab.reshape(-1, 3), self.colours).reshape(height, width)
        if self.n_orientations == 0:
            return colour.astype(np.int32)
        gx, gy = _gradient(lab[..., 0])
        angle = np.mod(np.arctan2(gy, gx), np.pi)
        orientation = 1 + np.minimum((angle / np.pi * self.n_orientations).astype(np.int64), self.n_orientations - 1)
        orientation[np.hypot(gx, gy) < self.edge_threshold] = 0
        words: NDArray[np.int32] = (colour * (self.n_orientations + 1) + orientation).astype(np.int32)
        return words


@dataclass(frozen=True)
class GridCell:
    """The words of one grid cell of a frame; x and y count cells, not pixels."""

    x: int
    y: int
    words: NDArray[np.int32]


def grid_cells(
    word_map: ArrayLike,
    cell_size: int,
    *,
    origin: tuple[int, int] = (0, 0),
    stride: int = 1,
    min_coverage: float = 0.5,
) -> list[GridCell]:
    """Collect a word map's words by grid cell.

    `origin` is the (row, column) of the frame's top-left pixel in world pixels, so the cells
    are world cells: a camera that has moved still files a scene point under the same (x, y).
    Every `stride`-th pixel in each direction is used (on the world pixel lattice, so the same
    world pixels are sampled whatever the offset). Cells that the frame covers with less than
    `min_coverage` of their sampled pixels are left out.
    """
    words = np.asarray(word_map)
    if words.ndim != 2:
        raise ValueError(f"word map must be two-dimensional, got shape {words.shape}")
    if cell_size < 1 or stride < 1 or cell_size % stride:
        raise ValueError(f"cell_size ({cell_size}) must be a positive multiple of stride ({stride})")
    row0, col0 = origin
    rows = np.arange(words.shape[0]) + row0
    cols = np.arange(words.shape[1]) + col0
    keep_r = np.flatnonzero(rows % stride == 0)
    keep_c = np.flatnonzero(cols % stride == 0)
    sampled = words[np.ix_(keep_r, keep_c)].ravel()
    if sampled.size == 0:
        return []
    cy = np.repeat(rows[keep_r] // cell_size, len(keep_c))
    cx = np.tile(cols[keep_c] // cell_size, len(keep_r))
    order = np.lexsort((cx, cy))
    sampled, cx, cy = sampled[order], cx[order], cy[order]
    starts = np.flatnonzero(np.r_[True, (np.diff(cx) != 0) | (np.diff(cy) != 0)])
    ends = np.r_[starts[1:], len(sampled)]
    full = (cell_size // stride) ** 2
    return [
        GridCell(int(cx[s]), int(cy[s]), sampled[s:e].astype(np.int32))
        for s, e in zip(starts, ends)
        if e - s >= min_coverage * full
    ]
