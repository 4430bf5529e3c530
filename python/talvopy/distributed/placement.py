"""Which shard owns a cell, and which border cells the shards next door hold as ghosts.

Pure NumPy, so that the layout of cells over shards can be worked out (and tested) without
any actor running: the sharded model asks this module where each new cell goes, and sends
the cells and border lists it returns.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ..checks import integer_array, whole_number

__all__ = ["STRIPE_AXES", "Placement", "Stripes", "neighbour_steps", "neighbours", "owners", "split_cells"]

Pose = tuple[int, ...]
# (poses, words, offsets, topics or None) of the cells one shard takes in.
Part = tuple[NDArray[np.int32], NDArray[np.int32], NDArray[np.int64], Union[NDArray[np.int32], None]]
# Per shard, per target shard: the poses of the shard's own cells that the target holds as ghosts.
Halo = dict[int, dict[int, NDArray[np.int32]]]
ShardBy = Union[str, "Stripes", Callable[[NDArray[np.int32]], ArrayLike]]

STRIPE_AXES = {"t": 0, "x": 1, "y": 2}


class Stripes:
    """Cells to shards by stripes of one coordinate: shard ((c - origin) // width) mod shards.

    Made from the first batch of cells when not given, so that its range of the coordinate
    fills exactly `shards` stripes; cells beyond that range go round the shards again.
    """

    def __init__(self, axis: str, origin: int, width: int, shards: int) -> None:
        if axis not in STRIPE_AXES:
            raise ValueError(f"axis must be one of {', '.join(STRIPE_AXES)}, got {axis!r}")
        self.axis, self.origin = axis, whole_number(origin, "origin", None)
        self.width, self.shards = whole_number(width, "width", 1), whole_number(shards, "shards", 1)

    @classmethod
    def covering(cls, axis: str, values: NDArray[Any], shards: int) -> "Stripes":
        low, high = int(values.min()), int(values.max())
        return cls(axis, low, max(1, math.ceil((high - low + 1) / shards)), shards)

    def __call__(self, poses: NDArray[np.int32]) -> NDArray[np.int64]:
        column = poses[:, STRIPE_AXES[self.axis]].astype(np.int64)
        return ((column - self.origin) // self.width) % self.shards

    def to_json(self) -> dict[str, Any]:
        return {"axis": self.axis, "origin": self.origin, "width": self.width}

    def __repr__(self) -> str:
        return f"Stripes({self.axis!r}, origin={self.origin}, width={self.width}, shards={self.shards})"


def neighbour_steps(pose_size: int) -> NDArray[np.int32]:
    """The pose differences of adjacent cells: one step up and down along each coordinate."""
    steps = np.zeros((2 * pose_size, pose_size), dtype=np.int32)
    for axis in range(pose_size):
        steps[2 * axis, axis] = 1
        steps[2 * axis + 1, axis] = -1
    return steps


_INT32 = np.iinfo(np.int32)


def neighbours(poses: NDArray[np.int32], step: NDArray[np.int32]) -> tuple[NDArray[np.int32], NDArray[np.bool_]]:
    """The poses one `step` away, and which of them exist: a step beyond either end of the
    32-bit range leads to no pose (it does not wrap round to the other end)."""
    moved = poses.astype(np.int64) + step
    inside = np.all((moved >= _INT32.min) & (moved <= _INT32.max), axis=1)
    return np.where(inside[:, None], moved, 0).astype(np.int32), inside


def owners(assign: Callable[[NDArray[np.int32]], ArrayLike], poses: NDArray[np.int32], shards: int,
           strict: bool = True) -> NDArray[np.int64]:
    """The shard of each pose by `assign`; for neighbour poses (not strict) a shard outside the
    range means no shard (-1) instead of an error."""
    owner = np.asarray(assign(poses))
    if owner.shape != (len(poses),) or owner.dtype.kind not in "iu":
        raise ValueError(f"shard_by must return {len(poses)} integer shard numbers, got {owner.dtype} {owner.shape}")
    owner = owner.astype(np.int64)
    outside = (owner < 0) | (owner >= shards)
    if strict and outside.any():
        raise ValueError(f"shard_by returned shard {int(owner[outside][0])}, outside [0, {shards})")
    return np.where(outside, -1, owner)


def split_cells(owner: NDArray[np.int64], poses: NDArray[np.int32], words: NDArray[np.int32],
                offsets: NDArray[np.int64], topics: NDArray[np.int32] | None) -> dict[int, Part]:
    """The cells of a batch grouped by owner, each group with offsets of its own."""
    lengths = np.diff(offsets)
    parts: dict[int, Part] = {}
    for s in np.unique(owner):
        keep = owner == s
        mask = np.repeat(keep, lengths)
        part_offsets = np.concatenate([[0], np.cumsum(lengths[keep])]).astype(np.int64)
        parts[int(s)] = (poses[keep], words[mask], part_offsets, None if topics is None else topics[mask])
    return parts


class Placement:
    """The layout of cells over `shards` shards: who owns each pose, and the border cells of
    each shard that each other shard holds as ghosts (`halo[s][t]`, poses in the order sent).

    `shard_by` is a coordinate name (stripes fixed by the first batch), "key" (the caller names
    each cell's shard, kept per pose in `owner_of`), a `Stripes` or a callable.
    """

    def __init__(self, shards: int, pose_size: int, shard_by: ShardBy) -> None:
        self.shards, self.pose_size = shards, pose_size
        self.assign: Any = shard_by if not isinstance(shard_by, str) else None
        self.stripe_axis = shard_by if isinstance(shard_by, str) else None
        self.owner_of: dict[Pose, int] = {}  # with shard_by="key": the shard of every pose seen
        self.halo: list[dict[int, NDArray[np.int32]]] = [{} for _ in range(shards)]
        self.halo_known: list[dict[int, set[Pose]]] = [{} for _ in range(shards)]
        self.ghosts_on: list[set[Pose]] = [set() for _ in range(shards)]  # per shard: the poses it holds as ghosts

    @property
    def keyed(self) -> bool:
        return self.stripe_axis == "key"

    def restore(self, halo: list[dict[int, NDArray[np.int32]]], owner_of: dict[Pose, int]) -> None:
        """Takes the borders and keyed owners of a saved layout."""
        self.halo = halo
        self.owner_of = owner_of
        self.halo_known = [{t: set(map(tuple, poses.tolist())) for t, poses in h.items()} for h in halo]
        self.ghosts_on = [set() for _ in range(self.shards)]
        for known in self.halo_known:
            for target, held in known.items():
                self.ghosts_on[target] |= held

    def place(self, poses: NDArray[np.int32], words: NDArray[np.int32], offsets: NDArray[np.int64],
              topics: NDArray[np.int32] | None, shard: ArrayLike | None) -> tuple[dict[int, Part], Halo]:
        """Where a checked batch goes: the cells of each owner, and the border cells that are new
        to each shard's halo (to be added with `extend_halo` once the cells are in place).
        Refused whole (ValueError, IndexError) before anything is recorded."""
        steps = neighbour_steps(self.pose_size)
        reverse: list[tuple[int, int, Pose]] = []  # (owner, target, pose) of known cells next to new ones
        if shard is not None:
            owner, batch_owner = self._keyed_owners(poses, shard)
            neighbour_owners = []
            for step in steps:
                around_poses, inside = neighbours(poses, step)
                around = [batch_owner.get(q, self.owner_of.get(q, -1)) if there else -1
                          for q, there in zip(map(tuple, around_poses.tolist()), inside.tolist())]
                neighbour_owners.append(np.array(around, dtype=np.int64))
                for q, q_owner, p_owner in zip(map(tuple, around_poses.tolist()), around, owner.tolist()):
                    if q in self.owner_of and q_owner != p_owner:
                        reverse.append((q_owner, p_owner, q))
        else:
            assign = self.assign
            if assign is None:
                axis = str(self.stripe_axis)
                assign = Stripes.covering(axis, poses[:, STRIPE_AXES[axis]], self.shards)
            owner = owners(assign, poses, self.shards)
            self._check_owners(poses, owner)
            neighbour_owners = []
            for step in steps:
                around_poses, inside = neighbours(poses, step)
                around = np.full(len(poses), -1, dtype=np.int64)
                around[inside] = owners(assign, around_poses[inside], self.shards, strict=False)
                neighbour_owners.append(around)
            self.assign = assign

        parts = split_cells(owner, poses, words, offsets, topics)
        new_halo: Halo = {}
        for s in parts:
            own = owner == s
            for target in range(self.shards):
                if target == s:
                    continue
                border = own & np.any(np.stack([n == target for n in neighbour_owners]), axis=0)
                if not border.any():
                    continue
                known = self.halo_known[s].setdefault(target, set())
                fresh = [p for p in dict.fromkeys(map(tuple, poses[border].tolist())) if p not in known]
                if fresh:
                    known.update(fresh)
                    self.ghosts_on[target].update(fresh)
                    new_halo.setdefault(s, {})[target] = np.array(fresh, dtype=np.int32).reshape(-1, self.pose_size)
        for q_owner, target, q in reverse:
            known = self.halo_known[q_owner].setdefault(target, set())
            if q not in known:
                known.add(q)
                self.ghosts_on[target].add(q)
                halo = new_halo.setdefault(q_owner, {})
                extra = np.array([q], dtype=np.int32)
                halo[target] = extra if target not in halo else np.concatenate([halo[target], extra])
        if shard is not None:
            self.owner_of.update(batch_owner)
        return parts, new_halo

    def _check_owners(self, poses: NDArray[np.int32], owner: NDArray[np.int64]) -> None:
        """Refuses a batch that `shard_by` would spread against its promise to give a pose the
        same shard every time: one pose to two shards, or a cell to a shard that holds its pose
        as a ghost of another shard's cell. Checked whole, so that no shard takes any of it."""
        _, first, inverse = np.unique(poses, axis=0, return_index=True, return_inverse=True)
        first_of = first[inverse.reshape(-1)]
        split = np.flatnonzero(owner != owner[first_of])
        if len(split):
            i, j = int(split[0]), int(first_of[split[0]])
            raise ValueError(f"the cell at position {i} has pose {tuple(poses[i].tolist())}, which shard_by gave "
                             f"shard {owner[j]} at position {j} and shard {owner[i]} here: it must give a pose "
                             f"the same shard every time")
        for s in np.unique(owner).tolist():
            held = self.ghosts_on[s]
            if not held:
                continue
            for i in np.flatnonzero(owner == s).tolist():
                pose = tuple(poses[i].tolist())
                if pose in held:
                    raise ValueError(f"the cell at position {i} has pose {pose}, which shard {s} holds as a ghost "
                                     f"of another shard's cell: shard_by must give a pose the same shard every time")

    def extend_halo(self, s: int, fresh: dict[int, NDArray[np.int32]]) -> None:
        """Adds border cells of shard `s` (per target) from `place`, after the poses already held."""
        for target, fresh_poses in fresh.items():
            known_poses = self.halo[s].get(target)
            self.halo[s][target] = fresh_poses if known_poses is None else np.concatenate([known_poses, fresh_poses])

    def _keyed_owners(self, poses: NDArray[np.int32], shard: ArrayLike) -> tuple[NDArray[np.int64], dict[Pose, int]]:
        """The given shard of each cell, checked against the shard each pose was given before."""
        owner = integer_array(shard, "shard")
        if owner.shape != (len(poses),):
            raise ValueError(f"shard must hold one shard number per cell ({len(poses)}), got shape {owner.shape}")
        bad = np.flatnonzero((owner < 0) | (owner >= self.shards))
        if len(bad):
            raise IndexError(f"shard {owner[bad[0]]} at position {bad[0]} is out of range for {self.shards} shards")
        batch: dict[Pose, int] = {}
        for i, (pose, s) in enumerate(zip(map(tuple, poses.tolist()), owner.tolist())):
            first = batch.setdefault(pose, self.owner_of.get(pose, s))
            if first != s:
                raise ValueError(f"the cell at position {i} has pose {pose}, which belongs to shard {first}, not {s}")
        return owner.astype(np.int64), {p: s for p, s in batch.items() if p not in self.owner_of}
