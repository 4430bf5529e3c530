"""What a pipeline learns with: a new model's settings, bar those its data decides, and the
sweeps after each step.

The vocabulary size comes from the data (a file's largest word id, a codebook, a vocabulary),
and so does the kind of pose; everything else a model is made with is set here and checked by
`ModelOptions` when the model is made. The demo and the video pipeline learn image streams and
add how frames become words.
"""

from __future__ import annotations

import dataclasses
from typing import Any

from .model import Model
from .online import DEFAULT_WINDOW, OnlineLoop
from .options import ModelOptions

__all__ = ["MODEL_SETTINGS", "FrameSettings", "LearnerSettings"]

# The settings of ModelOptions that a learner holds: all but those its data decides.
MODEL_SETTINGS = tuple(f.name for f in dataclasses.fields(ModelOptions) if f.name not in ("V", "pose"))


@dataclasses.dataclass(frozen=True, kw_only=True)
class LearnerSettings:
    """A model's settings but V and the pose kind (`MODEL_SETTINGS`, with ModelOptions'
    defaults), and the schedule of its online loop.

    `window` and `budget` bound each sweep as `OnlineLoop` does (budget None: twelve times the
    step's words); `full` sweeps every cell instead.
    """

    K: int = 10
    alpha: float = 0.1
    beta: float = 0.01
    gamma: float = 0.0
    g_sigma: float = 0.5
    auto_topics: bool = False
    seed: int | None = None
    sweeps: int = 2
    threads: int | None = 2
    window: int | None = DEFAULT_WINDOW
    budget: int | None = None
    full: bool = False

    def model_options(self, V: int, pose: str) -> ModelOptions:
        """The checked options of a new model over V words and poses of kind `pose`."""
        return ModelOptions(V=V, pose=pose, **{name: getattr(self, name) for name in MODEL_SETTINGS})

    def new_model(self, V: int, pose: str) -> Model:
        return Model.from_options(self.model_options(V, pose))

    def loop(self, model: Model, **changes: Any) -> OnlineLoop:
        """The online loop on `model` with these sweeps; `changes` replace loop settings."""
        if self.full:
            settings: dict[str, Any] = dict(sweeps=self.sweeps, threads=self.threads, full=True)
        else:
            settings = dict(sweeps=self.sweeps, threads=self.threads, window=self.window, budget=self.budget)
        return OnlineLoop(model, **(settings | changes))


@dataclasses.dataclass(frozen=True, kw_only=True)
class FrameSettings(LearnerSettings):
    """Settings of a learner of image frames: each frame's pixels become visual words (a
    codebook of `colours` colours and `orientations` edge directions, every `stride`-th pixel),
    filed under square cells of `cell_size` pixels. `seed` seeds the codebook and the model."""

    cell_size: int = 8
    stride: int = 2
    colours: int = 16
    orientations: int = 4
    beta: float = 0.1
    seed: int = 0
