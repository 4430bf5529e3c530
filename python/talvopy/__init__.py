"""Online topic models of words observed in space and time.

`Model` is the model to use; its engine is the compiled module `talvopy._engine`, a binding of
the C++ library. Around it: the online loop (`OnlineLoop`), camera words, video, dated text,
the sharded model (`talvopy.distributed`) and the `python -m talvopy` command line.
"""

from importlib import metadata as _metadata

from .checks import as_image, as_pose, as_words
from .bags import add_bags, add_frame
from .model import Model
from .online import OnlineLoop, StepResult, dominant_topic
from .words import Codebook, GridCell, grid_cells, rgb_to_lab

__all__ = [
    "Codebook",
    "GridCell",
    "Model",
    "OnlineLoop",
    "StepResult",
    "add_bags",
    "add_frame",
    "as_image",
    "as_pose",
    "as_words",
    "dominant_topic",
    "grid_cells",
    "rgb_to_lab",
]

# The version is written once, in pyproject.toml; the installed metadata carries it here.
try:
    __version__ = _metadata.version("talvopy")
except _metadata.PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"
