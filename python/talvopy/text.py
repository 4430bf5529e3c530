"""Dated documents in, topics over time out.

A file of documents (CSV or JSON lines: a date and a text per record, optionally a place) is
read into `Documents`; each date falls into a time step (`TimeStep`: hours, days, weeks,
months or years, one or several at a time); a `Vocabulary` (scikit-learn's CountVectorizer
underneath) turns texts into word ids; `Corpus` groups the words of all documents at one pose,
a time step or a time step and a grid cell, into one cell of the model. `learn` then feeds the
model one time step after another, as if the documents arrived live, and `topic_shares` reads
back how much of each time step every topic explains.

The tokeniser is an optional dependency: `pip install 'talvopy[text]'`.
"""

from __future__ import annotations

import csv
import datetime as dt
import gzip
import io
import json
import math
import re
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterable, Iterator, Sequence

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    from .model import Model

__all__ = [
    "Corpus",
    "Documents",
    "Grid",
    "LearnStats",
    "TextFileError",
    "TimeStep",
    "Vocabulary",
    "learn",
    "parse_date",
    "read_documents",
    "topic_shares",
]

_INT32 = np.iinfo(np.int32)
DATE_COLUMNS = ("date", "datetime", "timestamp", "time", "published", "created", "year")
TEXT_COLUMNS = ("text", "content", "body", "speech", "document", "message")


class TextFileError(ValueError):
    """A document file that cannot be used; the message names the file and, where it helps,
    the line and the value."""


# --- dates and time steps ---------------------------------------------------------------

_YEAR = re.compile(r"\d{1,4}")
_YEAR_MONTH = re.compile(r"(\d{4})-(\d{1,2})")


def parse_date(value: object, date_format: str | None = None) -> dt.datetime:
    """A date or time from a file: ISO 8601 (`2023-05-17`, `2023-05-17T08:30:00+02:00`,
    `2023-05`), a year alone (`1790`, also as a JSON number), or text in `date_format`
    (`time.strptime` codes). A time zone, where given, is dropped: the wall-clock time as
    written decides the time step. Raises ValueError for anything else."""
    if isinstance(value, bool):
        raise ValueError("not a date")
    if isinstance(value, (int, float)):
        if isinstance(value, float) and not value.is_integer():
            raise ValueError("a number as a date must be a whole year")
        return dt.datetime(int(value), 1, 1)
    if not isinstance(value, str):
        raise ValueError("not a date")
    text = value.strip()
    if date_format is not None:
        return dt.datetime.strptime(text, date_format).replace(tzinfo=None)
    if _YEAR.fullmatch(text):
        return dt.datetime(int(text), 1, 1)
    if match := _YEAR_MONTH.fullmatch(text):
        return dt.datetime(int(match[1]), int(match[2]), 1)
    return dt.datetime.fromisoformat(text).replace(tzinfo=None)


_UNITS = {"hour": "hour", "h": "hour", "day": "day", "d": "day", "week": "week", "w": "week",
          "month": "month", "m": "month", "year": "year", "y": "year"}
_EPOCH = dt.datetime(1970, 1, 1)
_EPOCH_MONDAY = dt.date(1969, 12, 29)


@dataclass(frozen=True)
class TimeStep:
    """How dates become time steps: `width` consecutive units (hours, days, weeks starting on
    Monday, calendar months or calendar years) per step.

    Step numbers are absolute, not counted from the first document, so that files read later
    land on the same steps: step t of width w covers units t·w to t·w + w − 1, where units
    are hours or days since 1970-01-01, weeks since Monday 1969-12-29, months since year 0
    (year · 12 + month − 1) and years as they are. With years of width 1 the step is the year.
    """

    unit: str = "year"
    width: int = 1

    def __post_init__(self) -> None:
        if self.unit not in ("hour", "day", "week", "month", "year"):
            raise ValueError(f"time step unit must be hour, day, week, month or year, got {self.unit!r}")
        if self.width < 1:
            raise ValueError(f"time step width must be at least 1, got {self.width}")

    @classmethod
    def parse(cls, text: str) -> TimeStep:
        """`year`, `month`, `5 years`, `2w`, `decade` (10 years), `quarter` (3 months)..."""
        match = re.fullmatch(r"\s*(\d+)?\s*([a-z]+?)s?\s*", text.lower())
        name = match[2] if match else ""
        if name == "quarter":
            name, factor = "month", 3
        elif name == "decade":
            name, factor = "year", 10
        else:
            factor = 1
        if not match or name not in _UNITS:
            raise ValueError(f"expected a time step such as year, month, week, day, hour or '5 years', got {text!r}")
        width = int(match[1]) if match[1] else 1
        return cls(_UNITS[name], width * factor)

    def __str__(self) -> str:
        return self.unit if self.width == 1 else f"{self.width} {self.unit}s"

    def _unit_index(self, when: dt.datetime) -> int:
        if self.unit == "year":
            return when.year
        if self.unit == "month":
            return when.year * 12 + when.month - 1
        if self.unit == "week":
            return (when.date() - _EPOCH_MONDAY).days // 7
        if self.unit == "day":
            return (when.date() - _EPOCH.date()).days
        return math.floor((when - _EPOCH).total_seconds() / 3600)

    def index(self, when: dt.datetime) -> int:
        """The time step a date falls into."""
        return self._unit_index(when) // self.width

    def start(self, t: int) -> dt.datetime:
        """The first moment of time step t."""
        unit = t * self.width
        if self.unit == "year":
            return dt.datetime(unit, 1, 1)
        if self.unit == "month":
            return dt.datetime(unit // 12, unit % 12 + 1, 1)
        if self.unit == "week":
            return dt.datetime.combine(_EPOCH_MONDAY + dt.timedelta(weeks=unit), dt.time())
        if self.unit == "day":
            return _EPOCH + dt.timedelta(days=unit)
        return _EPOCH + dt.timedelta(hours=unit)

    def label(self, t: int) -> str:
        """The start of step t, written as precisely as the unit needs."""
        start = self.start(t)
        if self.unit == "year":
            return f"{start.year:04d}"
        if self.unit == "month":
            return f"{start.year:04d}-{start.month:02d}"
        if self.unit == "hour":
            return start.strftime("%Y-%m-%dT%H:00")
        return start.date().isoformat()

    def decimal_year(self, t: int) -> float:
        """The start of step t as a year with a fraction, for plotting on one axis."""
        start = self.start(t)
        year_start = dt.datetime(start.year, 1, 1)
        length = (dt.datetime(start.year + 1, 1, 1) - year_start).total_seconds()
        return start.year + (start - year_start).total_seconds() / length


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


# --- reading document files ---------------------------------------------------------------


@dataclass
class Documents:
    """The usable records of a document file, in file order.

    `places` holds (x, y) per document, or is None when the file was read without place
    columns. `lines` is the line on which each record starts. `skipped` counts the records
    left out, by reason."""

    path: Path
    dates: list[dt.datetime]
    texts: list[str]
    lines: list[int]
    places: NDArray[np.float64] | None = None
    records: int = 0
    skipped: dict[str, int] = field(default_factory=dict)

    def __len__(self) -> int:
        return len(self.texts)

    @classmethod
    def from_records(cls, dates: Sequence[object], texts: Sequence[str | None],
                     places: Sequence[tuple[float, float]] | None = None, *, date_format: str | None = None,
                     name: str = "documents") -> Documents:
        """Documents from lists in memory (dates as `datetime`, `date` or text that `parse_date`
        reads). Empty texts are skipped and counted; errors name `name` and the record number."""
        if len(dates) != len(texts) or (places is not None and len(places) != len(texts)):
            raise ValueError(f"{len(dates)} dates, {len(texts)} texts"
                             + (f" and {len(places)} places" if places is not None else "") + " do not match")
        kept: list[int] = []
        parsed: list[dt.datetime] = []
        for i, (when, text) in enumerate(zip(dates, texts)):
            if isinstance(when, dt.datetime):
                when = when.replace(tzinfo=None)
            elif isinstance(when, dt.date):
                when = dt.datetime.combine(when, dt.time())
            else:
                try:
                    when = parse_date(when, date_format)
                except (ValueError, OverflowError):
                    raise ValueError(f"{name}, record {i + 1}: cannot read the date {when!r}") from None
            if text is not None and not isinstance(text, str):
                raise TypeError(f"{name}, record {i + 1}: expected text, got {type(text).__name__}")
            if text and text.strip():
                kept.append(i)
                parsed.append(when)
        array = None
        if places is not None:
            array = np.asarray(places, dtype=np.float64).reshape(len(texts), 2)[kept]
            if not np.isfinite(array).all():
                raise ValueError(f"{name}: places must be finite numbers")
        empty = len(texts) - len(kept)
        return cls(Path(name), parsed, [str(texts[i]) for i in kept], [i + 1 for i in kept], array, len(texts),
                   {"empty text": empty} if empty else {})


def _open_text(path: Path) -> io.TextIOBase:
    # utf-8-sig: spreadsheet programs start their UTF-8 exports with a byte-order mark.
    if path.suffix == ".gz":
        return io.TextIOWrapper(gzip.open(path, "rb"), encoding="utf-8-sig", newline="")
    return path.open(encoding="utf-8-sig", newline="")


def _file_format(path: Path, file_format: str | None) -> str:
    if file_format is not None:
        if file_format not in ("csv", "tsv", "jsonl"):
            raise ValueError(f"format must be csv, tsv or jsonl, got {file_format!r}")
        return file_format
    suffixes = [s.lower() for s in path.suffixes if s.lower() != ".gz"]
    suffix = suffixes[-1] if suffixes else ""
    if suffix in (".jsonl", ".ndjson", ".json"):
        return "jsonl"
    if suffix in (".tsv", ".tab"):
        return "tsv"
    return "csv"


def _records(path: Path, file_format: str) -> Iterator[tuple[int, dict[str, Any]]]:
    """(line, record) for every record of the file; raises TextFileError naming the line."""
    with _open_text(path) as handle:
        if file_format == "jsonl":
            for line, text in enumerate(handle, start=1):
                if not text.strip():
                    continue
                try:
                    record = json.loads(text)
                except json.JSONDecodeError as error:
                    raise TextFileError(f"{path}, line {line}: not a JSON object: {error.msg}") from None
                if not isinstance(record, dict):
                    raise TextFileError(f"{path}, line {line}: expected a JSON object, got {type(record).__name__}")
                yield line, record
            return
        reader = csv.reader(handle, delimiter="\t" if file_format == "tsv" else ",", strict=True)
        header = next(reader, None)
        if header is None or not any(cell.strip() for cell in header):
            raise TextFileError(f"{path}, line 1: expected a header naming the columns")
        names = [cell.strip() for cell in header]
        start = reader.line_num + 1
        for row in reader:
            if row and any(cell.strip() for cell in row):
                if len(row) != len(names):
                    raise TextFileError(f"{path}, line {start}: expected {len(names)} values "
                                        f"({','.join(names)}), got {len(row)}")
                yield start, dict(zip(names, row))
            start = reader.line_num + 1


def _pick_column(given: str | None, names: Iterable[str], defaults: Sequence[str], what: str, option: str,
                 path: Path) -> str:
    names = list(names)
    if given is not None:
        if given not in names:
            raise TextFileError(f"{path}: no {what} column {given!r}; the columns are {', '.join(names)}")
        return given
    lower = {name.lower(): name for name in names}
    for candidate in defaults:
        if candidate in lower:
            return lower[candidate]
    raise TextFileError(f"{path}: found no {what} column among {', '.join(names)}; name it with {option}")


def _number(value: object, path: Path, line: int, column: str) -> float | None:
    """A coordinate; None where the record has none."""
    if value is None or (isinstance(value, str) and not value.strip()):
        return None
    number = math.nan
    if isinstance(value, (int, float, str)) and not isinstance(value, bool):
        try:
            number = float(value)
        except ValueError:
            pass
    if not math.isfinite(number):
        raise TextFileError(f"{path}, line {line}: column {column!r}: expected a number, got {value!r}")
    return number


def read_documents(
    path: Path | str,
    *,
    date_column: str | None = None,
    text_column: str | None = None,
    x_column: str | None = None,
    y_column: str | None = None,
    date_format: str | None = None,
    file_format: str | None = None,
) -> Documents:
    """Read dated documents from a CSV, TSV or JSON-lines file (gzip-compressed if it ends in .gz).

    The date and text columns default to the first of the usual names found (date, time,
    year...; text, content, body...). With `x_column` and `y_column` each document also gets a
    place (for latitude and longitude: x is the longitude, y the latitude). A record whose
    text is empty, or that has no place when places are read, is skipped and counted; an
    unparsable date or coordinate stops the reading with an error naming file, line and value.
    """
    path = Path(path)
    if (x_column is None) != (y_column is None):
        raise ValueError("give both an x and a y column, or neither")
    file_format = _file_format(path, file_format)
    dates: list[dt.datetime] = []
    texts: list[str] = []
    lines: list[int] = []
    places: list[tuple[float, float]] = []
    skipped = {"empty text": 0, "no place": 0}
    records = 0
    columns: tuple[str, str] | None = None
    limit = csv.field_size_limit()
    csv.field_size_limit(_INT32.max)  # a document is one field, and speeches are long
    try:
        for line, record in _records(path, file_format):
            records += 1
            if columns is None:
                columns = (_pick_column(date_column, record, DATE_COLUMNS, "date", "--date-column", path),
                           _pick_column(text_column, record, TEXT_COLUMNS, "text", "--text-column", path))
                for name in (x_column, y_column):
                    if name is not None and name not in record:
                        raise TextFileError(f"{path}: no place column {name!r}; the columns are {', '.join(record)}")
            date_name, text_name = columns
            raw_date = record.get(date_name)
            try:
                when = parse_date(raw_date, date_format)
            except (ValueError, OverflowError):
                raise TextFileError(f"{path}, line {line}: cannot read the date {raw_date!r} "
                                    f"in column {date_name!r}") from None
            text = record.get(text_name)
            if text is None:
                text = ""
            elif not isinstance(text, str):
                raise TextFileError(f"{path}, line {line}: column {text_name!r}: expected text, "
                                    f"got {type(text).__name__}")
            if not text.strip():
                skipped["empty text"] += 1
                continue
            if x_column is not None and y_column is not None:
                x = _number(record.get(x_column), path, line, x_column)
                y = _number(record.get(y_column), path, line, y_column)
                if x is None or y is None:
                    skipped["no place"] += 1
                    continue
                places.append((x, y))
            dates.append(when)
            texts.append(text)
            lines.append(line)
    except OSError as error:
        raise TextFileError(f"{path}: cannot read: {error.strerror or error}") from error
    except (csv.Error, UnicodeDecodeError, EOFError, gzip.BadGzipFile) as error:
        raise TextFileError(f"{path}: cannot read: {error}") from error
    finally:
        csv.field_size_limit(limit)
    if records == 0:
        raise TextFileError(f"{path}: no documents in the file")
    if not texts:
        reasons = ", ".join(f"{n} {reason}" for reason, n in skipped.items() if n)
        raise TextFileError(f"{path}: no usable text: none of its {records} records has text ({reasons})")
    place_array = np.array(places, dtype=np.float64).reshape(-1, 2) if x_column is not None else None
    return Documents(path, dates, texts, lines, place_array, records, {k: n for k, n in skipped.items() if n})


# --- vocabulary ---------------------------------------------------------------------------

# Runs of two or more letters: numbers, dates and single letters carry little topic.
DEFAULT_TOKEN_PATTERN = r"(?u)\b[^\W\d_]{2,}\b"
_VOCABULARY_KIND = "talvopy vocabulary"


def _vectorizer(settings: dict[str, Any], words: Sequence[str] | None = None) -> Any:
    try:
        from sklearn.feature_extraction.text import ENGLISH_STOP_WORDS, CountVectorizer  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError("tokenising text needs scikit-learn: pip install 'talvopy[text]'") from None
    stop_words = settings["stop_words"]
    if stop_words == "english":
        stop_words = sorted(ENGLISH_STOP_WORDS)
    stop_words = sorted(set(stop_words or ()) | set(settings["extra_stop_words"])) or None
    return CountVectorizer(
        lowercase=settings["lowercase"], token_pattern=settings["token_pattern"],
        strip_accents=settings["strip_accents"], stop_words=stop_words, min_df=settings["min_df"],
        max_df=settings["max_df"], max_features=settings["max_words"], vocabulary=words, dtype=np.int32)


class Vocabulary:
    """Words and their ids, with the tokeniser settings that produced them.

    `Vocabulary.fit(texts)` learns the words; `bags(texts)` turns texts into arrays of word ids
    (each text's words sorted by id: a bag, not a sequence); words outside the vocabulary are
    dropped. `save`/`load` keep both the words and the settings, so that a vocabulary loaded
    later tokenises new texts exactly as before and gives every word its old id.
    """

    def __init__(self, words: Sequence[str], settings: dict[str, Any]) -> None:
        self.words: list[str] = list(words)
        self.settings = dict(settings)
        self._ids = {word: i for i, word in enumerate(self.words)}
        if len(self._ids) != len(self.words):
            raise ValueError("a vocabulary lists every word once")
        if not self.words:
            raise ValueError("a vocabulary needs at least one word")
        self._vectorizer = _vectorizer(self.settings, self.words)

    @classmethod
    def fit(
        cls,
        texts: Iterable[str],
        *,
        min_df: int | float = 5,
        max_df: int | float = 1.0,
        max_words: int | None = None,
        stop_words: str | Sequence[str] | None = "english",
        extra_stop_words: Sequence[str] = (),
        lowercase: bool = True,
        token_pattern: str = DEFAULT_TOKEN_PATTERN,
        strip_accents: str | None = None,
    ) -> Vocabulary:
        """Learn the words of `texts`: tokens of `token_pattern`, lowercased, without stop words
        (scikit-learn's English list by default), kept when they occur in at least `min_df`
        texts (a count, or a fraction of the texts) and in at most `max_df` of them (which drops
        words used everywhere), the `max_words` most frequent at most. Ids follow alphabetical
        order. Raises ValueError when no word remains."""
        settings = dict(min_df=min_df, max_df=max_df, max_words=max_words,
                        stop_words=stop_words if isinstance(stop_words, (str, type(None))) else list(stop_words),
                        extra_stop_words=list(extra_stop_words), lowercase=lowercase,
                        token_pattern=token_pattern, strip_accents=strip_accents)
        vectorizer = _vectorizer(settings)
        texts = list(texts)
        try:
            vectorizer.fit(texts)
        except ValueError as error:
            raise ValueError(f"no word is left to learn from: {error}") from None
        return cls(vectorizer.get_feature_names_out().tolist(), settings)

    def __len__(self) -> int:
        return len(self.words)

    def __contains__(self, word: object) -> bool:
        return word in self._ids

    def __getitem__(self, word: str) -> int:
        return self._ids[word]

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Vocabulary) and self.words == other.words and self.settings == other.settings

    def __repr__(self) -> str:
        return f"Vocabulary({len(self.words)} words)"

    def tokenize(self, text: str) -> list[str]:
        """The tokens of a text as the vocabulary sees them (stop words removed), in order."""
        return list(self._vectorizer.build_analyzer()(text))

    def bags(self, texts: Iterable[str]) -> list[NDArray[np.int32]]:
        """Word ids of each text, repeated as often as the word occurs, sorted by id."""
        counts = self._vectorizer.transform(list(texts)).tocsr()
        counts.sort_indices()
        return [np.repeat(counts.indices[a:b], counts.data[a:b]).astype(np.int32, copy=False)
                for a, b in zip(counts.indptr[:-1], counts.indptr[1:])]

    def save(self, path: Path | str) -> Path:
        """Write the words and settings as JSON."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        document = {"kind": _VOCABULARY_KIND, "version": 1, "settings": self.settings, "words": self.words}
        path.write_text(json.dumps(document, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
        return path

    @classmethod
    def load(cls, path: Path | str) -> Vocabulary:
        path = Path(path)
        try:
            document = json.loads(path.read_text(encoding="utf-8"))
        except OSError as error:
            raise ValueError(f"{path}: cannot read the vocabulary: {error.strerror}") from None
        except (json.JSONDecodeError, UnicodeDecodeError) as error:
            raise ValueError(f"{path}: not a vocabulary file: {error}") from None
        if not isinstance(document, dict) or document.get("kind") != _VOCABULARY_KIND:
            raise ValueError(f"{path}: not a vocabulary file")
        if document.get("version") != 1:
            raise ValueError(f"{path}: vocabulary version {document.get('version')!r} is not supported")
        words, settings = document.get("words"), document.get("settings")
        if not isinstance(words, list) or not all(isinstance(w, str) for w in words) or not isinstance(settings, dict):
            raise ValueError(f"{path}: a vocabulary file holds a list of words and a dict of settings")
        missing = {"min_df", "max_df", "max_words", "stop_words", "extra_stop_words", "lowercase",
                   "token_pattern", "strip_accents"} - settings.keys()
        if missing:
            raise ValueError(f"{path}: vocabulary settings lack {', '.join(sorted(missing))}")
        try:
            return cls(words, settings)
        except ValueError as error:
            raise ValueError(f"{path}: {error}") from None


# --- documents to cells -------------------------------------------------------------------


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
        times = np.array([step.index(when) for when in documents.dates], dtype=np.int64)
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


# --- learning and reading back ------------------------------------------------------------


@dataclass
class LearnStats:
    steps: int
    words: int
    tokens_sampled: int
    seconds: float


def learn(
    model: Model,
    corpus: Corpus,
    *,
    sweeps: int = 2,
    final_sweeps: int = 300,
    threads: int = 2,
    schedule: dict[str, Any] | None = None,
    progress: bool | None = None,
) -> LearnStats:
    """Feed the corpus to the model one time step after another, `sweeps` sweeps after each
    (`schedule` holds further options of `model.refine` for these sweeps), then `final_sweeps`
    sweeps over everything, so that early steps also see the words of later ones. A progress
    bar shows on a terminal by default."""
    from tqdm import tqdm  # type: ignore[import-untyped]

    if sweeps < 0 or final_sweeps < 0:
        raise ValueError(f"sweeps must be >= 0, got {sweeps} and {final_sweeps}")
    steps = list(corpus.time_steps())
    show = sys.stderr.isatty() if progress is None else progress
    sampled = 0
    start = time.perf_counter()
    with tqdm(total=len(steps), disable=not show, unit="step", file=sys.stderr, desc="time steps") as bar:
        for t, where in steps:
            model.add_many(*corpus.cells(where))
            if sweeps:
                sampled += int(model.refine(sweeps, threads=threads, progress=False, **(schedule or {})))
            bar.set_postfix(t=t, active_K=model.active_K, refresh=False)
            bar.update()
    with tqdm(total=final_sweeps, disable=not show or not final_sweeps, unit="sweep", file=sys.stderr,
              desc="final sweeps") as bar:
        for _ in range(final_sweeps):
            sampled += int(model.refine(1, threads=threads, progress=False))
            bar.update()
    return LearnStats(len(steps), corpus.n_words, sampled, time.perf_counter() - start)


def topic_shares(model: Model) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """(time steps ascending, words of each topic at each step, shape (steps, K)) from the
    model's current labels."""
    poses, offsets, _, labels = model.cell_arrays()
    K = model.K
    if not len(poses):
        return np.zeros(0, np.int64), np.zeros((0, K), np.int64)
    times, step_of_cell = np.unique(np.asarray(poses)[:, 0], return_inverse=True)
    sizes: NDArray[np.int64] = offsets[1:] - offsets[:-1]
    step_of_word = np.repeat(step_of_cell.ravel(), sizes)
    counts = np.bincount(step_of_word * K + np.asarray(labels, dtype=np.int64), minlength=len(times) * K)
    return times.astype(np.int64), counts.reshape(len(times), K).astype(np.int64)
