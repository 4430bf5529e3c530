"""Soak run: a long stream of observations on a talvopy.Model ("txy" poses) with bounded
refinement on every core between time steps and the automatic topic count on.

Every step is followed by a sweep over the latest --window time steps and older cells drawn at
random up to --budget-factor times the step's words (--full: every cell). Reports the resident
memory and the time per step at intervals, the memory growth per word and per cell once the
model's fixed allocations are made, then checks that every cell kept its words and that the
model-wide counts are exactly the sums of all labels. Exits non-zero when a check fails; any
exception from the module ends the run with its traceback.

    python tests/soak/soak.py [--steps 20000] [--poses 8] [--words 20] [--threads N] [--full]
"""

import argparse
import array
import os
import random
import sys
import time

import numpy as np

from talvopy import Model


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=20000)
    parser.add_argument("--poses", type=int, default=8, help="poses observed per time step")
    parser.add_argument("--words", type=int, default=20, help="words per pose")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--V", type=int, default=400)
    parser.add_argument("--K", type=int, default=32)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--window", type=int, default=2, help="time steps every sweep resamples")
    parser.add_argument("--budget-factor", type=int, default=4,
                        help="words per sweep as a multiple of the step's words, the window's included")
    parser.add_argument("--full", action="store_true", help="sweep every cell after each step instead")
    parser.add_argument("--report-every", type=int, default=2000)
    parser.add_argument("--max-bytes-per-word", type=float, default=256.0,
                        help="fail when memory grows by more than this per word taken in")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    model = Model(args.V, args.K, pose="txy", alpha=0.1, beta=0.05, gamma=0.5, auto_topics=True, seed=args.seed)

    # Words come from a few bands of the vocabulary that drift over the grid, so there are
    # topics to find and the automatic count has reason to grow.
    bands = 6
    band_width = args.V // bands
    words_at = {}
    total_words = 0
    baseline = None  # (rss, words, cells) once the fixed allocations are made
    start = time.monotonic()
    window = None if args.full else args.window
    budget = None if args.full else args.budget_factor * args.poses * args.words
    print(f"{'step':>6} {'cells':>7} {'words':>9} {'rss MB':>8} {'active_K':>8} {'ms/step':>8} {'seconds':>8}")
    interval_start = time.monotonic()
    for step in range(args.steps):
        poses, bags = [], []
        for i in range(args.poses):
            x, y = i % 4, (i // 4 + step // 100) % 4
            pose = (step, x, y)
            band = (x + y + step // 250) % bands
            words = [band * band_width + int(rng.random() ** 2 * band_width) if rng.random() < 0.8
                     else rng.randrange(args.V) for _ in range(args.words)]
            poses.append(pose)
            bags.append(words)
            words_at.setdefault(pose, array.array("H")).extend(words)  # compact, so RSS shows the model
            total_words += len(words)
        offsets = np.cumsum([0] + [len(words) for words in bags])
        model.add_many(np.array(poses), np.concatenate(bags), offsets)
        model.refine(1, threads=args.threads, window=window, budget=budget)
        if step == args.report_every // 2:
            baseline = (rss_bytes(), total_words, len(words_at))
        if (step + 1) % args.report_every == 0 or step + 1 == args.steps:
            now = time.monotonic()
            per_step = (now - interval_start) / (args.report_every if (step + 1) % args.report_every == 0
                                                 else (step + 1) % args.report_every)
            interval_start = now
            print(f"{step + 1:>6} {len(words_at):>7} {total_words:>9} {rss_bytes() / 2**20:>8.1f} "
                  f"{model.active_K:>8} {per_step * 1e3:>8.2f} {now - start:>8.1f}", flush=True)

    failures = []
    expected = np.zeros((args.K, args.V), dtype=np.int64)
    cells = 0
    for pose, words, labels in model.cells():
        cells += 1
        kept = words_at.get(pose)
        if kept is None or words.tolist() != kept.tolist():
            failures.append(f"{pose}: the cell's words are not the words added there")
            continue
        if len(labels) != len(words):
            failures.append(f"{pose}: {len(labels)} labels for {len(words)} words")
            continue
        if len(labels) and not 0 <= labels.min() <= labels.max() < model.active_K:
            failures.append(f"{pose}: a label outside the {model.active_K} open topics")
        np.add.at(expected, (labels, words), 1)
    if cells != len(words_at):
        failures.append(f"{cells} cells for {len(words_at)} poses")
    if not np.array_equal(model.topic_word, expected):
        failures.append("the topic model is not the sum of the labels")
    if not np.array_equal(model.topic_totals, expected.sum(axis=1)):
        failures.append("the topic weights are not the sums of the labels")
    perplexity = model.perplexity()

    if baseline is None:
        baseline = (rss_bytes(), 0, 0)
    grown = rss_bytes() - baseline[0]
    words_added = max(total_words - baseline[1], 1)
    cells_added = max(len(words_at) - baseline[2], 1)
    per_word = grown / words_added
    print(f"memory growth after step {args.report_every // 2}: {grown / 2**20:.1f} MB for "
          f"{words_added} words in {cells_added} cells = {per_word:.1f} bytes per word, "
          f"{grown / cells_added:.0f} bytes per cell")
    print(f"perplexity {perplexity:.2f}, active_K {model.active_K}, "
          f"{time.monotonic() - start:.1f} s in all")
    if per_word > args.max_bytes_per_word:
        failures.append(f"memory grew by {per_word:.1f} bytes per word (limit {args.max_bytes_per_word})")
    for failure in failures[:20]:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
