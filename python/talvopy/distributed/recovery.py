"""The shard actors as a group: calls that survive a lost actor, checkpoints, and the rebuilding
of lost shards.

Every shard's bytes are checkpointed in Ray's object store (owned by the driver, so that they
outlive the actor). A shard that dies is rebuilt from its last checkpoint, the counts it had
merged since are taken back out of every other shard, and the sweeps it lost are redone; a
warning says what was redone.
"""

from __future__ import annotations

import logging
import warnings
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from ..checks import int32_array
from ..options import ModelOptions
from .placement import Placement
from .exchange import Exchange
from .shard import Shard, ShardState, actor_lost_errors, ray_module, shard_result

__all__ = ["ShardGroup", "ShardRecoveredWarning"]

_ATTEMPTS = 4  # calls tried again after recoveries before giving up
_log = logging.getLogger("talvopy.distributed")


class ShardRecoveredWarning(RuntimeWarning):
    """A shard actor died and was rebuilt from its checkpoint; the message says what was redone."""


class ShardGroup:
    """The shard actors (`actors[s]` runs `shard_class` for `options[s]`), with what rebuilding
    one needs: its checkpoint and the sweeps it has done since.

    A shard lost while others are being rebuilt is refused: what it had merged can no longer be
    told apart from theirs, so the group stops with an error (`broken`) instead of going on with
    wrong counts.
    """

    def __init__(self, shard_class: type[Shard], options: Sequence[ModelOptions], threads: int,
                 placement: Placement, exchange: Exchange) -> None:
        n = len(options)
        self.shard_class = shard_class
        self.options = list(options)
        self.threads = threads
        self.placement = placement
        self.exchange = exchange
        self.actors: list[Any] = [None] * n
        self.checkpoints: list[Any] = [None] * n  # ObjectRef of (bytes, snapshot), or None: empty
        self.checkpoint_sweep = [0] * n
        self.shard_sweeps = [0] * n  # sweeps of each shard's merged deltas
        self.recovering: list[int] = []  # the shards being rebuilt, while they are
        self.broken: str | None = None  # why the group cannot go on, once it cannot
        self.needs_merge = False  # a rebuilt shard holds redone sweeps not merged yet
        self.recoveries: list[str] = []

    def _remote(self) -> Any:
        return ray_module().remote(num_cpus=self.threads, max_restarts=0, max_task_retries=0)(self.shard_class)

    def start(self, states: Sequence[ShardState | None]) -> None:
        """Starts one actor per shard, empty or from a saved state, and waits until all run."""
        remote = self._remote()
        for s, state in enumerate(states):
            self.actors[s] = remote.remote(self.options[s], state)
            self.actors[s].set_threads.remote(self.threads)
        shard_result([a.pid.remote() for a in self.actors])

    def gather(self, refs: dict[int, Any]) -> tuple[dict[int, Any], list[int]]:
        """The results of one call per shard, and the shards whose actor was lost meanwhile. An
        error a shard raised is raised once every call has ended (the lowest shard's first), so
        that no call is still running when the caller sees it."""
        ray = ray_module()
        results: dict[int, Any] = {}
        lost: list[int] = []
        errors: dict[int, BaseException] = {}
        shard_of = {ref: s for s, ref in refs.items()}
        waiting = list(refs.values())
        while waiting:
            ready, waiting = ray.wait(waiting, num_returns=1)
            s = shard_of[ready[0]]
            try:
                results[s] = shard_result(ready[0])
            except actor_lost_errors():
                lost.append(s)
            except Exception as error:  # noqa: BLE001 - raised below, after the other calls
                errors[s] = error
        if errors:
            raise errors[min(errors)]
        return results, lost

    def each(self, call: Callable[[int], Any], shards: Sequence[int] | None = None, *,
             retry: bool = True) -> dict[int, Any]:
        """Runs call(s) (which returns an ObjectRef) on the shards, recovering lost shards and,
        with retry, calling them again until every one has succeeded."""
        pending = list(range(len(self.actors)) if shards is None else shards)
        results: dict[int, Any] = {}
        for _attempt in range(_ATTEMPTS):
            done, lost = self.gather({s: call(s) for s in pending})
            results.update(done)
            if lost:
                self.recover(lost)
            if not lost or not retry:
                return results
            pending = lost
        raise RuntimeError(f"shard(s) {pending} kept failing; giving up")

    def recover(self, lost: Sequence[int]) -> None:
        """Rebuilds the lost shards from their checkpoints and makes every count exact again:
        what they had merged since is taken back out of the others, and they catch up with the
        merged counts. Called once every delta the shards took has reached the driver and the
        others hold the merged counts."""
        if self.recovering:
            self.broken = (f"shard(s) {sorted(lost)} were lost while shard(s) {self.recovering} were being "
                           f"rebuilt; the counts cannot be made exact again: close this model and load a saved one")
            raise RuntimeError(self.broken)
        self.recovering = sorted(lost)
        try:
            self._rebuild(lost)
        finally:
            self.recovering = []

    def _rebuild(self, lost: Sequence[int]) -> None:
        ray = ray_module()
        for s in lost:
            try:
                ray.kill(self.actors[s], no_restart=True)
            except Exception:  # noqa: BLE001 - already gone
                pass
            redo = self.shard_sweeps[s] - self.checkpoint_sweep[s]
            message = (f"shard {s} was lost; restored from its checkpoint at sweep {self.checkpoint_sweep[s]}"
                       f"{' (empty)' if self.checkpoints[s] is None else ''}; redoing {redo} sweep(s) of its cells")
            _log.warning(message)
            warnings.warn(message, ShardRecoveredWarning, stacklevel=4)
            self.recoveries.append(message)
            actor = self._remote().remote(self.options[s], self.checkpoints[s])
            actor.set_threads.remote(self.threads)
            actor.set_halo.remote(self.placement.halo[s])
            self.actors[s] = actor
            self.exchange.pending[s] = []  # it catches up with every merge below and gets its ghosts afresh
        # What the lost shards had merged since their checkpoints: the merged counts less every
        # other shard's labels and the restored shards' labels. Asked for only here, so that no
        # round pays for bookkeeping of it.
        own = self.each(lambda t: self.actors[t].merged_own_counts.remote())
        back = self.exchange.merged.astype(np.int64)
        for counts in own.values():
            back -= counts
        if back.any():
            back_ref = ray.put(int32_array(-back, "delta"))
            others = [t for t in range(len(self.actors)) if t not in lost]
            self.each(lambda t: self.actors[t].apply_delta.remote(back_ref), others)
            self.exchange.merged -= back.astype(np.int32)
        merged = ray.put(self.exchange.merged)
        self.each(lambda t: self.actors[t].catch_up.remote(merged), lost)
        for s in lost:
            redo = self.shard_sweeps[s] - self.checkpoint_sweep[s]
            if redo:
                self.each(lambda t: self.actors[t].refine.remote(redo), [s])
        self.exchange_halo()
        self.needs_merge = True

    def exchange_halo(self) -> None:
        """Sends every shard's border cells, words and all, to the shards that hold them as ghosts."""
        halo = self.placement.halo
        incoming: dict[int, dict[int, Any]] = {}
        for s, messages in self.each(lambda s: self.actors[s].halo_cells.remote(sorted(halo[s]))).items():
            for target, message in messages.items():
                incoming.setdefault(target, {})[s] = message
        if incoming:
            self.each(lambda t: self.actors[t].set_ghosts.remote(incoming[t]), sorted(incoming))

    def checkpoint(self, settle: Callable[[], None]) -> None:
        """Keeps every shard's bytes in the object store; `settle` merges a recovered shard's
        redone sweeps before its checkpoint is taken again."""
        pending = list(range(len(self.actors)))
        for _attempt in range(_ATTEMPTS):
            refs = {s: self.actors[s].checkpoint.options(num_returns=2).remote() for s in pending}
            done, lost = self.gather({s: r[1] for s, r in refs.items()})
            for s in done:
                self.checkpoints[s] = refs[s][0]
                self.checkpoint_sweep[s] = self.shard_sweeps[s]
            if lost:
                self.recover(lost)
            settle()
            if not lost:
                return
            pending = lost
        raise RuntimeError("shards kept failing while saving checkpoints; giving up")

    def stop(self) -> None:
        """Kills every actor and lets go of the checkpoints."""
        ray = ray_module()
        for actor in self.actors:
            try:
                ray.kill(actor, no_restart=True)
            except Exception:  # noqa: BLE001 - already gone
                pass
        self.checkpoints = [None] * len(self.actors)
