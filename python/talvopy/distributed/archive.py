"""The saved form of a sharded model: one zip archive holding meta.json (the settings and the
layout), merged.npy (the merged counts, (K, V) as `topic_word`), one shard-<s>.model per shard
(its model's bytes), halo-<s>-<t>.npy per border, and with keyed shards owner-poses.npy and
owners.npy (the shard of every pose seen).
"""

from __future__ import annotations

import dataclasses
import io
import json
import math
import os
import zipfile
from collections.abc import Sequence
from typing import Any, BinaryIO, Union

import numpy as np
from numpy.typing import NDArray

from ..checks import whole_number
from ..files import read_regular_file, replace_file
from ..model import Model
from ..options import ModelOptions
from .exchange import MAX_COUNTS
from .placement import Pose, Stripes
from .shard import options_of_shards

__all__ = ["FILE_FORMAT", "Layout", "Loaded", "Saved", "options_from_settings", "read", "settings", "write"]

PathLike = Union[str, "os.PathLike[str]"]
FILE_FORMAT = "talvopy-sharded-1"


def settings(options: ModelOptions) -> dict[str, Any]:
    """A model's settings as JSON-ready values, V and K aside (the archive keeps those once)."""
    fields = dataclasses.asdict(options)
    del fields["V"], fields["K"]
    return fields


def options_from_settings(V: int, K: int, fields: dict[str, Any]) -> ModelOptions:
    return ModelOptions(V, K, **fields)


@dataclasses.dataclass
class Saved:
    """What an archive holds; `meta` as written, the arrays and bytes as read."""

    meta: dict[str, Any]
    merged: NDArray[Any]  # (K, V)
    shards: list[bytes]
    halo: list[dict[int, NDArray[np.int32]]]
    owner_of: dict[Pose, int]


def write(path: PathLike, saved: Saved) -> None:
    """Writes the archive beside `path` and renames it over `path`, so that a crash while saving
    leaves any earlier file intact (and concurrent saves never share a temporary file)."""

    def write_archive(out: BinaryIO) -> None:
        with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED) as archive:
            archive.writestr("meta.json", json.dumps(saved.meta))
            archive.writestr("merged.npy", _npy(saved.merged))
            if saved.owner_of:
                archive.writestr("owner-poses.npy", _npy(np.array(list(saved.owner_of), dtype=np.int32)))
                archive.writestr("owners.npy", _npy(np.array(list(saved.owner_of.values()), dtype=np.int64)))
            for s, data in enumerate(saved.shards):
                archive.writestr(f"shard-{s}.model", data)
                for t, poses in saved.halo[s].items():
                    archive.writestr(f"halo-{s}-{t}.npy", _npy(poses))

    replace_file(path, write_archive)


@dataclasses.dataclass
class Layout:
    """The settings and layout of a checked meta.json."""

    options: ModelOptions
    shard_options: list[ModelOptions]
    sync_every: int
    checkpoint_every: int
    sweeps_done: int
    overlap: bool
    stripe_axis: str | None  # "t", "x", "y" or "key"; None for stripes given as such
    stripes: Stripes | None  # None until the first cells fix them, and with keyed shards


@dataclasses.dataclass
class Loaded:
    """A checked archive: its layout and the parts each shard is rebuilt from."""

    layout: Layout
    merged: NDArray[np.int32]  # (K, V)
    shards: list[bytes]
    halo: list[dict[int, NDArray[np.int32]]]
    owner_of: dict[Pose, int]


_META_FIELDS = {"format", "V", "K", "pose", "options", "shard_options", "sync_every", "checkpoint_every",
                "sweeps_done", "overlap", "stripe_axis", "stripes", "halo"}
_SETTINGS = {field.name for field in dataclasses.fields(ModelOptions)} - {"V", "K"}
_ZIP_STARTS = (b"PK\x03\x04", b"PK\x05\x06")  # a first entry, or an empty archive


def read(path: PathLike) -> Loaded:
    """The contents of an archive written by `write`, every part checked against the others
    before anything is built from it: meta.json's fields (types, ranges and how they agree),
    each shard's model (settings, cells on the shard the layout gives them, ghosts as the
    borders list them, counts equal to merged.npy) and merged.npy (the counts of every
    shard's own labels). ValueError names what is wrong."""

    def check_start(first: bytes, _size: int) -> None:
        if first not in _ZIP_STARTS:
            raise ValueError(f"{os.fspath(path)} is not a saved ShardedModel: it is not a zip archive")

    data = read_regular_file(path, check_start, 4)
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            return _Reader(archive).read()
    except (zipfile.BadZipFile, ValueError, EOFError, OverflowError) as error:
        raise ValueError(f"{os.fspath(path)} is not a saved ShardedModel: {error}") from None


class _Reader:
    """Reads and checks the parts of one archive; every refusal is a ValueError naming the part."""

    def __init__(self, archive: zipfile.ZipFile) -> None:
        self.archive = archive
        self.entries = {info.filename: info for info in archive.infolist()}

    def entry(self, name: str) -> bytes:
        info = self.entries.get(name)
        if info is None:
            raise ValueError(f"it has no {name}")
        # Entries are stored as they are, so no entry can unpack to more than the file holds.
        if info.compress_type != zipfile.ZIP_STORED or info.flag_bits & 0x1:
            raise ValueError(f"{name} is compressed or encrypted")
        return self.archive.read(info)

    def array(self, name: str, shape: tuple[int | None, ...], dtype: Any) -> NDArray[Any]:
        array = _from_npy(self.entry(name), name)
        if array.ndim != len(shape) or any(n is not None and n != m for n, m in zip(shape, array.shape)):
            shown = tuple("N" if n is None else n for n in shape)
            raise ValueError(f"{name} must have shape {shown}, got {array.shape}".replace("'", ""))
        if array.dtype != dtype:
            raise ValueError(f"{name} must hold {np.dtype(dtype)}, got {array.dtype}")
        return array

    def read(self) -> Loaded:
        try:
            meta = json.loads(self.entry("meta.json"))
        except (ValueError, RecursionError) as error:  # a JSON error, or nesting or a number beyond reason
            raise ValueError(f"meta.json is not JSON as written: {str(error) or type(error).__name__}") from None
        if not isinstance(meta, dict):
            raise ValueError(f"meta.json must hold an object, got {type(meta).__name__}")
        if meta.get("format") != FILE_FORMAT:
            raise ValueError(f"meta.json's format is not {FILE_FORMAT!r}")
        layout = _layout(meta)
        options, n = layout.options, len(layout.shard_options)
        V, K, pose_size = options.V, options.K, options.pose_size
        merged = self.array("merged.npy", (K, V), np.int32)
        if merged.size and merged.min() < 0:
            raise ValueError("merged.npy holds a negative count")
        halo = [{t: self.array(f"halo-{s}-{t}.npy", (None, pose_size), np.int32) for t in meta["halo"][s]}
                for s in range(n)]
        keyed = layout.stripe_axis == "key"
        owner_of: dict[Pose, int] = {}
        for name in ("owner-poses.npy", "owners.npy"):
            if not keyed and name in self.entries:
                raise ValueError(f"{name} is there but the shards are not keyed")
        if keyed and ("owners.npy" in self.entries or "owner-poses.npy" in self.entries):
            poses = self.array("owner-poses.npy", (None, pose_size), np.int32)
            owners = self.array("owners.npy", (len(poses),), np.int64)
            if len(owners) and (owners.min() < 0 or owners.max() >= n):
                raise ValueError(f"owners.npy holds a shard outside [0, {n})")
            owner_of = dict(zip(map(tuple, poses.tolist()), owners.tolist()))
            if len(owner_of) != len(poses):
                raise ValueError("owner-poses.npy holds a pose twice")
        shards = [self.entry(f"shard-{s}.model") for s in range(n)]
        _check_shards(layout, shards, merged, halo, owner_of)
        return Loaded(layout, merged, shards, halo, owner_of)


def _field(meta: dict[str, Any], name: str, minimum: int) -> int:
    try:
        return whole_number(meta[name], name, minimum)
    except TypeError as error:
        raise ValueError(str(error)) from None


def _settings(fields: Any, what: str, V: int, K: int) -> ModelOptions:
    if not isinstance(fields, dict):
        raise ValueError(f"{what} must be an object, got {type(fields).__name__}")
    if set(fields) != _SETTINGS:
        odd = sorted(set(fields) ^ _SETTINGS)
        raise ValueError(f"{what} must hold {', '.join(sorted(_SETTINGS))}; {', '.join(odd)} differ")
    try:
        return options_from_settings(V, K, fields)
    except (TypeError, ValueError, OverflowError) as error:
        raise ValueError(f"{what}: {error}") from None


def _layout(meta: dict[str, Any]) -> Layout:
    """The checked fields of meta.json, with how they agree with each other."""
    if set(meta) != _META_FIELDS:
        raise ValueError(f"meta.json's fields differ from those written: {', '.join(sorted(set(meta) ^ _META_FIELDS))}")
    V, K = _field(meta, "V", 1), _field(meta, "K", 0)
    options = _settings(meta["options"], "options", V, K)
    if V * K > MAX_COUNTS:
        raise ValueError(f"shards exchange at most 2**32 word-topic counts; V * K = {V * K}")
    if meta["pose"] != options.pose:
        raise ValueError(f"pose {meta['pose']!r} differs from the options' pose {options.pose!r}")
    recorded = meta["shard_options"]
    if not isinstance(recorded, list) or not recorded:
        raise ValueError("shard_options must list the options of at least 1 shard")
    n = len(recorded)
    shard_options = [_settings(fields, f"shard_options[{s}]", V, K) for s, fields in enumerate(recorded)]
    if shard_options != options_of_shards(options, n):
        raise ValueError("shard_options are not the options the shards are made with from options")
    overlap = meta["overlap"]
    if not isinstance(overlap, bool):
        raise ValueError(f"overlap must be true or false, got {overlap!r}")
    axis, stripes = meta["stripe_axis"], _stripes(meta["stripes"], options.pose, n)
    axes = ("t", "key") if options.pose == "t" else ("t", "x", "y", "key")
    if axis is not None and axis not in axes:
        raise ValueError(f"stripe_axis must be null or one of {', '.join(axes)} for pose {options.pose!r}, got {axis!r}")
    if (axis is None and stripes is None) or (axis == "key" and stripes is not None) or (
            stripes is not None and axis is not None and axis != stripes.axis):
        raise ValueError(f"stripe_axis {axis!r} and stripes {meta['stripes']!r} do not agree")
    halo = meta["halo"]
    if not isinstance(halo, list) or len(halo) != n:
        raise ValueError(f"halo must list the border targets of each of the {n} shards")
    for s, targets in enumerate(halo):
        if (not isinstance(targets, list) or any(type(t) is not int or not 0 <= t < n or t == s for t in targets)
                or targets != sorted(set(targets))):
            raise ValueError(f"halo[{s}] must list other shards in [0, {n}), ascending, got {targets!r}")
    return Layout(options, shard_options, _field(meta, "sync_every", 1), _field(meta, "checkpoint_every", 0),
                  _field(meta, "sweeps_done", 0), overlap, axis, stripes)


def _stripes(fields: Any, pose: str, shards: int) -> Stripes | None:
    if fields is None:
        return None
    if not isinstance(fields, dict) or set(fields) != {"axis", "origin", "width"}:
        raise ValueError(f"stripes must be an object or null with axis, origin and width, got {fields!r}")
    if pose == "t" and fields["axis"] != "t":
        raise ValueError(f"stripes: axis must be 't' for pose 't', got {fields['axis']!r}")
    try:
        return Stripes(fields["axis"], fields["origin"], fields["width"], shards)
    except (TypeError, ValueError, OverflowError) as error:
        raise ValueError(f"stripes: {error}") from None


def _differing_option(held: ModelOptions, recorded: ModelOptions) -> str | None:
    """The first option a model holds otherwise than recorded, real-valued ones compared as the
    model keeps them (in single precision); None when all agree."""
    for field in dataclasses.fields(ModelOptions):
        a, b = getattr(held, field.name), getattr(recorded, field.name)
        if a != b and not (isinstance(a, float) and np.float32(a) == np.float32(b)):
            return f"{field.name} {a!r}, not {b!r}"
    return None


def _check_shards(layout: Layout, shards: Sequence[bytes], merged: NDArray[np.int32],
                  halo: Sequence[dict[int, NDArray[np.int32]]], owner_of: dict[Pose, int]) -> None:
    """Each shard's model against the layout and the others: its settings, its own cells on
    the shard the layout gives them (every pose on one shard), its ghosts exactly the border
    cells the others list for it, with their owners' words and topic counts, and its counts
    equal to merged.npy, which must be the counts of every shard's own labels."""
    options = layout.options
    V, K = options.V, options.K
    models = []
    for s, data in enumerate(shards):
        try:
            model = Model.from_bytes(data)
        except ValueError as error:
            raise ValueError(f"shard-{s}.model: {error}") from None
        differing = _differing_option(model.options, layout.shard_options[s])
        if differing is not None:
            raise ValueError(f"shard-{s}.model holds a model with {differing} as meta.json records for it")
        if not np.array_equal(model.topic_word, merged):
            raise ValueError(f"shard-{s}.model holds counts that differ from merged.npy")
        models.append(model)
    cells = [model.cell_arrays_with_ghosts() for model in models]
    owner_of_pose: dict[Pose, int] = {}
    labelled = np.zeros(V * K, dtype=np.int64)
    for s, (poses, offsets, words, labels, ghost) in enumerate(cells):
        own = ~ghost
        own_poses = poses[own]
        for pose in map(tuple, own_poses.tolist()):
            if owner_of_pose.setdefault(pose, s) != s:
                raise ValueError(f"pose {pose} is a cell of shard-{owner_of_pose[pose]}.model and of shard-{s}.model")
        if layout.stripe_axis == "key":
            wrong = [p for p in map(tuple, own_poses.tolist()) if owner_of.get(p) != s]
            if wrong:
                raise ValueError(f"pose {wrong[0]} of shard-{s}.model is not on that shard in owners.npy")
        elif len(own_poses):
            if layout.stripes is None:
                raise ValueError(f"shard-{s}.model holds cells but meta.json has no stripes")
            wrong_rows = np.flatnonzero(layout.stripes(own_poses) != s)
            if len(wrong_rows):
                raise ValueError(f"pose {tuple(own_poses[wrong_rows[0]].tolist())} of shard-{s}.model is not on "
                                 f"the shard its stripe gives")
        own_words = np.repeat(own, np.diff(offsets))
        labelled += np.bincount(words[own_words].astype(np.int64) * K + labels[own_words], minlength=V * K)
    if sorted(owner_of.items()) != sorted(owner_of_pose.items()) and layout.stripe_axis == "key":
        raise ValueError("owners.npy does not give the shard of exactly the cells the shards hold")
    if not np.array_equal(labelled.reshape(V, K).T, merged):
        raise ValueError("merged.npy differs from the counts of the shards' own labels")
    _check_ghosts(models, cells, halo, owner_of_pose)


def _check_ghosts(models: Sequence[Model], cells: Sequence[tuple[NDArray[Any], ...]],
                  halo: Sequence[dict[int, NDArray[np.int32]]], owner_of_pose: dict[Pose, int]) -> None:
    """Shard t's ghosts are the border cells halo[s][t] of every other shard s, each a copy of
    s's own cell: its words, and its labels' topic counts (all a ghost's labels are used for)."""
    K = models[0].K
    for t, (poses, _offsets, _words, _labels, ghost) in enumerate(cells):
        listed = [p for s in range(len(halo)) for p in map(tuple, halo[s].get(t, np.zeros((0, 1))).tolist())]
        held = set(map(tuple, poses[ghost].tolist()))
        if sorted(listed) != sorted(held):
            raise ValueError(f"the ghosts of shard-{t}.model are not the border cells halo-*-{t}.npy list")
    for s, targets in enumerate(halo):
        for t, border in targets.items():
            for pose in map(tuple, border.tolist()):
                if owner_of_pose.get(pose) != s:
                    raise ValueError(f"halo-{s}-{t}.npy lists pose {pose}, which is not a cell of shard-{s}.model")
            if not len(border):
                continue
            own = models[s].export_cells(border)
            copy = models[t].export_cells(border)
            for i in range(len(border)):
                mine, theirs = slice(own[0][i], own[0][i + 1]), slice(copy[0][i], copy[0][i + 1])
                if (sorted(own[1][mine].tolist()) != sorted(copy[1][theirs].tolist()) or not np.array_equal(
                        np.bincount(own[2][mine], minlength=K), np.bincount(copy[2][theirs], minlength=K))):
                    raise ValueError(f"the ghost of pose {tuple(border[i].tolist())} on shard-{t}.model is not a "
                                     f"copy of its cell on shard-{s}.model")


def _npy(array: NDArray[Any]) -> bytes:
    out = io.BytesIO()
    np.save(out, array, allow_pickle=False)
    return out.getvalue()


def _from_npy(data: bytes, name: str) -> NDArray[Any]:
    """The array of an .npy entry, its header's size checked against the entry's before any
    array is allocated."""
    stream = io.BytesIO(data)
    version = np.lib.format.read_magic(stream)
    if version not in ((1, 0), (2, 0)):
        raise ValueError(f"{name} is an array file of version {version}")
    read_header = np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
    shape, _fortran_order, dtype = read_header(stream)
    if dtype.hasobject or len(data) - stream.tell() != math.prod(shape) * dtype.itemsize:
        raise ValueError(f"{name} holds {len(data) - stream.tell()} bytes of data, not an array of shape {shape} "
                         f"and type {dtype}")
    stream.seek(0)
    array: NDArray[Any] = np.load(stream, allow_pickle=False)
    return array
