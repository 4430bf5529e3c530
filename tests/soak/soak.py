"""Soak run: a long stream of observations on a TALVO_txy model with refinement on every core
between time steps and the automatic topic count on.

Reports the resident memory at intervals and its growth per word and per cell once the model's
fixed allocations are made, then checks that every cell kept its words and that the model-wide
counts are exactly the sums of all labels. Exits non-zero when a check fails; any exception from
the module ends the run with its traceback.

    python tests/soak/soak.py [--steps 2000] [--poses 8] [--words 20] [--threads N]
"""

import argparse
import array
import os
import random
import sys
import time

import _talvopy


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--poses", type=int, default=8, help="poses observed per time step")
    parser.add_argument("--words", type=int, default=20, help="words per pose")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--V", type=int, default=400)
    parser.add_argument("--K", type=int, default=32)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--report-every", type=int, default=200)
    parser.add_argument("--max-bytes-per-word", type=float, default=256.0,
                        help="fail when memory grows by more than this per word taken in")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    model = _talvopy.TALVO_txy(args.V, args.K, 0.1, 0.05, 0.5)
    model.enable_auto_topics_size(True)

    # Words come from a few bands of the vocabulary that drift over the grid, so there are
    # topics to find and the automatic count has reason to grow.
    bands = 6
    band_width = args.V // bands
    words_at = {}
    total_words = 0
    baseline = None  # (rss, words, cells) once the fixed allocations are made
    start = time.monotonic()
    print(f"{'step':>6} {'cells':>7} {'words':>9} {'rss MB':>8} {'active_K':>8} {'seconds':>8}")
    for step in range(args.steps):
        for i in range(args.poses):
            x, y = i % 4, (i // 4 + step // 100) % 4
            pose = (step, x, y)
            band = (x + y + step // 250) % bands
            words = [band * band_width + int(rng.random() ** 2 * band_width) if rng.random() < 0.8
                     else rng.randrange(args.V) for _ in range(args.words)]
            model.add_observation(list(pose), words)
            words_at.setdefault(pose, array.array("H")).extend(words)  # compact, so RSS shows the model
            total_words += len(words)
        _talvopy.parallel_refine(model, args.threads)
        if step == args.report_every // 2:
            baseline = (rss_bytes(), total_words, len(words_at))
        if (step + 1) % args.report_every == 0 or step + 1 == args.steps:
            print(f"{step + 1:>6} {len(words_at):>7} {total_words:>9} {rss_bytes() / 2**20:>8.1f} "
                  f"{model.active_K:>8} {time.monotonic() - start:>8.1f}", flush=True)

    # Workers may leave the open-topic count a step behind the counts; one more update settles it.
    model.update_gamma()
    failures = []
    expected = [[0] * args.V for _ in range(args.K)]
    for pose, words in words_at.items():
        labels = model.get_topics_for_pose(list(pose))
        if len(labels) != len(words):
            failures.append(f"{pose}: {len(labels)} labels for {len(words)} words")
            continue
        for w, z in zip(words, labels):
            if not 0 <= z < model.active_K:
                failures.append(f"{pose}: label {z} outside the {model.active_K} open topics")
            expected[z][w] += 1
    if model.get_topic_model() != expected:
        failures.append("the topic model is not the sum of the labels")
    if model.get_topic_weights() != [sum(row) for row in expected]:
        failures.append("the topic weights are not the sums of the labels")
    perplexity = model.perplexity(True)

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
