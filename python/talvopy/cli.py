"""The command line: `python -m talvopy demo`, `python -m talvopy run FILE`, `python -m talvopy text FILE`
and `python -m talvopy video FILE`."""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path
from dataclasses import dataclass
from typing import Iterator, Sequence

import numpy as np

from . import __version__
from .csvio import ObservationFileError, Observations, read_observations, write_labels, write_perplexity, write_topics
from .model import Model
from .plotting import plot_perplexity, plot_topic_grids, plot_topic_shares
from .stream import DEFAULT_BUDGET_FACTOR, DEFAULT_WINDOW, Bag, OnlineLoop, StepResult
from .video import add_video_command

__all__ = ["RunOutcome", "main", "run_observations"]

DESCRIPTION = """\
Learn topics online from data that arrives over time, with the talvopy engine.

Every observation is a word (an integer id) seen at a time step t, and optionally at a grid
cell (x, y). The words of one time step (and cell) form one document; the engine labels every
word with a topic, and neighbouring cells in space and time pull each other's topic mix
together. Time steps are learnt one after another, as if they arrived live.
"""

RUN_EPILOG = """\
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


# More worker threads than this would each need a stack and fail to start long before they help.
MAX_THREADS = 1024


def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None


def _positive_int(text: str) -> int:
    value = _whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _non_negative_int(text: str) -> int:
    value = _whole_number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be at least 0, got {value}")
    return value


def _thread_count(text: str) -> int:
    value = _positive_int(text)
    if value > MAX_THREADS:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_THREADS}, got {value}")
    return value


def _vocabulary_size(text: str) -> int:
    value = _positive_int(text)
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


def _positive_real(text: str) -> float:
    return _model_real(text, positive=True)


def _non_negative_real(text: str) -> float:
    return _model_real(text, positive=False)


def _add_model_options(parser: argparse.ArgumentParser, *, K: int, alpha: float, beta: float) -> None:
    group = parser.add_argument_group("model")
    group.add_argument("-K", "--topics", dest="K", type=_whole_number, default=K, metavar="K",
                       help=f"number of topics, 2 to 100; with --auto-topics the most it may grow to (default {K})")
    group.add_argument("--alpha", type=_positive_real, default=alpha,
                       help=f"prior weight of each topic in a cell; smaller gives purer cells (default {alpha})")
    group.add_argument("--beta", type=_positive_real, default=beta,
                       help=f"prior weight of each word in a topic; smaller gives sharper topics (default {beta})")
    group.add_argument("--gamma", type=_non_negative_real, default=0.0,
                       help="prior weight of a topic not yet in use, needed by --auto-topics (default 0)")
    group.add_argument("--g-sigma", type=_non_negative_real, default=0.5,
                       help="weight of each adjacent cell (one step away in t, x or y) in a cell's topic prior; "
                            "0 treats every cell on its own (default 0.5)")
    group.add_argument("--auto-topics", action="store_true",
                       help="start with two topics and let the model open new ones, one at a time, up to K "
                            "(needs --gamma > 0)")
    group = parser.add_argument_group("learning")
    group.add_argument("--sweeps", type=_positive_int, default=2,
                       help="Gibbs sweeps after each time step (default 2)")
    group.add_argument("--threads", type=_thread_count, default=2,
                       help=f"worker threads per sweep, at most {MAX_THREADS} (default 2)")
    group.add_argument("--window", type=_positive_int, default=None,
                       help="each sweep resamples every cell of the latest WINDOW time steps "
                            f"(run and demo: {DEFAULT_WINDOW} unless --full)")
    group.add_argument("--budget", type=_non_negative_int, default=None,
                       help="... and then older cells drawn at random until BUDGET words in all were resampled "
                            f"(run and demo: {DEFAULT_BUDGET_FACTOR} times the words of the step unless --full)")
    group.add_argument("--full", action="store_true",
                       help="sweep every cell after each step (slower with every step); run and demo sweep "
                            "bounded by default, text sweeps every cell unless --window or --budget is given")
    group.add_argument("--no-progress", action="store_true", help="do not show a progress bar")


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m talvopy", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"talvopy {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    demo = commands.add_parser(
        "demo", help="learn topic maps from a simulated camera panning over a photograph",
        description="A camera pans and drifts over the photograph bundled with matplotlib; every frame is "
                    "turned into visual words (colour and edge direction of each pixel) on a grid of cells, "
                    "and topic maps are learnt online, one frame per time step. Prints a summary and writes "
                    "PNG plots.")
    demo.add_argument("--out", type=Path, default=Path("talvopy-demo"),
                      help="folder for the PNG plots (default talvopy-demo/ in the current directory)")
    demo.add_argument("--frames", type=_positive_int, default=40, help="number of frames (default 40)")
    demo.add_argument("--view", type=_positive_int, default=256, help="frame width and height in pixels (default 256)")
    demo.add_argument("--cell-size", type=_positive_int, default=8,
                      help="grid cell width in pixels, a multiple of 2 (default 8)")
    _add_model_options(demo, K=8, alpha=0.1, beta=0.1)
    demo.set_defaults(command_parser=demo)

    run = commands.add_parser(
        "run", help="learn topics from a CSV file of observations (t,x,y,word or t,word)",
        description="Learn topics online from a CSV file of observations, one time step after another,\n"
                    "and write a topic for every observation and a perplexity for every time step.",
        epilog=RUN_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("input", type=Path, help="CSV file of observations")
    run.add_argument("--out", type=Path, default=Path("talvopy-run"),
                     help="folder for labels.csv, perplexity.csv and plots (default talvopy-run/)")
    run.add_argument("--vocabulary", "-V", dest="V", type=_vocabulary_size, default=None,
                     help="vocabulary size; word ids must be below it (default: largest word id + 1)")
    run.add_argument("--labels", choices=("online", "final"), default="online",
                     help="'online': each observation's topic as read right after its time step was learnt, "
                          "as a live system would report it; 'final': read after the last step (default online)")
    run.add_argument("--plots", action="store_true", help="also write PNG plots")
    run.add_argument("--seed", type=_whole_number, default=None,
                     help="seed of the model's random draws: the same file, options and seed give the same "
                          "result with one thread (default: fresh entropy)")
    run.add_argument("--save", type=Path, default=None, metavar="FILE", help="save the model to FILE after the run")
    run.add_argument("--load", type=Path, default=None, metavar="FILE",
                     help="continue the run of a model saved with --save; its vocabulary, K and priors are "
                          "kept, and the model options below are not used")
    _add_model_options(run, K=10, alpha=0.1, beta=0.01)
    run.set_defaults(command_parser=run)

    from .text_run import add_text_command  # registers its handler; imported here as it imports this module

    add_text_command(commands)
    add_video_command(commands)
    return parser


def _make_model(pose: str, V: int, args: argparse.Namespace) -> Model:
    return Model(V, args.K, pose=pose, alpha=args.alpha, beta=args.beta, gamma=args.gamma, g_sigma=args.g_sigma,
                 auto_topics=args.auto_topics, seed=getattr(args, "seed", None))


def _schedule_text(args: argparse.Namespace) -> str:
    if args.full:
        return f"{args.sweeps} full sweeps per step"
    window = DEFAULT_WINDOW if args.window is None else args.window
    budget = f"{DEFAULT_BUDGET_FACTOR}x the step's words" if args.budget is None else f"{args.budget} words"
    return f"{args.sweeps} sweeps per step over the latest {window} time steps and older cells up to {budget}"


def _check_schedule_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if args.full and (args.window is not None or args.budget is not None):
        parser.error("--full sweeps every cell: it cannot be combined with --window or --budget")


def _loop(model: Model, args: argparse.Namespace) -> OnlineLoop:
    if args.full:
        return OnlineLoop(model, sweeps=args.sweeps, threads=args.threads, full=True)
    return OnlineLoop(model, sweeps=args.sweeps, threads=args.threads,
                      window=DEFAULT_WINDOW if args.window is None else args.window, budget=args.budget)


def _check_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if not 2 <= args.K <= 100:
        parser.error(f"-K must be between 2 and 100, got {args.K}")
    if args.auto_topics and args.gamma <= 0:
        parser.error("--auto-topics needs --gamma > 0, for example --gamma 0.5")
    if args.out.exists() and not args.out.is_dir():
        parser.error(f"--out {args.out} is a file; give a folder to write into")


@dataclass
class RunOutcome:
    model: Model
    topics: np.ndarray
    results: list[StepResult]
    seconds: float
    tokens_sampled: int


def run_observations(observations: Observations, args: argparse.Namespace, V: int,
                     model: Model | None = None) -> RunOutcome:
    """Learn online from observations, into `model` when given (a run continued) or a new
    model; returns topics per observation and per-step results."""
    n = len(observations)
    if observations.spatial:
        assert observations.x is not None and observations.y is not None
        keys = np.stack([observations.t, observations.x, observations.y], axis=1)
    else:
        keys = observations.t[:, None]
    if model is None:
        model = _make_model("txy" if observations.spatial else "t", V, args)
    poses, inverse = np.unique(keys, axis=0, return_inverse=True)
    inverse = inverse.ravel()
    order = np.argsort(inverse, kind="stable")
    starts = np.searchsorted(inverse[order], np.arange(len(poses)))
    rank = np.empty(n, dtype=np.int64)
    rank[order] = np.arange(n) - starts[inverse[order]]
    word_groups = np.split(observations.word[order], starts[1:])

    times, step_starts = np.unique(poses[:, 0], return_index=True)
    step_ends = np.r_[step_starts[1:], len(poses)]
    loop = _loop(model, args)

    pose_tuples = [tuple(pose) for pose in poses.tolist()]

    def steps() -> Iterator[tuple[int, list[Bag]]]:
        for t, begin, end in zip(times, step_starts, step_ends):
            yield int(t), [(pose_tuples[p], word_groups[p]) for p in range(begin, end)]

    start = time.perf_counter()
    results = loop.run(steps(), total=len(times), progress=False if args.no_progress else None)
    seconds = time.perf_counter() - start
    labels = [labels for result in results for labels in result.labels]
    if args.labels == "final":
        # A continued run may add to cells the loaded model already held: the file's words are
        # the last ones of each cell.
        labels = [cell[len(cell) - len(word_groups[p]):] for p, cell in
                  enumerate(loop.final_labels(tuple(int(v) for v in pose) for pose in poses))]
    topics = np.empty(n, dtype=np.int64)
    for p, pose_labels in enumerate(labels):
        members = order[starts[p]:starts[p] + len(word_groups[p])]
        topics[members] = pose_labels[rank[members]]
    return RunOutcome(model, topics, results, seconds, loop.tokens_sampled)


def _load_model(args: argparse.Namespace) -> Model:
    """The model of --load; raises ValueError with a message for the user."""
    try:
        model = Model.load(args.load)
    except OSError as error:
        raise ValueError(f"cannot load {args.load}: {error.strerror or error}") from error
    except ValueError as error:
        raise ValueError(f"cannot load {args.load}: {error}") from error
    if args.V is not None and args.V != model.V:
        raise ValueError(f"--vocabulary {args.V} differs from the loaded model's V = {model.V}")
    return model


def _run(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    _check_options(parser, args)
    _check_schedule_options(parser, args)
    if args.load is not None and args.seed is not None:
        parser.error("--seed cannot be combined with --load: a loaded model keeps its own random state")
    loaded = None
    try:
        if args.load is not None:
            loaded = _load_model(args)
        observations = read_observations(args.input, V=loaded.V if loaded is not None else args.V)
    except (ObservationFileError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    if loaded is not None and (loaded.pose_size == 3) != observations.spatial:
        print(f"error: {args.input} holds {','.join(observations.columns)} observations, but the model in "
              f"{args.load} takes poses of {loaded.pose_size} integer(s) (pose \"{loaded.pose}\")", file=sys.stderr)
        return 2
    V = loaded.V if loaded is not None else args.V if args.V is not None else int(observations.word.max()) + 1
    with np.errstate(over="ignore"):
        if loaded is None and not np.isfinite(np.float32(args.beta) * np.float32(V)):
            parser.error(f"--beta {args.beta} times the vocabulary size {V} does not fit a 32-bit float")
    try:
        outcome = run_observations(observations, args, V, loaded)
    except (ValueError, RuntimeError, MemoryError) as error:
        # The model refuses sizes it cannot hold, e.g. a huge word id making V * K too large.
        print(f"error: cannot learn from {args.input} with V = {V}, K = {args.K}: {error}", file=sys.stderr)
        return 2
    try:
        paths = _write_run_outputs(args, observations, outcome)
    except OSError as error:
        print(f"error: cannot write to {args.out}: {error}", file=sys.stderr)
        return 2
    results = outcome.results
    model = outcome.model
    ppx = [r.perplexity for r in results]
    print(f"{len(observations)} observations in {len(results)} time steps, V = {V}, K = {model.K} "
          f"(active {model.active_K}); {outcome.seconds:.2f} s")
    print(f"perplexity: first step {ppx[0]:.3f}, last step {ppx[-1]:.3f}")
    print(f"learning: {_schedule_text(args)}; {outcome.tokens_sampled} words resampled")
    for path in paths:
        print(f"wrote {path}")
    return 0


def _write_run_outputs(args: argparse.Namespace, observations: Observations, outcome: RunOutcome) -> list[Path]:
    results = outcome.results
    model = outcome.model
    times = [r.t for r in results]
    ppx = [r.perplexity for r in results]
    paths = [
        write_labels(args.out / "labels.csv", observations, outcome.topics),
        write_perplexity(args.out / "perplexity.csv", times, ppx, [r.n_words for r in results]),
        write_topics(args.out / "topics.csv", model.topic_word, model.top_words(10)),
    ]
    if args.save is not None:
        args.save.parent.mkdir(parents=True, exist_ok=True)
        model.save(args.save)
        paths.append(args.save)
    if args.plots:
        paths.append(plot_perplexity(times, ppx, path=args.out / "perplexity.png"))
        if observations.spatial:
            shown = sorted(set(np.linspace(0, len(results) - 1, min(6, len(results))).round().astype(int).tolist()))
            maps = [{(p[1], p[2]): int(k) for p, k in zip(results[i].poses, results[i].dominant_topics(model.K))}
                    for i in shown]
            paths.append(plot_topic_grids([times[i] for i in shown], maps, K=model.K, path=args.out / "topics.png"))
        else:
            shares = np.array([np.bincount(np.concatenate(r.labels), minlength=model.K) / max(r.n_words, 1)
                               for r in results])
            paths.append(plot_topic_shares(times, shares, K=model.K, path=args.out / "topics.png"))
    return paths


def _demo(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    from .demo import DemoSettings, run_demo, summary, write_demo_plots

    _check_options(parser, args)
    _check_schedule_options(parser, args)
    if args.cell_size % 2:
        parser.error(f"--cell-size must be a multiple of 2, got {args.cell_size}")
    settings = DemoSettings(frames=args.frames, view=args.view, cell_size=args.cell_size, K=args.K,
                            alpha=args.alpha, beta=args.beta, gamma=args.gamma, g_sigma=args.g_sigma,
                            auto_topics=args.auto_topics, sweeps=args.sweeps, threads=args.threads,
                            window=DEFAULT_WINDOW if args.window is None else args.window, budget=args.budget,
                            full=args.full)
    try:
        result = run_demo(settings, progress=False if args.no_progress else None)
    except ValueError as error:
        parser.error(str(error))
    print(summary(result))
    try:
        paths = write_demo_plots(result, args.out)
    except OSError as error:
        print(f"error: cannot write to {args.out}: {error}", file=sys.stderr)
        return 2
    for path in paths:
        print(f"wrote {path}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = _build_parser()
    args = parser.parse_args(argv)
    # Errors found after parsing are reported with the usage of the command they concern.
    if hasattr(args, "handler"):
        return int(args.handler(args.command_parser, args))
    if args.command == "demo":
        return _demo(args.command_parser, args)
    return _run(args.command_parser, args)
