"""`python -m talvopy run FILE`: a CSV file of observations learnt online."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

import numpy as np

from ..csvio import ObservationFileError, read_observations
from ..observation_run import RunSettings, load_model, run_observations, write_run_outputs
from .arguments import (add_learning_options, add_model_options, bounded_window, check_options,
                        report, settings_from, vocabulary_size, whole_number)

__all__ = ["add_command"]

EPILOG = """\
input file:
  A CSV file with a header line, then one observation per line, for example

      t,x,y,word            or          t,word
      0,3,4,17                          0,17
      0,3,4,512                         0,5
      1,3,4,17                          1,17

  Columns may come in any order; every value is an integer; word ids are >= 0.

outputs (in --out):
  labels.csv       the input's columns plus 'topic', one row per observation, in file order
  perplexity.csv   t, perplexity of that step right after it was learnt, words in the step
  topics.csv       topic, rank, word, count: the ten most probable words of each open topic
  *.png            with --plots: perplexity over time, and topic maps (t,x,y files) or
                   topic shares over time (t,word files)

learning:
  After each time step every sweep resamples the cells of the latest --window time steps,
  then older cells drawn at random until --budget words in all (default: twelve times
  the step's words), so each step costs about the same however long the file is. --full sweeps
  every cell instead, which gets slower with every step.

examples:
  python -m talvopy run observations.csv --out results -K 12 --plots
  python -m talvopy run day1.csv --seed 7 --save day1.talvo
  python -m talvopy run day2.csv --load day1.talvo --save day2.talvo    (continue the run)
"""


def add_command(commands: Any) -> None:
    """Register `run FILE` with the subcommands of `python -m talvopy`."""
    run = commands.add_parser(
        "run", help="learn topics from a CSV file of observations (t,x,y,word or t,word)",
        description="Learn topics online from a CSV file of observations, one time step after another,\n"
                    "and write a topic for every observation and a perplexity for every time step.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("input", type=Path, help="CSV file of observations")
    run.add_argument("--out", type=Path, default=Path("talvopy-run"),
                     help="folder for labels.csv, perplexity.csv and plots (default talvopy-run/)")
    run.add_argument("--vocabulary", "-V", dest="V", type=vocabulary_size, default=None,
                     help="vocabulary size; word ids must be below it (default: largest word id + 1)")
    run.add_argument("--labels", choices=("online", "final"), default="online",
                     help="'online': each observation's topic as read right after its time step was learnt, "
                          "as a live system would report it; 'final': read after the last step (default online)")
    run.add_argument("--plots", action="store_true", help="also write PNG plots")
    run.add_argument("--seed", type=whole_number, default=None,
                     help="seed of the model's random draws: the same file, options and seed give the same "
                          "result with one thread (default: fresh entropy)")
    run.add_argument("--save", type=Path, default=None, metavar="FILE", help="save the model to FILE after the run")
    run.add_argument("--load", type=Path, default=None, metavar="FILE",
                     help="continue the run of a model saved with --save; its vocabulary, K and priors are "
                          "kept, and the model options below are not used")
    add_model_options(run, RunSettings)
    add_learning_options(run, RunSettings)
    run.set_defaults(handler=run_command, command_parser=run)


def run_command(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    """Run `run FILE`: learn, write the outputs, print a summary and the files written."""
    check_options(parser, args)
    if args.load is not None and args.seed is not None:
        parser.error("--seed cannot be combined with --load: a loaded model keeps its own random state")
    settings = settings_from(args, RunSettings, window=bounded_window(args))
    loaded = None
    try:
        if settings.load is not None:
            loaded = load_model(settings.load, settings.V)
        observations = read_observations(settings.input, V=loaded.V if loaded is not None else settings.V)
    except (ObservationFileError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    if loaded is not None and (loaded.pose_size == 3) != observations.spatial:
        print(f"error: {settings.input} holds {','.join(observations.columns)} observations, but the model in "
              f"{settings.load} takes poses of {loaded.pose_size} integer(s) (pose \"{loaded.pose}\")",
              file=sys.stderr)
        return 2
    V = loaded.V if loaded is not None else settings.V if settings.V is not None else int(observations.word.max()) + 1
    with np.errstate(over="ignore"):
        if loaded is None and not np.isfinite(np.float32(settings.beta) * np.float32(V)):
            parser.error(f"--beta {settings.beta} times the vocabulary size {V} does not fit a 32-bit float")
    try:
        model = loaded if loaded is not None else settings.new_model(V, "txy" if observations.spatial else "t")
        outcome = run_observations(observations, model, settings, progress=False if args.no_progress else None)
    except (ValueError, RuntimeError, MemoryError) as error:
        # The model refuses sizes it cannot hold, e.g. a huge word id making V * K too large.
        print(f"error: cannot learn from {settings.input} with V = {V}, K = {settings.K}: {error}", file=sys.stderr)
        return 2
    try:
        paths = write_run_outputs(settings, observations, outcome)
    except OSError as error:
        print(f"error: cannot write to {settings.out}: {error}", file=sys.stderr)
        return 2
    report(outcome.summary(len(observations), settings), paths)
    return 0
