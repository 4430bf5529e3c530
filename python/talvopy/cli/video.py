"""`python -m talvopy video FILE`: topic maps of a video, learnt frame by frame."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from ..video import INSTALL_HINT, VideoError, VideoSettings, process_video
from .arguments import add_model_options, check_model_options, positive_int, report, seed, settings_from, thread_count

__all__ = ["add_command"]

EPILOG = """\
outputs (in --out):
  topics.mp4              each frame beside its topic map (cells in their topic's colour)
  perplexity.csv          t, video_seconds, perplexity, words, process_ms: one row per frame
  perplexity.png          perplexity of each frame (the surprise signal) and time per frame
  frames_and_topics.png   a strip of frames spread over the video with their topic maps

example:
  python -m talvopy video street.avi --out street-topics --threads 2
"""


def add_command(commands: Any) -> None:
    """Register `video FILE` with the subcommands of `python -m talvopy`."""
    d = VideoSettings()
    video = commands.add_parser(
        "video", help="learn topic maps from a video file, frame by frame, in real time",
        description="Turn every frame of a video into visual words (colour and edge direction of each pixel)\n"
                    "on a grid of cells and learn topic maps online, one frame per time step, at a bounded\n"
                    "cost per frame. Writes the maps beside the frames, the perplexity of each frame and a\n"
                    "summary line with the frame rate achieved against the video's own.\n"
                    f"Needs OpenCV: {INSTALL_HINT}.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    video.add_argument("input", type=Path, help="video file (any format OpenCV decodes)")
    video.add_argument("--out", type=Path, default=Path("talvopy-video"),
                       help="folder for the outputs (default talvopy-video/)")
    video.add_argument("--frames", type=positive_int, default=None, help="stop after this many frames")
    video.add_argument("--no-video", action="store_true", help="do not write topics.mp4")
    video.add_argument("--no-progress", action="store_true", help="do not show a progress bar")
    words = video.add_argument_group("words")
    words.add_argument("--cell-size", type=positive_int, default=d.cell_size,
                       help=f"grid cell width in pixels, a multiple of --stride (default {d.cell_size})")
    words.add_argument("--stride", type=positive_int, default=d.stride,
                       help=f"use every n-th pixel in each direction (default {d.stride})")
    words.add_argument("--colours", type=positive_int, default=d.colours,
                       help=f"codebook colours, learnt from the first frame (default {d.colours})")
    add_model_options(video, VideoSettings, ("K", "alpha", "beta", "g_sigma"))
    learning = video.add_argument_group("learning")
    learning.add_argument("--sweeps", type=positive_int, default=d.sweeps,
                          help=f"sweeps after each frame (default {d.sweeps})")
    learning.add_argument("--window", type=positive_int, default=d.window,
                          help=f"latest frames resampled in full by every sweep (default {d.window})")
    learning.add_argument("--budget", type=positive_int, default=None,
                          help="words resampled per sweep in all, the window's included, the rest drawn from "
                               "older frames (default: the window's words and half a frame's more)")
    learning.add_argument("--full", action="store_true",
                          help="sweep every cell seen so far instead (cost grows with the video)")
    learning.add_argument("--threads", type=thread_count, default=d.threads,
                          help=f"worker threads per sweep (default {d.threads})")
    learning.add_argument("--seed", type=seed, default=d.seed,
                          help=f"seed of the codebook and the sampler; one thread repeats a run exactly "
                               f"(default {d.seed})")
    video.set_defaults(handler=video_command, command_parser=video)


def video_command(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    """Run `video FILE`: process the file, print the summary line and the files written."""
    check_model_options(parser, args)
    if args.cell_size % args.stride:
        parser.error(f"--cell-size ({args.cell_size}) must be a multiple of --stride ({args.stride})")
    settings = settings_from(args, VideoSettings)
    try:
        run = process_video(args.input, args.out, settings, write_video=not args.no_video,
                            progress=False if args.no_progress else None)
    except (ImportError, VideoError, ValueError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    report(run.summary(), run.outputs)
    return 130 if run.interrupted else 0
