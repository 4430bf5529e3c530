"""A file of dated documents to topics over time, written to a folder.

Reads the documents, learns a vocabulary (or takes the one of an earlier run), learns topics
online one time step after another, and writes to the output folder:

    topics.csv            top words and overall share of every topic
    topics_over_time.csv  share of every topic among the words of each time step
    topics_over_time.png  the same, one small plot per topic, titled by its top words
    vocabulary.json       words, ids and tokeniser settings
    run.json              time step, grid and document counts per step
    model.talvo           the model, so that a later run continues where this one stopped
"""

from __future__ import annotations

import json
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Callable, Sequence

import numpy as np
from numpy.typing import NDArray

from ..files import read_regular_file, replace_files
from ..model import Model
from ..settings import LearnerSettings
from .corpus import Corpus, Grid
from .dates import TimeStep
from .documents import Documents, TextFileError, read_documents
from .learning import LearnStats, learn, topic_shares
from .outputs import plot_topics_over_time, write_topics, write_topics_over_time
from .vocabulary import Vocabulary, VocabularyOptionError

__all__ = ["MODEL_FILE", "STATE_FILE", "VOCABULARY_FILE", "TextRun", "TextSettings", "run_text"]

MODEL_FILE, VOCABULARY_FILE, STATE_FILE = "model.talvo", "vocabulary.json", "run.json"
_STATE_KIND = "talvopy text run"


@dataclass(frozen=True, kw_only=True)
class TextSettings(LearnerSettings):
    """One text run: the file and how to read it, the vocabulary to learn, the model and its
    sweeps. `load` is the output folder of an earlier run to continue (its vocabulary, time
    steps and model are kept). Sweeps after each step cover every cell unless `window` or
    `budget` bounds them."""

    input: Path
    out: Path
    load: Path | None = None
    format: str | None = None
    date_column: str | None = None
    text_column: str | None = None
    date_format: str | None = None
    step: str | None = None
    lat_column: str | None = None
    lon_column: str | None = None
    x_column: str | None = None
    y_column: str | None = None
    grid_size: float = 1.0
    min_df: int | float = 5
    max_df: int | float = 1.0
    max_words: int | None = None
    stop_words: str | list[str] | None = "english"
    extra_stop_words: Sequence[str] = ()
    K: int = 20
    window: int | None = None
    final_sweeps: int = 300
    top_words: int = 10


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

    def summary(self) -> str:
        """The documents used and skipped, the cells learnt, the speed, and each topic's top words."""
        documents, corpus = self.documents, self.corpus
        skipped = dict(documents.skipped)
        if corpus.empty:
            skipped["no word in the vocabulary"] = corpus.empty
        used = len(documents) - corpus.empty
        lines = [
            f"{documents.records} records, {used} documents used"
            + (f"; skipped: {', '.join(f'{n} {why}' for why, n in skipped.items())}" if skipped else ""),
            f"{corpus.n_words} words in {len(corpus)} cells over {self.stats.steps} time steps of {self.step}, "
            f"V = {len(self.vocabulary)}, K = {self.model.K} (open {self.model.active_K})",
            f"learnt in {self.stats.seconds:.1f} s "
            f"({self.stats.tokens_sampled / max(self.stats.seconds, 1e-9) / 1e6:.1f}M tokens sampled per second)",
        ]
        for k, words in enumerate(self.top_words):
            lines.append(f"  topic {k:2}: {' '.join(words[:8])}")
        return "\n".join(lines)


@dataclass
class _RunState:
    """What run.json keeps for a later --load: the time step, the grid, the files read and the
    documents of every time step."""

    step: TimeStep
    grid: Grid | None
    documents_per_step: dict[int, int]
    sources: list[str]

    @classmethod
    def read(cls, folder: Path) -> _RunState:
        path = folder / STATE_FILE
        try:
            state = json.loads(read_regular_file(path).decode("utf-8"))
        except OSError as error:
            raise TextFileError(f"{path}: cannot read: {error.strerror}; --load takes the --out folder of "
                                f"an earlier run") from None
        except (RecursionError, ValueError) as error:  # bad UTF-8 and bad JSON are ValueErrors
            raise TextFileError(f"{path}: not a run file: {error}") from None
        if not isinstance(state, dict) or state.get("kind") != _STATE_KIND or state.get("version") != 1:
            raise TextFileError(f"{path}: not a run file of this version")
        try:
            grid_size = state["grid_size"]
            return cls(TimeStep(**state["time_step"]), Grid(float(grid_size)) if grid_size is not None else None,
                       {int(t): int(n) for t, n in state["documents_per_step"].items()},
                       [str(source) for source in state["sources"]])
        except (KeyError, TypeError, ValueError, AttributeError) as error:
            raise TextFileError(f"{path}: a damaged run file: {error!r}") from None

    def to_bytes(self) -> bytes:
        state = {"kind": _STATE_KIND, "version": 1, "time_step": {"unit": self.step.unit, "width": self.step.width},
                 "grid_size": self.grid.size if self.grid else None, "sources": self.sources,
                 "documents_per_step": {str(t): n for t, n in sorted(self.documents_per_step.items())}}
        return (json.dumps(state, indent=1) + "\n").encode("utf-8")


def _write_outputs(out: Path, writes: dict[str, Callable[[BinaryIO], object]]) -> list[Path]:
    """Write every output into `out`, replacing them all or, when any cannot be written, none
    (and no folder is left behind that was made for them)."""
    made = not out.exists()
    try:
        out.mkdir(parents=True, exist_ok=True)
        replace_files({out / name: write for name, write in writes.items()})
    except BaseException as error:
        if made:
            try:
                out.rmdir()
            except OSError:
                pass
        if isinstance(error, (OSError, ValueError)):  # ValueError: a target that is no regular file
            reason = error.strerror if isinstance(error, OSError) and error.strerror else error
            raise TextFileError(f"{out}: cannot write the outputs, none was written: {reason}") from error
        raise
    return [out / name for name in writes]


def _check_degrees(documents: Documents) -> None:
    assert documents.places is not None
    lon, lat = documents.places[:, 0], documents.places[:, 1]
    for values, name, bound in ((lat, "latitude", 90.0), (lon, "longitude", 180.0)):
        bad = np.flatnonzero(np.abs(values) > bound)
        if bad.size:
            i = int(bad[0])
            raise TextFileError(f"{documents.path}, line {documents.lines[i]}: {name} {values[i]} is not "
                                f"between -{bound:g} and {bound:g}")


def run_text(settings: TextSettings, *, progress: bool | None = None) -> TextRun:
    """The whole pipeline; raises TextFileError (bad input or outputs that cannot be written),
    VocabularyOptionError (document frequencies the documents cannot meet) or ValueError
    (settings the model refuses). The outputs are written all together or not at all.
    Progress shows on a terminal by default."""
    s = settings
    place = (s.x_column, s.y_column) if s.x_column else (s.lon_column, s.lat_column)
    if s.load is not None:
        state = _RunState.read(s.load)
        step, grid = state.step, state.grid
        if s.step is not None and TimeStep.parse(s.step) != step:
            raise ValueError(f"{s.load} was learnt with time steps of {step}, not {s.step}")
        if (grid is None) != (place[0] is None):
            raise ValueError(f"{s.load} was learnt {'with' if grid else 'without'} places: "
                             f"{'give' if grid else 'leave out'} the place columns")
        vocabulary = Vocabulary.load(s.load / VOCABULARY_FILE)
        try:
            model = Model.load(s.load / MODEL_FILE)
        except OSError as error:
            raise TextFileError(f"{s.load / MODEL_FILE}: cannot read: {error.strerror or error}") from None
        if model.V != len(vocabulary):
            raise ValueError(f"{s.load}: the model has V = {model.V} but the vocabulary {len(vocabulary)} words")
    else:
        step = TimeStep.parse(s.step or "year")
        grid = Grid(s.grid_size) if place[0] is not None else None
        state = _RunState(step, grid, {}, [])
    show = sys.stderr.isatty() if progress is None else progress
    say = print if show else (lambda *_, **__: None)
    say(f"reading {s.input}", file=sys.stderr)
    documents = read_documents(s.input, date_column=s.date_column, text_column=s.text_column,
                               x_column=place[0], y_column=place[1], date_format=s.date_format,
                               file_format=s.format, step=step)
    if s.lat_column and documents.places is not None:
        _check_degrees(documents)
    if s.load is None:
        say(f"learning the vocabulary of {len(documents)} documents", file=sys.stderr)
        try:
            vocabulary = Vocabulary.fit(documents.texts, min_df=s.min_df, max_df=s.max_df, max_words=s.max_words,
                                        stop_words=s.stop_words, extra_stop_words=s.extra_stop_words)
        except VocabularyOptionError:
            raise
        except ValueError as error:
            raise TextFileError(f"{s.input}: no usable text: {error}") from None
    say(f"tokenising {len(documents)} documents", file=sys.stderr)
    corpus = Corpus.from_documents(documents, vocabulary, step, grid)
    if not len(corpus):
        raise TextFileError(f"{s.input}: no usable text: none of its {len(documents)} documents has a word "
                            f"of the vocabulary")
    if s.load is None:
        model = s.new_model(len(vocabulary), "t" if grid is None else "txy")
    stats = learn(model, corpus, sweeps=s.sweeps, final_sweeps=s.final_sweeps, threads=s.threads,
                  schedule={"window": s.window, "budget": s.budget}, progress=progress)
    documents_per_step = state.documents_per_step
    for t, where in corpus.time_steps():
        documents_per_step[t] = documents_per_step.get(t, 0) + int(corpus.documents[where].sum())
    state.sources.append(str(s.input))

    times, counts = topic_shares(model)
    top_words = [list(words) for words in model.top_words(s.top_words, vocabulary=vocabulary.words)]
    paths = _write_outputs(Path(s.out), {
        "topics.csv": lambda out: write_topics(out, top_words, counts.sum(axis=0)),
        "topics_over_time.csv": lambda out: write_topics_over_time(out, step, times, counts[:, :len(top_words)],
                                                                   documents_per_step),
        "topics_over_time.png": lambda out: plot_topics_over_time(
            out, step, times, counts, top_words, title=f"{Path(s.input).name}: topic shares per {step}"),
        VOCABULARY_FILE: lambda out: out.write(vocabulary.to_bytes()),
        STATE_FILE: lambda out: out.write(state.to_bytes()),
        MODEL_FILE: lambda out: out.write(model.to_bytes()),
    })
    return TextRun(documents, vocabulary, corpus, step, grid, model, stats, times, counts, top_words, paths)
