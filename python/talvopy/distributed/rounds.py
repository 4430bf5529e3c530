"""The round scheduler: shards sweep in rounds of `sync_every` sweeps, and the driver sums each
round's deltas as they arrive and queues the sum for every shard's next call.

A round's sum goes to each shard with its next call (less the shard's own delta, which the
shard takes back out), so no round waits for a separate merge call. With overlap a shard's
round r + 1 is sent as soon as round r - 1 is summed, while round r may still run, else once
round r is. A shard lost on the way stops a stretch of rounds: the others finish what they
run, every delta that arrived is merged, the lost shard is rebuilt, and the rounds go on from
where each shard stands.
"""

from __future__ import annotations

import time
from collections import deque
from collections.abc import Callable, Sequence
from typing import Any


from .. import _engine
from .recovery import ShardGroup
from .shard import actor_lost_errors, ray_module, shard_result

__all__ = ["Scheduler"]

_ATTEMPTS = 4  # stretches (or merges) tried again after recoveries before giving up


class _Stretch:
    """One run of rounds in which shard s does `planned[s]` sweeps, `sync_every` at a time (at
    least one round, of no sweeps when there are none). Each shard's calls in flight are kept
    oldest first (with overlap up to two, so that the next one waits in the actor's queue
    instead of for a round trip); only the oldest is waited for, so that each shard's rounds
    are taken in order."""

    def __init__(self, scheduler: "Scheduler", planned: Sequence[int]) -> None:
        self.scheduler = scheduler
        self.group = scheduler.group
        self.exchange = scheduler.exchange
        n = len(planned)
        self.n = n
        self.every = scheduler.sync_every
        self.planned = list(planned)
        self.rounds = max(1, max(-(-k // self.every) for k in planned))
        self.targets = [sorted(scheduler.placement.halo[s]) for s in range(n)]
        self.sums: dict[int, Any] = {}  # round -> _engine.SparseDeltaSum
        self.reported: dict[int, set[int]] = {}  # round -> shards whose delta it holds
        self.ghosts: dict[int, list[dict[int, Any]]] = {}  # round -> per target, border labels by source
        self.sweep_seconds: dict[int, float] = {}  # round -> its slowest shard's sweeping
        self.shard_sweeping = [0.0] * n  # shard -> its sweeping over the stretch
        self.merge_seconds: dict[int, float] = {}
        self.in_flight: list[deque[tuple[Any, int, int]]] = [deque() for _ in range(n)]  # (ref, round, sweeps)
        self.ready_for = [0] * n  # the next round of each shard
        self.closed = 0  # rounds summed so far: they close in order
        self.lag = 2 if scheduler.overlap else 1  # a shard starts round r once round r - lag is summed
        self.lost: list[int] = []
        self.resampled = 0

    def issue_ready(self, s: int) -> None:
        """Sends shard s every round it may start, each with the merges it has not applied."""
        while not self.lost and self.ready_for[s] < self.rounds and self.ready_for[s] - self.lag < self.closed:
            r = self.ready_for[s]
            count = min(self.every, max(0, self.planned[s] - r * self.every))
            merges, self.exchange.pending[s] = self.exchange.pending[s], []
            self.in_flight[s].append((self.group.actors[s].step.remote(merges, count, self.targets[s]), r, count))
            self.ready_for[s] = r + 1

    def close_round(self, r: int, complete: bool) -> None:
        """Queues round r's sum for every live shard; a complete round lets the next ones start."""
        scheduler = self.scheduler
        total = self.sums.pop(r)
        index, change = total.take()
        scheduler.spare_sums.append(total)
        ref = ray_module().put((index, change))
        for t in range(self.n):
            if t not in self.lost:
                self.exchange.pending[t].append((ref, self.ghosts[r][t], t in self.reported[r]))
        if complete:
            self.closed += 1
            scheduler.merges += 1
            scheduler.merge_seconds.append(self.merge_seconds.pop(r))
            for t in range(self.n):
                self.issue_ready(t)
        _engine.add_sparse_delta(self.exchange.merged.reshape(-1), index, change)  # after the calls: off their path

    def receive(self, s: int, r: int, count: int, result: Any) -> None:
        """Adds shard s's result of round r to the round's sum."""
        step_resampled, delta, messages, (sweeping, merging) = result
        if r not in self.sums:
            spare = self.scheduler.spare_sums
            self.sums[r] = spare.pop() if spare else _engine.SparseDeltaSum(self.exchange.merged.size)
            self.reported[r], self.ghosts[r] = set(), [{} for _ in range(self.n)]
        self.sums[r].add(*delta)
        for target, message in messages.items():
            self.ghosts[r][target][s] = message
        self.reported[r].add(s)
        self.resampled += int(step_resampled)
        self.group.shard_sweeps[s] += count
        self.sweep_seconds[r] = max(self.sweep_seconds.get(r, 0.0), sweeping)
        self.shard_sweeping[s] += sweeping
        self.merge_seconds[r] = max(self.merge_seconds.get(r, 0.0), merging)
        if len(self.reported[r]) == self.n:
            self.close_round(r, complete=True)

    def run(self, left: list[int]) -> None:
        """Runs the rounds, taking each shard's finished sweeps off `left`; on a loss, stops
        sending and merges every delta that arrived in partial sums."""
        ray = ray_module()
        started = time.perf_counter()
        for s in range(self.n):
            self.issue_ready(s)
        while any(self.in_flight):
            heads = {queue[0][0]: s for s, queue in enumerate(self.in_flight) if queue}
            done, _ = ray.wait(list(heads), num_returns=1)
            s = heads[done[0]]
            _ref, r, count = self.in_flight[s].popleft()
            try:
                result = shard_result(done[0])
            except actor_lost_errors():
                self.lost.append(s)
                self.in_flight[s].clear()  # its later calls fail too
                continue
            self.receive(s, r, count, result)
            left[s] -= count
            self.issue_ready(s)
        rounds_run = max(self.ready_for)
        # Without overlap each round waits for its slowest shard, one round after another. With
        # it, rounds overlap and only each shard's own sweeps follow one another, so the wall
        # time holds the busiest shard's sweeping, not the rounds' slowest sweeps summed.
        sweeping = max(self.shard_sweeping) if self.scheduler.overlap else sum(self.sweep_seconds.values())
        self.scheduler.sync_seconds.extend([(time.perf_counter() - started - sweeping) / rounds_run] * rounds_run)
        if self.lost:
            # The rounds the lost shards never finished are merged as far as they arrived.
            for r in sorted(self.sums):
                self.close_round(r, complete=False)
            for s in self.lost:
                self.exchange.pending[s] = []


class Scheduler:
    """Runs rounds on a group of shards and keeps every shard's counts exact between calls.

    `merge_seconds`: per merge, the most a shard spent merging (taking, applying, ghosts);
    `sync_seconds`: per round, its wall time beyond the slowest shard's sweeps (merging, Ray's
    round trip, the driver).
    """

    def __init__(self, group: "ShardGroup", sync_every: int, overlap: bool) -> None:
        self.group = group
        self.exchange = group.exchange
        self.placement = group.placement
        self.sync_every = sync_every
        self.overlap = overlap
        self.spare_sums: list[Any] = []  # rounds' sums (_engine.SparseDeltaSum), reused: no fresh pages
        self.merges = 0
        self.merge_seconds: list[float] = []
        self.sync_seconds: list[float] = []

    def sweep(self, sweeps: Sequence[int]) -> int:
        """Rounds in which shard s runs its `sweeps[s]` sweeps, recovering lost shards on the
        way; returns the words resampled (redone sweeps not counted)."""
        left = list(sweeps)
        resampled = 0
        for _attempt in range(_ATTEMPTS):
            stretch = _Stretch(self, left)
            stretch.run(left)
            resampled += stretch.resampled
            if not stretch.lost:
                return resampled
            # The others apply everything before the lost shards' deltas since their
            # checkpoints are taken back out of them.
            self.flush()
            self.group.recover(stretch.lost)
            self.settle()
            if not any(left):
                return resampled
        raise RuntimeError("shards kept failing while merging; giving up")

    def flush(self) -> None:
        """Applies the merges each shard has not applied yet; afterwards every shard holds
        exactly the counts of all shards' labels, and fresh ghosts."""
        pending = self.exchange.pending
        waiting = [s for s in range(len(pending)) if pending[s]]
        if waiting:
            # A shard lost here is rebuilt at the merged counts by its recovery: no second call.
            self.group.each(lambda s: self.group.actors[s].merge.remote(pending[s]), waiting, retry=False)
        self.exchange.clear_pending()

    def merge(self) -> None:
        """A merge without sweeps: every shard's counts and ghosts are brought up to date."""
        self.sweep([0] * len(self.group.actors))
        self.flush()

    def settle(self) -> None:
        """Merges again while a recovered shard holds redone sweeps not yet merged."""
        for _attempt in range(_ATTEMPTS):
            if not self.group.needs_merge:
                return
            self.group.needs_merge = False
            self.merge()
        raise RuntimeError("shards kept failing while merging; giving up")

    def read(self, call: Callable[[int], Any], shards: Sequence[int] | None = None) -> dict[int, Any]:
        """A query on the shards; read again after merging when a shard had to be recovered."""
        results = self.group.each(call, shards)
        if self.group.needs_merge:
            self.settle()
            results = self.group.each(call, shards)
        return results

    def checkpoint(self) -> None:
        """Checkpoints every shard, a recovered shard's redone sweeps merged first."""
        self.group.checkpoint(self.settle)
