"""Memory from Python, read as growth of the interpreter's resident set: one empty model (its
cell lookup table is sized for ten million cells up front and dominates), then the cost of
each word in large cells and of each cell holding a single word. The corpora are slices of one
word pool, so the Python side holds little beyond that pool while a model fills."""

from __future__ import annotations

import gc

import _talvopy

from synthetic import ThemeSampler, print_table, resident_bytes

MB = 1024.0 * 1024.0


def empty_model_row(kind: str, V: int, K: int) -> list[object]:
    gc.collect()
    before = resident_bytes()
    model = getattr(_talvopy, kind)(V, K, 0.1, 0.01, 0.0)
    growth = resident_bytes() - before
    del model
    return [f"empty {kind} V {V} K {K}", "-", f"{growth / MB:.1f}", "-", "-"]


def filled_model_row(pool: list[int], cells: int, words_per_cell: int) -> list[object]:
    V, K, side = 10_000, 100, 100
    gc.collect()
    model = _talvopy.TALVO_txy(V, K, 0.1, 0.01, 0.0)
    empty = resident_bytes()
    span = len(pool) - words_per_cell
    for c in range(cells):
        start = (c * words_per_cell) % span
        model.add_observation([c // (side * side), c % side, (c // side) % side], pool[start:start + words_per_cell])
    growth = resident_bytes() - empty
    words = cells * words_per_cell
    del model
    return [f"TALVO_txy K {K}, {cells} cells of {words_per_cell} word{'s' if words_per_cell > 1 else ''}", words, f"{growth / MB:.1f}",
            f"{growth / words:.1f}", f"{growth / cells:.0f}"]


def main() -> None:
    sampler = ThemeSampler(10_000, 8, 11)
    pool = [w for theme in range(8) for w in sampler.words(theme, 1 << 15)]
    rows = [empty_model_row("TALVO_txy", 1000, 10), empty_model_row("TALVO_txy", 10_000, 100)]
    rows += [filled_model_row(pool, 4000, 500), filled_model_row(pool, 200_000, 1)]
    print_table("Memory seen from Python (resident set growth)",
                ["model", "words", "RSS growth MB", "bytes/word", "bytes/cell"], rows)


if __name__ == "__main__":
    main()
