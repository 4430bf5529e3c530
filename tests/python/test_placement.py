"""Which shard owns a cell and which border cells the shards next door hold: worked out in
NumPy alone, without Ray."""

import subprocess
import sys

import numpy as np
import pytest

from talvopy.distributed.placement import Placement, Stripes, owners


def row(xs, t=0, y=0):
    return np.array([(t, x, y) for x in xs], dtype=np.int32)


def place(placement, poses, shard=None):
    """Places one word per cell."""
    words = np.zeros(len(poses), dtype=np.int32)
    offsets = np.arange(len(poses) + 1, dtype=np.int64)
    return placement.place(poses, words, offsets, None, shard)


def as_lists(halo):
    return {s: {t: [tuple(p) for p in poses.tolist()] for t, poses in targets.items()} for s, targets in halo.items()}


@pytest.mark.parametrize("shard_by, pose_size, poses, owned, halo", [
    # Stripes cut from the first batch: x 0-2 and 3-5. Beyond the range they go round the
    # shards again, so the ends border the other shard as well as the cut does.
    ("x", 3, row(range(6)), [0, 0, 0, 1, 1, 1], {0: {1: [(0, 0, 0), (0, 2, 0)]}, 1: {0: [(0, 3, 0), (0, 5, 0)]}}),
    ("t", 1, np.arange(4, dtype=np.int32).reshape(-1, 1), [0, 0, 1, 1], {0: {1: [(0,), (1,)]}, 1: {0: [(2,), (3,)]}}),
    # Stripes of width 2: every cut makes borders on both sides.
    (Stripes("x", 0, 2, 2), 3, row(range(6)), [0, 0, 1, 1, 0, 0],
     {0: {1: [(0, 0, 0), (0, 1, 0), (0, 4, 0), (0, 5, 0)]}, 1: {0: [(0, 2, 0), (0, 3, 0)]}}),
    # A callable along y; neighbours along t and x are of the same shard.
    (lambda p: p[:, 2] % 2, 3, np.array([(0, 0, 0), (0, 0, 1), (0, 0, 2)], np.int32), [0, 1, 0],
     {0: {1: [(0, 0, 0), (0, 0, 2)]}, 1: {0: [(0, 0, 1)]}}),
    # Cells whose every neighbouring pose is of their own shard are no borders.
    (lambda p: (p[:, 1] >= 3).astype(np.int64), 3, row([0, 5]), [0, 1], {}),
], ids=["x-stripes", "t-stripes", "wrapping-stripes", "callable", "apart"])
def test_cells_go_to_their_owner_and_borders_to_the_shards_next_door(shard_by, pose_size, poses, owned, halo):
    placement = Placement(2, pose_size, shard_by)
    parts, new_halo = place(placement, poses)
    for s, (part_poses, part_words, part_offsets, part_topics) in parts.items():
        assert part_poses.tolist() == poses[np.array(owned) == s].tolist()
        assert part_offsets.tolist() == list(range(len(part_poses) + 1)) and len(part_words) == len(part_poses)
        assert part_topics is None
    assert sorted(parts) == sorted(set(owned))
    assert as_lists(new_halo) == halo
    assert placement.halo == [{}, {}]  # borders are recorded only once their cells are held
    for s, fresh in new_halo.items():
        placement.extend_halo(s, fresh)
    assert as_lists(dict(enumerate(placement.halo))) == {s: halo.get(s, {}) for s in range(2)}


def test_later_batches_add_only_borders_not_known_yet():
    placement = Placement(2, 3, "x")
    _, halo = place(placement, row(range(4)))  # stripes x 0-1 and 2-3, x=0 next to the stripe of x=-1
    for s, fresh in halo.items():
        placement.extend_halo(s, fresh)
    parts, fresh = place(placement, np.concatenate([row([1, 2]), row([1, 2], t=1)]))
    assert sorted(parts) == [0, 1]
    assert as_lists(fresh) == {0: {1: [(1, 1, 0)]}, 1: {0: [(1, 2, 0)]}}  # the cells at t=0 are known borders
    for s, more in fresh.items():
        placement.extend_halo(s, more)
    assert [tuple(p) for p in placement.halo[0][1].tolist()] == [(0, 0, 0), (0, 1, 0), (1, 1, 0)]


def test_keyed_cells_keep_their_first_shard_and_a_new_neighbour_makes_a_known_cell_a_border():
    placement = Placement(2, 3, "key")
    parts, halo = place(placement, row([0, 1]), shard=[0, 0])
    assert sorted(parts) == [0] and halo == {}
    # x=2 on shard 1 borders x=1, held by shard 0 since the first batch: each is the other's
    # ghost, though only x=2 arrives now.
    parts, halo = place(placement, row([2]), shard=[1])
    assert sorted(parts) == [1] and parts[1][0].tolist() == [[0, 2, 0]]
    assert as_lists(halo) == {0: {1: [(0, 1, 0)]}, 1: {0: [(0, 2, 0)]}}
    # A known pose again with its own shard, and x=3 on shard 0 next to x=2: x=2 is a known
    # border already, so only x=3 is new.
    parts, halo = place(placement, row([1, 3]), shard=[0, 0])
    assert as_lists(halo) == {0: {1: [(0, 3, 0)]}}
    assert placement.owner_of == {(0, 0, 0): 0, (0, 1, 0): 0, (0, 2, 0): 1, (0, 3, 0): 0}


@pytest.mark.parametrize("shard_by, poses, shard, error, message", [
    ("key", row([0]), [1], ValueError, r"pose \(0, 0, 0\), which belongs to shard 0, not 1"),
    ("key", row([5, 5]), [0, 1], ValueError, "belongs to shard 0, not 1"),  # within one batch too
    ("key", row([5]), [2], IndexError, "shard 2 at position 0 is out of range for 2 shards"),
    ("key", row([5, 6]), [1], ValueError, r"one shard number per cell \(2\)"),
    (lambda p: p[:, 1], row([0, 1, 2]), None, ValueError, r"returned shard 2, outside \[0, 2\)"),
    (lambda p: p[:, 1] > 0, row([0, 1]), None, ValueError, "must return 2 integer shard numbers"),
    (lambda p: np.zeros(1, np.int64), row([0, 1]), None, ValueError, "must return 2 integer shard numbers"),
], ids=["moved-pose", "moved-in-batch", "shard-out-of-range", "shard-count", "callable-outside",
        "callable-bools", "callable-shape"])
def test_a_refused_batch_records_nothing(shard_by, poses, shard, error, message):
    placement = Placement(2, 3, shard_by)
    if shard_by == "key":
        place(placement, row([0]), shard=[0])
    before = (dict(placement.owner_of), [dict(h) for h in placement.halo_known])
    with pytest.raises(error, match=message):
        place(placement, poses, shard)
    assert (placement.owner_of, placement.halo_known) == before


def test_neighbours_past_the_callable_range_are_no_shard():
    """Poses next to a batch may lie where the callable gives no shard: there they own nothing."""
    assign = lambda p: np.where(p[:, 1] < 3, p[:, 1] % 2, 9)  # noqa: E731
    assert owners(assign, row([1, 2, 3]), 2, strict=False).tolist() == [1, 0, -1]
    placement = Placement(2, 3, assign)
    _, halo = place(placement, row([2]))  # its neighbour at x=3 is outside: no border there
    assert as_lists(halo) == {0: {1: [(0, 2, 0)]}}


@pytest.mark.parametrize("values, shards, origin, width", [([3, 9], 3, 3, 3), ([4, 4], 2, 4, 1), ([-5, 4], 4, -5, 3)])
def test_stripes_from_a_first_batch_cover_its_range_with_every_shard(values, shards, origin, width):
    stripes = Stripes.covering("x", np.array(values), shards)
    assert (stripes.origin, stripes.width) == (origin, width)
    low, high = values
    xs = np.arange(low, high + 1)
    owned = stripes(np.stack([np.zeros_like(xs), xs, np.zeros_like(xs)], axis=1).astype(np.int32))
    assert owned.min() == 0 and owned.max() == min(shards, high - low + 1) - 1
    assert np.all(np.diff(owned) >= 0)  # stripes in order, none wrapping inside the range


def test_placement_needs_no_ray():
    script = ("import sys; sys.modules['ray'] = None\n"  # any import of Ray fails
              "import numpy as np\n"
              "from talvopy.distributed.placement import Placement\n"
              "parts, halo = Placement(2, 1, 't').place(np.arange(4, dtype=np.int32).reshape(-1, 1), "
              "np.zeros(4, np.int32), np.arange(5), None, None)\n"
              "print(sorted(parts), sorted(halo))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["[0,", "1]", "[0,", "1]"]
