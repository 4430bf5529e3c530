"""The built-in demo: a simulated camera pans and drifts over a photograph, frame by frame.

The photograph is the portrait bundled with matplotlib's sample data, so nothing is
downloaded. Each frame is a window of the photograph at a known offset with sensor noise and
a small exposure change; its pixels become visual words, filed under world cells (the offset
is known), and the model learns online, one frame per time step.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator

import numpy as np
from numpy.typing import NDArray

from .model import Model
from .online import StepResult
from .plotting import plot_frame_strip, plot_perplexity, plot_world_map
from .settings import FrameSettings
from .words import Codebook, grid_cells

__all__ = ["DemoResult", "DemoSettings", "camera_frames", "camera_offsets", "run_demo", "sample_photograph"]

PHOTOGRAPH = "grace_hopper.jpg"


def sample_photograph() -> NDArray[np.uint8]:
    """The bundled photograph as an (H, W, 3) uint8 array."""
    from matplotlib import cbook
    from matplotlib.image import imread

    path = cbook.get_sample_data(PHOTOGRAPH, asfileobj=False)
    return np.asarray(imread(path), dtype=np.uint8)[:, :, :3]


def camera_offsets(world_shape: tuple[int, int], view: int, n_frames: int, *, seed: int = 0) -> NDArray[np.int64]:
    """(row, column) of each frame's top-left pixel: a left-to-right pan with a slow
    up-and-down drift and a little hand shake, always inside the scene."""
    height, width = world_shape
    if view > min(height, width):
        raise ValueError(f"a view of {view} pixels does not fit in a {height} x {width} scene")
    rng = np.random.default_rng(seed)
    phase = np.linspace(0, 1, n_frames) if n_frames > 1 else np.zeros(1)
    cols = phase * (width - view)
    rows = (height - view) * (0.5 - 0.45 * np.cos(2 * np.pi * phase))
    shake = rng.normal(0, 1.5, size=(n_frames, 2))
    offsets = np.rint(np.stack([rows, cols], axis=1) + shake).astype(np.int64)
    return np.clip(offsets, 0, [height - view, width - view])


def camera_frames(
    world: NDArray[np.uint8], offsets: NDArray[np.int64], view: int, *, noise: float = 4.0, seed: int = 0
) -> Iterator[NDArray[np.uint8]]:
    """The frames the camera sees at the given offsets: sensor noise and exposure drift added."""
    rng = np.random.default_rng(seed + 1)
    for row, col in offsets:
        window = world[row:row + view, col:col + view].astype(np.float64)
        gain = 1.0 + rng.normal(0, 0.03)
        noisy = window * gain + rng.normal(0, noise, size=window.shape)
        yield np.clip(np.rint(noisy), 0, 255).astype(np.uint8)


@dataclass(frozen=True, kw_only=True)
class DemoSettings(FrameSettings):
    """The camera (`frames` frames of `view` x `view` pixels) and how they are learnt: bounded
    sweeps by default, the latest `window` frames, then older cells up to `budget` words (None:
    twelve times the frame's words); full=True sweeps every cell."""

    frames: int = 40
    view: int = 256
    K: int = 8


@dataclass
class DemoResult:
    settings: DemoSettings
    world: NDArray[np.uint8]
    model: Model
    codebook: Codebook
    offsets: NDArray[np.int64]
    frames: list[NDArray[np.uint8]]
    steps: list[StepResult]
    seconds: float
    tokens_sampled: int

    def topic_map(self, i: int) -> dict[tuple[int, int], int]:
        """Dominant topic of each world cell (x, y) seen in frame i."""
        step = self.steps[i]
        topics = step.dominant_topics(self.model.K)
        return {(pose[1], pose[2]): int(k) for pose, k in zip(step.poses, topics)}

    def world_map(self) -> dict[tuple[int, int], int]:
        """Each world cell's dominant topic in the last frame that saw it."""
        latest: dict[tuple[int, int], int] = {}
        for i in range(len(self.steps)):
            latest.update(self.topic_map(i))
        return latest

    def topics_in_use(self, share: float = 0.01) -> int:
        """Topics that hold at least `share` of all words."""
        weights = np.asarray(self.model.topic_totals, dtype=np.float64)
        return int(np.sum(weights >= share * max(weights.sum(), 1)))

    def summary(self) -> str:
        """A short report of the run, one fact per line."""
        steps = self.steps
        words = sum(step.n_words for step in steps)
        cells = sum(len(step.poses) for step in steps)
        s = self.settings
        schedule = "full sweeps" if s.full else f"sweeps of the latest {s.window} frames and older cells"
        return "\n".join([
            f"frames            {len(steps)} ({s.view} x {s.view} pixels, cells of {s.cell_size} pixels)",
            f"words             {words} in {cells} cells, vocabulary V = {self.codebook.V}",
            f"topics in use     {self.topics_in_use()} of K = {self.model.K} (holding >= 1% of words)",
            f"perplexity        first frame {steps[0].perplexity:.2f}, last frame {steps[-1].perplexity:.2f}",
            f"time              {self.seconds:.1f} s with {s.threads} threads, {s.sweeps} {schedule} per frame",
            f"tokens per second {self.tokens_sampled / max(self.seconds, 1e-9):,.0f} (word labels resampled)",
        ])


def run_demo(settings: DemoSettings = DemoSettings(), *, world: NDArray[np.uint8] | None = None,
             progress: bool | None = None) -> DemoResult:
    """Learn topic maps online from the simulated camera stream."""
    world = sample_photograph() if world is None else world
    offsets = camera_offsets(world.shape[:2], settings.view, settings.frames, seed=settings.seed)
    frames = list(camera_frames(world, offsets, settings.view, seed=settings.seed))
    # The codebook is learnt once, from the first frame, as a live system would have to.
    codebook = Codebook.fit(frames[:1], settings.colours, n_orientations=settings.orientations, seed=settings.seed)
    model = settings.new_model(codebook.V, "txy")
    loop = settings.loop(model)

    def steps() -> Iterator[tuple[int, list[tuple[tuple[int, int, int], NDArray[np.int32]]]]]:
        for t, (frame, origin) in enumerate(zip(frames, offsets)):
            cells = grid_cells(codebook.word_map(frame), settings.cell_size,
                               origin=(int(origin[0]), int(origin[1])), stride=settings.stride)
            yield t, [((t, cell.x, cell.y), cell.words) for cell in cells]

    start = time.perf_counter()
    results = loop.run(steps(), total=settings.frames, progress=progress)
    seconds = time.perf_counter() - start
    return DemoResult(settings, world, model, codebook, offsets, frames, results, seconds, loop.tokens_sampled)


def write_demo_plots(result: DemoResult, out: Path | str, *, strip: int = 6) -> list[Path]:
    """Write the frame strip, the world map and the perplexity curve; returns their paths."""
    out = Path(out)
    s = result.settings
    n = len(result.frames)
    shown = sorted(set(np.linspace(0, n - 1, min(strip, n)).round().astype(int).tolist()))
    paths = [
        plot_frame_strip(
            [result.frames[i] for i in shown],
            [(int(result.offsets[i][0]), int(result.offsets[i][1])) for i in shown],
            [result.topic_map(i) for i in shown],
            cell_size=s.cell_size, K=result.model.K, path=out / "frames_and_topics.png",
            titles=[f"frame {i}" for i in shown],
        ),
        plot_world_map(result.world, result.world_map(), cell_size=s.cell_size,
                       K=result.model.K, path=out / "world_topics.png"),
        plot_perplexity([step.t for step in result.steps], [step.perplexity for step in result.steps],
                        path=out / "perplexity.png", title="perplexity of each frame, learnt online"),
    ]
    return paths

