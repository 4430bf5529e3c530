"""Texts to word ids: a `Vocabulary` (scikit-learn's CountVectorizer underneath) that keeps its
tokeniser settings, so that one loaded later gives every word its old id.

The tokeniser is an optional dependency: `pip install 'talvopy[text]'`.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Iterable, Sequence

import numpy as np
from numpy.typing import NDArray

__all__ = ["DEFAULT_TOKEN_PATTERN", "Vocabulary"]

# Runs of two or more letters: numbers, dates and single letters carry little topic.
DEFAULT_TOKEN_PATTERN = r"(?u)\b[^\W\d_]{2,}\b"
_VOCABULARY_KIND = "talvopy vocabulary"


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
        order. Raises ValueError when no word remains."""
        settings = dict(min_df=min_df, max_df=max_df, max_words=max_words,
                        stop_words=stop_words if isinstance(stop_words, (str, type(None))) else list(stop_words),
                        extra_stop_words=list(extra_stop_words), lowercase=lowercase,
                        token_pattern=token_pattern, strip_accents=strip_accents)
        vectorizer = _vectorizer(settings)
        texts = list(texts)
        try:
            vectorizer.fit(texts)
        except ValueError as error:
            raise ValueError(f"no word is left to learn from: {error}") from None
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

    def save(self, path: Path | str) -> Path:
        """Write the words and settings as JSON."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        document = {"kind": _VOCABULARY_KIND, "version": 1, "settings": self.settings, "words": self.words}
        path.write_text(json.dumps(document, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
        return path

    @classmethod
    def load(cls, path: Path | str) -> Vocabulary:
        path = Path(path)
        try:
            document = json.loads(path.read_text(encoding="utf-8"))
        except OSError as error:
            raise ValueError(f"{path}: cannot read the vocabulary: {error.strerror}") from None
        except (json.JSONDecodeError, UnicodeDecodeError) as error:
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
