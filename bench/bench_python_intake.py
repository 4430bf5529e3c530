"""Observation intake from Python in words per second: batches of 1, 100 and 10,000 words, each
batch one add_observation call (list conversion included), at new poses or at poses that
already hold a cell."""

from __future__ import annotations

import _talvopy

from synthetic import Stopwatch, ThemeSampler, print_table, si

V, K = 5000, 20
EXISTING_CELLS = 1000
GRID_SIDE = 64
# Enough calls for a stable figure without letting cells grow without bound.
CALLS = {1: 100_000, 100: 5_000, 10_000: 50}


def nth_pose(kind: str, i: int) -> list[int]:
    if kind == "TALVO_t":
        return [i]
    return [i // (GRID_SIDE * GRID_SIDE), i % GRID_SIDE, (i // GRID_SIDE) % GRID_SIDE]


def word_pool(n: int) -> list[int]:
    sampler = ThemeSampler(V, 8, 11)
    return [w for theme in range(8) for w in sampler.words(theme, n // 8)]


def intake(kind: str, batch: int, into_existing: bool, pool: list[int]) -> tuple[float, int]:
    model = getattr(_talvopy, kind)(V, K, 0.1, 0.01, 0.0)
    calls = CALLS[batch]
    first_new = EXISTING_CELLS if into_existing else 0
    if into_existing:
        for i in range(EXISTING_CELLS):
            model.add_observation(nth_pose(kind, i), pool[:20])
    # Poses and word lists are made before the clock starts; the call converts them.
    poses = [nth_pose(kind, i % EXISTING_CELLS if into_existing else first_new + i) for i in range(calls)]
    span = len(pool) - batch
    batches = [pool[(i * batch) % span:(i * batch) % span + batch] for i in range(calls)]
    add = model.add_observation
    clock = Stopwatch()
    for pose, words in zip(poses, batches):
        add(pose, words)
    seconds = clock.seconds()
    return calls * batch / seconds, seconds * 1e6 / calls


def main() -> None:
    pool = word_pool(1 << 20)
    rows = []
    for kind in ("TALVO_t", "TALVO_txy"):
        for into_existing in (False, True):
            for batch in (1, 100, 10_000):
                rate, us_per_call = intake(kind, batch, into_existing, pool)
                rows.append([kind, "existing" if into_existing else "new", batch, CALLS[batch],
                             f"{us_per_call:.2f}", si(rate)])
    print_table("Intake from Python (add_observation)",
                ["model", "cells", "batch", "calls", "us/call", "words/s"], rows)


if __name__ == "__main__":
    main()
