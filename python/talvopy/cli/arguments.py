"""Argument types and option groups that the commands share, and the step from parsed
arguments to a command's settings.

Every number is checked as the option parser reads it, so that a refused value is reported
with the command's usage before any file is read. The model's options are those of
`ModelOptions`, with the command's own defaults; the range of K is the engine's.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
from pathlib import Path
from typing import Any, Iterable, TypeVar

import numpy as np

from ..checks import MAX_THREADS
from ..online import DEFAULT_BUDGET_FACTOR, DEFAULT_WINDOW
from ..options import MAX_K, MIN_K
from ..settings import MODEL_SETTINGS

__all__ = ["add_learning_options", "add_model_options", "bounded_window", "check_model_options",
           "check_options", "non_negative_int", "non_negative_real", "positive_int",
           "positive_real", "report", "seed", "settings_from", "thread_count", "vocabulary_size",
           "whole_number"]


Settings = TypeVar("Settings")


def whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None


def positive_int(text: str) -> int:
    value = whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def non_negative_int(text: str) -> int:
    value = whole_number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, got {value}")
    return value


def thread_count(text: str) -> int:
    value = positive_int(text)
    if value > MAX_THREADS:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_THREADS}, got {value}")
    return value


def seed(text: str) -> int:
    value = non_negative_int(text)
    if value >= 2**64:  # the random state is seeded from 64 bits
        raise argparse.ArgumentTypeError(f"must be below 2**64 = {2**64}, got {value}")
    return value


def vocabulary_size(text: str) -> int:
    value = positive_int(text)
    if value > 2**31:  # word ids are 32-bit integers
        raise argparse.ArgumentTypeError(f"must be at most 2**31 = {2**31}, got {value}")
    return value


def _model_real(text: str, *, positive: bool) -> float:
    """A prior as the model stores it: a 32-bit float, finite, and > 0 or >= 0."""
    bound = "> 0" if positive else ">= 0"
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number {bound}, got {text!r}") from None
    with np.errstate(over="ignore"):
        stored = float(np.float32(value))
    if not math.isfinite(stored):
        raise argparse.ArgumentTypeError(f"must be a finite number that fits a 32-bit float, got {text}")
    if stored < 0 or (positive and stored == 0):
        raise argparse.ArgumentTypeError(f"must be a number {bound}, got {text}")
    return value


def positive_real(text: str) -> float:
    return _model_real(text, positive=True)


def non_negative_real(text: str) -> float:
    return _model_real(text, positive=False)


def _defaults(settings: type) -> dict[str, Any]:
    return {f.name: f.default for f in dataclasses.fields(settings) if f.default is not dataclasses.MISSING}


# The model's options: one for each of ModelOptions' settings but V, the pose kind and the seed,
# which a command takes from its data or its own options.
_MODEL_OPTIONS: dict[str, tuple[tuple[str, ...], dict[str, Any], str]] = {
    "K": (("-K", "--topics"), dict(dest="K", type=whole_number, metavar="K"),
          f"number of topics, {MIN_K} to {MAX_K}{{auto_topics}} (default {{default:g}})"),
    "alpha": (("--alpha",), dict(type=positive_real),
              "prior weight of each topic in a cell; smaller gives purer cells (default {default:g})"),
    "beta": (("--beta",), dict(type=positive_real),
             "prior weight of each word in a topic; smaller gives sharper topics (default {default:g})"),
    "gamma": (("--gamma",), dict(type=non_negative_real),
              "prior weight of a topic not yet in use, needed by --auto-topics (default {default:g})"),
    "g_sigma": (("--g-sigma",), dict(type=non_negative_real),
                "weight of each adjacent cell (one step away in t, x or y) in a cell's topic prior; "
                "0 treats every cell on its own (default {default:g})"),
    "auto_topics": (("--auto-topics",), dict(action="store_true"),
                    "start with two topics and let the model open new ones, one at a time, up to K "
                    "(needs --gamma > 0)"),
}


_MODEL_OPTION_NAMES = tuple(name for name in MODEL_SETTINGS if name != "seed")


def add_model_options(parser: argparse.ArgumentParser, settings: type,
                      names: tuple[str, ...] = _MODEL_OPTION_NAMES) -> Any:
    """The "model" group: the options `names` of the model (all of them unless given), with the
    defaults of the command's settings class."""
    defaults = _defaults(settings)
    group = parser.add_argument_group("model")
    for name in names:
        flags, keywords, help_text = _MODEL_OPTIONS[name]
        if keywords.get("action") != "store_true":
            keywords = keywords | {"default": defaults[name]}
        # K's help names --auto-topics only where the command has it.
        grows = "; with --auto-topics the most it may grow to" if "auto_topics" in names else ""
        group.add_argument(*flags, **keywords, help=help_text.format(default=defaults.get(name), auto_topics=grows))
    return group


def add_learning_options(parser: argparse.ArgumentParser, settings: type) -> Any:
    """The "learning" group of run, demo and text: sweeps, threads, their schedule and the
    progress bar. Returns the group, for a command's own learning options."""
    defaults = _defaults(settings)
    group = parser.add_argument_group("learning")
    group.add_argument("--sweeps", type=positive_int, default=defaults["sweeps"],
                       help=f"Gibbs sweeps after each time step (default {defaults['sweeps']})")
    group.add_argument("--threads", type=thread_count, default=defaults["threads"],
                       help=f"worker threads per sweep, at most {MAX_THREADS} (default {defaults['threads']})")
    group.add_argument("--window", type=positive_int, default=None,
                       help="each sweep resamples every cell of the latest WINDOW time steps "
                            f"(run and demo: {DEFAULT_WINDOW} unless --full)")
    group.add_argument("--budget", type=non_negative_int, default=None,
                       help="... and then older cells drawn at random until BUDGET words in all were resampled "
                            f"(run and demo: {DEFAULT_BUDGET_FACTOR} times the words of the step unless --full)")
    group.add_argument("--full", action="store_true",
                       help="sweep every cell after each step (slower with every step); run and demo sweep "
                            "bounded by default, text sweeps every cell unless --window or --budget is given")
    group.add_argument("--no-progress", action="store_true", help="do not show a progress bar")
    return group


def check_model_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """What the option types cannot see alone: K's range and --auto-topics without --gamma."""
    if not MIN_K <= args.K <= MAX_K:
        parser.error(f"-K must be between {MIN_K} and {MAX_K}, got {args.K}")
    if getattr(args, "auto_topics", False) and args.gamma <= 0:
        parser.error("--auto-topics needs --gamma > 0, for example --gamma 0.5")


def check_options(parser: argparse.ArgumentParser, args: argparse.Namespace, *, schedule: bool = True) -> None:
    """The model's options, a --out that must be a folder, and (with `schedule`) --full that
    leaves --window and --budget unset."""
    check_model_options(parser, args)
    if args.out.exists() and not args.out.is_dir():
        parser.error(f"--out {args.out} is a file; give a folder to write into")
    if schedule and args.full and (args.window is not None or args.budget is not None):
        parser.error("--full sweeps every cell: it cannot be combined with --window or --budget")


def bounded_window(args: argparse.Namespace) -> int | None:
    """--window for run and demo: the default window unless --full."""
    if args.full:
        return None
    return DEFAULT_WINDOW if args.window is None else int(args.window)


def settings_from(args: argparse.Namespace, settings: type[Settings], **changes: Any) -> Settings:
    """A command's settings from its parsed arguments: every field of `settings` that is an
    option, and `changes` over them."""
    given = {f.name: getattr(args, f.name) for f in dataclasses.fields(settings)  # type: ignore[arg-type]
             if hasattr(args, f.name)}
    return settings(**(given | changes))


def report(summary: str, paths: Iterable[Path]) -> None:
    """What every command prints at its end: its summary, then each file it wrote."""
    print(summary)
    for path in paths:
        print(f"wrote {path}")
