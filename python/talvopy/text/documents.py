"""Reading document files: CSV, TSV or JSON lines (optionally gzipped), a date and a text per
record, optionally a place."""

from __future__ import annotations

import csv
import datetime as dt
import gzip
import io
import json
import math
import sys
import zlib
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Iterator, Sequence

import numpy as np
from numpy.typing import NDArray

from ..files import NotRegularFileError, open_regular_file
from .dates import TimeStep, parse_date

__all__ = ["DATE_COLUMNS", "TEXT_COLUMNS", "Documents", "TextFileError", "read_documents"]

_INT32 = np.iinfo(np.int32)
DATE_COLUMNS = ("date", "datetime", "timestamp", "time", "published", "created", "year")
TEXT_COLUMNS = ("text", "content", "body", "speech", "document", "message")


class TextFileError(ValueError):
    """A document file that cannot be used; the message names the file and, where it helps,
    the line and the value."""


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


@contextmanager
def _open_text(path: Path) -> Iterator[io.TextIOWrapper]:
    try:
        raw = open_regular_file(path)
    except NotRegularFileError as error:  # never read: a FIFO or device may not end
        raise TextFileError(f"{path}: {error.kind}, not a file of documents") from None
    with raw:
        binary: Any = gzip.GzipFile(fileobj=raw, mode="rb") if path.suffix == ".gz" else raw
        # utf-8-sig: spreadsheet programs start their UTF-8 exports with a byte-order mark. Bytes
        # that are not UTF-8 are kept as lone surrogates, so that the record holding them is named.
        with io.TextIOWrapper(binary, encoding="utf-8-sig", errors="surrogateescape", newline="") as handle:
            yield handle


def _utf8(value: str, path: Path, line: int, column: str) -> str:
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise TextFileError(f"{path}, line {line}: column {column!r}: not UTF-8 text") from None
    return value


def _json_record(text: str, path: Path, line: int) -> dict[str, Any]:
    try:
        record = json.loads(text)
    except json.JSONDecodeError as error:
        raise TextFileError(f"{path}, line {line}: not a JSON object: {error.msg}") from None
    except RecursionError:
        raise TextFileError(f"{path}, line {line}: not a JSON object: nested too deeply") from None
    except ValueError:  # the only other refusal: an integer longer than Python converts
        raise TextFileError(f"{path}, line {line}: a number has more than {sys.get_int_max_str_digits()} "
                            f"digits") from None
    if not isinstance(record, dict):
        raise TextFileError(f"{path}, line {line}: expected a JSON object, got {type(record).__name__}")
    return record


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
    line = 1
    try:
        with _open_text(path) as handle:
            if file_format == "jsonl":
                for line, text in enumerate(handle, start=1):
                    if text.strip():
                        yield line, _json_record(text, path, line)
                return
            reader = csv.reader(handle, delimiter="\t" if file_format == "tsv" else ",", strict=True)
            header = next(reader, None)
            if header is None or not any(cell.strip() for cell in header):
                raise TextFileError(f"{path}, line 1: expected a header naming the columns")
            names = [cell.strip() for cell in header]
            line = reader.line_num + 1
            for row in reader:
                if row and any(cell.strip() for cell in row):
                    if len(row) != len(names):
                        raise TextFileError(f"{path}, line {line}: expected {len(names)} values "
                                            f"({','.join(names)}), got {len(row)}")
                    yield line, dict(zip(names, row))
                line = reader.line_num + 1
    except OSError as error:
        raise TextFileError(f"{path}: cannot read: {error.strerror or error}") from error
    except (EOFError, zlib.error) as error:  # a compressed file cut short or damaged
        raise TextFileError(f"{path}: cannot read: {error}") from error
    except csv.Error as error:
        raise TextFileError(f"{path}, line {line}: cannot read: {error}") from error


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
        except (ValueError, OverflowError):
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
    step: TimeStep | None = None,
) -> Documents:
    """Read dated documents from a CSV, TSV or JSON-lines file (gzip-compressed if it ends in .gz).

    The date and text columns default to the first of the usual names found (date, time,
    year...; text, content, body...). With `x_column` and `y_column` each document also gets a
    place (for latitude and longitude: x is the longitude, y the latitude). A record whose
    text is empty, or that has no place when places are read, is skipped and counted; an
    unparsable date or coordinate stops the reading with an error naming file, line and value,
    as does, with `step`, a date outside the time steps it can fall into. A folder, FIFO or
    device is refused before anything is read from it.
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
            if isinstance(raw_date, str):
                _utf8(raw_date, path, line, date_name)
            try:
                when = parse_date(raw_date, date_format)
            except (ValueError, OverflowError):
                raise TextFileError(f"{path}, line {line}: cannot read the date {raw_date!r} "
                                    f"in column {date_name!r}") from None
            if step is not None:
                try:
                    step.check(when)
                except ValueError as error:
                    raise TextFileError(f"{path}, line {line}: the date {raw_date!r} in column {date_name!r} "
                                        f"is out of range: {error}") from None
            text = record.get(text_name)
            if text is None:
                text = ""
            elif not isinstance(text, str):
                raise TextFileError(f"{path}, line {line}: column {text_name!r}: expected text, "
                                    f"got {type(text).__name__}")
            _utf8(text, path, line, text_name)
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
    finally:
        csv.field_size_limit(limit)
    if records == 0:
        raise TextFileError(f"{path}: no documents in the file")
    if not texts:
        reasons = ", ".join(f"{n} {reason}" for reason, n in skipped.items() if n)
        raise TextFileError(f"{path}: no usable text: none of its {records} records has text ({reasons})")
    place_array = np.array(places, dtype=np.float64).reshape(-1, 2) if x_column is not None else None
    return Documents(path, dates, texts, lines, place_array, records, {k: n for k, n in skipped.items() if n})
