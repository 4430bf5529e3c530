"""ShardedModel on a local Ray started here: exact merges, ghost cells, one shard equal to one
Model, recovery from lost shards, saving, refusals, and no Ray process left after close()."""

import copy
import io
import json
import os
import pickle
import signal
import subprocess
import sys
import time
import textwrap
import zipfile

import numpy as np
import pytest

import talvopy

ray = pytest.importorskip("ray", reason="Ray is not installed: pip install 'talvopy[distributed]'")
from talvopy.distributed import ShardedModel, ShardRecoveredWarning, Stripes  # noqa: E402
from talvopy.distributed.recovery import ShardGroup  # noqa: E402
from talvopy.distributed.shard import Shard  # noqa: E402

V, K = 40, 5


@pytest.fixture(scope="module", autouse=True)
def local_ray():
    if ray.is_initialized():
        yield
        return
    try:
        ray.init(num_cpus=4, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
    except Exception as error:  # noqa: BLE001 - any failure to start means no Ray here
        pytest.skip(f"a local Ray cannot start on this machine: {error}")
    yield
    ray.shutdown()


def grid(times=3, width=8, height=3, seed=0, pose="txy"):
    """Camera-like cells: 3 to 14 words per cell on a width x height grid over `times` steps."""
    rng = np.random.default_rng(seed)
    if pose == "t":
        poses = np.arange(times * width, dtype=np.int32).reshape(-1, 1)
    else:
        poses = np.array([(t, x, y) for t in range(times) for x in range(width) for y in range(height)], np.int32)
    lengths = rng.integers(3, 15, len(poses))
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    # Words cluster by x band, so the topics mean something.
    band = np.repeat(poses[:, -2 if pose != "t" else 0] % 4, lengths)
    words = ((band * 10 + rng.integers(0, 12, offsets[-1])) % V).astype(np.int32)
    return poses, words, offsets


def label_counts(poses_words_labels):
    _, _, words, labels = poses_words_labels
    counts = np.zeros((K, V), dtype=np.int64)
    np.add.at(counts, (labels, words), 1)
    return counts


def assert_exact(model):
    """Every shard holds exactly the counts of all shards' own labels."""
    expected = label_counts(model.cell_arrays())
    for s, counts in enumerate(model.shard_topic_words()):
        assert np.array_equal(counts, expected), f"shard {s} differs from the labels"


def assert_ghosts_follow_owners(model):
    """Each shard's ghosts are copies of cells other shards own, with the owners' words and
    topic counts (all a ghost's labels are used for)."""
    owned = {pose: (sorted(words.tolist()), np.bincount(labels, minlength=K).tolist())
             for pose, words, labels in model.cells()}
    for s, actor in enumerate(model.actors):
        poses, offsets, words, labels = ray.get(actor.ghost_cells.remote())
        for i, pose in enumerate(map(tuple, poses.tolist())):
            assert pose in owned, f"shard {s} holds a ghost of {pose}, which no shard owns"
            cell = slice(offsets[i], offsets[i + 1])
            held = (sorted(words[cell].tolist()), np.bincount(labels[cell], minlength=K).tolist())
            assert held == owned[pose], f"ghost {pose} on shard {s} is stale"


def tiles(poses):
    return (poses[:, 1] // 4) % 2 * 2 + (poses[:, 2] // 2) % 2


@pytest.mark.parametrize("shard_by, shards, overlap", [("x", 3, False), ("y", 2, False), (tiles, 4, True)],
                         ids=["x-stripes", "y-stripes", "tiles-overlapped"])
def test_merges_are_exact_and_border_cells_are_ghosts_next_door(shard_by, shards, overlap):
    poses, words, offsets = grid(height=4)
    with ShardedModel(V, K, shards=shards, shard_by=shard_by, sync_every=2, overlap=overlap, seed=5) as model:
        model.add_many(poses[:48], words[:offsets[48]], offsets[:49])
        assert_exact(model)
        model.add_many(poses[48:], words[offsets[48]:], offsets[48:] - offsets[48])
        assert model.refine(5) == 2 * 5 * len(words) // 2  # every own word once per sweep
        assert_exact(model)
        assert_ghosts_follow_owners(model)
        assert len(model) == len(poses) and model.n_words == len(words)
        n_ghosts = sum(len(ray.get(a.ghost_cells.remote())[0]) for a in model.actors)
        assert n_ghosts > 0
        assert np.isfinite(model.perplexity())
        # More words at poses already held, border cells among them: their ghosts grow too.
        model.add_many(poses[:24], words[:offsets[24]], offsets[:25])
        model.refine(1)
        assert_exact(model)
        assert_ghosts_follow_owners(model)
        assert model.n_words == len(words) + offsets[24]


@pytest.mark.parametrize("pose, sync_every, overlap", [("txy", 1, False), ("txy", 3, True), ("t", 2, False)])
def test_one_seeded_shard_equals_one_seeded_model(pose, sync_every, overlap):
    poses, words, offsets = grid(pose=pose, seed=1)
    single = talvopy.Model(V, K, pose=pose, seed=11, g_sigma=0.7)
    single.add_many(poses, words, offsets)
    single.refine(7, threads=1)
    with ShardedModel(V, K, shards=1, pose=pose, sync_every=sync_every, overlap=overlap, seed=11,
                      g_sigma=0.7) as sharded:
        sharded.add_many(poses, words, offsets)
        sharded.refine(4)
        sharded.refine(3)
        assert np.array_equal(sharded.topic_word, single.topic_word)
        assert np.array_equal(sharded.cell_arrays()[3], single.cell_arrays()[3])
        assert sharded.perplexity() == single.perplexity()
        assert sharded.top_words(3) == single.top_words(3)


class FailingShard(Shard):
    """A shard whose process dies at a chosen step: `fail_next(step, after)` lets `after`
    entries into the step pass first. Steps: "add_many", "refine" (every round's sweeps, even
    of none), "take" (its delta), "merge" (merges taken in), "merged_own_counts"."""

    def __init__(self, *args):
        super().__init__(*args)
        self.fail_on, self.fail_after = None, 0

    def fail_next(self, step, after=0):
        self.fail_on, self.fail_after = step, after

    def _enter(self, step):
        if self.fail_on == step:
            if self.fail_after == 0:
                os._exit(1)
            self.fail_after -= 1

    def add_many(self, *args):
        self._enter("add_many")
        super().add_many(*args)

    def refine(self, sweeps):
        self._enter("refine")
        return super().refine(sweeps)

    def take_delta(self):
        self._enter("take")
        return super().take_delta()

    def apply_merges(self, merges):
        if merges:
            self._enter("merge")
        super().apply_merges(merges)

    def merged_own_counts(self):
        self._enter("merged_own_counts")
        return super().merged_own_counts()


class FailableModel(ShardedModel):
    shard_class = FailingShard


class UnevenShard(Shard):
    """A shard whose sweeps take 50 ms longer every other round: the shard of the lower x
    stripe in odd rounds, the other in even ones, so the rounds' slowest sweeps add up to
    twice what either shard sweeps."""

    def __init__(self, *args):
        super().__init__(*args)
        self.rounds = 0

    def refine(self, sweeps):
        self.rounds += 1
        poses = self.model.cell_arrays()[0]
        upper = int(len(poses) > 0 and poses[0][1] >= 4)
        if (self.rounds + upper) % 2:
            time.sleep(0.05)
        return super().refine(sweeps)


class UnevenModel(ShardedModel):
    shard_class = UnevenShard


# Ray's workers cannot import this file: its classes travel by value.
ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])


def kill_shard(model, s):
    os.kill(ray.get(model.actors[s].pid.remote()), signal.SIGKILL)


# Lost after its delta was merged, the shard also redoes that round's sweep.
@pytest.mark.parametrize("step, redone", [("refine", 1), ("take", 1), ("merge", 2), ("add_many", 1),
                                          ("killed between calls", 1)])
def test_a_lost_shard_is_rebuilt_and_the_counts_stay_exact(step, redone):
    poses, words, offsets = grid(seed=2)
    half = len(poses) // 2
    with FailableModel(V, K, shards=3, checkpoint_every=2, seed=3) as model:
        model.add_many(poses[:half], words[:offsets[half]], offsets[:half + 1])
        model.refine(3)  # a checkpoint after the second merge; the third is lost with the shard
        if step == "killed between calls":
            kill_shard(model, 1)
        else:
            ray.get(model.actors[1].fail_next.remote(step))
        with pytest.warns(ShardRecoveredWarning, match=rf"shard 1 .* checkpoint at sweep 2; redoing {redone} sweep"):
            if step == "add_many":
                model.add_many(poses[half:], words[offsets[half]:], offsets[half:] - offsets[half])
            else:
                model.refine(2)
        assert_exact(model)
        assert_ghosts_follow_owners(model)
        if step != "add_many":
            model.add_many(poses[half:], words[offsets[half]:], offsets[half:] - offsets[half])
        model.refine(2)
        assert_exact(model)
        assert len(model) == len(poses) and model.n_words == len(words)  # nothing lost
        assert len(model.recoveries) == 1


# Lost at its third sweep, or at its third call that takes in merges (overlapped, how many
# rounds it has reported by then depends on timing), in a stretch of six rounds.
@pytest.mark.parametrize("step, overlap, redone", [("refine", True, "2"), ("merge", True, "[2-5]"),
                                                   ("refine", False, "2")])
def test_a_shard_lost_mid_stretch_is_rebuilt_and_every_shard_does_its_sweeps(overlap, step, redone):
    poses, words, offsets = grid(seed=4)
    with FailableModel(V, K, shards=3, checkpoint_every=0, overlap=overlap, seed=6) as model:
        model.add_many(poses, words, offsets)  # the checkpoint after intake: sweep 0
        ray.get(model.actors[2].fail_next.remote(step, after=2))
        with pytest.warns(ShardRecoveredWarning, match=rf"shard 2 .* checkpoint at sweep 0; redoing {redone} sweep"):
            assert model.refine(6) == 6 * len(words)  # each own word once per sweep, redone sweeps aside
        assert_exact(model)
        assert_ghosts_follow_owners(model)
        assert model.sweeps_done == 6 and len(model.recoveries) == 1
        model.refine(1)
        assert_exact(model)


def test_a_second_shard_lost_while_the_first_is_rebuilt_stops_the_model_with_an_error():
    poses, words, offsets = grid(seed=5)
    with FailableModel(V, K, shards=3, checkpoint_every=0, seed=7) as model:
        model.add_many(poses, words, offsets)
        ray.get(model.actors[1].fail_next.remote("refine"))
        ray.get(model.actors[2].fail_next.remote("merged_own_counts"))  # asked of every shard in a recovery
        with pytest.warns(ShardRecoveredWarning, match="shard 1"):
            with pytest.raises(RuntimeError, match=r"shard\(s\) \[2\] were lost while shard\(s\) \[1\] were being rebuilt"):
                model.refine(2)
        for call in (lambda: model.refine(1), lambda: model.topic_word, lambda: model.save("never.zip")):
            with pytest.raises(RuntimeError, match="cannot be made exact"):
                call()
    assert model._closed  # leaving the block still stops every actor


def test_save_and_load_continue_the_same_run(tmp_path):
    poses, words, offsets = grid(seed=3)
    path = tmp_path / "sharded.zip"
    with ShardedModel(V, K, shards=2, seed=4) as model:
        model.add_many(poses, words, offsets)
        model.refine(3)
        model.save(path)
        saved = (model.topic_word, model.cell_arrays(), model.perplexity())
    with ShardedModel.load(path) as loaded:
        assert np.array_equal(loaded.topic_word, saved[0])
        for got, want in zip(loaded.cell_arrays(), saved[1]):
            assert np.array_equal(got, want)
        assert loaded.perplexity() == pytest.approx(saved[2], rel=1e-12)
        assert loaded.sweeps_done == 3 and isinstance(loaded.shard_by, Stripes)
        loaded.refine(2)
        assert_exact(loaded)
        assert_ghosts_follow_owners(loaded)
    (tmp_path / "junk.zip").write_bytes(b"not a model")
    with pytest.raises(ValueError):
        ShardedModel.load(tmp_path / "junk.zip")


@pytest.mark.parametrize("arguments, error", [
    (dict(shards=0), ValueError),
    (dict(shards=2, sync_every=0), ValueError),
    (dict(shards=2, shard_by="z"), ValueError),
    (dict(shards=2, pose="t", shard_by="x"), ValueError),
    (dict(shards=2, shard_by=3), TypeError),
    (dict(shards=2, alpha=-1.0), ValueError),
    (dict(shards=2, colour="red"), TypeError),
])
def test_bad_parameters_are_refused(arguments, error):
    with pytest.raises(error):
        ShardedModel(V, 3, **arguments)


def test_bad_intake_is_refused_whole():
    poses, words, offsets = grid(seed=4)
    with ShardedModel(V, K, shards=2, shard_by=lambda p: np.where(p[:, 1] < 99, p[:, 1] % 2, 7)) as model:
        model.add_many(poses, words, offsets)
        before = (model.topic_word, len(model))
        bad_words = words.copy()
        bad_words[-1] = V
        with pytest.raises(IndexError, match=f"word {V} at position {len(words) - 1}"):
            model.add_many(poses, bad_words, offsets)
        with pytest.raises(ValueError, match="offsets"):
            model.add_many(poses, words, offsets[::-1])
        with pytest.raises(TypeError):
            model.add_many(poses.astype(float), words, offsets)
        with pytest.raises(ValueError, match="outside"):
            model.add_many([(0, 100, 0)], [1], [0, 1])  # shard_by gives shard 7 of 2
        assert np.array_equal(model.topic_word, before[0]) and len(model) == before[1]
    with pytest.raises(ValueError, match="closed"):
        model.refine(1)


@pytest.mark.parametrize("shards, threads", [(5, 1), (2, 3), (2**40, 1)])
def test_shards_the_cluster_cannot_place_are_refused_instead_of_waited_for(shards, threads):
    # The local Ray of these tests has 4 CPUs; each shard reserves one per thread.
    with pytest.raises(ValueError, match=rf"{shards} shard\(s\) of {threads} thread\(s\) need {shards * threads} CPUs; "
                                         r"the Ray cluster has 4"):
        ShardedModel(V, K, shards=shards, threads_per_shard=threads)


def test_an_address_that_is_not_a_string_is_refused_before_ray_is_joined():
    with pytest.raises(TypeError, match="address must be a string or None, got int 6379"):
        ShardedModel(V, K, shards=1, address=6379)


@pytest.mark.parametrize("make, error", [
    (lambda: ShardedModel(V, K, shards=2, pose="t", shard_by=Stripes("x", 0, 4, 2)), ValueError),
    (lambda: ShardedModel(V, K, shards=2, shard_by=Stripes("x", 0, 4, 3)), ValueError),
    (lambda: Stripes("z", 0, 4, 2), ValueError),
    (lambda: Stripes("x", 0, 0, 2), ValueError),
    (lambda: Stripes("x", 0.5, 4, 2), TypeError),
], ids=["axis-of-no-pose", "other-shard-count", "no-such-axis", "no-width", "fractional-origin"])
def test_stripes_that_cannot_place_cells_are_refused_when_made(make, error):
    with pytest.raises(error):
        make()


class Sub(ShardedModel):
    pass


def test_pickling_copying_and_uninitialised_objects_end_in_exceptions():
    with Sub(V, K, shards=1) as model:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with pytest.raises(TypeError, match="cannot be pickled"):
                pickle.dumps(model, protocol=protocol)
        for clone in (copy.copy, copy.deepcopy):
            with pytest.raises(TypeError):
                clone(model)
    bare = ShardedModel.__new__(ShardedModel)
    for use in (lambda m: m.topic_word, lambda m: m.refine(1), lambda m: len(m), lambda m: m.add_many([], [], [0]),
                lambda m: m.save("x"), lambda m: m.__enter__()):
        with pytest.raises(TypeError, match="never initialised"):
            use(bare)
    assert "not initialised" in repr(bare)
    bare.close()  # nothing to stop


def test_close_leaves_no_ray_process_behind(tmp_path):
    """In a fresh interpreter, a model that started its own Ray stops every process it made, and
    refuses every later call without starting Ray again."""
    script = textwrap.dedent("""
        import json, os, time
        from talvopy.distributed import ShardedModel

        def descendants(root):
            parents = {}
            for entry in os.listdir("/proc"):
                if entry.isdigit():
                    try:
                        with open(f"/proc/{entry}/stat") as stat:
                            parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
                    except OSError:
                        pass
            found, frontier = set(), {root}
            while frontier:
                frontier = {p for p, parent in parents.items() if parent in frontier} - found
                found |= frontier
            return found

        def running(pid):
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
            except OSError:
                return False

        model = ShardedModel(20, 3, shards=2, seed=1)
        model.add_many([(0, 0, 0), (0, 1, 0)], [1, 2, 3], [0, 2, 3])
        model.refine(1)
        started = descendants(os.getpid())
        model.close()
        deadline = time.time() + 30
        while time.time() < deadline and any(running(p) for p in started):
            time.sleep(0.2)
        import ray
        refused = []
        for call in (lambda: model.active_K, lambda: model.topic_word, lambda: len(model), lambda: model.n_words,
                     lambda: model.perplexity(), lambda: model.refine(1), lambda: list(model.cells()),
                     lambda: model.add_many([(1, 0, 0)], [1], [0, 1]), lambda: model.save("m.zip")):
            try:
                call()
            except ValueError as error:
                refused.append(str(error) == "this ShardedModel is closed")
        print(json.dumps({"started": len(started), "left": sorted(p for p in started if running(p)),
                          "refused": refused, "ray": ray.is_initialized()}))
    """)
    env = dict(os.environ, RAY_ADDRESS="")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=180, env=env,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["started"] > 0 and result["left"] == []
    # Once closed, every call is refused and none starts Ray again.
    assert result["refused"] == [True] * 9 and result["ray"] is False


def subset(data, keep):
    poses, words, offsets = data
    lengths = np.diff(offsets)[keep]
    return poses[keep], words[np.repeat(keep, np.diff(offsets))], np.concatenate([[0], np.cumsum(lengths)])


def test_cells_keyed_by_the_caller_keep_their_shard_and_border_each_other(tmp_path):
    """Two robots: robot 0 saw columns 0-3, robot 1 columns 4-7. Column 4 arrives last, next
    to column 3 already held by robot 0: each becomes a ghost on the other robot's shard."""
    data = grid(seed=5)
    column = data[0][:, 1]
    robot = (column >= 4).astype(np.int64)
    with ShardedModel(V, K, shards=2, shard_by="key", seed=6) as model:
        early = column != 4
        model.add_many(*subset(data, early), shard=robot[early])
        with pytest.raises(ValueError, match="belongs to shard 0"):
            model.add_many(data[0][:1], [1, 2, 3], [0, 3], shard=[1])
        with pytest.raises(ValueError, match="shard="):
            model.add_many(*subset(data, ~early))
        model.add_many(*subset(data, ~early), shard=robot[~early])
        model.refine(3)
        assert_exact(model)
        assert_ghosts_follow_owners(model)
        ghost_columns = [set(ray.get(a.ghost_cells.remote())[0][:, 1].tolist()) for a in model.actors]
        assert ghost_columns == [{4}, {3}]
        model.save(tmp_path / "keyed.zip")
    with ShardedModel.load(tmp_path / "keyed.zip") as loaded:
        with pytest.raises(ValueError, match="belongs to shard 1"):
            loaded.add_many(data[0][-1:], [1, 2], [0, 2], shard=[0])


# --- refusals that change nothing, and shards' errors as raised ---


class Flipping:
    """Stripes of x two wide until `flipped`, then by `flipped(poses)`: a shard_by that breaks
    its promise to give a pose the same shard every time."""

    def __init__(self):
        self.flipped = None

    def __call__(self, poses):
        return (poses[:, 1] >= 2).astype(np.int64) if self.flipped is None else self.flipped(poses)


# The first cell is fine on shard 0; the second would go to shard 1, which holds (0, 1, 0) as a
# ghost of shard 0's cell, or which the batch's first cell puts on shard 0.
@pytest.mark.parametrize("flipped, second, match", [
    (lambda p: np.where(p[:, 1] == 1, 1, 0), (0, 1, 0), r"position 1 has pose \(0, 1, 0\), which shard 1 holds as a ghost"),
    (lambda p: np.arange(len(p)) % 2, (0, 0, 1), r"position 1 .*gave shard 0 at position 0 and shard 1 here"),
], ids=["ghost-pose", "one-pose-two-shards"])
def test_a_batch_that_shard_by_spreads_against_its_promise_is_refused_before_any_shard_takes_any(flipped, second,
                                                                                                 match):
    shard_by = Flipping()
    with ShardedModel(V, K, shards=2, shard_by=shard_by, seed=1) as model:
        model.add_many([(0, 0, 0), (0, 1, 0), (0, 2, 0), (0, 3, 0)], [1, 2, 3, 4], [0, 1, 2, 3, 4])
        before = (len(model), model.n_words, model.topic_word)
        shard_by.flipped = flipped
        with pytest.raises(ValueError, match=match):
            model.add_many([(0, 0, 1), second], [5, 6], [0, 1, 2])
        assert (len(model), model.n_words) == before[:2] and np.array_equal(model.topic_word, before[2])
        assert_exact(model)


class RefusingShard(Shard):
    """A shard whose model refuses a call with an error of its own."""

    def add_many(self, *args):
        raise ValueError("word 7 is out of range for V = 7")

    def refine(self, sweeps):
        raise KeyError("no such cell")


class RefusingModel(ShardedModel):
    shard_class = RefusingShard


@pytest.mark.parametrize("call, error", [
    (lambda m: m.add_many([(0, 0, 0)], [1], [0, 1]), ValueError("word 7 is out of range for V = 7")),
    (lambda m: m.refine(1), KeyError("no such cell")),
], ids=["gathered", "in-rounds"])
def test_a_shards_error_reaches_the_caller_as_raised(call, error):
    with RefusingModel(V, K, shards=2) as model:
        with pytest.raises(Exception) as raised:
            call(model)
        assert type(raised.value) is type(error) and str(raised.value) == str(error)


def test_cells_at_the_ends_of_the_32_bit_range_are_not_neighbours_across_them():
    low, high = np.iinfo(np.int32).min, np.iinfo(np.int32).max
    # Shard 0 owns x = high, shard 1 x = low: with coordinates that wrapped round they would
    # border each other and each hold the other's cell as a ghost.
    with ShardedModel(V, K, shards=2, shard_by=lambda p: (p[:, 1] < 0).astype(np.int64), seed=1) as model:
        model.add_many([(0, high, 0), (0, low, 0), (high, 5, 0), (low, 5, 0)], [1, 2, 3, 4], [0, 1, 2, 3, 4])
        model.refine(1)
        assert [len(ray.get(a.ghost_cells.remote())[0]) for a in model.actors] == [0, 0]
        assert_exact(model)


# --- loading refuses an archive whose parts do not agree ---


@pytest.fixture(scope="module")
def saved_archives(tmp_path_factory):
    """A striped and a keyed archive of two shards with border cells, after some sweeps."""
    folder = tmp_path_factory.mktemp("archives")
    poses, words, offsets = grid(seed=8)
    with ShardedModel(V, K, shards=2, seed=9) as model:
        model.add_many(poses, words, offsets)
        model.refine(2)
        model.save(folder / "striped.zip")
    with ShardedModel(V, K, shards=2, shard_by="key", seed=9) as model:
        model.add_many(poses, words, offsets, shard=(poses[:, 1] >= 4).astype(np.int64))
        model.refine(1)
        model.save(folder / "keyed.zip")
    return folder


def rewritten(source, target, change):
    """A copy of the archive at `source` with change(meta, files) applied: it may edit `files`
    (name -> bytes) and returns the meta to write (any JSON value, or bytes as they are)."""
    with zipfile.ZipFile(source) as archive:
        files = {name: archive.read(name) for name in archive.namelist()}
    meta = change(json.loads(files["meta.json"]), files)
    files["meta.json"] = meta if isinstance(meta, bytes) else json.dumps(meta).encode()
    with zipfile.ZipFile(target, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return target


def edited(meta, **fields):
    return {**meta, **fields}


def shard_edited(s, edit):
    """A change that rewrites shard s's model with edit(model)."""
    def change(meta, files):
        model = talvopy.Model.from_bytes(files[f"shard-{s}.model"])
        edit(model)
        files[f"shard-{s}.model"] = model.to_bytes()
        return meta
    return change


def npy(array):
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()


def merged_edited(edit):
    def change(meta, files):
        merged = np.load(io.BytesIO(files["merged.npy"]))
        files["merged.npy"] = npy(edit(merged.copy()))
        return meta
    return change


def one_more(counts):
    counts[0, 0] += 1
    return counts


def relabelled_cell(model):
    """A new cell of one word whose count is taken back out: the counts stay those of the
    archive, the labels no longer add up to them."""
    word = int(np.flatnonzero(model.topic_word[0])[0])
    model.resume_deltas(model.topic_word)
    model.add((9, 5, 0), [word], [0])
    taken_back = np.zeros((K, V), np.int32)
    taken_back[0, word] = -1
    model.apply_delta(taken_back)


def huge_merged(meta, files):
    """merged.npy with a header that claims far more counts than the entry holds."""
    out = io.BytesIO()
    np.lib.format.write_array_header_1_0(out, {"descr": "<i4", "fortran_order": False, "shape": (K, 2**40)})
    files["merged.npy"] = out.getvalue() + bytes(4 * K * V)
    return meta


def without(name):
    def change(meta, files):
        del files[name]
        return meta
    return change


@pytest.mark.parametrize("archive, change, match", [
    ("striped", lambda m, f: [m], "meta.json must hold an object"),
    ("striped", lambda m, f: b"{" * 100000, "meta.json"),
    ("striped", lambda m, f: b'{"V": 1' + b"0" * 5000 + b"}", "meta.json"),
    ("striped", lambda m, f: edited(m, shard_options=[], halo=[]), "at least 1 shard"),
    ("striped", lambda m, f: edited(m, V=V + 1), r"merged.npy must have shape \(5, 41\)"),
    ("striped", lambda m, f: edited(m, V="40"), "V must be an integer"),
    ("striped", lambda m, f: edited(m, K=K + 1), r"merged.npy must have shape \(6, 40\)"),
    ("striped", lambda m, f: edited(m, pose="t"), "pose"),
    ("striped", lambda m, f: edited(m, options=[]), "options must be an object"),
    ("striped", lambda m, f: edited(m, options=edited(m["options"], alpha=0.2)), "shard_options"),
    ("striped", lambda m, f: edited(m, options=edited(m["options"], colour=1)), "colour"),
    ("striped", lambda m, f: edited(m, shard_options=m["shard_options"][::-1]), "shard_options"),
    ("striped", lambda m, f: edited(m, sweeps_done=-1), "sweeps_done must be at least 0"),
    ("striped", lambda m, f: edited(m, sync_every=True), "sync_every must be an integer"),
    ("striped", lambda m, f: edited(m, overlap="no"), "overlap must be true or false"),
    ("striped", lambda m, f: edited(m, stripes=[]), "stripes must be an object or null"),
    ("striped", lambda m, f: edited(m, stripes=edited(m["stripes"], width=0)), "width must be at least 1"),
    ("striped", lambda m, f: edited(m, stripes=edited(m["stripes"], origin=m["stripes"]["origin"] + 1)),
     "not on the shard its stripe gives"),
    ("striped", lambda m, f: edited(m, stripe_axis="key"), "stripe"),
    ("striped", lambda m, f: edited(m, halo=[[1], [5]]), "halo"),
    ("striped", lambda m, f: edited(m, halo=[[1], []]), "ghost"),
    ("striped", without("halo-0-1.npy"), "halo-0-1.npy"),
    ("striped", lambda m, f: edited(m, surplus=1), "surplus"),
    ("striped", shard_edited(1, relabelled_cell), "merged.npy differs from the counts of the shards' own labels"),
    ("striped", lambda m, f: f.update({"shard-1.model": f["shard-0.model"]}) or m,
     "shard-1.model holds a model with seed"),
    ("striped", shard_edited(0, lambda model: model.apply_delta(one_more(np.zeros((K, V), np.int32)))),
     "shard-0.model holds counts that differ from merged.npy"),
    ("striped", merged_edited(one_more), "merged.npy"),
    ("striped", merged_edited(lambda counts: counts.astype(np.float64)), "merged.npy"),
    ("striped", huge_merged, r"merged.npy holds 800 bytes of data, not an array of shape \(5, 1099511627776\)"),
    ("keyed", merged_edited(lambda counts: counts[:, :-1]), r"merged.npy must have shape \(5, 40\)"),
    ("keyed", lambda m, f: f.update({"owners.npy": npy(1 - np.load(io.BytesIO(f["owners.npy"])))}) or m,
     "owners"),
    ("keyed", without("owners.npy"), "owners"),
    ("keyed", lambda m, f: edited(m, stripe_axis="x"), "owner-poses.npy is there but the shards are not keyed"),
])
def test_load_refuses_an_archive_whose_parts_disagree_before_any_actor_starts(saved_archives, tmp_path, monkeypatch,
                                                                              archive, change, match):
    path = rewritten(saved_archives / f"{archive}.zip", tmp_path / "changed.zip", change)
    monkeypatch.setattr(ShardGroup, "start", lambda *_: pytest.fail("a shard actor started"))
    with pytest.raises(ValueError, match=match) as refused:
        ShardedModel.load(path)
    assert type(refused.value) is ValueError and str(path) in str(refused.value)


@pytest.mark.parametrize("kind", ["fifo", "folder"])
def test_load_refuses_what_is_not_a_regular_file(tmp_path, kind):
    path = tmp_path / "model.zip"
    if kind == "fifo":
        os.mkfifo(path)
        keep_open = os.open(path, os.O_RDWR | os.O_NONBLOCK)  # a writer, so opening it cannot block
    else:
        path.mkdir()
    try:
        with pytest.raises(ValueError, match="not a regular file"):
            ShardedModel.load(path)
    finally:
        if kind == "fifo":
            os.close(keep_open)


def test_load_reads_no_entry_that_could_unpack_beyond_the_files_size(saved_archives, tmp_path):
    path = tmp_path / "deflated.zip"
    with zipfile.ZipFile(saved_archives / "striped.zip") as source, \
            zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as target:
        for name in source.namelist():
            target.writestr(name, source.read(name))
    with pytest.raises(ValueError, match="meta.json is compressed"):
        ShardedModel.load(path)


@pytest.mark.parametrize("overlap", [True, False])
def test_round_overhead_is_never_negative(overlap):
    """sync_seconds is a round's wall time beyond its sweeps: with overlapped rounds, beyond the
    busiest shard's own sweeps, which the wall time always holds."""
    poses, words, offsets = grid(seed=5)
    with UnevenModel(V, K, shards=2, shard_by="x", overlap=overlap, seed=1) as model:
        model.add_many(poses, words, offsets)
        model.refine(6)
        assert len(model.sync_seconds) >= 6
        assert min(model.sync_seconds) >= 0, model.sync_seconds
        assert_exact(model)
