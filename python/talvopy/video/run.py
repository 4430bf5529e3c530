"""What a video is learnt with, and what processing it learnt, frame by frame."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

from ..settings import FrameSettings
from .words import VideoWords

__all__ = ["VideoRun", "VideoSettings", "frame_budget"]


@dataclass(frozen=True, kw_only=True)
class VideoSettings(FrameSettings):
    """How frames become words and how each frame is learnt.

    `window` frames are resampled in full in every sweep; `budget` is the number of words a
    sweep resamples in all, the window's included, the rest drawn from older frames (None: the
    window's words and half a frame's more). `full` sweeps every cell instead, whose cost grows
    with the video. Two sweeps on the latest frames explain a new frame better than one sweep
    with more older cells at the same cost.
    The first frame, from which every later one starts, gets `first_sweeps` sweeps, so that the
    first map is already meaningful. `frames` stops after that many frames (None: all).
    """

    cell_size: int = 16
    K: int = 10
    first_sweeps: int = 10
    window: int = 2
    frames: int | None = None


@dataclass
class VideoRun:
    """What processing a video learnt, frame by frame."""

    path: Path
    settings: VideoSettings
    frame_rate: float
    shape: tuple[int, int]
    words: VideoWords
    K: int
    perplexity: list[float] = field(default_factory=list)
    seconds: list[float] = field(default_factory=list)
    maps: list[NDArray[np.int16]] = field(default_factory=list, repr=False)
    kept: dict[int, NDArray[np.uint8]] = field(default_factory=dict, repr=False)
    n_words: int = 0
    setup_seconds: float = 0.0
    interrupted: bool = False
    outputs: list[Path] = field(default_factory=list)
    # Seconds each stage of the loop took, per frame, by stage name.
    stages: dict[str, list[float]] = field(default_factory=dict, repr=False)

    @property
    def n_frames(self) -> int:
        return len(self.perplexity)

    @property
    def frames_per_second(self) -> float:
        total = sum(self.seconds)
        return self.n_frames / total if total > 0 else float("inf")

    def summary(self) -> str:
        """One line: frames, their size, the rate achieved against the video's own, how flat the
        time per frame stayed, and the settings."""
        s, w = self.settings, self.words
        rate = self.frames_per_second
        against = f" against its own {self.frame_rate:.4g} ({rate / self.frame_rate:.2f}x real time)" if self.frame_rate else ""
        tenth = max(self.n_frames // 10, 1)
        first_ms, last_ms = (1e3 * float(np.median(part)) for part in (self.seconds[:tenth], self.seconds[-tenth:]))
        schedule = "full sweeps" if s.full else f"window {s.window}, budget {frame_budget(s, w):,} words per sweep"
        peak = int(np.argmax(self.perplexity))
        stopped = " (stopped by Ctrl-C)" if self.interrupted else ""
        return (f"{self.path.name}: {self.n_frames} frames{stopped} of {self.shape[1]} x {self.shape[0]} at "
                f"{rate:.1f} frames/s{against} on {s.threads} threads, words included; median {first_ms:.0f} ms "
                f"per frame over the first tenth, {last_ms:.0f} ms over the last; cells of {s.cell_size} pixels "
                f"({w.words_per_cell} words), V = {w.V}, K = {s.K}, {s.sweeps} sweep(s) per frame, {schedule}; "
                f"perplexity first {self.perplexity[0]:.2f}, last {self.perplexity[-1]:.2f}, "
                f"highest {self.perplexity[peak]:.2f} at frame {peak}")


def frame_budget(settings: VideoSettings, words: VideoWords) -> int:
    """The words a bounded sweep resamples: `settings.budget`, or the window's frames and half
    a frame more."""
    per_frame = words.n_cells * words.words_per_cell
    return settings.budget if settings.budget is not None else (2 * settings.window + 1) * per_frame // 2
