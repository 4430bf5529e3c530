"""`Shard`: the body of one shard actor, a `Model` for the cells of one region.

A round is one call, `step`: apply the merges not applied yet, sweep, take the sparse change
of the counts since the last one, and send border cells to the shards next door. Each part
of a round is a method of its own, so that a subclass can stand in for one of them.
"""

from __future__ import annotations

import os
import time
from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ..model import Model
from ..options import ModelOptions

__all__ = ["Merge", "Shard", "SparseDelta", "actor_lost_errors", "options_of_shards", "ray_module", "shard_result"]

SparseDelta = tuple[NDArray[np.uint32], NDArray[np.int32]]  # word-major indices, ascending, and changes
# (ObjectRef of a round's packed sum, border labels from each source, whether the sum holds
# the receiving shard's own oldest delta not yet merged).
Merge = tuple[Any, dict[int, tuple[Any, ...]], bool]
# What a saved shard is rebuilt from: its model's bytes and the counts it last exchanged.
ShardState = tuple[bytes, NDArray[np.int32]]


_SEED_STEP = 0x9E3779B97F4A7C15  # spreads the shards' seeds over the 64-bit range


def options_of_shards(options: ModelOptions, shards: int) -> list[ModelOptions]:
    """The options each shard's model is made with: `options`, with a seed shard 0 takes as it
    is and shard s derives from it (so one shard runs as one seeded model)."""
    if options.seed is None:
        return [options] * shards
    return [options.replace(seed=(options.seed + s * _SEED_STEP) % 2**64) for s in range(shards)]


def ray_module() -> Any:
    try:
        import ray
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError("talvopy.distributed needs Ray: pip install 'talvopy[distributed]'") from error
    return ray


def actor_lost_errors() -> tuple[type[BaseException], ...]:
    exceptions = ray_module().exceptions
    return (exceptions.RayActorError, exceptions.ActorUnavailableError)


def shard_result(ref: Any) -> Any:
    """The result of a shard's call (or a list of them). An error a shard raised is raised here
    as it was raised there, its type and message as they were, not wrapped in Ray's task error
    (which names the actor and the worker and colours the text for a terminal)."""
    ray = ray_module()
    try:
        return ray.get(ref)
    except ray.exceptions.RayTaskError as error:
        cause = error.cause
        if isinstance(cause, BaseException) and not isinstance(cause, ray.exceptions.RayError):
            raise cause.with_traceback(None) from None
        raise


def narrowest_unsigned(counts: NDArray[Any]) -> Any:
    """The smallest unsigned type that holds every count (all non-negative)."""
    largest = int(counts.max(initial=0))
    return np.uint8 if largest <= 0xFF else np.uint16 if largest <= 0xFFFF else np.uint32


class Shard:
    """One shard: a Model, the deltas it sent and not yet saw merged, and its border cells."""

    def __init__(self, options: ModelOptions, state: ShardState | None) -> None:
        if state is None:
            self.model = Model.from_options(options)
        else:
            data, snapshot = state
            self.model = Model.from_bytes(data)
            self.model.resume_deltas(snapshot)
        self.threads = 1
        self.halo: dict[int, NDArray[np.int32]] = {}  # shard -> poses of own cells it holds as ghosts
        self.words_due: set[int] = set()  # shards whose ghosts of this one need words, not just labels
        self.halo_ids: dict[int, NDArray[np.uint32]] = {}  # shard -> ids of the cells last sent there in full
        self.ghost_poses: dict[int, NDArray[np.int32]] = {}  # shard -> poses of its cells held here
        self.ghost_ids: dict[int, NDArray[np.uint32]] = {}  # shard -> ids of its cells held here, as it sends them
        self.taken: list[SparseDelta] = []  # deltas sent, oldest first, until a merge has taken them in

    def set_threads(self, threads: int) -> None:
        self.threads = threads

    def pid(self) -> int:
        return os.getpid()

    def add_many(self, poses: NDArray[np.int32], words: NDArray[np.int32], offsets: NDArray[np.int64],
                 topics: NDArray[np.int32] | None) -> None:
        self.model.add_many(poses, words, offsets, topics)
        self.words_due = set(self.halo)  # border cells may have taken in words

    def set_halo(self, halo: dict[int, NDArray[np.int32]]) -> None:
        self.halo = dict(halo)
        self.words_due = set(self.halo)

    def refine(self, sweeps: int) -> int:
        return self.model.refine(sweeps, threads=self.threads, progress=False) if sweeps else 0

    def take_delta(self) -> SparseDelta:
        """The sparse change of the counts since the last one, kept until a merge holds it."""
        taken = self.model.take_sparse_delta()
        self.taken.append(taken)
        return taken

    def _halo_cells(self, targets: Sequence[int], counts_only: bool) -> dict[int, tuple[Any, ...]]:
        """The border cells for each target: (poses, offsets, words, labels) where the target's
        ghosts may lack words, else (None, None, None, their topic counts), cell for cell in the
        order of the last full send (all a ghost's labels are used for is its counts)."""
        messages = {}
        for target in targets:
            if counts_only and target not in self.words_due:
                counts = self.model.topic_counts(self.halo_ids[target])
                messages[target] = (None, None, None, counts.astype(narrowest_unsigned(counts)))
            else:
                poses = self.halo[target]
                self.halo_ids[target] = self.model.cell_ids(poses)
                offsets, words, labels = self.model.export_cells(poses)
                messages[target] = (poses, offsets, words, labels)
            self.words_due.discard(target)
        return messages

    def step(self, merges: Sequence[Merge], sweeps: int, targets: Sequence[int]) -> Any:
        """One round, in one call: applies the merges not applied yet (see `apply_merges`), runs
        `sweeps` sweeps and returns (words resampled, its sparse delta since it last took one,
        the border labels for each target, (seconds sweeping, seconds merging))."""
        start = time.perf_counter()
        self.apply_merges(merges)
        refine_start = time.perf_counter()
        resampled = self.refine(sweeps)
        refine_end = time.perf_counter()
        taken = self.take_delta()
        messages = self._halo_cells(targets, counts_only=True)
        merging = (refine_start - start) + (time.perf_counter() - refine_end)
        return resampled, taken, messages, (refine_end - refine_start, merging)

    def apply_merges(self, merges: Sequence[Merge]) -> None:
        """Applies merges in the order they were made: each is (the sparse sum of the deltas of one
        round, the border labels from the shards next door, whether the sum holds this shard's
        own oldest delta not yet merged, which is then taken back out of it)."""
        if not merges:
            return
        totals = ray_module().get([total for total, _ghosts, _own in merges])  # refs in a list are not fetched for us
        for (index, change), (_ref, ghosts, own) in zip(totals, merges):
            self.model.apply_sparse_delta(index, change, less=self.taken.pop(0) if own else None)
            self.set_ghosts(ghosts)

    def merge(self, merges: Sequence[Merge]) -> float:
        """Applies the merges not applied yet, without sweeping; returns the seconds it took."""
        start = time.perf_counter()
        self.apply_merges(merges)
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
                self.ghost_poses[source] = poses
                self.ghost_ids[source] = self.model.cell_ids(poses)

    def apply_delta(self, delta: NDArray[np.int32]) -> None:
        """Adds a word-major (V, K) change."""
        self.model.apply_delta(delta, word_major=True)

    def merged_own_counts(self) -> NDArray[np.int64]:
        """Word-major (V, K) counts of this shard's own labels as far as it has sent them: its
        labels' counts less the change it has not taken yet."""
        _poses, _offsets, words, labels = self.model.cell_arrays()
        V, K = self.model.V, self.model.K
        counts = np.bincount(words.astype(np.int64) * K + labels, minlength=V * K).reshape(V, K)
        untaken = self.model.topic_word.astype(np.int64) - self.model.delta_snapshot()
        return counts - untaken.T

    def catch_up(self, merged: NDArray[np.int32]) -> None:
        """Brings a restored shard's counts to the merged counts `merged` (word-major, (V, K))."""
        self.model.apply_delta(merged, less=np.ascontiguousarray(self.model.delta_snapshot().T), word_major=True)

    def checkpoint(self) -> tuple[ShardState, bool]:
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
        """(poses, offsets, words, labels) of the ghost cells this shard was sent, by source."""
        if not self.ghost_poses:
            return (np.zeros((0, self.model.pose_size), dtype=np.int32), np.zeros(1, dtype=np.int64),
                    np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.int32))
        poses = np.concatenate([self.ghost_poses[s] for s in sorted(self.ghost_poses)]).astype(np.int32)
        offsets, words, labels = self.model.export_cells(poses)
        return poses, offsets, words, labels

    def to_bytes(self) -> bytes:
        return self.model.to_bytes()
