"""Bags of words at poses, checked in bulk and added to a `talvopy.Model`.

A bag is one pose and the words seen there; a step of a stream is a list of bags, and a frame
of grid cells is one bag per cell. Every bag is checked before the first is added.
"""

from __future__ import annotations

from typing import Any, Iterable

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .checks import as_pose, as_words
from .model import Model
from .words import GridCell

__all__ = ["Bag", "CheckedBags", "add_bags", "add_checked", "add_frame", "checked_bags", "checked_model"]

Bag = tuple[ArrayLike, ArrayLike]
CheckedBags = list[tuple[tuple[int, ...], NDArray[np.integer]]]
_INT32 = np.iinfo(np.int32)


def checked_model(model: object) -> Model:
    """`model` itself when it is a `talvopy.Model`; TypeError otherwise."""
    if not isinstance(model, Model):
        raise TypeError(f"expected a talvopy.Model, got {type(model).__name__}")
    return model


def checked_bags(model: Model, bags: Iterable[Bag]) -> CheckedBags:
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


def add_checked(model: Model, checked: CheckedBags) -> None:
    """Add bags that `checked_bags` passed, in one call of `Model.add_many`."""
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
    checked = checked_bags(checked_model(model), bags)
    add_checked(model, checked)
    return [pose for pose, _ in checked], sum(len(words) for _, words in checked)


def add_frame(model: Model, t: int, cells: Iterable[GridCell]) -> tuple[list[tuple[int, ...]], int]:
    """Add one frame's grid cells at time t as poses (t, x, y)."""
    return add_bags(model, (((t, cell.x, cell.y), cell.words) for cell in cells))
