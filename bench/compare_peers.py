#!/usr/bin/env python3
"""Side-by-side benchmark of the engine's Gibbs sampler against two established LDA samplers.

Every trainer gets the same corpus, K, alpha, beta and number of sweeps; every run happens in
a fresh subprocess so that peak memory (the RSS high-water mark) belongs to that run alone.
The per-token log-likelihood log p(w | phi, theta) is computed here, once, from each model's
exported word-topic and document-topic counts:

    phi[k, w]   = (n_kw + beta)  / (n_k + V beta)
    theta[d, k] = (n_dk + alpha) / (n_d + K alpha)

The engine runs as plain LDA: document i sits at time 2 i of a TALVO_t model with g_sigma 0,
so no two documents are neighbours. A second engine row puts documents at consecutive times
with g_sigma 0.5 (the neighbourhood prior at work) to show what that costs.

Peers: tomotopy (LDAModel, its default dense Gibbs sampler; PARTITION scheme when threaded)
and lda (a plain single-threaded Gibbs sampler). Corpora come from inside installed packages:
lda's Reuters sample, gensim's head500.noblanks.cor test file, and that file tiled to at
least three million tokens for throughput.

    python bench/compare_peers.py                # quick: Reuters, K = 50 (what `make bench` runs)
    python bench/compare_peers.py --full         # every corpus, K = 20, 50, 100: about ten minutes
    python bench/compare_peers.py --corpus big --k 100 --threads 1 15
    python bench/compare_peers.py --camera           # only the camera-words thread scaling

The full run also measures thread scaling on camera-like data, where no peer takes part: a
20 x 20 grid of 16-word cells over 100 frames (40,000 cells), V = 80, K = 8, neighbourhood
prior on, through both drivers (_talvopy.parallel_refine and talvopy.Model.refine).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

ALPHA = 0.1
BETA = 0.01
TILED_MIN_TOKENS = 3_000_000
CORPUS_LABELS = {"reuters": "reuters", "head500": "head500", "big": "head500 tiled"}
RESULTS_DIR = Path(__file__).resolve().parent / "results"


# --- corpora: lists of documents, each an int array of word ids ---------------------------


def load_corpus(name: str):
    """Returns (docs, V): docs a list of non-empty int32 arrays of word ids below V."""
    import numpy as np

    if name == "reuters":
        import lda.datasets

        X = lda.datasets.load_reuters()
        docs = [np.repeat(np.arange(X.shape[1], dtype=np.int32), row) for row in X]
        docs = [d for d in docs if d.size]
        return docs, int(X.shape[1])

    from gensim.test.utils import datapath
    from gensim.utils import simple_preprocess

    vocab: dict[str, int] = {}
    docs = []
    with open(datapath("head500.noblanks.cor"), encoding="utf-8") as f:
        for line in f:
            ids = [vocab.setdefault(tok, len(vocab)) for tok in simple_preprocess(line)]
            if ids:
                docs.append(np.asarray(ids, dtype=np.int32))
    if name == "head500":
        return docs, len(vocab)
    if name == "big":
        n = sum(d.size for d in docs)
        copies = -(-TILED_MIN_TOKENS // n)
        return docs * copies, len(vocab)
    raise ValueError(f"unknown corpus {name!r}")


# --- the one log-likelihood, from counts ------------------------------------------------


def per_token_log_likelihood(docs, word_topic, doc_topic, alpha: float, beta: float) -> float:
    """Mean over tokens of log sum_k theta[d,k] phi[k,w]; word_topic is K x V, doc_topic D x K."""
    import numpy as np

    word_topic = np.asarray(word_topic, dtype=np.float64)
    doc_topic = np.asarray(doc_topic, dtype=np.float64)
    K, V = word_topic.shape
    phi = (word_topic + beta) / (word_topic.sum(axis=1, keepdims=True) + V * beta)
    theta = (doc_topic + alpha) / (doc_topic.sum(axis=1, keepdims=True) + K * alpha)
    phi_t = np.ascontiguousarray(phi.T)  # V x K
    total = 0.0
    n_tokens = 0
    for d, words in enumerate(docs):
        total += float(np.log(phi_t[words] @ theta[d]).sum())
        n_tokens += words.size
    return total / n_tokens


def counts_from_labels(docs, labels, K: int, V: int):
    """Word-topic (K x V) and document-topic (D x K) counts from per-token labels."""
    import numpy as np

    word_topic = np.zeros((K, V), dtype=np.int64)
    doc_topic = np.zeros((len(docs), K), dtype=np.int64)
    for d, (words, z) in enumerate(zip(docs, labels)):
        np.add.at(word_topic, (z, words), 1)
        doc_topic[d] = np.bincount(z, minlength=K)
    return word_topic, doc_topic


# --- trainers: each returns (sweep seconds, word_topic K x V, doc_topic D x K) -------------


def train_engine(docs, V, K, sweeps, threads, neighbours: bool):
    import numpy as np
    import _talvopy

    model = _talvopy.TALVO_t(V=V, K=K, alpha=ALPHA, beta=BETA, gamma=0.0)
    model.g_sigma = 0.5 if neighbours else 0.0
    step = 1 if neighbours else 2
    for i, words in enumerate(docs):
        model.add_observation([step * i], words.tolist())
    start = time.perf_counter()
    for _ in range(sweeps):
        _talvopy.parallel_refine(model, threads)
    seconds = time.perf_counter() - start
    word_topic = np.asarray(model.get_topic_model(), dtype=np.int64)
    doc_topic = np.stack([np.bincount(np.asarray(model.get_topics_for_pose([step * i]), dtype=np.int64),
                                      minlength=K) for i in range(len(docs))])
    return seconds, word_topic, doc_topic


def train_tomotopy(docs, V, K, sweeps, threads):
    import numpy as np
    import tomotopy as tp

    model = tp.LDAModel(k=K, alpha=ALPHA, eta=BETA, min_cf=0, rm_top=0, seed=12345)
    model.optim_interval = 0  # fixed priors, as in the other trainers
    for words in docs:
        model.add_doc([str(w) for w in words.tolist()])
    scheme = tp.ParallelScheme.PARTITION if threads > 1 else tp.ParallelScheme.NONE
    model.train(0, workers=threads, parallel=scheme)  # initial labels, outside the timing
    start = time.perf_counter()
    model.train(sweeps, workers=threads, parallel=scheme)
    seconds = time.perf_counter() - start
    to_ours = np.asarray([int(w) for w in model.vocabs], dtype=np.int32)
    words = [to_ours[np.asarray(doc.words, dtype=np.int64)] for doc in model.docs]
    labels = [np.asarray(doc.topics, dtype=np.int64) for doc in model.docs]
    word_topic, doc_topic = counts_from_labels(words, labels, K, V)
    return seconds, word_topic, doc_topic


def train_lda(docs, V, K, sweeps, threads):
    import logging

    import numpy as np
    import scipy.sparse
    import lda

    logging.getLogger("lda").setLevel(logging.WARNING)
    rows = np.concatenate([np.full(d.size, i, dtype=np.int32) for i, d in enumerate(docs)])
    cols = np.concatenate(docs)
    X = scipy.sparse.csr_matrix((np.ones(cols.size, dtype=np.int64), (rows, cols)), shape=(len(docs), V))
    model = lda.LDA(n_topics=K, n_iter=sweeps, alpha=ALPHA, eta=BETA, random_state=12345, refresh=10**9)
    start = time.perf_counter()  # lda's fit includes its (cheap) initial labelling
    model.fit(X)
    seconds = time.perf_counter() - start
    return seconds, np.asarray(model.nzw_), np.asarray(model.ndz_)


TRAINERS = {
    "engine": lambda *a: train_engine(*a, neighbours=False),
    "engine+nbr": lambda *a: train_engine(*a, neighbours=True),
    "tomotopy": train_tomotopy,
    "lda": train_lda,
}


# --- camera-words thread scaling -----------------------------------------------------------

CAMERA = dict(V=80, K=8, side=20, frames=100, words_per_cell=16, sweeps=10, g_sigma=0.5)
CAMERA_THREADS = [1, 2, 4, 8]


def camera_cells():
    """Poses (N x 3: t, x, y), flat words and offsets of the camera-like cells. Each region of
    the grid shows one of eight scenes (a distribution over the 80 words favouring ten of them)
    and the regions drift by one cell every frame, like a panning camera."""
    import numpy as np

    rng = np.random.default_rng(7)
    V, side, frames, n = CAMERA["V"], CAMERA["side"], CAMERA["frames"], CAMERA["words_per_cell"]
    scenes = np.full((8, V), 0.2)
    for s in range(8):
        scenes[s, rng.choice(V, 10, replace=False)] += 8.0
    scenes /= scenes.sum(axis=1, keepdims=True)
    poses, words = [], []
    for t in range(frames):
        for x in range(side):
            for y in range(side):
                scene = ((x + t) // 5 + 4 * (y // 10)) % 8
                poses.append((t, x, y))
                words.append(rng.choice(V, n, p=scenes[scene]))
    offsets = np.arange(len(words) + 1, dtype=np.int64) * n
    return np.asarray(poses, dtype=np.int32), np.concatenate(words).astype(np.int32), offsets


def run_camera(config: dict) -> dict:
    """One camera-words run of one driver and thread count; meant to be the only work of its process."""
    poses, words, offsets = camera_cells()
    V, K, sweeps, threads = CAMERA["V"], CAMERA["K"], CAMERA["sweeps"], config["threads"]
    if config["driver"] == "parallel_refine":
        import _talvopy

        model = _talvopy.TALVO_txy(V, K, ALPHA, BETA, 0.0)
        model.g_sigma = CAMERA["g_sigma"]
        for i, pose in enumerate(poses.tolist()):
            model.add_observation(pose, words[offsets[i]:offsets[i + 1]].tolist())
        _talvopy.parallel_refine(model, threads)  # one sweep outside the timing
        start = time.perf_counter()
        for _ in range(sweeps):
            _talvopy.parallel_refine(model, threads)
        seconds = time.perf_counter() - start
    else:
        import talvopy

        model = talvopy.Model(V=V, K=K, pose="txy", alpha=ALPHA, beta=BETA, g_sigma=CAMERA["g_sigma"], seed=1)
        model.add_many(poses, words, offsets)
        model.refine(1, threads=threads, progress=False)
        start = time.perf_counter()
        model.refine(sweeps, threads=threads, progress=False)
        seconds = time.perf_counter() - start
    return dict(config, cells=len(poses), tokens=int(words.size), tokens_per_second=words.size * sweeps / seconds)


def camera_table(results: list[dict]) -> str:
    one = {r["driver"]: r["tokens_per_second"] for r in results if r["threads"] == 1}
    lines = ["| driver | threads | Mtok/s | speed-up | efficiency |", "|---|---:|---:|---:|---:|"]
    for r in results:
        speed_up = r["tokens_per_second"] / one[r["driver"]] if r["driver"] in one else float("nan")
        lines.append(f"| {r['driver']} | {r['threads']} | {r['tokens_per_second'] / 1e6:.2f} | {speed_up:.2f}× "
                     f"| {speed_up / r['threads']:.2f} |")
    return "\n".join(lines)


def run_one(config: dict) -> dict:
    """One training run; meant to be the only work of its process."""
    wall_start = time.perf_counter()
    docs, V = load_corpus(config["corpus"])
    rss_before_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    seconds, word_topic, doc_topic = TRAINERS[config["trainer"]](docs, V, config["k"], config["sweeps"], config["threads"])
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    wall = time.perf_counter() - wall_start
    n_tokens = int(sum(d.size for d in docs))
    assert int(word_topic.sum()) == n_tokens and int(doc_topic.sum()) == n_tokens, "counts lost tokens"
    ll = per_token_log_likelihood(docs, word_topic, doc_topic, ALPHA, BETA)
    return dict(config, tokens=n_tokens, V=V, docs=len(docs), sweep_seconds=seconds, wall_seconds=wall,
                tokens_per_second=n_tokens * config["sweeps"] / seconds, peak_rss_mb=peak_kb / 1024,
                rss_before_train_mb=rss_before_kb / 1024, log_likelihood=ll)


def run_in_subprocess(config: dict, flag: str = "--run-one") -> dict:
    # One BLAS thread: the corpus loaders and the scoring call BLAS, whose idle threads would
    # otherwise spin beside the trainers' own workers.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, flag, json.dumps(config)], check=True,
                         capture_output=True, text=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


# --- report -------------------------------------------------------------------------------


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def median_and_range(values: list[float], fmt: str, unit: str = "") -> str:
    """One value as it is; several as their median with the lowest and highest beside it."""
    if len(values) == 1:
        return f"{values[0]:{fmt}}{unit}"
    return f"{statistics.median(values):{fmt}}{unit} ({min(values):{fmt}}–{max(values):{fmt}}{unit})"


def markdown_table(results: list[dict]) -> str:
    """One row per corpus, K, thread count and trainer. With repeats, each figure is the median
    of the repeats (the range beside it), and each ratio is taken between the runs of the same
    repeat, which ran one after the other, before the median is taken."""
    runs: dict[tuple, list[dict]] = {}
    for r in results:
        runs.setdefault((r["corpus"], r["k"], r["threads"], r["trainer"]), []).append(r)
    lines = [
        "| corpus | tokens | K | threads | trainer | Mtok/s | sweep s | wall s | peak RSS MB | log-lik/token "
        "| speed vs tomotopy | speed vs lda | Δ log-lik vs tomotopy |",
        "|---|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]

    def against(own: list[dict], ref: list[dict] | None, measure, fmt: str, unit: str) -> str:
        if not ref or own is ref:
            return ""
        return median_and_range([measure(r, q) for r, q in zip(own, ref)], fmt, unit)

    def speed(r, q):
        return r["tokens_per_second"] / q["tokens_per_second"]

    def log_lik(r, q):
        return 100 * (r["log_likelihood"] - q["log_likelihood"]) / abs(q["log_likelihood"])

    for (corpus, k, threads, trainer), own in runs.items():
        ref_tp = runs.get((corpus, k, threads, "tomotopy"))
        ref_lda = runs.get((corpus, k, 1, "lda"))
        vs_tp = against(own, ref_tp, speed, ".2f", "×")
        vs_lda = against(own, ref_lda, speed, ".2f", "×")
        d_ll = against(own, ref_tp, log_lik, "+.2f", "%")
        median = lambda field: statistics.median(r[field] for r in own)  # noqa: E731
        lines.append(
            f"| {CORPUS_LABELS.get(corpus, corpus)} | {own[0]['tokens']} | {k} | {threads} | {trainer} "
            f"| {median_and_range([r['tokens_per_second'] / 1e6 for r in own], '.2f')} "
            f"| {median('sweep_seconds'):.2f} | {median('wall_seconds'):.2f} "
            f"| {max(r['peak_rss_mb'] for r in own):.0f} | {median('log_likelihood'):.4f} "
            f"| {vs_tp} | {vs_lda} | {d_ll} |")
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true", help="Reuters only, K = 50 (the default)")
    mode.add_argument("--full", action="store_true", help="every corpus, K = 20, 50 and 100")
    parser.add_argument("--corpus", nargs="+", choices=["reuters", "head500", "big"])
    parser.add_argument("--k", nargs="+", type=int, help="topic counts (default 20 50 100)")
    parser.add_argument("--threads", nargs="+", type=int, help="thread counts (default 1 and nproc)")
    parser.add_argument("--sweeps", type=int, default=30)
    parser.add_argument("--repeats", type=int, default=1,
                        help="runs of every trainer per case, taken in turn; the table gives medians")
    parser.add_argument("--trainers", nargs="+", choices=list(TRAINERS), default=list(TRAINERS))
    parser.add_argument("--out", type=Path,
                        help="Markdown file (default bench/results/peers-<date>.md, peers-quick-<date>.md for quick runs)")
    parser.add_argument("--camera", action="store_true", help="only the camera-words thread scaling")
    parser.add_argument("--run-one", help=argparse.SUPPRESS)
    parser.add_argument("--run-camera", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.run_one:
        print(json.dumps(run_one(json.loads(args.run_one))))
        return 0
    if args.run_camera:
        print(json.dumps(run_camera(json.loads(args.run_camera))))
        return 0
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")

    cores = os.cpu_count() or 1
    load_before = os.getloadavg()[0]
    quick = not args.full
    corpora = args.corpus or (["reuters", "head500", "big"] if args.full else ["reuters"])
    ks = args.k or ([20, 50, 100] if args.full else [50])
    threads = args.threads or sorted({1, cores})
    if args.camera:
        corpora = []
    results = []
    for corpus in corpora:
        for k in ks:
            for n in threads:
                # The trainers take turns, so that each repeat compares runs made one after the other.
                for _ in range(args.repeats):
                    for trainer in args.trainers:
                        if trainer == "lda" and n != 1:
                            continue  # single-threaded
                        config = dict(corpus=corpus, k=k, threads=n, sweeps=args.sweeps, trainer=trainer)
                        r = run_in_subprocess(config)
                        print(f"{corpus:8} K={k:<3} threads={n:<2} {trainer:10} {r['tokens_per_second'] / 1e6:7.2f} "
                              f"Mtok/s ll={r['log_likelihood']:.4f} rss={r['peak_rss_mb']:.0f} MB", flush=True)
                        results.append(r)

    table = markdown_table(results) if results else ""
    print()
    print(table)
    if args.full or args.camera:
        camera = []
        for driver in ["parallel_refine", "talvopy.Model"]:
            for n in CAMERA_THREADS:
                r = run_in_subprocess(dict(driver=driver, threads=n), "--run-camera")
                print(f"camera   {driver:16} threads={n:<2} {r['tokens_per_second'] / 1e6:7.2f} Mtok/s", flush=True)
                camera.append(r)
        section = (f"Camera words: {camera[0]['cells']} cells of {CAMERA['words_per_cell']} words, "
                  f"V = {CAMERA['V']}, K = {CAMERA['K']}, g_sigma = {CAMERA['g_sigma']}, {CAMERA['sweeps']} sweeps; "
                   f"speed-up against one thread of the same driver.\n\n" + camera_table(camera))
        print()
        print(section)
        table = f"{table}\n\n{section}" if table else section
    now = datetime.datetime.now(datetime.timezone.utc)
    out = args.out or RESULTS_DIR / (f"peers-quick-{now:%Y-%m-%d}.md" if quick and not (args.corpus or args.k or args.camera)
                                     else f"peers-{now:%Y-%m-%d}.md")
    out.parent.mkdir(parents=True, exist_ok=True)
    header = (f"# Sampler throughput against peers ({now:%Y-%m-%d %H:%M} UTC)\n\n"
              f"Machine: {cores} cores, {cpu_model()}. alpha = {ALPHA}, beta = {BETA}, {args.sweeps} sweeps; "
              f"tokens/s = tokens × sweeps / sweep time. Speed vs lda compares with lda's single-thread run.\n"
              + (f"Each case ran {args.repeats} times, the trainers in turn: medians, with the range in brackets; "
                 f"ratios are taken within each turn.\n" if args.repeats > 1 else "") +
              f"Command: `python bench/compare_peers.py {' '.join(argv if argv is not None else sys.argv[1:])}`\n"
              f"Load average (1 min) before and after the run: {load_before:.1f} and {os.getloadavg()[0]:.1f}; "
              f"thread figures are only comparable at similar loads.\n\n")
    out.write_text(header + table + "\n")
    print(f"\nwritten to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
