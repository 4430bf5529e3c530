"""Writing and reading the files a model is kept in, safely.

A file is replaced whole or not at all: the new bytes go to a uniquely named temporary file
beside the target, which is renamed over it once written and flushed, so a crash or a
concurrent writer never leaves a half-written file under the target's name. Only regular
files are written or read: a FIFO, a device or a folder given as a model file is refused
before anything is read or replaced. Files that belong together are replaced together: all of
them, or none when any one cannot be written.
"""

from __future__ import annotations

import os
import secrets
import stat
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import BinaryIO, Union

__all__ = ["NotRegularFileError", "open_regular_file", "read_regular_file", "replace_file",
           "replace_files"]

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
    replace_files({path: write})


def replace_files(writes: Mapping[PathLike, Callable[[BinaryIO], None]]) -> None:
    """Write several files as `replace_file` writes one, replacing them only once every one is
    complete: when any write fails, every temporary file is removed and no target changes."""
    staged: list[tuple[Path, Path]] = []
    try:
        for path, write in writes.items():
            staged.append(_write_beside(path, write))
        while staged:
            temporary, target = staged[0]
            os.replace(temporary, target)
            staged.pop(0)
    except BaseException:
        for temporary, _ in staged:
            _remove(temporary)
        raise
    for folder in {os.path.dirname(os.path.realpath(path)) for path in writes}:
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def _remove(path: Path) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _write_beside(path: PathLike, write: Callable[[BinaryIO], None]) -> tuple[Path, Path]:
    """(temporary file written and flushed beside the target, target)."""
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
    except BaseException:
        _remove(temporary)
        raise
    return temporary, target


class NotRegularFileError(ValueError):
    """A path to read that is a folder, FIFO, device or socket; `kind` says which, in words."""

    def __init__(self, path: PathLike, mode: int) -> None:
        self.kind = ("a folder" if stat.S_ISDIR(mode) else "a FIFO" if stat.S_ISFIFO(mode)
                     else "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else "a socket")
        super().__init__(f"cannot read {os.fspath(path)!r}: it is not a regular file but {self.kind}")


def open_regular_file(path: PathLike) -> BinaryIO:
    """The regular file at `path`, opened for reading. A FIFO, device or folder is refused
    (NotRegularFileError) without waiting for or reading any of it."""
    # Non-blocking, so that opening a FIFO does not wait for a writer.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise NotRegularFileError(path, mode)
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb")


def read_regular_file(path: PathLike, check_start: Callable[[bytes, int], None] | None = None,
                      start_size: int = 0) -> bytes:
    """The bytes of the regular file at `path`. `check_start(first_bytes, file_size)` may refuse
    the file from its first `start_size` bytes before the rest is read. A FIFO, device or folder
    is refused (ValueError) without waiting for or reading any of it."""
    with open_regular_file(path) as stream:
        first = stream.read(start_size)
        if check_start is not None:
            check_start(first, os.fstat(stream.fileno()).st_size)
        return first + stream.read()
