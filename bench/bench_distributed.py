#!/usr/bin/env python3
"""ShardedModel against one Model on the same data, side by side, in one run on a local Ray.

Camera data: the first 100 frames of vtest.avi (Debian's opencv-doc; a fixed street camera,
768 x 576) as visual words (`talvopy.video`: V = 80 colour/texture words, 64 words per
16 x 16-pixel cell, 48 x 36 cells a frame); where the file or OpenCV is missing, synthetic
frames of the same shape (a road, a lawn and a building front, with pedestrians crossing).
K = 10, g_sigma 0.5: P single-threaded shards (x stripes, halos on) against one
single-threaded Model, and P shards of T threads against one Model on P * T threads;
tokens/s over the sweeps alone, per-token log-likelihood (-log perplexity) after 10, 20 and
40 sweeps, and the merge cost. Then the merge cost at V = 10,000, K = 100, and text at K = 50
(gensim's head500 tiled to 3 M tokens, documents as time steps with g_sigma 0) against
tomotopy's PARTITION scheme on the same number of cores.

    python bench/bench_distributed.py                         # everything: several minutes
    python bench/bench_distributed.py --parts scaling --shards 2 4 8
    python bench/bench_distributed.py --frames 20 --synthetic # smaller, synthetic frames
"""

from __future__ import annotations

import argparse
import datetime
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare_peers  # noqa: E402

import talvopy  # noqa: E402
from talvopy.distributed import ShardedModel  # noqa: E402

V_CAMERA, K_CAMERA = 80, 10
CHECKPOINTS = (10, 20, 40)
PARTS = ("scaling", "same-cores", "merge", "text", "density")


def camera_frames(frames: int, width: int = 48, height: int = 36, words_per_cell: int = 64, seed: int = 0):
    """(poses, words, offsets) of a fixed camera: a building front (top), a road (middle rows)
    and a lawn (bottom), each with its own words; pedestrians (small blobs with their own
    words) walk across the road and the lawn, one cell per frame."""
    rng = np.random.default_rng(seed)
    n_topics = 6  # building, road, lawn, shadow, pedestrian (light), pedestrian (dark)
    topic_words = np.zeros((n_topics, V_CAMERA))
    for k in range(n_topics):
        support = rng.choice(V_CAMERA, 14, replace=False)
        topic_words[k, support] = rng.dirichlet(np.full(14, 0.8))
    topic_words = 0.97 * topic_words + 0.03 / V_CAMERA
    cumulative = np.cumsum(topic_words, axis=1)

    ys = np.arange(height)
    region = np.where(ys < height // 4, 0, np.where(ys < height // 2, 1, 2))  # per row
    walkers = [(rng.integers(height // 4, height), rng.integers(0, width), rng.choice([-1, 1]), 4 + rng.integers(2))
               for _ in range(12)]
    poses, topics_per_cell = [], []
    for t in range(frames):
        occupied = {}
        for row, x0, step, topic in walkers:
            x = (x0 + step * t) % width
            for dx in (0, 1):
                for dy in (0, 1):
                    occupied[((x + dx) % width, min(height - 1, row + dy))] = topic
        for x in range(width):
            for y in range(height):
                poses.append((t, x, y))
                base = region[y]
                mix = np.zeros(n_topics)
                mix[base] = 0.85
                mix[3] = 0.15 if (x + t // 10) % 7 == 0 else 0.03  # drifting shadows
                mix[(base + 1) % 3] += 0.05
                if (x, y) in occupied:
                    mix *= 0.4
                    mix[occupied[(x, y)]] += 0.6
                topics_per_cell.append(mix / mix.sum())
    mixes = np.asarray(topics_per_cell)
    n_cells = len(poses)
    # One topic per word from its cell's mix, then one word from that topic.
    cell_cumulative = np.cumsum(mixes, axis=1)
    draws = rng.random((n_cells, words_per_cell))
    topic = (draws[..., None] > cell_cumulative[:, None, :]).sum(axis=2).clip(0, n_topics - 1)
    word_draws = rng.random((n_cells, words_per_cell))
    words = np.empty((n_cells, words_per_cell), dtype=np.int32)
    for k in range(n_topics):
        at = topic == k
        words[at] = np.searchsorted(cumulative[k], word_draws[at]).clip(0, V_CAMERA - 1)
    offsets = np.arange(n_cells + 1, dtype=np.int64) * words_per_cell
    return np.asarray(poses, dtype=np.int32), words.ravel(), offsets


VTEST = Path("/usr/share/doc/opencv-doc/examples/data/vtest.avi")


def video_frames(path: Path, frames: int):
    """(poses, words, offsets) of the first `frames` frames of a video, as `talvopy.video`
    makes them: the codebook learnt from the first frame, cells filed at (t, x, y)."""
    from talvopy.video import VideoWords, read_frames

    source = read_frames(path, limit=frames)
    maker = None
    poses, words = [], []
    for t, frame in enumerate(source.frames):
        maker = maker or VideoWords.fit(frame)
        xs, ys = maker.cell_positions()
        poses.append(np.column_stack([np.full(len(xs), t, dtype=np.int32), xs, ys]))
        words.append(maker.words(frame).ravel())
    assert maker is not None
    offsets = np.arange(sum(len(p) for p in poses) + 1, dtype=np.int64) * maker.words_per_cell
    return np.concatenate(poses).astype(np.int32), np.concatenate(words).astype(np.int32), offsets


def camera_data(frames: int, synthetic: bool):
    """vtest.avi where it and OpenCV are installed, else synthetic frames of the same shape."""
    if not synthetic and VTEST.is_file():
        try:
            return video_frames(VTEST, frames), f"{frames} frames of vtest.avi"
        except ImportError:
            pass
    return camera_frames(frames), f"{frames} synthetic camera frames"


def run_single(data, threads: int, seed: int) -> dict:
    poses, words, offsets = data
    model = talvopy.Model(V_CAMERA, K_CAMERA, seed=seed, g_sigma=0.5)
    model.add_many(poses, words, offsets)
    return timed_sweeps(model, lambda n: model.refine(n, threads=threads, progress=False), len(words),
                        label=f"Model, {threads} thread(s)", cores=threads)


def run_sharded(data, shards: int, threads: int, seed: int, halo: bool = True) -> dict:
    poses, words, offsets = data
    with ShardedModel(V_CAMERA, K_CAMERA, shards=shards, threads_per_shard=threads, seed=seed, g_sigma=0.5,
                      checkpoint_every=0) as model:
        model.add_many(poses, words, offsets)
        halo_cells = sum(len(p) for h in model._halo for p in h.values())
        model.merge_seconds.clear()
        model.sync_seconds.clear()
        result = timed_sweeps(model, model.refine, len(words), label=f"{shards} shards x {threads} thread(s)",
                              cores=shards * threads)
        result["merge_ms"] = 1e3 * float(np.median(model.merge_seconds))
        result["merge_wall_ms"] = 1e3 * float(np.median(model.sync_seconds))
        result["halo_share"] = halo_cells / len(poses)
    return result


def timed_sweeps(model, refine, n_words: int, label: str, cores: int) -> dict:
    seconds = 0.0
    done = 0
    log_likelihood = {}
    for target in CHECKPOINTS:
        start = time.perf_counter()
        refine(target - done)
        seconds += time.perf_counter() - start
        done = target
        log_likelihood[target] = -float(np.log(model.perplexity()))
    return {"label": label, "cores": cores, "tokens_per_s": n_words * done / seconds, "ll": log_likelihood}


def merge_cost(shards: int = 4, V: int = 10_000, K: int = 100, sweeps: int = 10) -> dict:
    """Milliseconds per merge of V x K counts: the most any shard spent on it, and the sync's
    cost beyond the slowest shard's sweep as the driver saw it."""
    rng = np.random.default_rng(1)
    n_cells, per_cell = 2_000, 100
    poses = np.array([(0, x, y) for x in range(40) for y in range(50)], dtype=np.int32)[:n_cells]
    words = rng.integers(0, V, n_cells * per_cell).astype(np.int32)
    offsets = np.arange(n_cells + 1, dtype=np.int64) * per_cell
    with ShardedModel(V, K, shards=shards, seed=2, checkpoint_every=0) as model:
        model.add_many(poses, words, offsets)
        model.merge_seconds.clear()
        model.sync_seconds.clear()
        model.refine(sweeps)
        return {"shards": shards, "V": V, "K": K, "shard_ms": 1e3 * float(np.median(model.merge_seconds)),
                "wall_ms": 1e3 * float(np.median(model.sync_seconds))}


def text_corpus():
    docs, V = compare_peers.load_corpus("big")
    lengths = np.array([d.size for d in docs], dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    words = np.concatenate(docs).astype(np.int32)
    poses = (2 * np.arange(len(docs), dtype=np.int32)).reshape(-1, 1)  # no two documents adjacent
    return docs, V, poses, words, offsets


def delta_density(shards: int = 8, K: int = 50, sweeps=(1, 5, 30)) -> list[tuple[int, float, int]]:
    """What one shard's per-sweep delta holds on the text corpus: (sweeps done, share of the
    V x K entries that moved, bytes as it travels: index and change of each) after 1, 5, 30 sweeps."""
    docs, V, poses, words, offsets = text_corpus()
    own = len(docs) // shards
    model = talvopy.Model(V, K, pose="t", alpha=compare_peers.ALPHA, beta=compare_peers.BETA, g_sigma=0.0, seed=3)
    model.add_many(poses[:own], words[:offsets[own]], offsets[:own + 1])
    model.take_sparse_delta()
    rows, done = [], 0
    for target in sweeps:
        model.refine(target - done - 1, threads=1, progress=False)
        model.take_sparse_delta()
        model.refine(1, threads=1, progress=False)
        done = target
        index, change = model.take_sparse_delta()
        rows.append((target, len(index) / (V * K), index.nbytes + change.nbytes))
    return rows


def text_runs(shard_counts, sweeps: int = 30, K: int = 50, settings=((1, True),)) -> list[dict]:
    """ShardedModel at each (sync_every, overlap) in `settings`, then tomotopy, per shard count."""
    docs, V, poses, words, offsets = text_corpus()
    n_tokens = sum(d.size for d in docs)
    rows = []
    for shards in shard_counts:
        for sync_every, overlap in settings:
            row = text_sharded(docs, V, (poses, words, offsets), shards, sync_every, overlap, sweeps, K)
            rows.append(dict(row, tokens_per_s=n_tokens * sweeps / row.pop("seconds")))
        result = compare_peers.run_in_subprocess({"trainer": "tomotopy", "corpus": "big", "k": K, "sweeps": sweeps,
                                                  "threads": shards})
        rows.append({"label": f"tomotopy PARTITION, {shards} workers", "cores": shards,
                     "tokens_per_s": result["tokens_per_second"], "ll": result["log_likelihood"]})
    return rows


def text_sharded(docs, V: int, data, shards: int, sync_every: int, overlap: bool, sweeps: int, K: int) -> dict:
    poses, words, offsets = data
    with ShardedModel(V, K, shards=shards, pose="t", alpha=compare_peers.ALPHA, beta=compare_peers.BETA,
                      g_sigma=0.0, seed=3, checkpoint_every=0, sync_every=sync_every, overlap=overlap) as model:
        model.add_many(poses, words, offsets)
        model.sync_seconds.clear()
        start = time.perf_counter()
        model.refine(sweeps)
        seconds = time.perf_counter() - start
        sync_ms = 1e3 * float(np.median(model.sync_seconds))
        cell_poses, cell_offsets, _, labels = model.cell_arrays()
        order = np.argsort(cell_poses[:, 0], kind="stable")
        label_list = [labels[cell_offsets[i]:cell_offsets[i + 1]] for i in order]
        word_topic, doc_topic = compare_peers.counts_from_labels(docs, label_list, K, V)
    ll = compare_peers.per_token_log_likelihood(docs, word_topic, doc_topic, compare_peers.ALPHA, compare_peers.BETA)
    label = f"ShardedModel {shards} x 1, sync_every {sync_every}, {'overlapped' if overlap else 'barrier'}"
    return {"label": label, "cores": shards, "seconds": seconds, "ll": ll, "sync_ms": sync_ms}


def plot(rows: list[dict], single: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shards = [r for r in rows if r["label"].endswith("x 1 thread(s)")]
    p = [r["cores"] for r in shards]
    fig, (left, right) = plt.subplots(1, 2, figsize=(7.5, 2.8), dpi=90)
    left.plot(p, [r["tokens_per_s"] / single["tokens_per_s"] for r in shards], "o-", label="shards x 1 thread")
    left.plot(p, [0.75 * x for x in p], "--", color="grey", label="0.75 P")
    left.set_xlabel("P")
    left.set_ylabel("speed-up vs one thread")
    left.legend(fontsize=7)
    for r in [single, *shards]:
        right.plot(CHECKPOINTS, [r["ll"][c] for c in CHECKPOINTS], "o-", label=r["label"].replace(" thread(s)", ""))
    right.set_xlabel("sweeps")
    right.set_ylabel("log-likelihood per token")
    right.legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(path)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--synthetic", action="store_true", help="synthetic frames even where vtest.avi exists")
    parser.add_argument("--shards", type=int, nargs="+", default=[2, 4, 8, 16])
    parser.add_argument("--parts", nargs="+", choices=PARTS, default=list(PARTS),
                        help="scaling: P shards x 1 thread; same-cores: P x T against P * T threads")
    parser.add_argument("--text-shards", type=int, nargs="+", default=[4, 8])
    parser.add_argument("--sync-every", type=int, nargs="+", default=[1], help="of the text runs")
    parser.add_argument("--plot", type=Path)
    args = parser.parse_args(argv)

    import ray

    cores = os.cpu_count() or 1
    ray.init(num_cpus=max(cores, max(args.shards) * 2), include_dashboard=False, log_to_driver=False,
             logging_level="ERROR")
    print(f"# {datetime.datetime.now():%Y-%m-%d %H:%M}, {cores} cores, {compare_peers.cpu_model()}, "
          f"Ray {ray.__version__}, load average {os.getloadavg()[0]:.1f}")
    rows: list[dict] = []
    if "scaling" in args.parts or "same-cores" in args.parts:
        data, name = camera_data(args.frames, args.synthetic)
        print(f"camera data: {name}, {len(data[0])} cells, {len(data[1]) / 1e6:.1f} M words; "
              f"K = {K_CAMERA}, V = {V_CAMERA}, g_sigma 0.5")
        single = run_single(data, 1, seed=7)
        rows = [single]
        if "scaling" in args.parts:
            rows += [run_sharded(data, p, 1, seed=7) for p in args.shards]
        if "same-cores" in args.parts:
            for shards, threads in ((2, 2), (4, 2), (8, 2)):
                if shards * threads <= cores:
                    rows.append(run_single(data, shards * threads, seed=7))
                    rows.append(run_sharded(data, shards, threads, seed=7))
        print()
        print("| run | cores | Mtok/s | speed-up vs 1 thread | LL @10 | @20 | @40 | merge ms (shard / sync) | halo share |")
        print("|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            merge = f"{r['merge_ms']:.1f} / {r['merge_wall_ms']:.1f}" if "merge_ms" in r else ""
            halo = f"{100 * r['halo_share']:.0f}%" if "halo_share" in r else ""
            print(f"| {r['label']} | {r['cores']} | {r['tokens_per_s'] / 1e6:.1f} | "
                  f"{r['tokens_per_s'] / single['tokens_per_s']:.2f} | "
                  + " | ".join(f"{r['ll'][c]:.4f}" for c in CHECKPOINTS) + f" | {merge} | {halo} |")
        print(f"(load average {os.getloadavg()[0]:.1f})")

    if "merge" in args.parts:
        print()
        for shards in (4, 8):
            cost = merge_cost(shards)
            print(f"merge at V = {cost['V']}, K = {cost['K']}, {cost['shards']} shards: {cost['shard_ms']:.1f} ms "
                  f"per shard (apply, take, ghosts), {cost['wall_ms']:.1f} ms per sync beyond the slowest "
                  f"shard's sweep (the shards' merge, Ray's round trip and the driver's sum)")
        print(f"(load average {os.getloadavg()[0]:.1f})")

    if "text" in args.parts:
        print()
        print("text, K = 50, gensim head500 tiled (3 M tokens), 30 sweeps")
        print("| run | cores | Mtok/s | log-lik per token | sync ms per round |")
        print("|---|---|---|---|---|")
        for r in text_runs(args.text_shards, settings=[(e, o) for e in args.sync_every for o in (True, False)]):
            sync = f"{r['sync_ms']:.1f}" if "sync_ms" in r else ""
            print(f"| {r['label']} | {r['cores']} | {r['tokens_per_s'] / 1e6:.1f} | {r['ll']:.4f} | {sync} |")
        print(f"(load average {os.getloadavg()[0]:.1f})")

    if "density" in args.parts:
        print()
        print("one shard's delta of one sweep, text, K = 50, 8 shards' share of the corpus")
        print("| after sweeps | entries moved | bytes on the wire |")
        print("|---|---|---|")
        for done, moved, size in delta_density():
            print(f"| {done} | {100 * moved:.1f}% | {size / 1e6:.2f} MB |")

    if args.plot and any(r["label"].endswith("x 1 thread(s)") for r in rows):
        plot(rows, rows[0], args.plot)
        print(f"\nplot written to {args.plot}")
    ray.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
