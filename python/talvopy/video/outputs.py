"""What a video run writes: each frame beside its topic map, the perplexity and time of every
frame, and a strip of frames spread over the video with their maps."""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

from ..plotting import plot_frame_strip, topic_colours
from .frames import VideoError, opencv
from .run import VideoRun
from .words import VideoWords

__all__ = ["FrameKeeper", "MapVideo", "plot_surprise", "write_outputs", "write_perplexity_csv"]


class MapVideo:
    """Writes the input frame and its topic map side by side into a video file.

    Only the frame's whole cells are shown, cut to an even size (which the MPEG-4 encoder needs).
    """

    def __init__(self, path: Path, words: VideoWords, K: int, rate: float) -> None:
        cv2 = opencv()
        self._cv2 = cv2
        self.words = words
        self.height = words.rows * words.cell_size // 2 * 2
        self.width = words.cols * words.cell_size // 2 * 2
        self.palette = (topic_colours(K)[:, ::-1] * 255).round().astype(np.uint8)
        self.writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"mp4v"), rate or 10.0,
                                      (2 * self.width, self.height))
        if not self.writer.isOpened():
            raise VideoError(f"{path}: cannot open for writing")

    def topic_image(self, frame: NDArray[np.uint8], topics: NDArray[np.int16]) -> NDArray[np.uint8]:
        """The frame's cells in their topic's colour over a dimmed grey copy of the frame."""
        cv2, w = self._cv2, self.words
        colour = self.palette[topics.reshape(w.rows, w.cols)]
        colour = cv2.resize(colour, (w.cols * w.cell_size, w.rows * w.cell_size),
                            interpolation=cv2.INTER_NEAREST)[:self.height, :self.width]
        grey = cv2.cvtColor(cv2.cvtColor(frame[:self.height, :self.width], cv2.COLOR_BGR2GRAY), cv2.COLOR_GRAY2BGR)
        image: NDArray[np.uint8] = cv2.addWeighted(colour, 0.7, grey, 0.3, 0.0)
        return image

    def write(self, frame: NDArray[np.uint8], topics: NDArray[np.int16]) -> None:
        self.writer.write(np.hstack([frame[:self.height, :self.width], self.topic_image(frame, topics)]))

    def close(self) -> None:
        self.writer.release()


class FrameKeeper:
    """Keeps about `n` frames spread over a stream of unknown length: every `step`-th frame,
    the step doubling whenever twice `n` are held."""

    def __init__(self, n: int) -> None:
        self.n = max(n, 1)
        self.step = 1
        self.frames: dict[int, NDArray[np.uint8]] = {}

    def offer(self, t: int, frame: NDArray[np.uint8]) -> None:
        if t % self.step:
            return
        self.frames[t] = frame
        if len(self.frames) >= 2 * self.n:
            self.step *= 2
            self.frames = {k: v for k, v in self.frames.items() if k % self.step == 0}

    def spread(self, last: int) -> list[int]:
        """About n kept frame numbers spread from the first frame to the last one seen."""
        held = sorted(self.frames)
        wanted = np.linspace(0, last, min(self.n, len(held)))
        picks = {min(held, key=lambda k: abs(k - w)) for w in wanted}
        return sorted(picks | ({last} if last in self.frames else set()))


def write_perplexity_csv(run: VideoRun, path: Path) -> Path:
    """One row per frame: t, its time in the video, perplexity, words, and processing time."""
    with path.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["t", "video_seconds", "perplexity", "words", "process_ms"])
        per_frame = run.words.n_cells * run.words.words_per_cell
        for t, (ppx, seconds) in enumerate(zip(run.perplexity, run.seconds)):
            at = t / run.frame_rate if run.frame_rate else float("nan")
            writer.writerow([t, f"{at:.3f}", repr(float(ppx)), per_frame, f"{seconds * 1e3:.2f}"])
    return path


def plot_surprise(run: VideoRun, path: Path) -> Path:
    """Perplexity of each frame above, processing time of each frame against the video's own
    frame interval below."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(7.0, 4.4))
    top, bottom = fig.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    frames = np.arange(run.n_frames)
    top.plot(frames, run.perplexity, linewidth=1)
    top.set_ylabel("perplexity")
    top.set_title(f"{run.path.name}: perplexity of each frame, learnt online", fontsize=10)
    top.grid(alpha=0.3)
    bottom.plot(frames, np.asarray(run.seconds) * 1e3, linewidth=0.8, color="tab:gray", label="processing")
    if run.frame_rate:
        bottom.axhline(1e3 / run.frame_rate, color="tab:red", linewidth=1, linestyle="--",
                       label=f"frame interval ({run.frame_rate:.4g} fps)")
    bottom.set_ylim(bottom=0)
    bottom.set_ylabel("ms per frame")
    bottom.set_xlabel("frame")
    bottom.legend(fontsize=8, loc="upper right")
    bottom.grid(alpha=0.3)
    fig.tight_layout()
    FigureCanvasAgg(fig)
    fig.savefig(path, dpi=100)
    return path


def write_outputs(run: VideoRun, out: Path, shown: list[int]) -> list[Path]:
    """perplexity.csv, perplexity.png and the strip of kept frames with their topic maps."""
    cv2 = opencv()
    w = run.words
    maps = [{(int(x), int(y)): int(k) for x, y, k in zip(*w.cell_positions(), run.maps[t])} for t in shown]
    return [
        write_perplexity_csv(run, out / "perplexity.csv"),
        plot_surprise(run, out / "perplexity.png"),
        plot_frame_strip([cv2.cvtColor(run.kept[t], cv2.COLOR_BGR2RGB) for t in shown], [(0, 0)] * len(shown),
                         maps, cell_size=w.cell_size, K=run.K, path=out / "frames_and_topics.png",
                         titles=[f"frame {t}" for t in shown]),
    ]
