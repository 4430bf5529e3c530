"""The command line: `python -m talvopy demo`, `python -m talvopy run FILE`, `python -m talvopy text FILE`
and `python -m talvopy video FILE`.

Each command is a module that registers its options and a handler; a handler parses its
arguments into the command's settings and calls the library pipeline.
"""

from __future__ import annotations

import argparse
from typing import Sequence

from .. import __version__
from . import demo, run, text, video

__all__ = ["main"]

DESCRIPTION = """\
Learn topics online from data that arrives over time, with the talvopy engine.

Every observation is a word (an integer id) seen at a time step t, and optionally at a grid
cell (x, y). The words of one time step (and cell) form one document; the engine labels every
word with a topic, and neighbouring cells in space and time pull each other's topic mix
together. Time steps are learnt one after another, as if they arrived live.
"""


def _build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m talvopy", description=DESCRIPTION,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"talvopy {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in (demo, run, text, video):
        command.add_command(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Parse the command line and run its command; returns the exit code."""
    args = _build_parser().parse_args(argv)
    # Errors found after parsing are reported with the usage of the command they concern.
    return int(args.handler(args.command_parser, args))
