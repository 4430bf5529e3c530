"""Where the bounded schedule's perplexity gap comes from: schedules varied step by step on the
demo stream, each run paired with a full-sweep run of the same seed.

A schedule is named by its changes to the defaults (2 sweeps, window 2, a budget of
DEFAULT_BUDGET_FACTOR = 12 times the frame's words): "s3" three sweeps, "w4" window 4, "b8"
budget 8x, "s1b8" both; "fullfirst30" full sweeps for the first 30 frames and the defaults
after, "fullafter60" the defaults for the first 60 frames and full sweeps after. Reported per schedule: the mean time_perplexity per
frame over the second half, bounded against full (mean of the per-seed ratios, ± standard
error), and the stability and coherence differences as examples/stability.py measures them.
Full runs are kept in --cache, so further schedules reuse them. Not part of make bench: 48
seeds take several minutes on 6 workers.

    python bench/streaming_schedules.py default,b8,fullafter60 [--seeds 48] [--workers 6]
"""

from __future__ import annotations

import os

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")  # each run uses its own 2 sampler threads only

import argparse
import concurrent.futures
import json
import re
import statistics
import time
from pathlib import Path

import numpy as np

from bench_streaming import load_stability
from talvopy import OnlineLoop
from talvopy.online import DEFAULT_BUDGET_FACTOR, DEFAULT_WINDOW
from talvopy.demo import DemoResult, DemoSettings, camera_frames, camera_offsets, sample_photograph
from talvopy.words import Codebook, grid_cells

ROOT = Path(__file__).resolve().parent.parent
FRAMES, THREADS = 120, 2


def schedule_at(name: str, t: int, frame_words: int) -> tuple[int, int | None, int | None]:
    """(sweeps, window, budget) of schedule `name` at frame t; window and budget None: full."""
    if name == "full":
        return 2, None, None
    if match := re.fullmatch(r"fullfirst(\d+)", name):
        return (2, None, None) if t < int(match[1]) else (2, DEFAULT_WINDOW, DEFAULT_BUDGET_FACTOR * frame_words)
    if match := re.fullmatch(r"fullafter(\d+)", name):
        return (2, None, None) if t >= int(match[1]) else (2, DEFAULT_WINDOW, DEFAULT_BUDGET_FACTOR * frame_words)
    if name != "default" and not re.fullmatch(r"([swb]\d+)+", name):
        raise ValueError(f"unknown schedule {name!r}")
    values = {"s": 2, "w": DEFAULT_WINDOW, "b": DEFAULT_BUDGET_FACTOR}
    for key, value in re.findall(r"([swb])(\d+)", name):
        values[key] = int(value)
    return values["s"], values["w"], values["b"] * frame_words


def run(name: str, seed: int) -> dict[str, float]:
    stability = load_stability()
    s = DemoSettings(frames=FRAMES, threads=THREADS, seed=seed)
    world = sample_photograph()
    offsets = camera_offsets(world.shape[:2], s.view, s.frames, seed=seed)
    frames = list(camera_frames(world, offsets, s.view, seed=seed))
    codebook = Codebook.fit(frames[:1], s.colours, n_orientations=s.orientations, seed=seed)
    model = s.new_model(codebook.V, "txy")
    loops: dict[tuple[int, int | None, int | None], OnlineLoop] = {}
    steps = []
    start = time.perf_counter()
    for t, (frame, origin) in enumerate(zip(frames, offsets)):
        cells = grid_cells(codebook.word_map(frame), s.cell_size, origin=(int(origin[0]), int(origin[1])),
                           stride=s.stride)
        sweeps, window, budget = schedule_at(name, t, sum(len(cell.words) for cell in cells))
        key = (sweeps, window, budget)
        if key not in loops:
            loops[key] = (OnlineLoop(model, sweeps=sweeps, threads=THREADS, full=True) if window is None
                          else OnlineLoop(model, sweeps=sweeps, threads=THREADS, window=window, budget=budget))
        steps.append(loops[key].step(t, [((t, cell.x, cell.y), cell.words) for cell in cells]))
    result = DemoResult(s, world, model, codebook, offsets, frames, steps, time.perf_counter() - start, 0)
    frame_to_frame, modal = stability.stability(result)
    ppx = [step.perplexity for step in steps]
    return {"perplexity": float(np.mean(ppx[FRAMES // 2:])), "frame to frame": frame_to_frame, "modal": modal,
            "coherence": stability.coherence(result)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("schedules", help="comma-separated schedule names")
    parser.add_argument("--seeds", type=int, default=48)
    parser.add_argument("--workers", type=int, default=6)
    parser.add_argument("--cache", type=Path, default=ROOT / "build" / "streaming_full_runs.json")
    parser.add_argument("--save", type=Path, default=None, help="write each seed's figures here (JSON)")
    args = parser.parse_args()
    names = args.schedules.split(",")
    for name in names:
        schedule_at(name, 0, 1)  # refuse unknown names before anything runs
    seeds = list(range(args.seeds))
    full = json.loads(args.cache.read_text()) if args.cache.exists() else {}
    jobs = [("full", seed) for seed in seeds if str(seed) not in full] + [(n, seed) for n in names for seed in seeds]
    measured: dict[str, dict[int, dict[str, float]]] = {}
    with concurrent.futures.ProcessPoolExecutor(args.workers) as pool:
        for (name, seed), m in zip(jobs, pool.map(run, *zip(*jobs))):
            if name == "full":
                full[str(seed)] = m
            else:
                measured.setdefault(name, {})[seed] = m
    args.cache.parent.mkdir(parents=True, exist_ok=True)
    args.cache.write_text(json.dumps(full))
    if args.save is not None:
        args.save.write_text(json.dumps(measured))

    def mean_and_error(values: list[float]) -> str:
        error = statistics.stdev(values) / len(values) ** 0.5 if len(values) > 1 else 0.0
        return f"{statistics.fmean(values):+.3f} ± {error:.3f}"

    print(f"\n{FRAMES} frames, {THREADS} threads, {len(seeds)} seeds; bounded against full, paired by seed\n")
    print("| schedule | perplexity, second half | stability, frame to frame | stability, modal | coherence |")
    print("|---|---|---|---|---|")
    for name in names:
        runs = measured[name]
        ratio = [100 * (runs[s]["perplexity"] / full[str(s)]["perplexity"] - 1) for s in seeds]
        diffs = [mean_and_error([runs[s][key] - full[str(s)][key] for s in seeds])
                 for key in ("frame to frame", "modal", "coherence")]
        print(f"| {name} | {mean_and_error(ratio)}% | " + " | ".join(diffs) + " |")


if __name__ == "__main__":
    main()
