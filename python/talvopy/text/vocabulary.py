"""Texts to word ids: a `Vocabulary` (scikit-learn's CountVectorizer underneath) that keeps its
tokeniser settings, so that one loaded later gives every word its old id.

The tokeniser is an optional dependency: `pip install 'talvopy[text]'`.
"""

from __future__ import annotations

import json
import numbers
import re
from pathlib import Path
from typing import Any, Iterable, Sequence

import numpy as np
from numpy.typing import NDArray

from ..files import read_regular_file, replace_file

__all__ = ["DEFAULT_TOKEN_PATTERN", "Vocabulary", "VocabularyOptionError", "document_frequency"]

# Runs of two or more letters: numbers, dates and single letters carry little topic.
DEFAULT_TOKEN_PATTERN = r"(?u)\b[^\W\d_]{2,}\b"
_VOCABULARY_KIND = "talvopy vocabulary"


class VocabularyOptionError(ValueError):
    """A vocabulary setting out of its range. `option` is the setting's name, `reason` says
    what is wrong with its value."""

    def __init__(self, option: str, reason: str) -> None:
        super().__init__(f"{option}: {reason}")
        self.option, self.reason = option, reason


def document_frequency(value: object, option: str) -> int | float:
    """`value` as `min_df` or `max_df` take it: a count of documents (a whole number from 1) or
    a fraction of them (a real number from 0 to 1); VocabularyOptionError otherwise."""
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)) and value >= 1:
        return int(value)
    if isinstance(value, numbers.Real) and not isinstance(value, numbers.Integral) and 0.0 <= value <= 1.0:
        return float(value)
    raise VocabularyOptionError(option, f"expected a count of documents (1 or more) or a fraction of them "
                                        f"(0.0 to 1.0), got {value!r}")


def _check_counts(min_df: int | float, max_df: int | float, n_texts: int) -> None:
    """The document counts that min_df and max_df stand for in `n_texts` texts must leave room
    for a word: at most every text, and min_df's no more than max_df's."""
    least = min_df if isinstance(min_df, int) else min_df * n_texts
    most = max_df if isinstance(max_df, int) else max_df * n_texts
    if least > n_texts:
        raise VocabularyOptionError("min_df", f"{min_df} is more than the {n_texts} documents; no word can be "
                                              f"in that many (give at most {n_texts}, or a fraction)")
    if most < least:
        raise VocabularyOptionError("max_df", f"{max_df} ({most:g} of the {n_texts} documents) is fewer than "
                                              f"the least document frequency ({least:g}); no word can meet both")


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
        order. Raises VocabularyOptionError (a ValueError) for a setting out of its range and
        ValueError when no word remains."""
        min_df, max_df = document_frequency(min_df, "min_df"), document_frequency(max_df, "max_df")
        if max_words is not None and (not isinstance(max_words, numbers.Integral) or isinstance(max_words, bool)
                                      or max_words < 1):
            raise VocabularyOptionError("max_words", f"expected a whole number from 1, or None, got {max_words!r}")
        if isinstance(stop_words, str) and stop_words != "english":
            raise VocabularyOptionError("stop_words", f"expected 'english', None or a list of words, got {stop_words!r}")
        if strip_accents not in (None, "ascii", "unicode"):
            raise VocabularyOptionError("strip_accents", f"expected None, 'ascii' or 'unicode', got {strip_accents!r}")
        try:
            groups = re.compile(token_pattern).groups
        except (re.error, TypeError) as error:
            raise VocabularyOptionError("token_pattern", f"not a regular expression: {error}") from None
        if groups > 1:
            raise VocabularyOptionError("token_pattern", f"has {groups} groups; a token is the whole match or "
                                                         f"its one group")
        texts = list(texts)
        if not texts:
            raise ValueError("no word is left to learn from: no texts")
        _check_counts(min_df, max_df, len(texts))
        settings = dict(min_df=min_df, max_df=max_df, max_words=max_words if max_words is None else int(max_words),
                        stop_words=stop_words if isinstance(stop_words, (str, type(None))) else list(stop_words),
                        extra_stop_words=list(extra_stop_words), lowercase=lowercase,
                        token_pattern=token_pattern, strip_accents=strip_accents)
        vectorizer = _vectorizer(settings)
        try:
            vectorizer.fit(texts)
        except ValueError:  # every setting was checked: the texts hold no word to keep
            raise ValueError(f"no word is left to learn from: every word of the {len(texts)} texts is a stop word "
                             f"or in fewer than min_df = {min_df} or more than max_df = {max_df} of them") from None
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

    def to_bytes(self) -> bytes:
        """The words and settings as JSON, as `save` writes them."""
        document = {"kind": _VOCABULARY_KIND, "version": 1, "settings": self.settings, "words": self.words}
        return (json.dumps(document, ensure_ascii=False, indent=1) + "\n").encode("utf-8")

    def save(self, path: Path | str) -> Path:
        """Write the words and settings as JSON (the folder is made if missing)."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        data = self.to_bytes()
        replace_file(path, lambda out: out.write(data))
        return path

    @classmethod
    def load(cls, path: Path | str) -> Vocabulary:
        path = Path(path)
        try:
            document = json.loads(read_regular_file(path).decode("utf-8"))
        except OSError as error:
            raise ValueError(f"{path}: cannot read the vocabulary: {error.strerror}") from None
        except (RecursionError, ValueError) as error:  # bad UTF-8 and bad JSON are ValueErrors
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
