"""Observation files in, labels and perplexities out, as CSV.

An observation file has a header naming its columns, either t,x,y,word (words seen at grid
cell (x, y) at time t) or t,word (words seen at time t), in any order, then one observation
per line. Every value is an integer written with ASCII digits and an optional minus sign;
errors name the file, the line and the column. A UTF-8 byte order mark before the header is
skipped.
"""

from __future__ import annotations

import csv
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

import numpy as np
from numpy.typing import NDArray

__all__ = ["ObservationFileError", "Observations", "read_observations", "write_labels", "write_perplexity",
           "write_topics"]

_LAYOUTS = (("t", "x", "y", "word"), ("t", "word"))
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
# int() would also take "+1", "1_0" and digits of other scripts ("١٢", full-width "１２").
_INTEGER = re.compile(r"-?[0-9]+")
_BLANKS = " \t"


class ObservationFileError(ValueError):
    """A malformed observation file; the message says where."""


@dataclass(frozen=True)
class Observations:
    """Columns of an observation file, one entry per observation in file order."""

    t: NDArray[np.int64]
    word: NDArray[np.int64]
    x: NDArray[np.int64] | None = None
    y: NDArray[np.int64] | None = None

    @property
    def spatial(self) -> bool:
        return self.x is not None

    @property
    def columns(self) -> tuple[str, ...]:
        return _LAYOUTS[0] if self.spatial else _LAYOUTS[1]

    def __len__(self) -> int:
        return len(self.t)

    def pose(self, i: int) -> tuple[int, ...]:
        if self.x is not None and self.y is not None:
            return (int(self.t[i]), int(self.x[i]), int(self.y[i]))
        return (int(self.t[i]),)


def read_observations(path: Path | str, *, V: int | None = None) -> Observations:
    """Read an observation file; with V given, words must also be below V."""
    path = Path(path)
    try:
        handle = path.open(newline="", encoding="utf-8-sig")
    except OSError as error:
        raise ObservationFileError(f"{path}: cannot open: {error.strerror}") from error
    with handle:
        reader = csv.reader(handle, strict=True)
        try:
            header = next(reader, None)
            if header is None or not any(cell.strip() for cell in header):
                raise ObservationFileError(f"{path}, line 1: expected a header t,x,y,word or t,word")
            names = [cell.strip().lower() for cell in header]
            layout = next((layout for layout in _LAYOUTS if sorted(layout) == sorted(names)), None)
            if layout is None:
                raise ObservationFileError(
                    f"{path}, line 1: header {','.join(header)!r} is neither t,x,y,word nor t,word"
                )
            columns: dict[str, list[int]] = {name: [] for name in names}
            for row in reader:
                if not row or all(not cell.strip() for cell in row):
                    continue
                line = reader.line_num
                if len(row) != len(names):
                    raise ObservationFileError(
                        f"{path}, line {line}: expected {len(names)} values ({','.join(names)}), got {len(row)}"
                    )
                for number, (name, text) in enumerate(zip(names, row), start=1):
                    columns[name].append(_parse(text, name, V, f"{path}, line {line}, column {number} ({name})"))
        except (csv.Error, UnicodeDecodeError) as error:
            raise ObservationFileError(f"{path}, line {reader.line_num}: {error}") from error
    if not columns["t"]:
        raise ObservationFileError(f"{path}: no observations after the header")
    arrays = {name: np.array(values, dtype=np.int64) for name, values in columns.items()}
    return Observations(arrays["t"], arrays["word"], arrays.get("x"), arrays.get("y"))


def _parse(text: str, name: str, V: int | None, where: str) -> int:
    digits = text.strip(_BLANKS)
    if not _INTEGER.fullmatch(digits):
        raise ObservationFileError(f"{where}: expected an integer, got {text!r}")
    if len(digits.lstrip("-").lstrip("0")) > 10:  # int() refuses numbers of over 4300 digits
        shown = digits if len(digits) <= 24 else digits[:20] + "..."
        raise ObservationFileError(f"{where}: {shown} does not fit in a 32-bit integer")
    value = int(digits)
    if name == "word":
        if value < 0:
            raise ObservationFileError(f"{where}: a word id must not be negative, got {value}")
        if V is not None and value >= V:
            raise ObservationFileError(f"{where}: word {value} is out of range for V = {V}")
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ObservationFileError(f"{where}: {value} does not fit in a 32-bit integer")
    return value


def write_labels(path: Path | str, observations: Observations, topics: Sequence[int] | NDArray[np.int64]) -> Path:
    """One row per observation, in file order: its columns and its topic."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    data = [getattr(observations, name) for name in observations.columns]
    with path.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow([*observations.columns, "topic"])
        writer.writerows(zip(*(column.tolist() for column in data), np.asarray(topics).tolist()))
    return path


def write_perplexity(path: Path | str, times: Sequence[int], perplexities: Sequence[float],
                     words: Sequence[int]) -> Path:
    """One row per time step: t, its perplexity, and the number of words it brought."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["t", "perplexity", "words"])
        writer.writerows((t, repr(float(p)), n) for t, p, n in zip(times, perplexities, words))
    return path


def write_topics(path: Path | str, topic_word: NDArray[np.integer], top_words: Sequence[Sequence[int]]) -> Path:
    """One row per topic and rank: topic, rank (1 = most probable), word id, and how many of
    the model's words carry that word and topic."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["topic", "rank", "word", "count"])
        for k, words in enumerate(top_words):
            writer.writerows((k, rank, int(w), int(topic_word[k, int(w)])) for rank, w in enumerate(words, 1))
    return path
