"""Video files to topic maps: visual words frame by frame, learnt online at bounded cost.

A fixed camera's frames are read one after another (`read_frames`). Every frame's pixels become
visual words (CIELAB colour and gradient orientation, as in `talvopy.Codebook`), collected on a
fixed grid of cells (`VideoWords`), and the frame is learnt as one time step: its cells are
taken in at poses (t, x, y) and each sweep resamples the latest few frames plus a bounded
number of older words, so a frame costs the same at the end of an hour as at the start. After
each frame the dominant topic of every cell (the topic map) and the frame's perplexity are
read. The perplexity is the surprise signal: it rises when something the model has not seen
enters the scene. `process_video` is the whole pipeline, from a file to its outputs.

OpenCV comes from the optional extra `video`: it is imported where it is used, so the rest of
the package works without it.
"""

from .frames import INSTALL_HINT, VideoError, VideoSource, opencv, read_frames
from .outputs import FrameKeeper
from .pipeline import process_video
from .run import VideoRun, VideoSettings
from .words import VideoWords

__all__ = [
    "INSTALL_HINT",
    "FrameKeeper",
    "VideoError",
    "VideoRun",
    "VideoSettings",
    "VideoSource",
    "VideoWords",
    "opencv",
    "process_video",
    "read_frames",
]
