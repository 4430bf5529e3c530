"""Conversions of user input (lists or NumPy arrays) into what the model takes, done once.

The module `_talvopy` copies every list element by element and reports a bad word only when
it reaches the model; these helpers check a whole array up front so that the error names the
offending value and position, and nothing is fed when anything is wrong.
"""

from __future__ import annotations

import operator
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["as_image", "as_pose", "as_words"]

_INT32 = np.iinfo(np.int32)


def _integer_array(values: ArrayLike, what: str) -> NDArray[Any]:
    """The values as an array of integers, in a dtype that holds them exactly.

    Range checks are made on this array, before any conversion, so that a value such as a
    uint64 2**64 - 1 is reported as it is rather than wrapped around.
    """
    array = np.asarray(values)
    if array.size == 0:
        return np.zeros(array.shape, dtype=np.int64)
    if array.dtype == np.object_:
        return _python_integers(array, what)
    if array.dtype == np.bool_ or array.dtype.kind not in "iu":
        raise TypeError(f"{what} must be integers, got dtype {array.dtype}")
    # NumPy reads True in a list of ints as 1; a bool among the values is refused all the same.
    if not isinstance(values, np.ndarray) and any(
        isinstance(v, (bool, np.bool_)) for v in np.asarray(values, dtype=object).ravel()
    ):
        raise TypeError(f"{what} must be integers, got a boolean")
    return array


def _python_integers(array: NDArray[np.object_], what: str) -> NDArray[np.object_]:
    """An object array (Python ints beyond 64 bits, or mixed types) as exact Python ints."""
    exact = np.empty(array.shape, dtype=np.object_)
    for position, value in np.ndenumerate(array):
        if isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{what} must be integers, got {value!r}")
        try:
            exact[position] = operator.index(value)
        except TypeError:
            raise TypeError(f"{what} must be integers, got {value!r}") from None
    return exact


def as_words(words: ArrayLike, V: int) -> NDArray[np.int64]:
    """Check word ids: a one-dimensional sequence of integers in [0, V)."""
    array = _integer_array(words, "words")
    if array.ndim != 1:
        raise ValueError(f"words must be one-dimensional, got shape {array.shape}")
    bad = np.flatnonzero((array < 0) | (array >= V))
    if len(bad):
        raise IndexError(f"word {array[bad[0]]} at position {bad[0]} is out of range for V = {V}")
    return array.astype(np.int64, copy=False)


def as_pose(pose: ArrayLike, length: int) -> list[int]:
    """Check a pose: `length` integers (1 for time-only models, 3 for time, x, y)."""
    array = _integer_array(pose, "pose")
    if array.shape != (length,):
        raise ValueError(f"pose must have {length} integer(s), got shape {array.shape}")
    if array.min() < _INT32.min or array.max() > _INT32.max:
        raise OverflowError(f"pose {array.tolist()} does not fit in 32-bit integers")
    return [int(v) for v in array]


def as_image(image: ArrayLike) -> NDArray[np.float64]:
    """Check an image and return it as RGB floats in [0, 1], shape (H, W, 3).

    Accepted: (H, W) grey or (H, W, 3|4) colour (alpha dropped), as uint8, uint16, or floats
    already in [0, 1].
    """
    array = np.asarray(image)
    if array.ndim == 2:
        array = np.repeat(array[:, :, None], 3, axis=2)
    if array.ndim != 3 or array.shape[2] not in (3, 4) or array.shape[0] == 0 or array.shape[1] == 0:
        raise ValueError(f"image must have shape (H, W), (H, W, 3) or (H, W, 4), got {np.shape(image)}")
    array = array[:, :, :3]
    if array.dtype == np.uint8:
        return array / 255.0
    if array.dtype == np.uint16:
        return array / 65535.0
    if array.dtype.kind == "f":
        if not np.all(np.isfinite(array)) or array.min() < 0 or array.max() > 1:
            raise ValueError("a float image must hold finite values in [0, 1]")
        return array.astype(np.float64, copy=False)
    raise TypeError(f"image must be uint8, uint16 or float, got dtype {array.dtype}")
