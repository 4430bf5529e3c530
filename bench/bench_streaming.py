"""Streaming at bounded cost: the time of each online step, and what bounded sweeps cost in quality.

Latency: a fixed camera's stream of 32 x 32 cells x 16 words per time step (V = 80, K = 8)
learnt by OnlineLoop on 2 threads with 2 sweeps per step, bounded (the latest 2 time steps,
then older cells up to four times the step's words) for --steps steps, and with full sweeps
for --full-steps steps. Reported: the 90th percentile of a step's time over steps 100-300 and
over the last 200 steps, and the resident memory's growth per word taken in.

Quality: the built-in camera demo (the pan over the bundled photograph) for --quality-frames
frames, full against bounded sweeps, --repeats seeds each: mean time_perplexity per frame over
the second half, and the stability and coherence of the topic maps as examples/stability.py
measures them. One run's perplexity varies by several per cent from seed to seed, so the
comparison is paired by seed and given with its standard error; --workers runs the seeds in
parallel processes (2 threads each), which leaves the quality figures as they are but not the
seconds.

    python bench/bench_streaming.py [--steps 2000] [--full-steps 150] [--quality-frames 120]
                                    [--budget-factor 4] [--repeats 3] [--workers 1] [--parts latency,quality]
                                    [--plot bench/results/streaming-steps.png] [--quick]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import gc
import importlib.util
import os
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy as np

from synthetic import print_table, resident_bytes
from talvopy import Model, OnlineLoop
from talvopy.demo import DemoSettings, run_demo, sample_photograph

ROOT = Path(__file__).resolve().parent.parent
SIDE, WORDS, V, K, THREADS, SWEEPS = 32, 16, 80, 8, 2, 2


def load_stability():
    found = importlib.util.spec_from_file_location("stability", ROOT / "examples" / "stability.py")
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class CameraStream:
    """Words of a fixed camera: six regions whose borders drift slowly across the grid; 80% of
    a cell's words come from its region's band of the vocabulary, the rest from anywhere."""

    def __init__(self, seed: int = 0) -> None:
        self.rng = np.random.default_rng(seed)
        x, y = np.meshgrid(np.arange(SIDE), np.arange(SIDE), indexing="ij")
        self.x, self.y = x.ravel(), y.ravel()

    def step(self, t: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        n = SIDE * SIDE
        region = ((self.x + t // 50) // 8 + self.y // 8) % 6
        band = V // 6
        own = np.repeat(region, WORDS) * band + self.rng.integers(0, band, size=n * WORDS)
        words = np.where(self.rng.random(n * WORDS) < 0.8, own, self.rng.integers(0, V, size=n * WORDS))
        poses = np.stack([np.full(n, t), self.x, self.y], axis=1)
        offsets = np.arange(0, n * WORDS + 1, WORDS)
        return poses, words, offsets


class TimedModel(Model):
    """A Model that adds up the seconds its sweeps take, to tell them from the rest of a step."""

    refine_seconds = 0.0

    def refine(self, *args, **kwargs):  # type: ignore[no-untyped-def]
        start = time.perf_counter()
        try:
            return super().refine(*args, **kwargs)
        finally:
            self.refine_seconds += time.perf_counter() - start


def timed_stream(steps: int, *, full: bool, budget_factor: int = 4,
                 seed: int = 0) -> tuple[list[float], list[float], int, int]:
    """Seconds per step and of its sweeps, resident-memory growth after step 100, words taken
    in after step 100."""
    gc.collect()
    model = TimedModel(V, K, pose="txy", alpha=0.1, beta=0.1, seed=seed)
    loop = (OnlineLoop(model, sweeps=SWEEPS, threads=THREADS, full=True) if full
            else OnlineLoop(model, sweeps=SWEEPS, threads=THREADS, budget=budget_factor * SIDE * SIDE * WORDS))
    stream = CameraStream(seed)
    seconds, sweeping = [], []
    base_rss = base_words = 0
    for t in range(steps):
        poses, words, offsets = stream.step(t)
        bags = [(tuple(p), words[a:b]) for p, a, b in zip(poses.tolist(), offsets[:-1], offsets[1:])]
        model.refine_seconds = 0.0
        start = time.perf_counter()
        loop.step(t, bags)
        seconds.append(time.perf_counter() - start)
        sweeping.append(model.refine_seconds)
        if t == min(100, steps - 1):
            base_rss, base_words = resident_bytes(), model.n_words
    return seconds, sweeping, resident_bytes() - base_rss, model.n_words - base_words


def p90(values: list[float]) -> float:
    return float(np.percentile(values, 90))


def latency(args: argparse.Namespace) -> tuple[list[float], list[float]]:
    bounded, sweeping, grown, words = timed_stream(args.steps, full=False, budget_factor=args.budget_factor)
    early = p90(bounded[100:300])
    late = p90(bounded[-200:])
    full, _, _, _ = timed_stream(args.full_steps, full=True)
    rows = [
        ["bounded, p90 of steps 100-300", f"{early * 1e3:.1f}"],
        [f"bounded, p90 of the last 200 of {args.steps} steps", f"{late * 1e3:.1f}"],
        ["bounded, late / early", f"{late / early:.2f}"],
        ["bounded, mean of the sweeps / of the rest of a step, steps 100-300",
         f"{np.mean(sweeping[100:300]) * 1e3:.1f} / {(np.mean(bounded[100:300]) - np.mean(sweeping[100:300])) * 1e3:.1f}"],
        ["bounded, mean of the sweeps / of the rest of a step, the last 200",
         f"{np.mean(sweeping[-200:]) * 1e3:.1f} / {(np.mean(bounded[-200:]) - np.mean(sweeping[-200:])) * 1e3:.1f}"],
        [f"bounded, memory growth after step 100 per word", f"{grown / max(words, 1):.1f} bytes"],
        [f"full sweeps, step {args.full_steps // 2} / step {args.full_steps}",
         f"{full[args.full_steps // 2 - 1] * 1e3:.0f} / {full[-1] * 1e3:.0f}"],
    ]
    print_table(f"Step time, {SIDE * SIDE} cells x {WORDS} words per step, K = {K}, {THREADS} threads, "
                f"{SWEEPS} sweeps per step, budget {args.budget_factor}x the step's words (ms)",
                ["measure", "figure"], rows)
    return bounded, full


def quality_run(frames: int, full: bool, seed: int) -> dict[str, float]:
    stability = load_stability()
    settings = DemoSettings(frames=frames, threads=THREADS, full=full, seed=seed)
    start = time.perf_counter()
    result = run_demo(settings, world=sample_photograph(), progress=False)
    seconds = time.perf_counter() - start
    frame_to_frame, modal = stability.stability(result)
    ppx = [step.perplexity for step in result.steps]
    return {
        "perplexity, second half": float(np.mean(ppx[len(ppx) // 2:])),
        "stability, frame to frame": frame_to_frame,
        "stability, modal": modal,
        "coherence": stability.coherence(result),
        "seconds": seconds,
    }


def mean_and_error(values: list[float]) -> tuple[float, float]:
    """Mean and its standard error (0 for a single value)."""
    error = statistics.stdev(values) / len(values) ** 0.5 if len(values) > 1 else 0.0
    return statistics.fmean(values), error


def quality(args: argparse.Namespace) -> None:
    runs = [(args.quality_frames, full, seed) for seed in range(args.repeats) for full in (True, False)]
    if args.workers > 1:
        with concurrent.futures.ProcessPoolExecutor(args.workers) as pool:
            measured = list(pool.map(quality_run, *zip(*runs)))
    else:
        measured = [quality_run(*run) for run in runs]
    full_runs, bounded_runs = measured[0::2], measured[1::2]
    rows = []
    for key in full_runs[0]:
        full = [m[key] for m in full_runs]
        bounded = [m[key] for m in bounded_runs]
        relative = "perplexity" in key or key == "seconds"
        fmt = "{:.2f}" if relative else "{:.3f}"
        # Paired by seed: each seed has its own camera path, codebook and draws.
        paired = [b / f - 1 for f, b in zip(full, bounded)] if relative else [b - f for f, b in zip(full, bounded)]
        mean, error = mean_and_error(paired)
        diff = f"{mean * 100:+.1f}% ± {error * 100:.1f}%" if relative else f"{mean:+.3f} ± {error:.3f}"
        rows.append([key, fmt.format(statistics.fmean(full)), fmt.format(statistics.fmean(bounded)), diff])
    workers = f", {args.workers} runs at a time" if args.workers > 1 else ""
    print_table(f"Demo stream, {args.quality_frames} frames, K = {DemoSettings.K}, {THREADS} threads, "
                f"{DemoSettings.sweeps} sweeps per frame; mean over {args.repeats} seeds, bounded against full "
                f"paired by seed (± standard error){workers}",
                ["measure", "full sweeps", "bounded", "bounded vs full"], rows)


def plot(bounded: list[float], full: list[float], path: Path) -> None:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(8, 4))
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    ax.plot(np.arange(len(full)), np.asarray(full) * 1e3, label="full sweeps", color="tab:red")
    ax.plot(np.arange(len(bounded)), np.asarray(bounded) * 1e3, label="bounded (window 2, budget 4x the step)",
            color="tab:blue", linewidth=0.6)
    ax.set_yscale("log")
    ax.set_xlabel("time step")
    ax.set_ylabel("ms per step")
    ax.set_title(f"{SIDE * SIDE} cells x {WORDS} words per step, {THREADS} threads, {SWEEPS} sweeps per step")
    ax.legend()
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=100)
    print(f"wrote {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--full-steps", type=int, default=150)
    parser.add_argument("--quality-frames", type=int, default=120)
    parser.add_argument("--budget-factor", type=int, default=4,
                        help="latency: the bounded sweeps' budget in steps' words (the goal is set at 4)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workers", type=int, default=1, help="quality runs at a time (separate processes)")
    parser.add_argument("--parts", default="latency,quality", help="comma-separated: latency, quality")
    parser.add_argument("--plot", type=Path, default=None, help="write the per-step time plot here")
    parser.add_argument("--quick", action="store_true", help="a short run: 400 steps, 40 full, 40 frames, 1 seed")
    args = parser.parse_args()
    if args.quick:
        args.steps, args.full_steps, args.quality_frames, args.repeats = 400, 40, 40, 1
    if args.steps < 300:
        parser.error("--steps must be at least 300 (steps 100-300 are the reference)")
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    print(f"machine: {os.cpu_count()} cores, {cpu}; Python {platform.python_version()}", flush=True)
    parts = set(args.parts.split(","))
    if not parts <= {"latency", "quality"}:
        parser.error(f"--parts takes latency and quality, got {args.parts!r}")
    if "latency" in parts:
        bounded, full = latency(args)
        if args.plot is not None:
            plot(bounded, full, args.plot)
    if "quality" in parts:
        quality(args)


if __name__ == "__main__":
    sys.exit(main())
