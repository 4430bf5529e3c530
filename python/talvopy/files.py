"""Writing and reading the files a model is kept in, safely.

A file is replaced whole or not at all: the new bytes go to a uniquely named temporary file
beside the target, which is renamed over it once written and flushed, so a crash or a
concurrent writer never leaves a half-written file under the target's name. Only regular
files are written or read: a FIFO, a device or a folder given as a model file is refused
before anything is read or replaced.
"""

from __future__ import annotations

import os
import secrets
import stat
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO, Union

__all__ = ["read_regular_file", "replace_file"]

PathLike = Union[str, "os.PathLike[str]"]


def _regular_or_missing(path: Path, shown: PathLike) -> os.stat_result | None:
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(status.st_mode):
        raise ValueError(f"cannot write {os.fspath(shown)!r}: it is not a regular file")
    return status


def replace_file(path: PathLike, write: Callable[[BinaryIO], None]) -> None:
    """Write a file at `path` with `write(stream)`, replacing any file there only once the new
    one is complete. A symbolic link is followed (its target is replaced, the link stays), an
    existing file keeps its permission bits, and the temporary file is removed on any failure."""
    target = Path(os.path.realpath(path))
    existing = _regular_or_missing(target, path)
    if not target.parent.is_dir():
        raise FileNotFoundError(f"cannot write {os.fspath(path)!r}: no folder {str(target.parent)!r}")
    temporary = target.parent / f".{target.name}.{os.getpid()}.{secrets.token_hex(6)}.tmp"
    mode = stat.S_IMODE(existing.st_mode) if existing is not None else 0o666
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    try:
        with os.fdopen(fd, "wb") as out:
            write(out)
            out.flush()
            os.fsync(out.fileno())
        if existing is not None:
            os.chmod(temporary, mode)  # the creation mode was narrowed by the umask
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    folder = os.open(target.parent, os.O_RDONLY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def read_regular_file(path: PathLike, check_start: Callable[[bytes, int], None] | None = None,
                      start_size: int = 0) -> bytes:
    """The bytes of the regular file at `path`. `check_start(first_bytes, file_size)` may refuse
    the file from its first `start_size` bytes before the rest is read. A FIFO, device or folder
    is refused (ValueError) without waiting for or reading any of it."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    status = os.fstat(fd)
    if not stat.S_ISREG(status.st_mode):
        os.close(fd)
        raise ValueError(f"cannot read {os.fspath(path)!r}: it is not a regular file")
    with os.fdopen(fd, "rb") as stream:
        first = stream.read(start_size)
        if check_start is not None:
            check_start(first, status.st_size)
        return first + stream.read()
