#!/usr/bin/env python3
"""Per-token log-likelihood after 40 sweeps: ShardedModel (x stripes, halos, merges every
sweep) at each shard count against one single-threaded Model, over several seeds, as means
with standard errors and the difference of the means.

The camera data of bench_distributed.py: the first 100 frames of vtest.avi (or synthetic
frames of the same shape with --synthetic; --frames for fewer). A run's final log-likelihood
depends on its seed more than 0.5% on the footage (40 sweeps do not settle one optimum), so
one seeded run against another cannot tell a 0.5% gap apart; means over seeds can, to within
their standard error. Each (run, seed) is its own process with its own local Ray; --jobs of
them run at once (the figures do not depend on timing: shards merge behind a barrier).

    python bench/distributed_quality.py --seeds 8 --jobs 4
    python bench/distributed_quality.py --synthetic --frames 20 --seeds 6
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

CHECKPOINTS = (10, 20, 40)


def one_run(job: tuple[str, int, int, bool, int]) -> tuple[str, int, dict[int, float]]:
    """(run, seed, log-likelihood per token at each checkpoint) of one Model (shards 0) or
    one ShardedModel on a Ray of its own."""
    name, shards, seed, synthetic, frames = job
    import talvopy
    from bench_distributed import K_CAMERA, V_CAMERA, camera_data

    (poses, words, offsets), _ = camera_data(frames, synthetic)
    out: dict[int, float] = {}
    if shards == 0:
        model = talvopy.Model(V_CAMERA, K_CAMERA, seed=seed, g_sigma=0.5)
        model.add_many(poses, words, offsets)
        refine = lambda n: model.refine(n, threads=1, progress=False)  # noqa: E731
        done = 0
        for target in CHECKPOINTS:
            refine(target - done)
            done = target
            out[target] = -math.log(model.perplexity())
        return name, seed, out
    import ray

    from talvopy.distributed import ShardedModel

    ray.init(num_cpus=shards, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
    try:
        with ShardedModel(V_CAMERA, K_CAMERA, shards=shards, seed=seed, g_sigma=0.5, checkpoint_every=0) as sharded:
            sharded.add_many(poses, words, offsets)
            done = 0
            for target in CHECKPOINTS:
                sharded.refine(target - done)
                done = target
                out[target] = -math.log(sharded.perplexity())
    finally:
        ray.shutdown()
    return name, seed, out


def summary(values: list[float]) -> tuple[float, float]:
    """Mean and its standard error."""
    array = np.asarray(values)
    return float(array.mean()), float(array.std(ddof=1) / math.sqrt(len(array))) if len(array) > 1 else math.nan


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--synthetic", action="store_true")
    parser.add_argument("--shards", type=int, nargs="+", default=[2, 4, 8, 16])
    parser.add_argument("--seeds", type=int, default=8, help="seeds 1 .. SEEDS")
    parser.add_argument("--first-seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--save", type=Path, help="write every run's figures (JSON), to join runs later")
    parser.add_argument("--join", type=Path, nargs="+", help="tabulate saved runs instead of running")
    args = parser.parse_args(argv)

    results: dict[str, dict[int, dict[int, float]]] = {}
    if args.join:
        for path in args.join:
            for name, seeds in json.loads(path.read_text()).items():
                for seed, out in seeds.items():
                    results.setdefault(name, {})[int(seed)] = {int(c): v for c, v in out.items()}
    else:
        from bench_distributed import camera_data

        print(f"# {datetime.datetime.now():%Y-%m-%d %H:%M}, {os.cpu_count()} cores, load average "
              f"{os.getloadavg()[0]:.1f}; {camera_data(args.frames, args.synthetic)[1]}", flush=True)
        seeds = range(args.first_seed, args.first_seed + args.seeds)
        runs = [("Model, 1 thread", 0)] + [(f"{p} shards x 1", p) for p in args.shards]
        # The longest runs first, so that the pool is not left waiting for one at the end.
        jobs = [(name, p, seed, args.synthetic, args.frames) for name, p in sorted(runs, key=lambda r: r[1] or 1)
                for seed in seeds]
        with ProcessPoolExecutor(args.jobs) as pool:
            for name, seed, out in pool.map(one_run, jobs):
                results.setdefault(name, {})[seed] = out
                print(f"{name}, seed {seed}: " + " ".join(f"@{c} {v:.4f}" for c, v in out.items()), flush=True)
        print(f"(load average {os.getloadavg()[0]:.1f})")
        if args.save:
            args.save.write_text(json.dumps(results))

    reference = results["Model, 1 thread"]
    print()
    print("| run | seeds | LL @40, mean ± s.e. | min … max | vs one Model: difference ± s.e. | relative |")
    print("|---|---|---|---|---|---|")
    ref_mean, ref_se = summary([v[40] for v in reference.values()])
    for name, by_seed in results.items():
        values = [v[40] for v in by_seed.values()]
        mean, se = summary(values)
        row = f"| {name} | {len(values)} | {mean:.4f} ± {se:.4f} | {min(values):.4f} … {max(values):.4f} |"
        if by_seed is reference:
            print(row + " | |")
            continue
        diff, diff_se = mean - ref_mean, math.hypot(se, ref_se)
        print(row + f" {diff:+.4f} ± {diff_se:.4f} | {100 * diff / abs(ref_mean):+.2f}% ± {100 * diff_se / abs(ref_mean):.2f}% |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
