"""`ShardedModel`: one topic model spread over Ray actors, each owning a region of space.

Each shard is a Ray actor holding one `talvopy.Model` for the cells of its region. Shards
refine on their own and merge their word-topic counts every `sync_every` sweeps. A round is
one call per shard: it applies the merges it has not applied yet, sweeps, and sends the
change of its counts since it last sent one, as the counts that moved (a sparse delta); the
driver sums a round's changes as they arrive, and the sum (less each shard's own) is applied
by a later round, or at the end of the call, so after every call each shard holds exactly
the counts of all shards' labels. With overlap a shard sweeps its next round while its last
one is being summed. Cells on a region's border are also held, as ghost cells, by the shards
next door, so that the neighbourhood prior sees across borders; their topic counts are
refreshed at every merge. A shard that dies is rebuilt from its last checkpoint (its model's
bytes, kept in Ray's object store), the counts it had merged since are taken back out of
every other shard, and the sweeps it lost are redone; a warning says what was redone.

Needs Ray: ``pip install 'talvopy[distributed]'``.
"""

from __future__ import annotations

import io
import json
import logging
import math
import os
import time
import warnings
import zipfile
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _engine
from .checks import POSE_SIZES, checked_batch, int32_array, integer_array, whole_number
from .model import Model, ranked_words

__all__ = ["ShardedModel", "ShardRecoveredWarning"]

PathLike = Union[str, "os.PathLike[str]"]
Pose = tuple[int, ...]
SparseDelta = tuple[NDArray[np.uint32], NDArray[np.int32]]  # word-major indices, ascending, and changes
_STRIPE_AXES = {"t": 0, "x": 1, "y": 2}
_SEED_STEP = 0x9E3779B97F4A7C15  # spreads the shards' seeds over the 64-bit range
_FILE_FORMAT = "talvopy-sharded-1"
_SPARSE_COUNTS = 2**32  # sparse deltas address counts with 32-bit indices
_log = logging.getLogger(__name__)


class ShardRecoveredWarning(RuntimeWarning):
    """A shard actor died and was rebuilt from its checkpoint; the message says what was redone."""


def _ray() -> Any:
    try:
        import ray
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError("talvopy.distributed needs Ray: pip install 'talvopy[distributed]'") from error
    return ray


def _actor_lost_errors() -> tuple[type[BaseException], ...]:
    exceptions = _ray().exceptions
    return (exceptions.RayActorError, exceptions.ActorUnavailableError)


class Stripes:
    """Cells to shards by stripes of one coordinate: shard ((c - origin) // width) mod shards.

    Made from the first batch of cells when not given, so that its range of the coordinate
    fills exactly `shards` stripes; cells beyond that range go round the shards again.
    """

    def __init__(self, axis: str, origin: int, width: int, shards: int) -> None:
        self.axis, self.origin, self.width, self.shards = axis, int(origin), int(width), int(shards)

    @classmethod
    def covering(cls, axis: str, values: NDArray[Any], shards: int) -> "Stripes":
        low, high = int(values.min()), int(values.max())
        return cls(axis, low, max(1, math.ceil((high - low + 1) / shards)), shards)

    def __call__(self, poses: NDArray[np.int32]) -> NDArray[np.int64]:
        column = poses[:, _STRIPE_AXES[self.axis]].astype(np.int64)
        return ((column - self.origin) // self.width) % self.shards

    def to_json(self) -> dict[str, Any]:
        return {"axis": self.axis, "origin": self.origin, "width": self.width}

    def __repr__(self) -> str:
        return f"Stripes({self.axis!r}, origin={self.origin}, width={self.width}, shards={self.shards})"


class _Shard:
    """The body of one shard actor: a Model, the delta taken last, and its border cells."""

    def __init__(self, V: int, K: int, options: dict[str, Any], state: tuple[bytes, NDArray[np.int32]] | None) -> None:
        if state is None:
            self.model = Model(V, K, **options)
        else:
            data, snapshot = state
            self.model = Model.from_bytes(data)
            self.model.resume_deltas(snapshot)
        self.threads = 1
        self.halo: dict[int, NDArray[np.int32]] = {}  # shard -> poses of own cells it holds as ghosts
        self.words_due: set[int] = set()  # shards whose ghosts of this one need words, not just labels
        self.halo_ids: dict[int, NDArray[np.uint32]] = {}  # shard -> ids of the cells last sent there in full
        self.ghost_ids: dict[int, NDArray[np.uint32]] = {}  # shard -> ids of its cells held here, as it sends them
        self.taken: list[SparseDelta] = []  # deltas sent, oldest first, until a merge has taken them in
        self.fail_on: str | None = None
        self.fail_after = 0  # entries into fail_on to let pass first

    def _enter(self, method: str) -> None:
        if self.fail_on == method:
            if self.fail_after == 0:
                os._exit(1)  # a crash at a chosen step, for recovery tests
            self.fail_after -= 1

    def set_threads(self, threads: int) -> None:
        self.threads = threads

    def fail_next(self, method: str | None, after: int = 0) -> None:
        self.fail_on, self.fail_after = method, after

    def pid(self) -> int:
        return os.getpid()

    def add_many(self, poses: NDArray[np.int32], words: NDArray[np.int32], offsets: NDArray[np.int64],
                 topics: NDArray[np.int32] | None) -> None:
        self._enter("add_many")
        self.model.add_many(poses, words, offsets, topics)
        self.words_due = set(self.halo)  # border cells may have taken in words

    def set_halo(self, halo: dict[int, NDArray[np.int32]]) -> None:
        self.halo = dict(halo)
        self.words_due = set(self.halo)

    def refine(self, sweeps: int) -> int:
        self._enter("refine")
        return self.model.refine(sweeps, threads=self.threads, progress=False)

    def _halo_cells(self, targets: Sequence[int], counts_only: bool) -> dict[int, tuple[Any, ...]]:
        """The border cells for each target: (poses, offsets, words, labels) where the target's
        ghosts may lack words, else (None, None, None, their topic counts), cell for cell in the
        order of the last full send (all a ghost's labels are used for is its counts)."""
        messages = {}
        for target in targets:
            if counts_only and target not in self.words_due:
                counts = self.model.topic_counts(self.halo_ids[target])
                messages[target] = (None, None, None, counts.astype(_narrowest_unsigned(counts)))
            else:
                poses = self.halo[target]
                self.halo_ids[target] = self.model.cell_ids(poses)
                offsets, words, labels = self.model.export_cells(poses)
                messages[target] = (poses, offsets, words, labels)
            self.words_due.discard(target)
        return messages

    def step(self, merges: Sequence[tuple[Any, dict[int, tuple[Any, ...]], bool]], sweeps: int,
             targets: Sequence[int]) -> Any:
        """One round, in one call: applies the merges not applied yet (see `_apply_merges`), runs
        `sweeps` sweeps and returns (words resampled, its sparse delta since it last took one,
        the border labels for each target, (seconds sweeping, seconds merging))."""
        start = time.perf_counter()
        self._apply_merges(merges)
        self._enter("refine")
        refine_start = time.perf_counter()
        resampled = self.model.refine(sweeps, threads=self.threads, progress=False) if sweeps else 0
        refine_end = time.perf_counter()
        self._enter("take")
        taken = self.model.take_sparse_delta()
        self.taken.append(taken)
        messages = self._halo_cells(targets, counts_only=True)
        merging = (refine_start - start) + (time.perf_counter() - refine_end)
        return resampled, taken, messages, (refine_end - refine_start, merging)

    def _apply_merges(self, merges: Sequence[tuple[Any, dict[int, tuple[Any, ...]], bool]]) -> None:
        """Applies merges in the order they were made: each is (the sparse sum of the deltas of one
        round, the border labels from the shards next door, whether the sum holds this shard's
        own oldest delta not yet merged, which is then taken back out of it)."""
        if not merges:
            return
        self._enter("merge")
        totals = _ray().get([total for total, _ghosts, _own in merges])  # refs in a list are not fetched for us
        for (index, change), (_ref, ghosts, own) in zip(totals, merges):
            self.model.apply_sparse_delta(index, change, less=self.taken.pop(0) if own else None)
            self.set_ghosts(ghosts)

    def merge(self, merges: Sequence[tuple[Any, dict[int, tuple[Any, ...]], bool]]) -> float:
        """Applies the merges not applied yet, without sweeping; returns the seconds it took."""
        start = time.perf_counter()
        self._apply_merges(merges)
        return time.perf_counter() - start

    def halo_cells(self, targets: Sequence[int]) -> dict[int, tuple[Any, ...]]:
        return self._halo_cells(targets, counts_only=False)

    def set_ghosts(self, ghosts: dict[int, tuple[Any, ...]]) -> None:
        """Takes in border cells from the shards next door, keyed by the sending shard."""
        for source, (poses, offsets, words, labels) in ghosts.items():
            if words is None:
                self.model.refresh_ghost_counts(self.ghost_ids[source], labels)
            else:
                self.model.set_ghosts(poses, words, offsets, labels)
                self.ghost_ids[source] = self.model.cell_ids(poses)

    def apply_delta(self, delta: NDArray[np.int32]) -> None:
        """Adds a word-major (V, K) change."""
        self.model.apply_delta(delta, word_major=True)

    def merged_own_counts(self) -> NDArray[np.int64]:
        """Word-major (V, K) counts of this shard's own labels as far as it has sent them: its
        labels' counts less the change it has not taken yet."""
        self._enter("merged_own_counts")
        _poses, _offsets, words, labels = self.model.cell_arrays()
        V, K = self.model.V, self.model.K
        counts = np.bincount(words.astype(np.int64) * K + labels, minlength=V * K).reshape(V, K)
        untaken = self.model.topic_word.astype(np.int64) - self.model.delta_snapshot()
        return counts - untaken.T

    def catch_up(self, merged: NDArray[np.int32]) -> None:
        """Brings a restored shard's counts to the merged counts `merged` (word-major, (V, K))."""
        self.model.apply_delta(merged, less=np.ascontiguousarray(self.model.delta_snapshot().T), word_major=True)

    def checkpoint(self) -> tuple[tuple[bytes, NDArray[np.int32]], bool]:
        return (self.model.to_bytes(), self.model.delta_snapshot()), True

    def topic_word(self) -> NDArray[np.int32]:
        return self.model.topic_word

    def active_K(self) -> int:
        return self.model.active_K

    def cell_arrays(self) -> tuple[Any, ...]:
        return self.model.cell_arrays()

    def own_log_likelihood(self) -> tuple[float, int]:
        return self.model.own_log_likelihood()

    def sizes(self) -> tuple[int, int]:
        """(own cells, own words)."""
        return len(self.model.cell_arrays()[0]), self.model.n_words

    def ghost_cells(self) -> tuple[Any, ...]:
        """(poses, offsets, words, labels) of the ghost cells this shard holds."""
        raw = self.model._e.cell_arrays()
        poses = np.frombuffer(raw[0], dtype=np.int32).reshape(-1, self.model.pose_size)
        offsets = np.frombuffer(raw[1], dtype=np.int64)
        words, labels = np.frombuffer(raw[2], dtype=np.int32), np.frombuffer(raw[3], dtype=np.int32)
        ghosts = np.frombuffer(raw[4], dtype=np.uint8).astype(bool)
        lengths = np.diff(offsets)[ghosts]
        mask = np.repeat(ghosts, np.diff(offsets))
        return poses[ghosts], np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64), words[mask], labels[mask]

    def to_bytes(self) -> bytes:
        return self.model.to_bytes()


def _narrowest_unsigned(counts: NDArray[Any]) -> Any:
    """The smallest unsigned type that holds every count (all non-negative)."""
    largest = int(counts.max(initial=0))
    return np.uint8 if largest <= 0xFF else np.uint16 if largest <= 0xFFFF else np.uint32


def _neighbour_steps(pose_size: int) -> NDArray[np.int32]:
    """The pose differences of adjacent cells: one step up and down along each coordinate."""
    steps = np.zeros((2 * pose_size, pose_size), dtype=np.int32)
    for axis in range(pose_size):
        steps[2 * axis, axis] = 1
        steps[2 * axis + 1, axis] = -1
    return steps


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

    def __init__(self, V: int, K: int, *, shards: int, pose: str = "txy",
                 shard_by: str | Stripes | Callable[[NDArray[np.int32]], ArrayLike] | None = None,
                 sync_every: int = 1, address: str | None = None, threads_per_shard: int = 1,
                 checkpoint_every: int = 10, overlap: bool = False, **model_options: Any) -> None:
        n_shards = whole_number(shards, "shards", 1)
        sync = whole_number(sync_every, "sync_every", 1)
        threads = whole_number(threads_per_shard, "threads_per_shard", 1)
        every = whole_number(checkpoint_every, "checkpoint_every", 0)
        if pose not in POSE_SIZES:
            raise ValueError(f'pose must be "t", "txy" or "xy", got {pose!r}')
        if shard_by is None:
            shard_by = "t" if pose == "t" else "x"
        if isinstance(shard_by, str):
            if shard_by != "key" and (shard_by not in _STRIPE_AXES or (pose == "t" and shard_by != "t")):
                allowed = '"t", "key"' if pose == "t" else '"x", "y", "t", "key"'
                raise ValueError(f"shard_by must be {allowed} or a callable for pose {pose!r}, got {shard_by!r}")
        elif not callable(shard_by):
            raise TypeError(f"shard_by must be a coordinate name or a callable, got {type(shard_by).__name__}")
        unknown = set(model_options) - {"alpha", "beta", "gamma", "g_sigma", "auto_topics", "seed"}
        if unknown:
            raise TypeError(f"unknown model option(s): {', '.join(sorted(unknown))}")
        # A model of the same parameters checks them all before any actor starts.
        probe = Model(V, K, pose=pose, **model_options)
        seed = probe.seed if model_options.get("seed") is not None else None
        options = dict(model_options, pose=pose)
        shard_options = []
        for s in range(n_shards):
            own = dict(options)
            if seed is not None:
                own["seed"] = (seed + s * _SEED_STEP) % 2**64
            shard_options.append(own)
        del probe
        if int(V) * int(K) > _SPARSE_COUNTS:
            raise ValueError(f"shards exchange at most 2**32 word-topic counts; V * K = {int(V) * int(K)}")
        if not isinstance(overlap, bool):
            raise TypeError(f"overlap must be True or False, got {overlap!r}")
        self._start(int(V), int(K), pose, options, shard_options, shard_by, sync, threads, every, address)
        self._overlap = overlap
        self._create_actors([None] * n_shards)

    # --- set-up ---

    def _start(self, V: int, K: int, pose: str, options: dict[str, Any], shard_options: list[dict[str, Any]],
               shard_by: Any, sync: int, threads: int, every: int, address: str | None) -> None:
        ray = _ray()
        owns_ray = False
        if not ray.is_initialized():
            if address is None:
                ray.init(include_dashboard=False, logging_level=logging.WARNING, log_to_driver=False)
                owns_ray = True
            else:
                ray.init(address=address, logging_level=logging.WARNING)
        self._V, self._K, self._pose = V, K, pose
        self._pose_size = POSE_SIZES[pose]
        self._options = options
        self._shard_options = shard_options
        self._assign: Any = shard_by if not isinstance(shard_by, str) else None
        self._stripe_axis = shard_by if isinstance(shard_by, str) else None
        self._owner_of: dict[Pose, int] = {}  # with shard_by="key": the shard of every pose seen
        self._sync_every, self._threads, self._checkpoint_every = sync, threads, every
        self._owns_ray = owns_ray
        self._closed = False
        self._recovering: list[int] = []  # the shards being rebuilt, while they are
        self._broken: str | None = None  # why the model cannot go on, once it cannot
        n = len(shard_options)
        self._actors: list[Any] = [None] * n
        self._checkpoints: list[Any] = [None] * n  # ObjectRef of (bytes, snapshot), or None: empty
        self._checkpoint_sweep = [0] * n
        self._overlap = False
        # int32 holds both: the merged counts are counts, and what a shard merged since its
        # checkpoint is the change of its labels' counts since then.
        # Word-major (V, K), as the shards exchange deltas.
        self._merged = np.zeros((V, K), dtype=np.int32)  # the counts of every merged label
        self._spare_sums: list[Any] = []  # rounds' sums (_engine.SparseDeltaSum), reused: no fresh pages
        self._halo: list[dict[int, NDArray[np.int32]]] = [{} for _ in range(n)]
        self._halo_known: list[dict[int, set[Pose]]] = [{} for _ in range(n)]
        self._sweeps_done = 0
        self._shard_sweeps = [0] * n  # sweeps of each shard's merged deltas
        self._merges = 0
        self._syncs = 0  # merges that ended sweeps; checkpoints follow every checkpoint_every of them
        self._needs_merge = False
        self._clear_pending()
        # Per merge: the most a shard spent merging (taking, applying, ghosts), and the round's
        # wall time beyond the slowest shard's sweeps (merging, Ray's round trip, the driver).
        self.merge_seconds: list[float] = []
        self.sync_seconds: list[float] = []
        self.recoveries: list[str] = []

    def _actor_class(self) -> Any:
        ray = _ray()
        return ray.remote(num_cpus=self._threads, max_restarts=0, max_task_retries=0)(_Shard)

    def _create_actors(self, states: Sequence[Any]) -> None:
        remote = self._actor_class()
        for s, state in enumerate(states):
            self._actors[s] = remote.remote(self._V, self._K, self._shard_options[s], state)
            self._actors[s].set_threads.remote(self._threads)
        _ray().get([a.pid.remote() for a in self._actors])

    @property
    def _live(self) -> list[Any]:
        if self.__dict__.get("_actors") is None:
            raise TypeError("this ShardedModel was never initialised: create it with ShardedModel(V, K, shards=...)")
        if self._closed:
            raise ValueError("this ShardedModel is closed")
        if self._broken:
            raise RuntimeError(self._broken)
        return self._actors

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
        return self._assign

    @property
    def sweeps_done(self) -> int:
        self._live
        return self._sweeps_done

    @property
    def actors(self) -> list[Any]:
        """The shard actors (Ray actor handles), in shard order."""
        return list(self._live)

    def __len__(self) -> int:
        """Number of cells (ghosts not counted)."""
        return sum(cells for cells, _ in self._read(lambda s: self._actors[s].sizes.remote()).values())

    @property
    def n_words(self) -> int:
        """Words held by the shards' own cells."""
        return sum(words for _, words in self._read(lambda s: self._actors[s].sizes.remote()).values())

    def __repr__(self) -> str:
        if self.__dict__.get("_actors") is None:
            return f"<{type(self).__name__} (not initialised)>"
        state = "closed" if self._closed else f"{self._sweeps_done} sweeps done"
        return (f"{type(self).__name__}(V={self._V}, K={self._K}, shards={len(self._actors)}, "
                f"pose={self._pose!r}, sync_every={self._sync_every}) ({state})")

    # --- calls with recovery ---

    def _gather(self, refs: dict[int, Any], arrived: Callable[[int, Any], None] | None = None
                ) -> tuple[dict[int, Any], list[int]]:
        """The results of one call per shard, and the shards whose actor was lost meanwhile;
        `arrived(s, result)` is called as each result comes in, while others still run."""
        ray = _ray()
        results: dict[int, Any] = {}
        lost: list[int] = []
        shard_of = {ref: s for s, ref in refs.items()}
        waiting = list(refs.values())
        while waiting:
            ready, waiting = ray.wait(waiting, num_returns=1)
            s = shard_of[ready[0]]
            try:
                results[s] = ray.get(ready[0])
            except _actor_lost_errors():
                lost.append(s)
                continue
            if arrived is not None:
                arrived(s, results[s])
        return results, lost

    def _each(self, call: Callable[[int], Any], shards: Sequence[int] | None = None, *,
              retry: bool = True) -> dict[int, Any]:
        """Runs call(s) (which returns an ObjectRef) on the shards, recovering lost shards and,
        with retry, calling them again until every one has succeeded."""
        pending = list(range(len(self._live)) if shards is None else shards)
        results: dict[int, Any] = {}
        for _attempt in range(4):
            done, lost = self._gather({s: call(s) for s in pending})
            results.update(done)
            if lost:
                self._recover(lost)
            if not lost or not retry:
                return results
            pending = lost
        raise RuntimeError(f"shard(s) {pending} kept failing; giving up")

    def _read(self, call: Callable[[int], Any], shards: Sequence[int] | None = None) -> dict[int, Any]:
        """A query on the shards; read again after merging when a shard had to be recovered."""
        results = self._each(call, shards)
        if self._needs_merge:
            self._settle()
            results = self._each(call, shards)
        return results

    def _settle(self) -> None:
        """Merges again while a recovered shard holds redone sweeps not yet merged."""
        for _attempt in range(4):
            if not self._needs_merge:
                return
            self._needs_merge = False
            self._merge()
        raise RuntimeError("shards kept failing while merging; giving up")

    def _recover(self, lost: Sequence[int]) -> None:
        """Rebuilds the lost shards from their checkpoints and makes every count exact again:
        what they had merged since is taken back out of the others, and they catch up with the
        merged counts. Called once every delta the shards took has reached the driver and the
        others hold the merged counts. A shard lost while others are being rebuilt is refused:
        what it had merged can no longer be told apart from theirs, so the model stops with an
        error (and refuses every later call but close) instead of going on with wrong counts."""
        if self._recovering:
            self._broken = (f"shard(s) {sorted(lost)} were lost while shard(s) {self._recovering} were being "
                            f"rebuilt; the counts cannot be made exact again: close this model and load a saved one")
            raise RuntimeError(self._broken)
        self._recovering = sorted(lost)
        try:
            self._rebuild(lost)
        finally:
            self._recovering = []

    def _rebuild(self, lost: Sequence[int]) -> None:
        ray = _ray()
        for s in lost:
            try:
                ray.kill(self._actors[s], no_restart=True)
            except Exception:  # noqa: BLE001 - already gone
                pass
            redo = self._shard_sweeps[s] - self._checkpoint_sweep[s]
            message = (f"shard {s} was lost; restored from its checkpoint at sweep {self._checkpoint_sweep[s]}"
                       f"{' (empty)' if self._checkpoints[s] is None else ''}; redoing {redo} sweep(s) of its cells")
            _log.warning(message)
            warnings.warn(message, ShardRecoveredWarning, stacklevel=4)
            self.recoveries.append(message)
            remote = self._actor_class()
            actor = remote.remote(self._V, self._K, self._shard_options[s], self._checkpoints[s])
            actor.set_threads.remote(self._threads)
            actor.set_halo.remote(self._halo[s])
            self._actors[s] = actor
            self._pending[s] = []  # it catches up with every merge below and gets its ghosts afresh
        # What the lost shards had merged since their checkpoints: the merged counts less every
        # other shard's labels and the restored shards' labels. Asked for only here, so that no
        # round pays for bookkeeping of it.
        own = self._each(lambda t: self._actors[t].merged_own_counts.remote())
        back = self._merged.astype(np.int64)
        for counts in own.values():
            back -= counts
        if back.any():
            back_ref = ray.put(int32_array(-back, "delta"))
            others = [t for t in range(len(self._actors)) if t not in lost]
            self._each(lambda t: self._actors[t].apply_delta.remote(back_ref), others)
            self._merged -= back.astype(np.int32)
        merged = ray.put(self._merged)
        self._each(lambda t: self._actors[t].catch_up.remote(merged), lost)
        for s in lost:
            redo = self._shard_sweeps[s] - self._checkpoint_sweep[s]
            if redo:
                self._each(lambda t: self._actors[t].refine.remote(redo), [s])
        self._exchange_halo()
        self._needs_merge = True

    def _exchange_halo(self) -> None:
        """Sends every shard's border cells, words and all, to the shards that hold them as ghosts."""
        incoming: dict[int, dict[int, Any]] = {}
        for s, messages in self._each(lambda s: self._actors[s].halo_cells.remote(sorted(self._halo[s]))).items():
            for target, message in messages.items():
                incoming.setdefault(target, {})[s] = message
        if incoming:
            self._each(lambda t: self._actors[t].set_ghosts.remote(incoming[t]), sorted(incoming))

    def _rounds(self, sweeps: Sequence[int]) -> int:
        """Rounds in which shard s runs its `sweeps[s]` sweeps, `sync_every` at a time (at least
        one round, of no sweeps when there are none), each ending with the shard's delta and
        border labels; the driver sums a round's deltas as they arrive and queues the sum (less
        each shard's own, taken out by the shard) for every shard's next call. With overlap a
        shard's round r + 1 is sent as soon as round r - 1 is summed, while round r may still
        run, else once round r is. A shard lost on the way stops the rounds: the others finish
        what they run, every delta that arrived is merged, the lost shard is rebuilt, and the
        rounds go on from where each shard stands. Returns the words resampled."""
        ray = _ray()
        n = len(self._actors)
        every = self._sync_every
        left = list(sweeps)
        resampled = 0
        for _attempt in range(4):
            rounds = max(1, max(-(-k // every) for k in left))
            planned = list(left)
            targets = [sorted(self._halo[s]) for s in range(n)]
            sums: dict[int, Any] = {}  # round -> _engine.SparseDeltaSum
            reported: dict[int, set[int]] = {}
            ghosts: dict[int, list[dict[int, Any]]] = {}
            sweep_seconds: dict[int, float] = {}
            # Each shard's calls in flight, oldest first (with overlap up to two, so that the next
            # one waits in the actor's queue instead of for a round trip); only the oldest is
            # waited for, so that each shard's rounds are taken in order.
            in_flight: list[deque[tuple[Any, int, int]]] = [deque() for _ in range(n)]  # (ref, round, sweeps)
            ready_for = [0] * n  # the next round of each shard
            closed = 0  # rounds summed so far: they close in order
            lag = 2 if self._overlap else 1  # a shard starts round r once round r - lag is summed
            lost: list[int] = []
            started = time.perf_counter()

            def issue_ready(s: int) -> None:
                while not lost and ready_for[s] < rounds and ready_for[s] - lag < closed:
                    r = ready_for[s]
                    count = min(every, max(0, planned[s] - r * every))
                    merges, self._pending[s] = self._pending[s], []
                    in_flight[s].append((self._actors[s].step.remote(merges, count, targets[s]), r, count))
                    ready_for[s] = r + 1

            def close_round(r: int, complete: bool) -> None:
                nonlocal closed
                total = sums.pop(r)
                index, change = total.take()
                self._spare_sums.append(total)
                ref = ray.put((index, change))
                for t in range(n):
                    if t not in lost:
                        self._pending[t].append((ref, ghosts[r][t], t in reported[r]))
                if complete:
                    closed += 1
                    self._merges += 1
                    self.merge_seconds.append(merge_seconds.pop(r))
                    for t in range(n):
                        issue_ready(t)
                _engine.add_sparse_delta(self._merged.reshape(-1), index, change)  # after the calls: off their path

            merge_seconds: dict[int, float] = {}
            for s in range(n):
                issue_ready(s)
            while any(in_flight):
                heads = {queue[0][0]: s for s, queue in enumerate(in_flight) if queue}
                done, _ = ray.wait(list(heads), num_returns=1)
                s = heads[done[0]]
                _ref, r, count = in_flight[s].popleft()
                try:
                    step_resampled, delta, messages, (sweeping, merging) = ray.get(done[0])
                except _actor_lost_errors():
                    lost.append(s)
                    in_flight[s].clear()  # its later calls fail too
                    continue
                if r not in sums:
                    sums[r] = self._spare_sums.pop() if self._spare_sums else _engine.SparseDeltaSum(self._V * self._K)
                    reported[r], ghosts[r] = set(), [{} for _ in range(n)]
                sums[r].add(*delta)
                for target, message in messages.items():
                    ghosts[r][target][s] = message
                reported[r].add(s)
                resampled += int(step_resampled)
                left[s] -= count
                self._shard_sweeps[s] += count
                sweep_seconds[r] = max(sweep_seconds.get(r, 0.0), sweeping)
                merge_seconds[r] = max(merge_seconds.get(r, 0.0), merging)
                if len(reported[r]) == n:
                    close_round(r, complete=True)
                issue_ready(s)
            rounds_run = max(ready_for)
            self.sync_seconds.extend([(time.perf_counter() - started - sum(sweep_seconds.values())) / rounds_run]
                                     * rounds_run)
            if not lost:
                return resampled
            # Every delta that arrived is merged, in partial sums for the rounds the lost shards
            # never finished; the others apply everything before the lost shards' deltas since
            # their checkpoints are taken back out of them.
            for r in sorted(sums):
                close_round(r, complete=False)
            for s in lost:
                self._pending[s] = []
            self._flush()
            self._recover(lost)
            self._settle()
            if not any(left):
                return resampled
        raise RuntimeError("shards kept failing while merging; giving up")

    def _flush(self) -> None:
        """Applies the merges each shard has not applied yet; afterwards every shard holds
        exactly the counts of all shards' labels, and fresh ghosts."""
        pending = [s for s in range(len(self._actors)) if self._pending[s]]
        if pending:
            # A shard lost here is rebuilt at the merged counts by its recovery: no second call.
            self._each(lambda s: self._actors[s].merge.remote(self._pending[s]), pending, retry=False)
        self._clear_pending()

    def _clear_pending(self) -> None:
        # Per shard: the merges it has yet to apply, oldest first, as (ObjectRef of a round's
        # packed sum, border labels from each source, whether the sum holds the shard's delta).
        self._pending: list[list[tuple[Any, dict[int, Any], bool]]] = [[] for _ in self._actors]

    def _merge(self) -> None:
        """A merge without sweeps: every shard's counts and ghosts are brought up to date."""
        self._rounds([0] * len(self._actors))
        self._flush()

    def _checkpoint(self) -> None:
        """Keeps every shard's bytes in the object store (owned here, so they outlive the actor)."""
        n = len(self._actors)
        pending = list(range(n))
        for _attempt in range(4):
            refs = {s: self._actors[s].checkpoint.options(num_returns=2).remote() for s in pending}
            done, lost = self._gather({s: r[1] for s, r in refs.items()})
            for s in done:
                self._checkpoints[s] = refs[s][0]
                self._checkpoint_sweep[s] = self._shard_sweeps[s]
            if lost:
                self._recover(lost)
            self._settle()  # a recovered shard's redone sweeps are merged before its checkpoint
            if not lost:
                return
            pending = lost
        raise RuntimeError("shards kept failing while saving checkpoints; giving up")

    # --- intake ---

    def add_many(self, poses: ArrayLike, words: ArrayLike, offsets: ArrayLike, topics: ArrayLike | None = None, *,
                 shard: ArrayLike | None = None) -> None:
        """Add cells, as `Model.add_many`: each goes to the shard that owns its pose, and cells on
        a border are also sent, as ghosts, to the shards next door. With ``shard_by="key"``,
        `shard` gives each cell's shard (a robot's or a camera's number, say); a pose keeps the
        shard it was first given. The whole call is checked first; the counts are merged before
        it returns."""
        actors = self._live
        batch = checked_batch(poses, words, offsets, topics, V=self._V, K=self._K, pose_size=self._pose_size)
        pose_ids, offset_ids, word_ids, topic_ids = batch
        keyed = self._stripe_axis == "key"
        if keyed != (shard is not None):
            raise ValueError("shard= gives each cell's shard; it is needed with shard_by='key' and only then")
        if len(pose_ids) == 0:
            return
        steps = _neighbour_steps(self._pose_size)
        reverse: list[tuple[int, int, Pose]] = []  # (owner, target, pose) of known cells next to new ones
        if shard is not None:
            owner, batch_owner = self._keyed_owners(pose_ids, shard)
            neighbour_owners = []
            for step in steps:
                around = [batch_owner.get(q, self._owner_of.get(q, -1)) for q in map(tuple, (pose_ids + step).tolist())]
                neighbour_owners.append(np.array(around, dtype=np.int64))
                for q, q_owner, p_owner in zip(map(tuple, (pose_ids + step).tolist()), around, owner.tolist()):
                    if q in self._owner_of and q_owner != p_owner:
                        reverse.append((q_owner, p_owner, q))
        else:
            assign = self._assign
            if assign is None:
                axis = str(self._stripe_axis)
                assign = Stripes.covering(axis, pose_ids[:, _STRIPE_AXES[axis]], len(actors))
            owner = self._owners(assign, pose_ids)
            neighbour_owners = [self._owners(assign, pose_ids + step, strict=False) for step in steps]
            self._assign = assign

        lengths = np.diff(offset_ids)
        parts: dict[int, tuple[Any, ...]] = {}
        for s in np.unique(owner):
            keep = owner == s
            mask = np.repeat(keep, lengths)
            part_offsets = np.concatenate([[0], np.cumsum(lengths[keep])]).astype(np.int64)
            parts[int(s)] = (pose_ids[keep], word_ids[mask], part_offsets,
                             None if topic_ids is None else topic_ids[mask])
        new_halo: dict[int, dict[int, NDArray[np.int32]]] = {}
        for s in parts:
            own = owner == s
            for target in range(len(actors)):
                if target == s:
                    continue
                border = own & np.any(np.stack([n == target for n in neighbour_owners]), axis=0)
                if not border.any():
                    continue
                known = self._halo_known[s].setdefault(target, set())
                fresh = [p for p in dict.fromkeys(map(tuple, pose_ids[border].tolist())) if p not in known]
                if fresh:
                    known.update(fresh)
                    new_halo.setdefault(s, {})[target] = np.array(fresh, dtype=np.int32).reshape(-1, self._pose_size)
        for q_owner, target, q in reverse:
            known = self._halo_known[q_owner].setdefault(target, set())
            if q not in known:
                known.add(q)
                halo = new_halo.setdefault(q_owner, {})
                extra = np.array([q], dtype=np.int32)
                halo[target] = extra if target not in halo else np.concatenate([halo[target], extra])
        if keyed:
            self._owner_of.update(batch_owner)

        self._each(lambda s: self._actors[s].add_many.remote(*parts[s]), sorted(parts))
        for s, halo in new_halo.items():
            for target, fresh_poses in halo.items():
                known_poses = self._halo[s].get(target)
                self._halo[s][target] = fresh_poses if known_poses is None else np.concatenate([known_poses, fresh_poses])
            self._each(lambda t: self._actors[t].set_halo.remote(self._halo[t]), [s])
        self._merge()
        self._settle()
        self._checkpoint()

    def _owners(self, assign: Any, poses: NDArray[np.int32], strict: bool = True) -> NDArray[np.int64]:
        """The shard of each pose; for neighbour poses (not strict) a shard outside the range
        means no shard (-1) instead of an error."""
        owner = np.asarray(assign(poses))
        if owner.shape != (len(poses),) or owner.dtype.kind not in "iu":
            raise ValueError(f"shard_by must return {len(poses)} integer shard numbers, got {owner.dtype} {owner.shape}")
        owner = owner.astype(np.int64)
        outside = (owner < 0) | (owner >= len(self._actors))
        if strict and outside.any():
            raise ValueError(f"shard_by returned shard {int(owner[outside][0])}, outside [0, {len(self._actors)})")
        return np.where(outside, -1, owner)

    def _keyed_owners(self, poses: NDArray[np.int32], shard: ArrayLike) -> tuple[NDArray[np.int64], dict[Pose, int]]:
        """The given shard of each cell, checked against the shard each pose was given before."""
        owner = integer_array(shard, "shard")
        if owner.shape != (len(poses),):
            raise ValueError(f"shard must hold one shard number per cell ({len(poses)}), got shape {owner.shape}")
        bad = np.flatnonzero((owner < 0) | (owner >= len(self._actors)))
        if len(bad):
            raise IndexError(f"shard {owner[bad[0]]} at position {bad[0]} is out of range for {len(self._actors)} shards")
        batch: dict[Pose, int] = {}
        for i, (pose, s) in enumerate(zip(map(tuple, poses.tolist()), owner.tolist())):
            first = batch.setdefault(pose, self._owner_of.get(pose, s))
            if first != s:
                raise ValueError(f"the cell at position {i} has pose {pose}, which belongs to shard {first}, not {s}")
        return owner.astype(np.int64), {p: s for p, s in batch.items() if p not in self._owner_of}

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
            resampled += self._rounds([n] * len(self._actors))
            self._syncs += -(-n // self._sync_every)
            self._sweeps_done += n
            done += n
            self._flush()
            self._settle()
            if every and self._syncs % every == 0:
                self._checkpoint()
        return resampled

    # --- reading ---

    @property
    def topic_word(self) -> NDArray[np.int32]:
        """Word counts per topic, shape (K, V): every shard holds the same after a merge."""
        self._live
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

    def _cell_arrays_per_shard(self) -> list[tuple[Any, ...]]:
        results = self._read(lambda s: self._actors[s].cell_arrays.remote())
        return [results[s] for s in range(len(self._actors))]

    def cell_arrays(self) -> tuple[NDArray[np.int32], NDArray[np.int64], NDArray[np.int32], NDArray[np.int32]]:
        """Every cell (ghosts excepted) at once: shard by shard, each in creation order."""
        parts = self._cell_arrays_per_shard()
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
        if self._assign is not None and not isinstance(self._assign, Stripes):
            raise ValueError("a ShardedModel with a callable shard_by cannot be saved: its code is not data")
        shard_bytes = self._each(lambda s: actors[s].to_bytes.remote())
        meta = {"format": _FILE_FORMAT, "V": self._V, "K": self._K, "pose": self._pose, "options": self._options,
                "shard_options": self._shard_options, "sync_every": self._sync_every,
                "checkpoint_every": self._checkpoint_every, "sweeps_done": self._sweeps_done,
                "overlap": self._overlap,
                "stripe_axis": self._stripe_axis,
                "stripes": None if self._assign is None else self._assign.to_json(),
                "halo": [sorted(self._halo[s]) for s in range(len(actors))]}
        target = Path(path)
        temporary = target.with_name(f".{target.name}.tmp")
        with zipfile.ZipFile(temporary, "w", compression=zipfile.ZIP_STORED) as archive:
            archive.writestr("meta.json", json.dumps(meta))
            archive.writestr("merged.npy", _npy(self._merged.T))  # (K, V), as topic_word
            if self._owner_of:
                archive.writestr("owner-poses.npy", _npy(np.array(list(self._owner_of), dtype=np.int32)))
                archive.writestr("owners.npy", _npy(np.array(list(self._owner_of.values()), dtype=np.int64)))
            for s in range(len(actors)):
                archive.writestr(f"shard-{s}.model", shard_bytes[s])
                for t, poses in self._halo[s].items():
                    archive.writestr(f"halo-{s}-{t}.npy", _npy(poses))
        os.replace(temporary, target)

    @classmethod
    def load(cls, path: PathLike, *, address: str | None = None, threads_per_shard: int = 1) -> "ShardedModel":
        """A ShardedModel from a file written by `save`, on new actors."""
        try:
            with zipfile.ZipFile(Path(path)) as archive:
                meta = json.loads(archive.read("meta.json"))
                if meta.get("format") != _FILE_FORMAT:
                    raise ValueError(f"{path} is not a saved ShardedModel")
                n = len(meta["shard_options"])
                merged = _from_npy(archive.read("merged.npy"))
                shards = [archive.read(f"shard-{s}.model") for s in range(n)]
                halo = [{t: _from_npy(archive.read(f"halo-{s}-{t}.npy")) for t in meta["halo"][s]} for s in range(n)]
                owners: dict[Pose, int] = {}
                if "owners.npy" in archive.namelist():
                    owners = dict(zip(map(tuple, _from_npy(archive.read("owner-poses.npy")).tolist()),
                                      _from_npy(archive.read("owners.npy")).tolist()))
        except (zipfile.BadZipFile, KeyError, json.JSONDecodeError) as error:
            raise ValueError(f"{path} is not a saved ShardedModel: {error}") from error
        for data in shards:  # every shard is checked before an actor starts
            Model.from_bytes(data)
        self = cls.__new__(cls)
        stripes = meta["stripes"]
        shard_by: Any = meta["stripe_axis"] if stripes is None else Stripes(stripes["axis"], stripes["origin"],
                                                                            stripes["width"], n)
        self._start(meta["V"], meta["K"], meta["pose"], meta["options"], meta["shard_options"], shard_by,
                    meta["sync_every"], whole_number(threads_per_shard, "threads_per_shard", 1), meta["checkpoint_every"],
                    address)
        self._merged = np.ascontiguousarray(int32_array(merged, "merged counts").T)
        self._overlap = bool(meta.get("overlap", False))
        self._sweeps_done = meta["sweeps_done"]
        self._shard_sweeps = [meta["sweeps_done"]] * n
        self._checkpoint_sweep = [meta["sweeps_done"]] * n
        self._halo = halo
        self._owner_of = owners
        self._halo_known = [{t: set(map(tuple, poses.tolist())) for t, poses in h.items()} for h in halo]
        snapshot = int32_array(merged, "merged counts")
        self._create_actors([(b, snapshot) for b in shards])
        _ray().get([a.set_halo.remote(self._halo[s]) for s, a in enumerate(self._actors)])
        self._checkpoint()
        return self

    # --- life ---

    def close(self) -> None:
        """Stop the shard actors, and the local Ray if this model started it. Idempotent."""
        if self.__dict__.get("_actors") is None or self._closed:
            return
        ray = _ray()
        self._closed = True
        for actor in self._actors:
            try:
                ray.kill(actor, no_restart=True)
            except Exception:  # noqa: BLE001 - already gone
                pass
        self._checkpoints = [None] * len(self._actors)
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


def _npy(array: NDArray[Any]) -> bytes:
    out = io.BytesIO()
    np.save(out, array, allow_pickle=False)
    return out.getvalue()


def _from_npy(data: bytes) -> NDArray[Any]:
    array: NDArray[Any] = np.load(io.BytesIO(data), allow_pickle=False)
    return array
