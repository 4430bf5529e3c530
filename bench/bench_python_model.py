"""talvopy.Model from Python: bulk intake from NumPy (words/s), a sweep of Model.refine against
parallel_refine on the same cells, save/load time and file size, and an empty model's memory."""

from __future__ import annotations

import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import _talvopy
import talvopy

from synthetic import resident_bytes, print_table, si

V, K = 5000, 20
THREADS = (1, 2)


def grid_cells(n_cells: int, words_per_cell: int, seed: int = 3):
    """(poses, words, offsets) of n_cells cells on 32 x 32 grids, one grid per time step."""
    rng = np.random.default_rng(seed)
    i = np.arange(n_cells)
    poses = np.column_stack([i // 1024, i % 32, (i // 32) % 32])
    themes = rng.integers(0, 8, n_cells).repeat(words_per_cell)
    words = (themes * (V // 8) + rng.zipf(1.5, n_cells * words_per_cell) % (V // 8)).astype(np.int64)
    return poses, words, np.arange(n_cells + 1) * words_per_cell


def best_of(repeats: int, run) -> float:
    return min(run() for _ in range(repeats))


def intake_rows() -> list[list[object]]:
    rows = []
    for words_per_cell in (16, 100, 1000):
        poses, words, offsets = grid_cells(2_000_000 // words_per_cell, words_per_cell)

        def run() -> float:
            model = talvopy.Model(V, K, seed=1)
            start = time.perf_counter()
            model.add_many(poses, words, offsets)
            return time.perf_counter() - start

        rows.append([words_per_cell, si(len(words) / best_of(3, run))])
    return rows


def refine_rows() -> list[list[object]]:
    poses, words, offsets = grid_cells(20_000, 50)
    rows = []
    for threads in THREADS:
        engine = talvopy.Model(V, K, g_sigma=0.5, seed=2)
        engine.add_many(poses, words, offsets)
        fixed = _talvopy.TALVO_txy(V, K, 0.1, 0.01, 0.0)
        for i, pose in enumerate(poses.tolist()):
            fixed.add_observation(pose, words[offsets[i]:offsets[i + 1]].tolist())
        engine.refine(2, threads=threads)
        for _ in range(2):
            _talvopy.parallel_refine(fixed, threads)
        engine_times, fixed_times = [], []
        for _ in range(5):  # interleaved, so both see the same machine load
            start = time.perf_counter()
            engine.refine(1, threads=threads)
            engine_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            _talvopy.parallel_refine(fixed, threads)
            fixed_times.append(time.perf_counter() - start)
        e, s = statistics.median(engine_times), statistics.median(fixed_times)
        rows.append([threads, si(len(words) / e), si(len(words) / s), f"{s / e:.2f}"])
    return rows


def save_load_rows() -> list[list[object]]:
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "model.navro"
        for n_words in (1_000_000, 10_000_000):
            poses, words, offsets = grid_cells(n_words // 50, 50)
            model = talvopy.Model(10_000, 100, seed=4)
            model.add_many(poses, words % 10_000, offsets)
            start = time.perf_counter()
            model.save(path)
            saved = time.perf_counter() - start
            start = time.perf_counter()
            loaded = talvopy.Model.load(path)
            load_seconds = time.perf_counter() - start
            assert loaded.n_words == model.n_words
            rows.append([si(n_words), f"{saved:.2f}", f"{load_seconds:.2f}", f"{path.stat().st_size / 1e6:.1f}"])
    return rows


def memory_rows() -> list[list[object]]:
    rows = []
    for v, k in ((1000, 10), (10_000, 100)):
        before = resident_bytes()
        models = [talvopy.Model(v, k) for _ in range(20)]
        per_model = (resident_bytes() - before) / len(models)
        rows.append([f"V = {v}, K = {k}", f"{per_model / 1e6:.2f}", f"{v * k * 4 / 1e6:.2f}"])
        del models
    return rows


def main() -> None:
    print_table("Model.add_many from NumPy (K = 20, words drawn from the prior), words/s",
                ["words per cell", "words/s"], intake_rows())
    print_table("One sweep, 1M words in 20,000 cells of 50 (V = 5000, K = 20, g_sigma 0.5), tokens/s; "
                "median of 5 interleaved runs", ["threads", "Model.refine", "parallel_refine", "ratio"],
                refine_rows())
    print_table("Model.save / Model.load (V = 10,000, K = 100, cells of 50 words)",
                ["words", "save s", "load s", "file MB"], save_load_rows())
    print_table("Memory of an empty Model (RSS growth per model over 20)",
                ["model", "MB", "of which counts MB"], memory_rows())


if __name__ == "__main__":
    main()
