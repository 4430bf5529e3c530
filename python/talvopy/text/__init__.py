"""Dated documents in, topics over time out.

A file of documents (CSV or JSON lines: a date and a text per record, optionally a place) is
read into `Documents`; each date falls into a time step (`TimeStep`: hours, days, weeks,
months or years, one or several at a time); a `Vocabulary` (scikit-learn's CountVectorizer
underneath) turns texts into word ids; `Corpus` groups the words of all documents at one pose,
a time step or a time step and a grid cell, into one cell of the model. `learn` then feeds the
model one time step after another, as if the documents arrived live, and `topic_shares` reads
back how much of each time step every topic explains. `run_text` is the whole pipeline of
`python -m talvopy text`, from a file to the folder of its outputs.

The tokeniser is an optional dependency: `pip install 'talvopy[text]'`.
"""

from .corpus import Corpus, Grid
from .dates import TimeStep, parse_date
from .documents import DATE_COLUMNS, TEXT_COLUMNS, Documents, TextFileError, read_documents
from .learning import LearnStats, learn, topic_shares
from .outputs import plot_topics_over_time, write_topics, write_topics_over_time
from .pipeline import TextRun, TextSettings, run_text
from .vocabulary import DEFAULT_TOKEN_PATTERN, Vocabulary

__all__ = [
    "DATE_COLUMNS",
    "DEFAULT_TOKEN_PATTERN",
    "TEXT_COLUMNS",
    "Corpus",
    "Documents",
    "Grid",
    "LearnStats",
    "TextFileError",
    "TextRun",
    "TextSettings",
    "TimeStep",
    "Vocabulary",
    "learn",
    "parse_date",
    "plot_topics_over_time",
    "read_documents",
    "run_text",
    "topic_shares",
    "write_topics",
    "write_topics_over_time",
]
