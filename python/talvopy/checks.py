"""Every check of user input (lists or NumPy arrays), done once on the way in.

A whole array is checked up front, so that an error names the offending value and position and
nothing reaches a model when anything is wrong; what passes comes out in the element types the
engine takes.
"""

from __future__ import annotations

import operator
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["Batch", "POSE_SIZES", "as_image", "as_pose", "as_words", "checked_batch", "in_range", "int32_array",
           "integer_array", "pose_rows", "whole_number"]

# Coordinates per pose for each kind of pose.
POSE_SIZES = {"t": 1, "txy": 3, "xy": 3}
_INT32 = np.iinfo(np.int32)


def integer_array(values: ArrayLike, what: str) -> NDArray[Any]:
    """The values as an array of integers, in a dtype that holds them exactly.

    Range checks are made on this array, before any conversion, so that a value such as a
    uint64 2**64 - 1 is reported as it is rather than wrapped around. It is always a copy:
    what is checked is what the model takes in, whatever another thread or process does to
    the caller's buffer meanwhile.
    """
    array = np.array(values)
    if array.size == 0:
        return np.zeros(array.shape, dtype=np.int64)
    if array.dtype.kind == "f" and not isinstance(values, np.ndarray):
        # NumPy reads Python ints beyond int64 mixed with small ones as floats: keep them exact.
        array = np.array(values, dtype=object)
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


def whole_number(value: Any, what: str, minimum: int) -> int:
    """`value` as a Python int of at least `minimum`: TypeError for anything that is not an
    integer (bools included), ValueError below the minimum."""
    if isinstance(value, (bool, np.bool_)) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{what} must be an integer, got {type(value).__name__} {value!r}")
    number = operator.index(value)
    if number < minimum:
        raise ValueError(f"{what} must be at least {minimum}, got {number}")
    return number


def int32_array(array: NDArray[Any], what: str) -> NDArray[np.int32]:
    """A checked integer array as contiguous int32; OverflowError names the first value outside it."""
    if array.dtype == np.int32:
        return np.ascontiguousarray(array)
    if array.size and (array.min() < _INT32.min or array.max() > _INT32.max):
        raise OverflowError(f"{what} must fit in 32-bit integers, got "
                            f"{array.ravel()[np.argmax((array < _INT32.min) | (array > _INT32.max))]}")
    return np.ascontiguousarray(array, dtype=np.int32)


def in_range(array: NDArray[Any], bound: int, what: str) -> NDArray[np.int32]:
    """`array` as int32 after checking every value is in [0, bound); IndexError names the first bad one."""
    bad = np.flatnonzero((array < 0) | (array >= bound))
    if len(bad):
        raise IndexError(f"{what} {array.ravel()[bad[0]]} at position {bad[0]} is out of range for "
                         f"{'V' if what == 'word' else 'K'} = {bound}")
    return np.ascontiguousarray(array, dtype=np.int32)


def pose_rows(poses: ArrayLike, pose_size: int, what: str = "poses") -> NDArray[np.int32]:
    """An (N, pose_size) array of poses as int32; ValueError for any other shape."""
    array = integer_array(poses, what)
    if array.ndim != 2 or array.shape[1] != pose_size:
        raise ValueError(f"{what} must have shape (N, {pose_size}), got {array.shape}")
    return int32_array(array, "pose coordinates")


class Batch(NamedTuple):
    """A checked batch of cells, in the element types the engine takes."""

    poses: NDArray[np.int32]
    offsets: NDArray[np.int64]
    words: NDArray[np.int32]
    topics: NDArray[np.int32] | None


def checked_batch(poses: ArrayLike, words: ArrayLike, offsets: ArrayLike, topics: ArrayLike | None, *, V: int,
                  K: int, pose_size: int) -> Batch:
    """The cells ``words[offsets[i]:offsets[i+1]]`` at ``poses[i]`` checked whole: shapes and offsets
    (ValueError), integer types (TypeError), words below V and topics below K (IndexError)."""
    pose_array = integer_array(poses, "poses")
    if pose_array.ndim != 2 or pose_array.shape[1] != pose_size:
        raise ValueError(f"poses must have shape (N, {pose_size}), got {pose_array.shape}")
    word_array = integer_array(words, "words")
    if word_array.ndim != 1:
        raise ValueError(f"words must be one-dimensional, got shape {word_array.shape}")
    offset_array = integer_array(offsets, "offsets")
    if offset_array.shape != (len(pose_array) + 1,):
        raise ValueError(f"offsets must have {len(pose_array) + 1} entries (one more than poses), "
                         f"got shape {offset_array.shape}")
    if offset_array[0] != 0 or offset_array[-1] != len(word_array) or np.any(np.diff(offset_array) < 0):
        raise ValueError(f"offsets must rise from 0 to {len(word_array)} (the number of words)")
    word_ids = in_range(word_array, V, "word")
    topic_ids = None
    if topics is not None:
        topic_array = integer_array(topics, "topics")
        if topic_array.shape != word_array.shape:
            raise ValueError(f"{topic_array.size} topics given for {word_array.size} words")
        topic_ids = in_range(topic_array, K, "topic")
    return Batch(int32_array(pose_array, "pose coordinates"), np.ascontiguousarray(offset_array, dtype=np.int64),
                 word_ids, topic_ids)


def as_words(words: ArrayLike, V: int) -> NDArray[np.int64]:
    """Check word ids: a one-dimensional sequence of integers in [0, V)."""
    array = integer_array(words, "words")
    if array.ndim != 1:
        raise ValueError(f"words must be one-dimensional, got shape {array.shape}")
    bad = np.flatnonzero((array < 0) | (array >= V))
    if len(bad):
        raise IndexError(f"word {array[bad[0]]} at position {bad[0]} is out of range for V = {V}")
    return array.astype(np.int64, copy=False)


def as_pose(pose: ArrayLike, length: int) -> list[int]:
    """Check a pose: `length` integers (1 for time-only models, 3 for time, x, y)."""
    array = integer_array(pose, "pose")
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
