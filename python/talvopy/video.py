"""Video files to topic maps: visual words frame by frame, learnt online at bounded cost.

A fixed camera's frames are read one after another. Every frame's pixels become visual words
(CIELAB colour and gradient orientation, as in `words.Codebook`), collected on a fixed grid of
cells, and the frame is learnt as one time step: its cells are taken in at poses (t, x, y) and
each sweep resamples the latest few frames plus a bounded number of older words, so a frame
costs the same at the end of an hour as at the start. After each frame the dominant topic of
every cell (the topic map) and the frame's perplexity are read. The perplexity is the surprise
signal: it rises when something the model has not seen enters the scene.

The word extraction is written for video rates: OpenCV converts to Lab and takes the Sobel
gradient in a few milliseconds, the nearest codebook colour is one lookup in a table indexed by
the quantised Lab value, and the fixed grid turns the sampled words into cells by a reshape.

OpenCV comes from the optional extra `video`: it is imported where it is used, so the rest of
the package works without it.
"""

from __future__ import annotations

import csv
import itertools
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from types import ModuleType
from typing import Generator

import numpy as np
from numpy.typing import NDArray
from tqdm import tqdm  # type: ignore[import-untyped]

from .online import dominant_topics
from .plotting import plot_frame_strip, topic_colours
from .settings import FrameSettings
from .words import Codebook

__all__ = [
    "VideoError",
    "VideoRun",
    "VideoSettings",
    "VideoSource",
    "VideoWords",
    "process_video",
    "read_frames",
]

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

    A missing file, one OpenCV cannot open and one without a single decodable frame all raise
    VideoError here, before any frame is handed out.
    """
    cv2 = opencv()
    path = Path(path)
    if not path.is_file():
        raise VideoError(f"{path}: no such file")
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


class VideoWords:
    """Turns BGR frames of one size into the words of a fixed grid of square cells.

    Words are those of `Codebook.word_map` at every `stride`-th pixel; a cell of `cell_size`
    pixels holds (cell_size / stride)^2 words. A border narrower than one cell is left out.
    The nearest codebook colour comes from a table over Lab values quantised to `lut_bits`
    bits per channel (6: steps of 1.6 in L and 4 in a and b).
    """

    def __init__(self, codebook: Codebook, shape: tuple[int, int], *, cell_size: int = 16, stride: int = 2,
                 lut_bits: int = 6) -> None:
        if cell_size < 1 or stride < 1 or cell_size % stride:
            raise ValueError(f"cell_size ({cell_size}) must be a positive multiple of stride ({stride})")
        if not 1 <= lut_bits <= 7:
            raise ValueError(f"lut_bits must be between 1 and 7, got {lut_bits}")
        height, width = shape
        self.rows, self.cols = height // cell_size, width // cell_size
        if self.rows == 0 or self.cols == 0:
            raise ValueError(f"a {height} x {width} frame holds no whole cell of {cell_size} pixels")
        self.codebook = codebook
        self.cell_size = cell_size
        self.stride = stride
        self.shape = (height, width)
        self._shift = 8 - lut_bits
        self._bits = lut_bits
        self._colour_of_lab = self._colour_table(codebook.colours, lut_bits)
        self._xs = np.tile(np.arange(self.cols, dtype=np.int32), self.rows)
        self._ys = np.repeat(np.arange(self.rows, dtype=np.int32), self.cols)

    @classmethod
    def fit(cls, frame: NDArray[np.uint8], *, n_colours: int = 16, n_orientations: int = 4,
            cell_size: int = 16, stride: int = 2, seed: int = 0) -> VideoWords:
        """Learn the colour codebook from one BGR frame (as a live system would: the first)."""
        cv2 = opencv()
        rgb = cv2.cvtColor(frame, cv2.COLOR_BGR2RGB)
        codebook = Codebook.fit([rgb], n_colours, n_orientations=n_orientations, seed=seed)
        return cls(codebook, frame.shape[:2], cell_size=cell_size, stride=stride)

    @staticmethod
    def _colour_table(colours: NDArray[np.float64], bits: int) -> NDArray[np.int32]:
        # OpenCV's 8-bit Lab stores L * 255 / 100, a + 128 and b + 128; each table entry is the
        # nearest colour to the middle of its quantisation box. One pass per colour keeps the
        # memory at a few copies of the table.
        levels = 1 << bits
        middle = (np.arange(levels) + 0.5) * (256 / levels) - 0.5
        L, a, b = np.meshgrid(middle * 100 / 255, middle - 128, middle - 128, indexing="ij", sparse=True)
        best = np.full((levels, levels, levels), np.inf)
        nearest = np.zeros((levels, levels, levels), dtype=np.int32)
        for index, (cL, ca, cb) in enumerate(colours):
            distance = (L - cL) ** 2 + (a - ca) ** 2 + (b - cb) ** 2
            closer = distance < best
            best[closer] = distance[closer]
            nearest[closer] = index
        return nearest.ravel()

    @property
    def V(self) -> int:
        return self.codebook.V

    @property
    def words_per_cell(self) -> int:
        return (self.cell_size // self.stride) ** 2

    @property
    def n_cells(self) -> int:
        return self.rows * self.cols

    def cell_positions(self) -> tuple[NDArray[np.int32], NDArray[np.int32]]:
        """x and y of every cell, in the row-major order `words` returns cells in."""
        return self._xs, self._ys

    def word_map(self, frame: NDArray[np.uint8]) -> NDArray[np.int32]:
        """Word id of every sampled pixel of the frame's whole cells, shape (rows, cols) in samples."""
        cv2 = opencv()
        if frame.shape[:2] != self.shape or frame.ndim != 3 or frame.dtype != np.uint8:
            raise VideoError(f"frame of shape {frame.shape} ({frame.dtype}) does not match the video's "
                             f"{self.shape[0]} x {self.shape[1]} uint8 BGR frames")
        height, width = self.rows * self.cell_size, self.cols * self.cell_size
        lab = cv2.cvtColor(frame[:height, :width], cv2.COLOR_BGR2Lab)
        s = self.stride
        sampled = lab[::s, ::s]
        q, bits = self._shift, self._bits
        index = ((sampled[..., 0] >> q).astype(np.int32) << (2 * bits)) \
            | ((sampled[..., 1] >> q).astype(np.int32) << bits) | (sampled[..., 2] >> q)
        colour: NDArray[np.int32] = self._colour_of_lab[index]
        n = self.codebook.n_orientations
        if n == 0:
            return colour
        lightness = lab[..., 0]
        # Sobel over 8 gives L per pixel; the 8-bit L channel is scaled by 255 / 100.
        scale = 100 / 255 / 8
        gx = cv2.Sobel(lightness, cv2.CV_32F, 1, 0, ksize=3, borderType=cv2.BORDER_REPLICATE)[::s, ::s] * scale
        gy = cv2.Sobel(lightness, cv2.CV_32F, 0, 1, ksize=3, borderType=cv2.BORDER_REPLICATE)[::s, ::s] * scale
        gx, gy = np.ascontiguousarray(gx), np.ascontiguousarray(gy)
        angle = cv2.phase(gx, gy)  # radians in [0, 2 pi)
        orientation = 1 + np.minimum((np.mod(angle, np.pi) * (n / np.pi)).astype(np.int32), n - 1)
        orientation[gx * gx + gy * gy < self.codebook.edge_threshold ** 2] = 0
        words: NDArray[np.int32] = colour * (n + 1) + orientation
        return words

    def words(self, frame: NDArray[np.uint8]) -> NDArray[np.int32]:
        """The words of every cell, shape (n_cells, words_per_cell), cells in row-major order."""
        side = self.cell_size // self.stride
        grid = self.word_map(frame).reshape(self.rows, side, self.cols, side)
        return np.ascontiguousarray(grid.transpose(0, 2, 1, 3)).reshape(self.n_cells, side * side)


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


class _StageClock:
    """Adds the time since the previous call to the named stage's list."""

    def __init__(self, stages: dict[str, list[float]], start: float) -> None:
        self.stages = stages
        self.last = start

    def __call__(self, stage: str) -> None:
        now = time.perf_counter()
        self.stages.setdefault(stage, []).append(now - self.last)
        self.last = now


class _MapVideo:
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


class _FrameKeeper:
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


def process_video(path: Path | str, out: Path | str, settings: VideoSettings = VideoSettings(), *,
                  strip: int = 6, write_video: bool = True, progress: bool | None = None) -> VideoRun:
    """Learn topic maps from a video file online, one frame per time step, and write the outputs
    into `out`: topics.mp4 (frame and topic map side by side), perplexity.csv, perplexity.png and
    frames_and_topics.png."""
    path, out = Path(path), Path(out)
    setup = time.perf_counter()
    source = read_frames(path, limit=settings.frames)
    first = next(source.frames)
    words = VideoWords.fit(first, n_colours=settings.colours, n_orientations=settings.orientations,
                           cell_size=settings.cell_size, stride=settings.stride, seed=settings.seed)
    run = VideoRun(path, settings, source.frame_rate, first.shape[:2], words, settings.K)
    loop = settings.loop(settings.new_model(words.V, "txy"),
                         budget=None if settings.full else frame_budget(settings, words))
    # Every frame has the same cells: one array of poses, whose time is set frame by frame.
    xs, ys = words.cell_positions()
    poses = np.stack([np.zeros_like(xs), xs, ys], axis=1).astype(np.int32)
    offsets = np.arange(words.n_cells + 1, dtype=np.int64) * words.words_per_cell
    out.mkdir(parents=True, exist_ok=True)
    writer = _MapVideo(out / "topics.mp4", words, settings.K, source.frame_rate) if write_video else None
    keeper = _FrameKeeper(strip)
    show = sys.stderr.isatty() if progress is None else progress
    # Ctrl-C ends the video early, as it would a live camera: the frames learnt so far are
    # written out as usual.
    try:
        with tqdm(total=source.frame_count or None, disable=not show, unit="frame", file=sys.stderr) as bar:
            start = time.perf_counter()
            run.setup_seconds = start - setup
            # A frame's time runs from the end of the previous one, so it includes its decoding.
            for t, frame in enumerate(itertools.chain([first], source.frames)):
                clock = _StageClock(run.stages, start)
                clock("decoding")
                cell_words = words.words(frame)
                clock("words")
                poses[:, 0] = t
                loop.take_in(poses, cell_words.ravel(), offsets)
                clock("intake")
                loop.refine(settings.first_sweeps if t == 0 else settings.sweeps, cell_words.size)
                clock("sweeps")
                _, labels, perplexity = loop.read(t, poses)
                topics = dominant_topics(labels.reshape(words.n_cells, -1), settings.K)
                clock("labels and perplexity")
                if writer is not None:
                    writer.write(frame, topics)
                    clock("map video")
                run.perplexity.append(perplexity)
                run.maps.append(topics)
                run.n_words += cell_words.size
                keeper.offer(t, frame)
                bar.set_postfix(perplexity=f"{perplexity:.1f}")
                bar.update()
                end = time.perf_counter()
                run.seconds.append(end - start)
                start = end
    except KeyboardInterrupt:
        if not run.n_frames:
            raise
        run.interrupted = True
    finally:
        source.frames.close()
        if writer is not None:
            writer.close()
    run.kept = keeper.frames
    run.outputs = ([out / "topics.mp4"] if writer is not None else []) + write_outputs(
        run, out, keeper.spread(run.n_frames - 1))
    return run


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


def frame_budget(settings: VideoSettings, words: VideoWords) -> int:
    """The words a bounded sweep resamples: `settings.budget`, or the window's frames and half
    a frame more."""
    per_frame = words.n_cells * words.words_per_cell
    return settings.budget if settings.budget is not None else (2 * settings.window + 1) * per_frame // 2

