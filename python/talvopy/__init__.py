"""Topic maps from image streams and observation files, learnt online with `_talvopy`.

The package only calls the extension module: it turns images into visual words on a grid of
cells, feeds them to a model one time step at a time, refines, reads labels and perplexity,
and plots the results.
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
