"""`python -m talvopy text FILE`: a file of dated documents to topics over time."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any


from ..text import Grid, TextFileError, TextSettings, TimeStep, run_text
from ..text.vocabulary import VocabularyOptionError, document_frequency
from .arguments import add_learning_options, add_model_options, check_options, positive_int, report, seed, settings_from

__all__ = ["add_command"]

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


def _fraction_or_count(text: str) -> int | float:
    """A count of documents, or with a decimal point a fraction of them."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a count of documents or a fraction of them, got {text!r}") from None
    try:
        return document_frequency(int(value) if value.is_integer() and "." not in text else value, "")
    except VocabularyOptionError as error:
        raise argparse.ArgumentTypeError(error.reason) from None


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


def add_command(commands: Any) -> None:
    """Register `text FILE` with the subcommands of `python -m talvopy`."""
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
    group.add_argument("--max-words", type=positive_int, help="keep at most this many of the most frequent words")
    group.add_argument("--stop-words", type=_stop_words, default="english",
                       help="'english' (scikit-learn's list, the default), 'none', or a file of words")
    group.add_argument("--extra-stop-words", type=_word_list, default=[], metavar="W1,W2|FILE",
                       help="more words to leave out: separated by commas, or a file of words")
    add_model_options(text, TextSettings)
    group = add_learning_options(text, TextSettings)
    group.add_argument("--final-sweeps", type=int, default=300,
                       help="sweeps over all cells after the last step (default 300)")
    group.add_argument("--seed", type=seed, help="random seed, for a repeatable run")
    group.add_argument("--top-words", type=positive_int, default=10, help="top words per topic written (default 10)")
    text.set_defaults(handler=text_command, command_parser=text)


def text_command(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    """Run `text FILE`: learn, write the outputs, print a summary and the files written."""
    check_options(parser, args, schedule=False)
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
        run = run_text(settings_from(args, TextSettings), progress=False if args.no_progress else None)
    except VocabularyOptionError as error:
        print(f"error: argument --{error.option.replace('_', '-')}: {error.reason}", file=sys.stderr)
        return 2
    except (TextFileError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    report(run.summary(), run.paths)
    return 0
