"""Documents to cells: the words of all documents at one pose, a time step or a time step and a
grid cell, form one cell of the model."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Iterator, Sequence

import numpy as np
from numpy.typing import NDArray

from .dates import TimeStep
from .documents import Documents
from .vocabulary import Vocabulary

__all__ = ["Corpus", "Grid"]

_INT32 = np.iinfo(np.int32)


@dataclass(frozen=True)
class Grid:
    """Places to grid cells: cell (floor(x / size), floor(y / size)). For latitude and
    longitude, x is the longitude and y the latitude, both in degrees."""

    size: float = 1.0

    def __post_init__(self) -> None:
        if not (math.isfinite(self.size) and self.size > 0):
            raise ValueError(f"grid size must be a positive number, got {self.size}")

    def cells(self, places: NDArray[np.float64]) -> NDArray[np.int64]:
        return np.floor(places / self.size).astype(np.int64)


@dataclass
class Corpus:
    """The words of documents grouped into cells, one cell per pose, ordered by pose (time
    first): the words of cell i are `words[offsets[i]:offsets[i + 1]]` at `poses[i]`.

    `documents[i]` counts the documents in cell i; `empty` counts those skipped because no word
    of theirs is in the vocabulary."""

    poses: NDArray[np.int32]
    offsets: NDArray[np.int64]
    words: NDArray[np.int32]
    documents: NDArray[np.int64]
    empty: int = 0

    @classmethod
    def from_documents(
        cls, documents: Documents, vocabulary: Vocabulary, step: TimeStep, grid: Grid | None = None
    ) -> Corpus:
        """Tokenise every document and file its words under (time step) or (time step, x, y)."""
        if (grid is None) != (documents.places is None):
            raise ValueError("documents with places need a grid, and a grid needs documents with places")
        times = np.empty(len(documents.dates), dtype=np.int64)
        for i, when in enumerate(documents.dates):
            try:
                times[i] = step.check(when)
            except ValueError as error:
                raise ValueError(f"{documents.path}, line {documents.lines[i]}: the date {when.isoformat()} is out "
                                 f"of range: {error}") from None
        keys = [times]
        if grid is not None and documents.places is not None:
            cells = grid.cells(documents.places)
            keys += [cells[:, 0], cells[:, 1]]
        key = np.stack(keys, axis=1)
        for column, name in zip(key.T, ("time step", "grid x", "grid y")):
            if column.size and (column.min() < _INT32.min or column.max() > _INT32.max):
                bad = int(np.argmax((column < _INT32.min) | (column > _INT32.max)))
                raise ValueError(f"{documents.path}, line {documents.lines[bad]}: {name} {int(column[bad])} "
                                 f"does not fit in a 32-bit integer")
        return cls.from_bags(key, vocabulary.bags(documents.texts))

    @classmethod
    def from_bags(cls, poses: NDArray[np.integer] | Sequence[Sequence[int]],
                  bags: Sequence[NDArray[np.integer]]) -> Corpus:
        """Group bags of word ids (one per document) by their poses; empty bags are counted
        and left out."""
        key = np.asarray(poses, dtype=np.int64).reshape(len(bags), -1)
        sizes = np.array([len(bag) for bag in bags], dtype=np.int64)
        kept = np.flatnonzero(sizes > 0)
        empty = len(bags) - len(kept)
        if not len(kept):
            return cls(np.zeros((0, key.shape[1]), np.int32), np.zeros(1, np.int64), np.zeros(0, np.int32),
                       np.zeros(0, np.int64), empty)
        unique, inverse = np.unique(key[kept], axis=0, return_inverse=True)
        inverse = inverse.ravel()
        order = kept[np.argsort(inverse, kind="stable")]
        words = np.concatenate([np.asarray(bags[d], dtype=np.int32) for d in order])
        per_cell = np.bincount(inverse, weights=sizes[kept], minlength=len(unique)).astype(np.int64)
        offsets = np.concatenate([[0], np.cumsum(per_cell)]).astype(np.int64)
        documents = np.bincount(inverse, minlength=len(unique)).astype(np.int64)
        return cls(unique.astype(np.int32), offsets, words, documents, empty)

    def __len__(self) -> int:
        return len(self.poses)

    @property
    def n_words(self) -> int:
        return int(self.offsets[-1])

    def time_steps(self) -> Iterator[tuple[int, slice]]:
        """(t, slice of cells at t) for every time step, ascending."""
        if not len(self):
            return
        times = self.poses[:, 0]
        starts = np.flatnonzero(np.r_[True, times[1:] != times[:-1]])
        ends = np.r_[starts[1:], len(times)]
        for a, b in zip(starts.tolist(), ends.tolist()):
            yield int(times[a]), slice(a, b)

    def cells(self, where: slice) -> tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int64]]:
        """(poses, words, offsets from 0) of a run of cells, as `Model.add_many` takes them."""
        offsets = self.offsets[where.start:where.stop + 1]
        return self.poses[where], self.words[offsets[0]:offsets[-1]], offsets - offsets[0]
