"""Video files read frame by frame with OpenCV, which comes from the optional extra `video`: it
is imported where it is used, so the rest of the package works without it."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Generator

import numpy as np
from numpy.typing import NDArray

from ..files import NotRegularFileError, open_regular_file

__all__ = ["INSTALL_HINT", "VideoError", "VideoSource", "opencv", "read_frames"]

INSTALL_HINT = "pip install 'talvopy[video]'"


class VideoError(ValueError):
    """A video file that cannot be opened or decoded; the message names the file."""


def opencv() -> ModuleType:
    """The cv2 module, or an ImportError that says which extra to install."""
    try:
        import cv2
    except ImportError as error:
        raise ImportError(f"reading video needs OpenCV, which is not installed: {INSTALL_HINT}") from error
    return cv2


@dataclass
class VideoSource:
    """An opened video: its frame rate and frame count as the file states them (0 when it does
    not), and an iterator over its BGR frames that releases the file when it ends."""

    path: Path
    frame_rate: float
    frame_count: int
    frames: Generator[NDArray[np.uint8], None, None]


def read_frames(path: Path | str, *, limit: int | None = None) -> VideoSource:
    """Open a video file for reading frame by frame, at most `limit` frames.

    A missing file, a folder, FIFO or device, one OpenCV cannot open and one without a single
    decodable frame all raise VideoError here, saying which, before any frame is handed out.
    """
    cv2 = opencv()
    path = Path(path)
    try:
        open_regular_file(path).close()  # OpenCV would read a device or FIFO for ever
    except FileNotFoundError:
        raise VideoError(f"{path}: no such file") from None
    except NotRegularFileError as error:
        raise VideoError(f"{path}: {error.kind}, not a video file") from None
    except OSError as error:
        raise VideoError(f"{path}: cannot open: {error.strerror}") from None
    capture = cv2.VideoCapture(str(path))
    ok, first = capture.read() if capture.isOpened() else (False, None)
    if not ok or first is None:
        capture.release()
        raise VideoError(f"{path}: cannot read a frame; not a video file OpenCV can decode")
    rate = float(capture.get(cv2.CAP_PROP_FPS))
    count = float(capture.get(cv2.CAP_PROP_FRAME_COUNT))
    rate = rate if np.isfinite(rate) and 0 < rate < 1000 else 0.0
    count = int(count) if np.isfinite(count) and count > 0 else 0
    if limit is not None and count:
        count = min(count, limit)

    def frames() -> Generator[NDArray[np.uint8], None, None]:
        try:
            frame = first
            handed = 0
            while frame is not None and (limit is None or handed < limit):
                yield frame
                handed += 1
                ok, frame = capture.read()
                if not ok:
                    break
        finally:
            capture.release()

    return VideoSource(path, rate, count, frames())
