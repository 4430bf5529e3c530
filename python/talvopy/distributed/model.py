"""`ShardedModel`: the user's face of a topic model spread over shard actors.

It checks every call, asks `placement` where cells go, runs sweeps through the round
scheduler (`rounds`), reads from the shards, and saves through `archive`; `recovery` keeps
the shard actors going when one of them dies.
"""

from __future__ import annotations

import dataclasses
import logging
import math
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..checks import POSE_SIZES, checked_batch, thread_count, whole_number
from ..model import ranked_words
from ..options import ModelOptions
from . import archive
from .archive import PathLike
from .placement import STRIPE_AXES, Placement, Pose, Stripes
from .recovery import ShardGroup
from .exchange import MAX_COUNTS, Exchange
from .rounds import Scheduler
from .shard import Shard, options_of_shards, ray_module, shard_result

__all__ = ["ShardedModel"]

# The keyword settings of a shard's model; V, K and pose are arguments of their own.
_MODEL_OPTIONS = {field.name for field in dataclasses.fields(ModelOptions)} - {"V", "K", "pose"}


class ShardedModel:
    """A topic model whose cells are spread over `shards` Ray actors by region.

    Parameters
    ----------
    V, K : int
        Vocabulary size and number of topics, as for `talvopy.Model`.
    shards : int
        Number of shard actors.
    pose : {"txy", "t", "xy"}
        What a pose is, as for `talvopy.Model`.
    shard_by : "x", "y", "t", "key", Stripes or callable
        Which shard owns a cell. A coordinate name cuts that coordinate into stripes sized so
        that the first batch of cells fills all shards (default "x", or "t" for time-only
        poses). A callable takes an (N, D) int32 array of poses and returns N shard numbers in
        [0, shards); it must give a pose the same shard every time. "key": the caller gives
        each cell's shard in `add_many(..., shard=...)`, e.g. the robot that saw it.
    sync_every : int
        Sweeps between merges of the shards' counts; `refine` also merges when it ends.
    address : str or None
        None joins the Ray of this process or starts a local one (stopped again by `close`);
        an address such as "ray://head:10001" or "head:6379" joins a running cluster.
    threads_per_shard : int
        Worker threads of each shard's sweeps (and CPUs reserved per actor).
    checkpoint_every : int
        Merges between checkpoints of the shards (0: only after intake). A shard that dies
        redoes the sweeps since its checkpoint.
    overlap : bool
        Whether a shard sweeps its next round while the others' deltas of its last one are
        still being summed (True), or waits for that sum (False). With overlap, a shard starting
        round r + 2 has taken in every shard's moves up to round r, but not the others' moves
        of round r + 1: one round of staleness, as in AD-LDA. It pays where a sweep is short
        against a merge (a large vocabulary, few words per shard) and costs convergence where
        a sweep moves a large share of the counts (a small vocabulary). Either way every call
        ends with every shard holding exactly the counts of all shards' labels.
    **model_options
        alpha, beta, gamma, g_sigma, auto_topics, seed: as for `talvopy.Model`. With a seed,
        shard 0 uses it and shard s a value derived from it, so a run with one shard equals a
        single seeded `Model` sweep for sweep.

    Counts are exact after every call: `topic_word` equals the counts of all shards' labels.
    """

    # The body of every shard actor. A subclass of ShardedModel may name a subclass of Shard
    # here (the tests do, to make a shard fail at a chosen step).
    shard_class: type[Shard] = Shard

    def __init__(self, V: int, K: int, *, shards: int, pose: str = "txy",
                 shard_by: str | Stripes | Callable[[NDArray[np.int32]], ArrayLike] | None = None,
                 sync_every: int = 1, address: str | None = None, threads_per_shard: int = 1,
                 checkpoint_every: int = 10, overlap: bool = False, **model_options: Any) -> None:
        n_shards = whole_number(shards, "shards", 1)
        sync = whole_number(sync_every, "sync_every", 1)
        threads = thread_count(threads_per_shard, "threads_per_shard")
        every = whole_number(checkpoint_every, "checkpoint_every", 0)
        if pose not in POSE_SIZES:
            raise ValueError(f'pose must be "t", "txy" or "xy", got {pose!r}')
        if shard_by is None:
            shard_by = "t" if pose == "t" else "x"
        if isinstance(shard_by, str):
            if shard_by != "key" and (shard_by not in STRIPE_AXES or (pose == "t" and shard_by != "t")):
                allowed = '"t", "key"' if pose == "t" else '"x", "y", "t", "key"'
                raise ValueError(f"shard_by must be {allowed} or a callable for pose {pose!r}, got {shard_by!r}")
        elif isinstance(shard_by, Stripes):
            if shard_by.shards != n_shards or (pose == "t" and shard_by.axis != "t"):
                raise ValueError(f"shard_by {shard_by!r} must cut {'t' if pose == 't' else 'x, y or t'} into "
                                 f"stripes for {n_shards} shards")
        elif not callable(shard_by):
            raise TypeError(f"shard_by must be a coordinate name or a callable, got {type(shard_by).__name__}")
        unknown = set(model_options) - _MODEL_OPTIONS
        if unknown:
            raise TypeError(f"unknown model option(s): {', '.join(sorted(unknown))}")
        # Every setting is checked before any actor starts.
        options = ModelOptions(V, K, pose=pose, **model_options)
        if options.V * options.K > MAX_COUNTS:
            raise ValueError(f"shards exchange at most 2**32 word-topic counts; V * K = {options.V * options.K}")
        if not isinstance(overlap, bool):
            raise TypeError(f"overlap must be True or False, got {overlap!r}")
        self._start(options, n_shards, shard_by, sync, threads, every, overlap, address)
        self._group.start([None] * n_shards)

    # --- set-up ---

    def _start(self, options: ModelOptions, n_shards: int, shard_by: Any, sync: int, threads: int, every: int,
               overlap: bool, address: str | None) -> None:
        if address is not None and not isinstance(address, str):
            raise TypeError(f"address must be a string or None, got {type(address).__name__} {address!r}")
        ray = ray_module()
        owns_ray = False
        if not ray.is_initialized():
            if address is None:
                ray.init(include_dashboard=False, logging_level=logging.WARNING, log_to_driver=False)
                owns_ray = True
            else:
                ray.init(address=address, logging_level=logging.WARNING)
        # Each actor reserves its threads' CPUs; actors that the cluster can never place would
        # wait for them for ever.
        needed, cpus = n_shards * threads, ray.cluster_resources().get("CPU", 0)
        if needed > cpus:
            if owns_ray:
                ray.shutdown()
            raise ValueError(f"{n_shards} shard(s) of {threads} thread(s) need {needed} CPUs; "
                             f"the Ray cluster has {cpus:g}")
        shard_options = options_of_shards(options, n_shards)
        self._options = options
        self._V, self._K, self._pose = options.V, options.K, options.pose
        self._pose_size = options.pose_size
        self._sync_every, self._checkpoint_every = sync, every
        self._owns_ray = owns_ray
        self._closed = False
        self._placement = Placement(len(shard_options), self._pose_size, shard_by)
        self._exchange = Exchange(self._V, self._K, len(shard_options))
        self._group = ShardGroup(self.shard_class, shard_options, threads, self._placement, self._exchange)
        self._scheduler = Scheduler(self._group, sync, overlap)
        self._sweeps_done = 0
        self._syncs = 0  # merges that ended sweeps; checkpoints follow every checkpoint_every of them

    @property
    def _live(self) -> list[Any]:
        if self.__dict__.get("_group") is None:
            raise TypeError("this ShardedModel was never initialised: create it with ShardedModel(V, K, shards=...)")
        if self._closed:
            raise ValueError("this ShardedModel is closed")
        if self._group.broken:
            raise RuntimeError(self._group.broken)
        return self._group.actors

    @property
    def _actors(self) -> list[Any]:
        return self._group.actors

    @property
    def _halo(self) -> list[dict[int, NDArray[np.int32]]]:
        """Per shard, per target shard: the poses of the border cells the target holds as ghosts."""
        return self._placement.halo

    # --- parameters ---

    @property
    def V(self) -> int:
        self._live
        return self._V

    @property
    def K(self) -> int:
        self._live
        return self._K

    @property
    def pose(self) -> str:
        self._live
        return self._pose

    @property
    def pose_size(self) -> int:
        return POSE_SIZES[self.pose]

    @property
    def shards(self) -> int:
        return len(self._live)

    @property
    def sync_every(self) -> int:
        self._live
        return self._sync_every

    @property
    def shard_by(self) -> Any:
        """The assignment of cells to shards (None until the first cells fix the stripes)."""
        self._live
        return self._placement.assign

    @property
    def sweeps_done(self) -> int:
        self._live
        return self._sweeps_done

    @property
    def actors(self) -> list[Any]:
        """The shard actors (Ray actor handles), in shard order."""
        return list(self._live)

    @property
    def merge_seconds(self) -> list[float]:
        """Per merge, the most a shard spent merging (taking, applying, ghosts)."""
        return self._scheduler.merge_seconds

    @property
    def sync_seconds(self) -> list[float]:
        """Per round, its wall time beyond the slowest shard's sweeps (merging, Ray's round
        trip, the driver)."""
        return self._scheduler.sync_seconds

    @property
    def recoveries(self) -> list[str]:
        """What each recovery of a lost shard redid, as its warning said."""
        return self._group.recoveries

    def __len__(self) -> int:
        """Number of cells (ghosts not counted)."""
        return sum(cells for cells, _ in self._read(lambda s: self._actors[s].sizes.remote()).values())

    @property
    def n_words(self) -> int:
        """Words held by the shards' own cells."""
        return sum(words for _, words in self._read(lambda s: self._actors[s].sizes.remote()).values())

    def __repr__(self) -> str:
        if self.__dict__.get("_group") is None:
            return f"<{type(self).__name__} (not initialised)>"
        state = "closed" if self._closed else f"{self._sweeps_done} sweeps done"
        return (f"{type(self).__name__}(V={self._V}, K={self._K}, shards={len(self._actors)}, "
                f"pose={self._pose!r}, sync_every={self._sync_every}) ({state})")

    def _read(self, call: Callable[[int], Any], shards: Sequence[int] | None = None) -> dict[int, Any]:
        self._live
        return self._scheduler.read(call, shards)

    def _merge_and_checkpoint(self) -> None:
        self._scheduler.merge()
        self._scheduler.settle()
        self._scheduler.checkpoint()

    # --- intake ---

    def add_many(self, poses: ArrayLike, words: ArrayLike, offsets: ArrayLike, topics: ArrayLike | None = None, *,
                 shard: ArrayLike | None = None) -> None:
        """Add cells, as `Model.add_many`: each goes to the shard that owns its pose, and cells on
        a border are also sent, as ghosts, to the shards next door. With ``shard_by="key"``,
        `shard` gives each cell's shard (a robot's or a camera's number, say); a pose keeps the
        shard it was first given. The whole call is checked first; the counts are merged before
        it returns."""
        self._live
        pose_ids, offset_ids, word_ids, topic_ids = checked_batch(poses, words, offsets, topics, V=self._V,
                                                                  K=self._K, pose_size=self._pose_size)
        if self._placement.keyed != (shard is not None):
            raise ValueError("shard= gives each cell's shard; it is needed with shard_by='key' and only then")
        if len(pose_ids) == 0:
            return
        parts, new_halo = self._placement.place(pose_ids, word_ids, offset_ids, topic_ids, shard)
        group = self._group
        group.each(lambda s: group.actors[s].add_many.remote(*parts[s]), sorted(parts))
        # The borders grow once their cells are held, shard by shard, so that a shard rebuilt
        # meanwhile is sent only borders whose cells it holds.
        for s, fresh in new_halo.items():
            self._placement.extend_halo(s, fresh)
            group.each(lambda t: group.actors[t].set_halo.remote(self._placement.halo[t]), [s])
        self._merge_and_checkpoint()

    # --- refinement ---

    def refine(self, sweeps: int = 1) -> int:
        """Run `sweeps` sweeps on every shard, merging every `sync_every` sweeps and at the end;
        returns the number of words resampled (redone sweeps not counted)."""
        self._live
        sweeps = whole_number(sweeps, "sweeps", 0)
        every = self._checkpoint_every
        resampled = 0
        done = 0
        while done < sweeps:
            # Rounds up to the next checkpoint (or all of them) run as one stretch, then merged in full.
            rounds = (every - self._syncs % every) if every else -(-(sweeps - done) // self._sync_every)
            n = min(sweeps - done, rounds * self._sync_every)
            resampled += self._scheduler.sweep([n] * len(self._actors))
            self._syncs += -(-n // self._sync_every)
            self._sweeps_done += n
            done += n
            self._scheduler.flush()
            self._scheduler.settle()
            if every and self._syncs % every == 0:
                self._scheduler.checkpoint()
        return resampled

    # --- reading ---

    @property
    def topic_word(self) -> NDArray[np.int32]:
        """Word counts per topic, shape (K, V): every shard holds the same after a merge."""
        return np.asarray(self._read(lambda s: self._actors[s].topic_word.remote(), [0])[0])

    def shard_topic_words(self) -> list[NDArray[np.int32]]:
        """Each shard's own (K, V) counts; all equal between calls."""
        results = self._read(lambda s: self._actors[s].topic_word.remote())
        return [np.asarray(results[s]) for s in range(len(self._actors))]

    @property
    def topic_totals(self) -> NDArray[np.int64]:
        totals: NDArray[np.int64] = self.topic_word.sum(axis=1, dtype=np.int64)
        return totals

    @property
    def active_K(self) -> int:
        return int(self._read(lambda s: self._actors[s].active_K.remote(), [0])[0])

    def top_words(self, n: int = 10, vocabulary: Sequence[str] | None = None) -> list[list[Any]]:
        """As `Model.top_words`."""
        return ranked_words(self.topic_word[: self.active_K], n, vocabulary)

    def cell_arrays(self) -> tuple[NDArray[np.int32], NDArray[np.int64], NDArray[np.int32], NDArray[np.int32]]:
        """Every cell (ghosts excepted) at once: shard by shard, each in creation order."""
        results = self._read(lambda s: self._actors[s].cell_arrays.remote())
        parts = [results[s] for s in range(len(self._actors))]
        poses = np.concatenate([p[0] for p in parts]).reshape(-1, self._pose_size).astype(np.int32)
        lengths = np.concatenate([np.diff(p[1]) for p in parts]).astype(np.int64)
        offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
        return (poses, offsets, np.concatenate([p[2] for p in parts]).astype(np.int32),
                np.concatenate([p[3] for p in parts]).astype(np.int32))

    def cells(self) -> Iterator[tuple[Pose, NDArray[np.int32], NDArray[np.int32]]]:
        """(pose, words, labels) of every cell, shard by shard, each in creation order."""
        poses, offsets, words, labels = self.cell_arrays()
        for i, pose in enumerate(poses):
            yield tuple(int(c) for c in pose), words[offsets[i]:offsets[i + 1]], labels[offsets[i]:offsets[i + 1]]

    def perplexity(self) -> float:
        """Perplexity of all words, each cell scored by the shard that owns it."""
        results = self._read(lambda s: self._actors[s].own_log_likelihood.remote())
        log_likelihood = sum(v[0] for v in results.values())
        n_words = sum(v[1] for v in results.values())
        return math.exp(-log_likelihood / n_words) if n_words else math.nan

    # --- saving ---

    def save(self, path: PathLike) -> None:
        """Write every shard and the layout to one file (a zip archive)."""
        actors = self._live
        placement = self._placement
        if placement.assign is not None and not isinstance(placement.assign, Stripes):
            raise ValueError("a ShardedModel with a callable shard_by cannot be saved: its code is not data")
        shard_bytes = self._group.each(lambda s: actors[s].to_bytes.remote())
        meta = {"format": archive.FILE_FORMAT, "V": self._V, "K": self._K, "pose": self._pose,
                "options": archive.settings(self._options),
                "shard_options": [archive.settings(o) for o in self._group.options],
                "sync_every": self._sync_every, "checkpoint_every": self._checkpoint_every,
                "sweeps_done": self._sweeps_done, "overlap": self._scheduler.overlap,
                "stripe_axis": placement.stripe_axis,
                "stripes": None if placement.assign is None else placement.assign.to_json(),
                "halo": [sorted(placement.halo[s]) for s in range(len(actors))]}
        archive.write(path, archive.Saved(meta, self._exchange.merged.T, [shard_bytes[s] for s in range(len(actors))],
                                          placement.halo, placement.owner_of))

    @classmethod
    def load(cls, path: PathLike, *, address: str | None = None, threads_per_shard: int = 1) -> "ShardedModel":
        """A ShardedModel from a file written by `save`, on new actors. The whole file is checked
        first (ValueError naming what is wrong); no actor starts for a file that is refused."""
        threads = thread_count(threads_per_shard, "threads_per_shard")
        loaded = archive.read(path)
        layout = loaded.layout
        n = len(layout.shard_options)
        self = cls.__new__(cls)
        shard_by: Any = layout.stripe_axis if layout.stripes is None else layout.stripes
        self._start(layout.options, n, shard_by, layout.sync_every, threads, layout.checkpoint_every,
                    layout.overlap, address)
        self._exchange.merged = np.ascontiguousarray(loaded.merged.T)
        self._sweeps_done = layout.sweeps_done
        self._group.shard_sweeps = [layout.sweeps_done] * n
        self._group.checkpoint_sweep = [layout.sweeps_done] * n
        self._placement.restore(loaded.halo, loaded.owner_of)
        group = self._group
        group.start([(data, loaded.merged) for data in loaded.shards])
        shard_result([a.set_halo.remote(self._placement.halo[s]) for s, a in enumerate(group.actors)])
        group.exchange_halo()  # each shard learns which of its cells are ghosts of which shard
        self._scheduler.checkpoint()
        return self

    # --- life ---

    def close(self) -> None:
        """Stop the shard actors, and the local Ray if this model started it. Idempotent."""
        if self.__dict__.get("_group") is None or self._closed:
            return
        ray = ray_module()
        self._closed = True
        self._group.stop()
        if self._owns_ray and ray.is_initialized():
            ray.shutdown()

    def __enter__(self) -> "ShardedModel":
        self._live
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __reduce_ex__(self, protocol: Any) -> Any:
        raise TypeError("a ShardedModel holds live actors and cannot be pickled or copied; use save() and load()")

    def __copy__(self) -> Any:
        self.__reduce_ex__(None)

    def __deepcopy__(self, memo: Any) -> Any:
        self.__reduce_ex__(None)
