"""`python -m talvopy demo`: topic maps learnt from a simulated camera over a photograph."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any

from ..demo import DemoSettings, run_demo, write_demo_plots
from .arguments import (add_learning_options, add_model_options, bounded_window, check_options,
                        positive_int, report, settings_from)

__all__ = ["add_command"]


def add_command(commands: Any) -> None:
    """Register `demo` with the subcommands of `python -m talvopy`."""
    d = DemoSettings()
    demo = commands.add_parser(
        "demo", help="learn topic maps from a simulated camera panning over a photograph",
        description="A camera pans and drifts over the photograph bundled with matplotlib; every frame is "
                    "turned into visual words (colour and edge direction of each pixel) on a grid of cells, "
                    "and topic maps are learnt online, one frame per time step. Prints a summary and writes "
                    "PNG plots.")
    demo.add_argument("--out", type=Path, default=Path("talvopy-demo"),
                      help="folder for the PNG plots (default talvopy-demo/ in the current directory)")
    demo.add_argument("--frames", type=positive_int, default=d.frames, help=f"number of frames (default {d.frames})")
    demo.add_argument("--view", type=positive_int, default=d.view,
                      help=f"frame width and height in pixels (default {d.view})")
    demo.add_argument("--cell-size", type=positive_int, default=d.cell_size,
                      help=f"grid cell width in pixels, a multiple of {d.stride} (default {d.cell_size})")
    add_model_options(demo, DemoSettings)
    add_learning_options(demo, DemoSettings)
    demo.set_defaults(handler=demo_command, command_parser=demo)


def demo_command(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    """Run the demo: learn, print the summary, write the plots."""
    check_options(parser, args)
    settings = settings_from(args, DemoSettings, window=bounded_window(args))
    if settings.cell_size % settings.stride:
        parser.error(f"--cell-size must be a multiple of {settings.stride}, got {settings.cell_size}")
    try:
        result = run_demo(settings, progress=False if args.no_progress else None)
    except ValueError as error:
        parser.error(str(error))
    try:
        paths = write_demo_plots(result, args.out)
    except OSError as error:
        print(result.summary())
        print(f"error: cannot write to {args.out}: {error}", file=sys.stderr)
        return 2
    report(result.summary(), paths)
    return 0
