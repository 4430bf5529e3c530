"""How stable and how coherent are online topic maps, with and without the neighbourhood prior?

Runs the built-in camera demo (same frames, same codebook, same budget of sweeps and threads)
with g_sigma 0.5 and with g_sigma 0 (every cell on its own: plain per-cell topic mixing), a few
times each since the sampler draws from fresh random seeds, and measures from the topic
maps read right after each frame was learnt (what a live user sees):

- stability: the camera offsets are known, so every world cell can be followed through the
  frames that see it. "frame to frame" is the share of consecutive sightings of a world cell
  whose dominant topic is the same; "modal" is, per world cell, the share of its sightings
  that carry its most frequent topic, averaged over world cells seen at least twice.
- coherence: within each frame, the share of pairs of 4-adjacent cells that have the same
  dominant topic, averaged over frames.
- perplexity: time_perplexity of each frame, mean over frames and of the last frame.
- topics in use: topics holding at least 1% of all words at the end, a check that a
  setting is not coherent merely by using fewer topics.

    python examples/stability.py [--repeats 3] [--frames 40] [--threads 2] [--full]
"""

from __future__ import annotations

import argparse
import statistics
from collections import defaultdict

import numpy as np

from talvopy.demo import DemoResult, DemoSettings, run_demo, sample_photograph


def stability(result: DemoResult) -> tuple[float, float]:
    sightings: dict[tuple[int, int], list[int]] = defaultdict(list)
    for i in range(len(result.steps)):
        for cell, topic in result.topic_map(i).items():
            sightings[cell].append(topic)
    same = pairs = 0
    modal = []
    for topics in sightings.values():
        if len(topics) < 2:
            continue
        same += sum(a == b for a, b in zip(topics, topics[1:]))
        pairs += len(topics) - 1
        modal.append(np.bincount(topics).max() / len(topics))
    return same / pairs, float(np.mean(modal))


def coherence(result: DemoResult) -> float:
    shares = []
    for i in range(len(result.steps)):
        topics = result.topic_map(i)
        agree = total = 0
        for (x, y), topic in topics.items():
            for neighbour in ((x + 1, y), (x, y + 1)):
                if neighbour in topics:
                    agree += topics[neighbour] == topic
                    total += 1
        shares.append(agree / total)
    return float(np.mean(shares))


def measure(settings: DemoSettings, world: np.ndarray) -> dict[str, float]:
    result = run_demo(settings, world=world, progress=False)
    frame_to_frame, modal = stability(result)
    ppx = [step.perplexity for step in result.steps]
    return {
        "frame to frame": frame_to_frame,
        "modal": modal,
        "coherence": coherence(result),
        "mean perplexity": float(np.mean(ppx)),
        "last perplexity": ppx[-1],
        "topics in use": result.topics_in_use(),
        "seconds": result.seconds,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=3, help="runs per setting (default 3)")
    parser.add_argument("--frames", type=int, default=40, help="frames per run (default 40)")
    parser.add_argument("--threads", type=int, default=2, help="worker threads (default 2)")
    parser.add_argument("--full", action="store_true",
                        help="sweep every cell after each frame instead of the bounded default")
    args = parser.parse_args()

    world = sample_photograph()
    rows = {}
    for g_sigma in (0.5, 0.0):
        settings = DemoSettings(frames=args.frames, threads=args.threads, g_sigma=g_sigma, full=args.full)
        runs = [measure(settings, world) for _ in range(args.repeats)]
        rows[g_sigma] = {key: [run[key] for run in runs] for key in runs[0]}
        print(f"g_sigma {g_sigma}: done {args.repeats} runs", flush=True)

    s = DemoSettings(frames=args.frames, threads=args.threads)
    schedule = "full" if args.full else f"bounded (latest {s.window} frames, older cells up to 4x the frame's words)"
    print(f"\n{args.frames} frames of {s.view} x {s.view} pixels, cells of {s.cell_size} pixels, K = {s.K}, "
          f"{s.sweeps} {schedule} sweeps per frame, {args.threads} threads; mean (min to max) over {args.repeats} runs\n")
    keys = list(next(iter(rows.values())))
    print("| measure | " + " | ".join(f"g_sigma {g}" for g in rows) + " |")
    print("|---|" + "---|" * len(rows))
    for key in keys:
        cells = []
        for values in (rows[g][key] for g in rows):
            fmt = "{:.0f}" if key == "topics in use" else "{:.1f}" if key in ("seconds",) or "perplexity" in key \
                else "{:.3f}"
            spread = f" ({fmt.format(min(values))} to {fmt.format(max(values))})" if len(values) > 1 else ""
            cells.append(fmt.format(statistics.fmean(values)) + spread)
        print(f"| {key} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
