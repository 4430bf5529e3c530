"""Video frames to visual words on a fixed grid of cells, at video rates.

OpenCV converts to Lab and takes the Sobel gradient in a few milliseconds, the nearest codebook
colour is one lookup in a table indexed by the quantised Lab value, and the fixed grid turns
the sampled words into cells by a reshape.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

from ..words import Codebook
from .frames import VideoError, opencv

__all__ = ["VideoWords"]


class VideoWords:
    """Turns BGR frames of one size into the words of a fixed grid of square cells.

    Words are those of `Codebook.word_map` at every `stride`-th pixel; a cell of `cell_size`
    pixels holds (cell_size / stride)^2 words. A border narrower than one cell is left out.
    The nearest codebook colour comes from a table over Lab values quantised to `lut_bits`
    bits per channel (6: steps of 1.6 in L and 4 in a and b).
    """

    def __init__(self, codebook: Codebook, shape: tuple[int, int], *, cell_size: int = 16, stride: int = 2,
                 lut_bits: int = 6) -> None:
        if cell_size < 1 or stride < 1 or cell_size % stride:
            raise ValueError(f"cell_size ({cell_size}) must be a positive multiple of stride ({stride})")
        if not 1 <= lut_bits <= 7:
            raise ValueError(f"lut_bits must be between 1 and 7, got {lut_bits}")
        height, width = shape
        self.rows, self.cols = height // cell_size, width // cell_size
        if self.rows == 0 or self.cols == 0:
            raise ValueError(f"a {height} x {width} frame holds no whole cell of {cell_size} pixels")
        self.codebook = codebook
        self.cell_size = cell_size
        self.stride = stride
        self.shape = (height, width)
        self._shift = 8 - lut_bits
        self._bits = lut_bits
        self._colour_of_lab = self._colour_table(codebook.colours, lut_bits)
        self._xs = np.tile(np.arange(self.cols, dtype=np.int32), self.rows)
        self._ys = np.repeat(np.arange(self.rows, dtype=np.int32), self.cols)

    @classmethod
    def fit(cls, frame: NDArray[np.uint8], *, n_colours: int = 16, n_orientations: int = 4,
            cell_size: int = 16, stride: int = 2, seed: int = 0) -> VideoWords:
        """Learn the colour codebook from one BGR frame (as a live system would: the first)."""
        cv2 = opencv()
        rgb = cv2.cvtColor(frame, cv2.COLOR_BGR2RGB)
        codebook = Codebook.fit([rgb], n_colours, n_orientations=n_orientations, seed=seed)
        return cls(codebook, frame.shape[:2], cell_size=cell_size, stride=stride)

    @staticmethod
    def _colour_table(colours: NDArray[np.float64], bits: int) -> NDArray[np.int32]:
        # OpenCV's 8-bit Lab stores L * 255 / 100, a + 128 and b + 128; each table entry is the
        # nearest colour to the middle of its quantisation box. One pass per colour keeps the
        # memory at a few copies of the table.
        levels = 1 << bits
        middle = (np.arange(levels) + 0.5) * (256 / levels) - 0.5
        L, a, b = np.meshgrid(middle * 100 / 255, middle - 128, middle - 128, indexing="ij", sparse=True)
        best = np.full((levels, levels, levels), np.inf)
        nearest = np.zeros((levels, levels, levels), dtype=np.int32)
        for index, (cL, ca, cb) in enumerate(colours):
            distance = (L - cL) ** 2 + (a - ca) ** 2 + (b - cb) ** 2
            closer = distance < best
            best[closer] = distance[closer]
            nearest[closer] = index
        return nearest.ravel()

    @property
    def V(self) -> int:
        return self.codebook.V

    @property
    def words_per_cell(self) -> int:
        return (self.cell_size // self.stride) ** 2

    @property
    def n_cells(self) -> int:
        return self.rows * self.cols

    def cell_positions(self) -> tuple[NDArray[np.int32], NDArray[np.int32]]:
        """x and y of every cell, in the row-major order `words` returns cells in."""
        return self._xs, self._ys

    def word_map(self, frame: NDArray[np.uint8]) -> NDArray[np.int32]:
        """Word id of every sampled pixel of the frame's whole cells, shape (rows, cols) in samples."""
        cv2 = opencv()
        if frame.shape[:2] != self.shape or frame.ndim != 3 or frame.dtype != np.uint8:
            raise VideoError(f"frame of shape {frame.shape} ({frame.dtype}) does not match the video's "
                             f"{self.shape[0]} x {self.shape[1]} uint8 BGR frames")
        height, width = self.rows * self.cell_size, self.cols * self.cell_size
        lab = cv2.cvtColor(frame[:height, :width], cv2.COLOR_BGR2Lab)
        s = self.stride
        sampled = lab[::s, ::s]
        q, bits = self._shift, self._bits
        index = ((sampled[..., 0] >> q).astype(np.int32) << (2 * bits)) \
            | ((sampled[..., 1] >> q).astype(np.int32) << bits) | (sampled[..., 2] >> q)
        colour: NDArray[np.int32] = self._colour_of_lab[index]
        n = self.codebook.n_orientations
        if n == 0:
            return colour
        lightness = lab[..., 0]
        # Sobel over 8 gives L per pixel; the 8-bit L channel is scaled by 255 / 100.
        scale = 100 / 255 / 8
        gx = cv2.Sobel(lightness, cv2.CV_32F, 1, 0, ksize=3, borderType=cv2.BORDER_REPLICATE)[::s, ::s] * scale
        gy = cv2.Sobel(lightness, cv2.CV_32F, 0, 1, ksize=3, borderType=cv2.BORDER_REPLICATE)[::s, ::s] * scale
        gx, gy = np.ascontiguousarray(gx), np.ascontiguousarray(gy)
        angle = cv2.phase(gx, gy)  # radians in [0, 2 pi)
        orientation = 1 + np.minimum((np.mod(angle, np.pi) * (n / np.pi)).astype(np.int32), n - 1)
        orientation[gx * gx + gy * gy < self.codebook.edge_threshold ** 2] = 0
        words: NDArray[np.int32] = colour * (n + 1) + orientation
        return words

    def words(self, frame: NDArray[np.uint8]) -> NDArray[np.int32]:
        """The words of every cell, shape (n_cells, words_per_cell), cells in row-major order."""
        side = self.cell_size // self.stride
        grid = self.word_map(frame).reshape(self.rows, side, self.cols, side)
        return np.ascontiguousarray(grid.transpose(0, 2, 1, 3)).reshape(self.n_cells, side * side)
