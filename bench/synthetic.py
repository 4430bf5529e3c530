"""Shared pieces of the Python benchmarks: a synthetic corpus shaped like real data, a timer,
the process's resident memory and a Markdown table printer.

The corpus has the same shape as the one of the C++ benchmarks: a few latent themes, each
ranking the vocabulary in its own order with Zipf-like weights 1 / (rank + 1)^1.1, and cells
whose words come 70 % from a main theme, 20 % from a second one and 10 % from any theme, the
main theme changing smoothly over time (and space).
"""

from __future__ import annotations

import itertools
import os
import random
import time
from dataclasses import dataclass, field


class ThemeSampler:
    def __init__(self, V: int, n_themes: int, seed: int) -> None:
        self.rng = random.Random(seed)
        weights = [1.0 / (r + 1.0) ** 1.1 for r in range(V)]
        self.cum_weights = list(itertools.accumulate(weights))
        self.orders = []
        for _ in range(n_themes):
            order = list(range(V))
            self.rng.shuffle(order)
            self.orders.append(order)

    @property
    def themes(self) -> int:
        return len(self.orders)

    def words(self, theme: int, n: int) -> list[int]:
        return self.rng.choices(self.orders[theme], cum_weights=self.cum_weights, k=n)

    def cell_words(self, main_theme: int, n: int) -> list[int]:
        second = (main_theme + 1 + self.rng.randrange(self.themes - 1)) % self.themes
        n_main, n_second = round(0.7 * n), round(0.2 * n)
        words = self.words(main_theme, n_main) + self.words(second, n_second)
        for _ in range(n - n_main - n_second):
            words += self.words(self.rng.randrange(self.themes), 1)
        self.rng.shuffle(words)
        return words


@dataclass
class Corpus:
    poses: list = field(default_factory=list)
    words: list[list[int]] = field(default_factory=list)

    @property
    def tokens(self) -> int:
        return sum(len(w) for w in self.words)


def corpus_t(V: int, cells: int, min_words: int, max_words: int, themes: int = 8, seed: int = 7) -> Corpus:
    """Time-only poses [0], [1], ...; the main theme changes every 25 time steps."""
    sampler = ThemeSampler(V, themes, seed)
    corpus = Corpus()
    for c in range(cells):
        corpus.poses.append([c])
        corpus.words.append(sampler.cell_words((c // 25) % themes, sampler.rng.randint(min_words, max_words)))
    return corpus


def corpus_txy(V: int, cells: int, min_words: int, max_words: int, side: int = 10, themes: int = 8,
               seed: int = 7) -> Corpus:
    """(time, x, y) poses filling a side x side grid one time step after another; the main theme
    is fixed per quadrant and moves on one quadrant every 4 time steps."""
    sampler = ThemeSampler(V, themes, seed)
    half = max(1, side // 2)
    corpus = Corpus()
    for c in range(cells):
        t, x, y = c // (side * side), c % side, (c // side) % side
        quadrant = x // half + 2 * (y // half)
        corpus.poses.append([t, x, y])
        corpus.words.append(sampler.cell_words((quadrant + t // 4) % themes, sampler.rng.randint(min_words, max_words)))
    return corpus


def fill(model, corpus: Corpus):
    for pose, words in zip(corpus.poses, corpus.words):
        model.add_observation(pose, words)
    return model


class Stopwatch:
    def __init__(self) -> None:
        self.start = time.perf_counter()

    def seconds(self) -> float:
        return time.perf_counter() - self.start


def resident_bytes() -> int:
    """Resident set size of this process (second field of /proc/self/statm)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def si(value: float) -> str:
    """A rate or count with an SI suffix, e.g. 12.3M."""
    for factor, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= factor:
            return f"{value / factor:.3g}{suffix}"
    return f"{value:.3g}"


def print_table(title: str, header: list[str], rows: list[list[object]]) -> None:
    cells = [[str(c) for c in row] for row in rows]
    widths = [max(len(h), *(len(r[i]) for r in cells)) for i, h in enumerate(header)]
    print(f"\n### {title}\n")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for row in cells:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
    print(flush=True)
