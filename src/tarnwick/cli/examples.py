"""``tarnwick examples``: list the bundled example theorems."""

from __future__ import annotations

import argparse
from typing import TextIO

from tarnwick.exits import EXIT_PROVED
from tarnwick.prover.theorems import load_examples

__all__ = ["add_parser", "run"]


def add_parser(commands) -> None:
    """Adds ``examples`` to an argparse subparsers object."""
    examples = commands.add_parser("examples", help="list the bundled example theorems",
                                   description="List the bundled example theorems.")
    examples.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)


def run(args, out: TextIO, err: TextIO) -> int:
    examples = load_examples()
    width = max(len(t.name) for t in examples)
    for t in examples:
        print(f"{t.name.ljust(width)}  {t.formula}", file=out)
    return EXIT_PROVED
