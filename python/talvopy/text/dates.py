"""Dates in document files, and the time steps they fall into: hours, days, weeks, months or
years, one or several at a time."""

from __future__ import annotations

import datetime as dt
import math
import re
from dataclasses import dataclass

__all__ = ["TimeStep", "parse_date"]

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
# Every step written has a start and, for the plot, a year after its start: steps start from
# year 1 and before the last year that dates can hold.
_FIRST_START = dt.datetime.min
_LAST_START = dt.datetime(dt.MAXYEAR - 1, 12, 31, 23)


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

    @property
    def steps(self) -> range:
        """The time steps that can be labelled and plotted: those that start in year 1 or
        later and before the last year dates can hold."""
        return range(-(-self._unit_index(_FIRST_START) // self.width), self.index(_LAST_START) + 1)

    def check(self, when: dt.datetime) -> int:
        """The time step of a date; ValueError when it lies outside `steps`."""
        t, steps = self.index(when), self.steps
        if t not in steps:
            raise ValueError(f"time steps of {self} reach from {self.label(steps[0])} to "
                             f"{self.label(steps[-1])}")
        return t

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
            return start.isoformat(timespec="minutes")
        return start.date().isoformat()

    def decimal_year(self, t: int) -> float:
        """The start of step t as a year with a fraction, for plotting on one axis."""
        start = self.start(t)
        year_start = dt.datetime(start.year, 1, 1)
        length = (dt.datetime(start.year + 1, 1, 1) - year_start).total_seconds()
        return start.year + (start - year_start).total_seconds() / length
