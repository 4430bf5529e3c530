"""`python -m talvopy text FILE`: a file of dated documents to topics over time.

Reads the documents, learns a vocabulary (or takes the one of an earlier run), learns topics
online one time step after another, and writes to the output folder:

    topics.csv            top words and overall share of every topic
    topics_over_time.csv  share of every topic among the words of each time step
    topics_over_time.png  the same, one small plot per topic, titled by its top words
    vocabulary.json       words, ids and tokeniser settings
    run.json              time step, grid and document counts per step
    model.talvo           the model, so that `--load` continues where this run stopped
"""

from __future__ import annotations

import argparse
import csv
import json
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Sequence

import numpy as np
from numpy.typing import NDArray

from .text import (Corpus, Documents, Grid, LearnStats, TextFileError, TimeStep, Vocabulary, learn,
                   read_documents, topic_shares)

__all__ = ["TextRun", "add_text_command", "plot_topics_over_time", "run_text", "write_topics",
           "write_topics_over_time"]

MODEL_FILE, VOCABULARY_FILE, STATE_FILE = "model.talvo", "vocabulary.json", "run.json"
_STATE_KIND = "talvopy text run"

EPILOG = """\
input file:
  CSV (or TSV) with a header, or JSON lines (one object per line), one document per record:

      date,text                              {"date": "1790-01-08", "text": "Fellow-Citizens ..."}
      1790-01-08,"Fellow-Citizens ..."       {"date": "1790-12-08", "text": "..."}

  Dates are ISO 8601 (2023-05-17, 2023-05-17T08:30, 2023-05) or years (1790); --date-format
  reads others. Records with an empty text are skipped and counted.

outputs (in --out):
  topics.csv            topic, share of all words, top words
  topics_over_time.csv  t, start of the step, documents, words, share of each topic
  topics_over_time.png  one small plot per topic, titled by its top words
  vocabulary.json, run.json, model.talvo   what --load needs to continue on the same word ids

examples:
  python -m talvopy text speeches.jsonl --step year -K 20 --out speeches
  python -m talvopy text more-speeches.jsonl --load speeches --out speeches
  python -m talvopy text posts.csv --step week --lat-column lat --lon-column lon --grid-size 5
"""


# --- outputs -----------------------------------------------------------------------------


def _top_words(model: Any, vocabulary: Vocabulary, n: int) -> list[list[str]]:
    return [list(words) for words in model.top_words(n, vocabulary=vocabulary.words)]


def write_topics(path: Path, top_words: Sequence[Sequence[str]], totals: NDArray[np.int64]) -> Path:
    """One row per open topic: its id, its share of all words and its top words."""
    path.parent.mkdir(parents=True, exist_ok=True)
    total = max(int(totals.sum()), 1)
    with path.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["topic", "share", "top_words"])
        for k, words in enumerate(top_words):
            writer.writerow([k, f"{int(totals[k]) / total:.6f}", " ".join(words)])
    return path


def write_topics_over_time(path: Path, step: TimeStep, times: NDArray[np.int64], counts: NDArray[np.int64],
                           documents: dict[int, int]) -> Path:
    """One row per time step: t, its start, documents and words in it, each topic's share."""
    path.parent.mkdir(parents=True, exist_ok=True)
    words = counts.sum(axis=1)
    with path.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["t", "start", "documents", "words", *(f"topic_{k}" for k in range(counts.shape[1]))])
        for t, row, n in zip(times.tolist(), counts, words.tolist()):
            writer.writerow([t, step.label(t), documents.get(t, 0), n, *(f"{c / max(n, 1):.6f}" for c in row)])
    return path


def plot_topics_over_time(path: Path, step: TimeStep, times: NDArray[np.int64], counts: NDArray[np.int64],
                          top_words: Sequence[Sequence[str]], *, words_in_title: int = 4,
                          title: str | None = None, dpi: int = 100) -> Path:
    """A grid of small plots, one per topic, of its share of each time step's words; each is
    titled by the topic's top words, and the topics are ordered by the mean time of their words,
    so that the grid reads from the earliest topic to the latest. All plots share one scale."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    from .plotting import topic_colours

    K = len(top_words)
    shares = counts[:, :K] / np.maximum(counts.sum(axis=1, keepdims=True), 1)
    x = np.array([step.decimal_year(t) for t in times.tolist()])
    weight = counts[:, :K].sum(axis=0)
    mean_time = (x[:, None] * counts[:, :K]).sum(axis=0) / np.maximum(weight, 1)
    order = np.argsort(mean_time, kind="stable")
    columns = 4 if K > 6 else max(K, 1)
    rows = -(-K // columns)
    fig = Figure(figsize=(3.2 * columns, 1.45 * rows + 0.6))
    FigureCanvasAgg(fig)
    axes = fig.subplots(rows, columns, squeeze=False, sharex=True, sharey=True)
    colours = topic_colours(K)
    top = float(shares.max()) if shares.size else 1.0
    for ax, k in zip(axes.flat, order.tolist()):
        ax.fill_between(x, shares[:, k], color=colours[k], alpha=0.85, linewidth=0, step="mid")
        ax.set_title(f"{k}: " + " ".join(top_words[k][:words_in_title]), fontsize=8, loc="left")
        ax.tick_params(labelsize=7)
        ax.grid(alpha=0.25)
        ax.set_ylim(0, min(1.0, top * 1.05) or 1.0)
    for ax in axes.flat[K:]:
        ax.set_visible(False)
    for ax in axes[-1]:
        ax.tick_params(labelbottom=True)
    fig.supylabel("share of the step's words", fontsize=8)
    fig.suptitle(title or f"topic shares per {step}", fontsize=10)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=dpi)
    return path


# --- one run --------------------------------------------------------------------------------


@dataclass
class TextRun:
    """What `run_text` read, learnt and wrote."""

    documents: Documents
    vocabulary: Vocabulary
    corpus: Corpus
    step: TimeStep
    grid: Grid | None
    model: Any
    stats: LearnStats
    times: NDArray[np.int64]
    counts: NDArray[np.int64]
    top_words: list[list[str]]
    paths: list[Path]


def _read_state(folder: Path) -> dict[str, Any]:
    path = folder / STATE_FILE
    try:
        state = json.loads(path.read_text(encoding="utf-8"))
    except OSError as error:
        raise TextFileError(f"{path}: cannot read: {error.strerror}; --load takes the --out folder of "
                            f"an earlier run") from None
    except json.JSONDecodeError as error:
        raise TextFileError(f"{path}: not a run file: {error}") from None
    if not isinstance(state, dict) or state.get("kind") != _STATE_KIND or state.get("version") != 1:
        raise TextFileError(f"{path}: not a run file of this version")
    return state


def _write_state(path: Path, step: TimeStep, grid: Grid | None, documents: dict[int, int], sources: list[str]) -> Path:
    state = {"kind": _STATE_KIND, "version": 1, "time_step": {"unit": step.unit, "width": step.width},
             "grid_size": grid.size if grid else None, "sources": sources,
             "documents_per_step": {str(t): n for t, n in sorted(documents.items())}}
    path.write_text(json.dumps(state, indent=1) + "\n", encoding="utf-8")
    return path


def run_text(args: argparse.Namespace) -> TextRun:
    """The whole pipeline for parsed command-line options; raises TextFileError (bad input) or
    ValueError (settings the model refuses) before anything is written."""
    from .model import Model

    place = (args.x_column, args.y_column) if args.x_column else (args.lon_column, args.lat_column)
    if args.load is not None:
        state = _read_state(args.load)
        step = TimeStep(**state["time_step"])
        grid = Grid(state["grid_size"]) if state["grid_size"] is not None else None
        if args.step is not None and TimeStep.parse(args.step) != step:
            raise ValueError(f"{args.load} was learnt with time steps of {step}, not {args.step}")
        if (grid is None) != (place[0] is None):
            raise ValueError(f"{args.load} was learnt {'with' if grid else 'without'} places: "
                             f"{'give' if grid else 'leave out'} the place columns")
        vocabulary = Vocabulary.load(args.load / VOCABULARY_FILE)
        try:
            model = Model.load(args.load / MODEL_FILE)
        except OSError as error:
            raise TextFileError(f"{args.load / MODEL_FILE}: cannot read: {error.strerror or error}") from None
        if model.V != len(vocabulary):
            raise ValueError(f"{args.load}: the model has V = {model.V} but the vocabulary {len(vocabulary)} words")
        documents_per_step = {int(t): int(n) for t, n in state["documents_per_step"].items()}
        sources = list(state["sources"])
    else:
        step = TimeStep.parse(args.step or "year")
        grid = Grid(args.grid_size) if place[0] is not None else None
        documents_per_step, sources = {}, []
    say = print if not args.no_progress and sys.stderr.isatty() else (lambda *_, **__: None)
    say(f"reading {args.input}", file=sys.stderr)
    documents = read_documents(args.input, date_column=args.date_column, text_column=args.text_column,
                               x_column=place[0], y_column=place[1], date_format=args.date_format,
                               file_format=args.format)
    if args.lat_column and documents.places is not None:
        _check_degrees(documents)
    if args.load is None:
        say(f"learning the vocabulary of {len(documents)} documents", file=sys.stderr)
        try:
            vocabulary = Vocabulary.fit(documents.texts, min_df=args.min_df, max_df=args.max_df,
                                        max_words=args.max_words, stop_words=args.stop_words,
                                        extra_stop_words=args.extra_stop_words)
        except ValueError as error:
            raise TextFileError(f"{args.input}: no usable text: {error}") from None
    say(f"tokenising {len(documents)} documents", file=sys.stderr)
    corpus = Corpus.from_documents(documents, vocabulary, step, grid)
    if not len(corpus):
        raise TextFileError(f"{args.input}: no usable text: none of its {len(documents)} documents has a word "
                            f"of the vocabulary")
    if args.load is None:
        model = Model(len(vocabulary), args.K, pose="t" if grid is None else "txy", alpha=args.alpha,
                      beta=args.beta, gamma=args.gamma, g_sigma=args.g_sigma, auto_topics=args.auto_topics,
                      seed=args.seed)
    # Sweeps after each step cover every cell unless the bounded schedule's options are given.
    schedule = {name: value for name in ("window", "budget") if (value := getattr(args, name, None)) is not None}
    stats = learn(model, corpus, sweeps=args.sweeps, final_sweeps=args.final_sweeps, threads=args.threads,
                  schedule=schedule, progress=False if args.no_progress else None)
    for t, where in corpus.time_steps():
        documents_per_step[t] = documents_per_step.get(t, 0) + int(corpus.documents[where].sum())
    sources.append(str(args.input))

    times, counts = topic_shares(model)
    top_words = _top_words(model, vocabulary, args.top_words)
    out: Path = args.out
    out.mkdir(parents=True, exist_ok=True)
    paths = [
        write_topics(out / "topics.csv", top_words, counts.sum(axis=0)),
        write_topics_over_time(out / "topics_over_time.csv", step, times, counts[:, :len(top_words)],
                               documents_per_step),
        plot_topics_over_time(out / "topics_over_time.png", step, times, counts, top_words,
                              title=f"{Path(args.input).name}: topic shares per {step}"),
        vocabulary.save(out / VOCABULARY_FILE),
        _write_state(out / STATE_FILE, step, grid, documents_per_step, sources),
    ]
    model.save(out / MODEL_FILE)
    paths.append(out / MODEL_FILE)
    return TextRun(documents, vocabulary, corpus, step, grid, model, stats, times, counts, top_words, paths)


def _check_degrees(documents: Documents) -> None:
    assert documents.places is not None
    lon, lat = documents.places[:, 0], documents.places[:, 1]
    for values, name, bound in ((lat, "latitude", 90.0), (lon, "longitude", 180.0)):
        bad = np.flatnonzero(np.abs(values) > bound)
        if bad.size:
            i = int(bad[0])
            raise TextFileError(f"{documents.path}, line {documents.lines[i]}: {name} {values[i]} is not "
                                f"between -{bound:g} and {bound:g}")


def summary(run: TextRun) -> str:
    documents, corpus = run.documents, run.corpus
    skipped = dict(documents.skipped)
    if corpus.empty:
        skipped["no word in the vocabulary"] = corpus.empty
    used = len(documents) - corpus.empty
    lines = [
        f"{documents.records} records, {used} documents used"
        + (f"; skipped: {', '.join(f'{n} {why}' for why, n in skipped.items())}" if skipped else ""),
        f"{corpus.n_words} words in {len(corpus)} cells over {run.stats.steps} time steps of {run.step}, "
        f"V = {len(run.vocabulary)}, K = {run.model.K} (open {run.model.active_K})",
        f"learnt in {run.stats.seconds:.1f} s ({run.stats.tokens_sampled / max(run.stats.seconds, 1e-9) / 1e6:.1f}M "
        f"tokens sampled per second)",
    ]
    for k, words in enumerate(run.top_words):
        lines.append(f"  topic {k:2}: {' '.join(words[:8])}")
    return "\n".join(lines)


# --- the command --------------------------------------------------------------------------


def _fraction_or_count(text: str) -> int | float:
    value = float(text)
    if value < 0 or not np.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a count or a fraction >= 0, got {text}")
    return int(value) if value.is_integer() and "." not in text else value


def _stop_words(text: str) -> str | list[str] | None:
    if text == "english":
        return "english"
    if text == "none":
        return None
    try:
        return [word.strip() for word in Path(text).read_text(encoding="utf-8").split() if word.strip()]
    except OSError as error:
        raise argparse.ArgumentTypeError(f"expected english, none or a file of words: {text}: "
                                         f"{error.strerror}") from None


def _word_list(text: str) -> list[str]:
    """Words separated by commas, or the words of a file (lines starting with # are comments)."""
    path = Path(text)
    if "," not in text and path.is_file():
        lines = path.read_text(encoding="utf-8").splitlines()
        return [word for line in lines if not line.lstrip().startswith("#") for word in line.split()]
    return [word.strip() for word in text.split(",") if word.strip()]


def add_text_command(commands: Any) -> None:
    """Register `text` with the subcommands of `python -m talvopy`."""
    from .cli import _add_model_options, _positive_int

    text = commands.add_parser(
        "text", help="learn topics over time from a file of dated documents (CSV or JSON lines)",
        description="Learn topics over time from dated documents: tokenise, map dates to time steps,\n"
                    "learn online one step after another, and write topics, topic shares per step and a plot.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    text.add_argument("input", type=Path, help="CSV, TSV or JSON-lines file of documents (may be .gz)")
    text.add_argument("--out", type=Path, default=Path("talvopy-text"), help="output folder (default talvopy-text/)")
    text.add_argument("--load", type=Path, metavar="DIR",
                      help="continue the run whose --out was DIR: same vocabulary, time steps and model "
                           "(the model options are then the loaded model's)")
    group = text.add_argument_group("documents")
    group.add_argument("--format", choices=("csv", "tsv", "jsonl"), help="file format (default: from the name)")
    group.add_argument("--date-column", help="column of the dates (default: date, time, year... whichever is there)")
    group.add_argument("--text-column", help="column of the texts (default: text, content, body... whichever is there)")
    group.add_argument("--date-format", help="strptime format of the dates, e.g. %%d/%%m/%%Y (default: ISO 8601 or a year)")
    group.add_argument("--step", help="time step: hour, day, week, month, quarter, year, decade, or a width such "
                                      "as '5 years' or '2 weeks' (default year)")
    group.add_argument("--lat-column", help="latitude column: documents get (t, x, y) poses on a grid")
    group.add_argument("--lon-column", help="longitude column (with --lat-column)")
    group.add_argument("--x-column", help="x coordinate column, for places that are not latitude and longitude")
    group.add_argument("--y-column", help="y coordinate column (with --x-column)")
    group.add_argument("--grid-size", type=float, default=1.0,
                       help="grid cell width in the units of the place columns (degrees for latitude and "
                            "longitude; default 1)")
    group = text.add_argument_group("vocabulary (ignored with --load)")
    group.add_argument("--min-df", type=_fraction_or_count, default=5,
                       help="keep words found in at least this many documents, or this fraction (default 5)")
    group.add_argument("--max-df", type=_fraction_or_count, default=1.0,
                       help="drop words found in more than this fraction (or count) of documents; 0.5 suits "
                            "short texts, long ones use nearly every common word (default 1.0: keep all)")
    group.add_argument("--max-words", type=_positive_int, help="keep at most this many of the most frequent words")
    group.add_argument("--stop-words", type=_stop_words, default="english",
                       help="'english' (scikit-learn's list, the default), 'none', or a file of words")
    group.add_argument("--extra-stop-words", type=_word_list, default=[], metavar="W1,W2|FILE",
                       help="more words to leave out: separated by commas, or a file of words")
    _add_model_options(text, K=20, alpha=0.1, beta=0.01)
    group = next(g for g in text._action_groups if g.title == "learning")
    group.add_argument("--final-sweeps", type=int, default=300,
                       help="sweeps over all cells after the last step (default 300)")
    group.add_argument("--seed", type=int, help="random seed, for a repeatable run")
    group.add_argument("--top-words", type=_positive_int, default=10, help="top words per topic written (default 10)")
    text.set_defaults(handler=_text_command, command_parser=text)


def _text_command(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    from .cli import _check_options

    _check_options(parser, args)
    if args.final_sweeps < 0:
        parser.error(f"--final-sweeps must be >= 0, got {args.final_sweeps}")
    if bool(args.lat_column) != bool(args.lon_column) or bool(args.x_column) != bool(args.y_column):
        parser.error("give --lat-column with --lon-column, and --x-column with --y-column")
    if args.lat_column and args.x_column:
        parser.error("give either latitude and longitude or x and y columns, not both")
    try:
        if args.step is not None:
            TimeStep.parse(args.step)
        Grid(args.grid_size)
    except ValueError as error:
        parser.error(str(error))
    try:
        run = run_text(args)
    except (TextFileError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    print(summary(run))
    for path in run.paths:
        print(f"wrote {path}")
    return 0
