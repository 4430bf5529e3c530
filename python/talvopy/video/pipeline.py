"""A video file learnt online, one frame per time step, at a bounded cost per frame."""

from __future__ import annotations

import itertools
import sys
import time
from pathlib import Path

import numpy as np
from tqdm import tqdm  # type: ignore[import-untyped]

from ..online import dominant_topics
from .frames import VideoError, read_frames
from .outputs import FrameKeeper, MapVideo, write_outputs
from .run import VideoRun, VideoSettings, frame_budget
from .words import VideoWords

__all__ = ["process_video"]


class _StageClock:
    """Adds the time since the previous call to the named stage's list."""

    def __init__(self, stages: dict[str, list[float]], start: float) -> None:
        self.stages = stages
        self.last = start

    def __call__(self, stage: str) -> None:
        now = time.perf_counter()
        self.stages.setdefault(stage, []).append(now - self.last)
        self.last = now


def process_video(path: Path | str, out: Path | str, settings: VideoSettings = VideoSettings(), *,
                  strip: int = 6, write_video: bool = True, progress: bool | None = None) -> VideoRun:
    """Learn topic maps from a video file online, one frame per time step, and write the outputs
    into `out`: topics.mp4 (frame and topic map side by side), perplexity.csv, perplexity.png and
    frames_and_topics.png. VideoError when the video cannot be read or `out` is not a folder."""
    path, out = Path(path), Path(out)
    if out.exists() and not out.is_dir():
        raise VideoError(f"{out}: a file, not a folder to write the outputs into")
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
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise VideoError(f"{out}: cannot make the folder for the outputs: {error.strerror}") from None
    writer = MapVideo(out / "topics.mp4", words, settings.K, source.frame_rate) if write_video else None
    keeper = FrameKeeper(strip)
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
