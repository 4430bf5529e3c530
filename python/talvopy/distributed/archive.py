"""The saved form of a sharded model: one zip archive holding meta.json (the settings and the
layout), merged.npy (the merged counts, (K, V) as `topic_word`), one shard-<s>.model per shard
(its model's bytes), halo-<s>-<t>.npy per border, and with keyed shards owner-poses.npy and
owners.npy (the shard of every pose seen).
"""

from __future__ import annotations

import dataclasses
import io
import json
import os
import zipfile
from pathlib import Path
from typing import Any, BinaryIO, Union

import numpy as np
from numpy.typing import NDArray

from ..files import replace_file
from ..model import Model
from ..options import ModelOptions
from .placement import Pose

__all__ = ["FILE_FORMAT", "Saved", "options_from_settings", "read", "settings", "write"]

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


def read(path: PathLike) -> Saved:
    """The contents of an archive written by `write`, every shard's bytes checked;
    ValueError for anything else."""
    try:
        with zipfile.ZipFile(Path(path)) as archive:
            meta = json.loads(archive.read("meta.json"))
            if meta.get("format") != FILE_FORMAT:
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
    return Saved(meta, merged, shards, halo, owners)


def _npy(array: NDArray[Any]) -> bytes:
    out = io.BytesIO()
    np.save(out, array, allow_pickle=False)
    return out.getvalue()


def _from_npy(data: bytes) -> NDArray[Any]:
    array: NDArray[Any] = np.load(io.BytesIO(data), allow_pickle=False)
    return array
