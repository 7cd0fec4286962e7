"""The ``tarnwick`` command: watch the guided-rollout search prove propositional theorems.

    tarnwick prove "p ∧ q → q ∧ p"          prove one formula, print a Lean tactic script
    tarnwick prove "p → p" "p ∨ ¬p"         each argument is one formula (quote each)
    tarnwick prove --file THEOREMS.txt      prove each line of a file, then print a summary
    tarnwick prove --example NAME           prove one bundled example
    tarnwick prove --examples               prove all bundled examples
    tarnwick examples                       list the bundled examples
    tarnwick prove-many FILE -o results.jsonl   prove a theorem set across cores
    tarnwick report results.jsonl           summarize results files, draw cactus plots
    tarnwick check results.jsonl            check the proofs of statements in a fresh Lean REPL

Each command is a module of this package (:mod:`.prove`, :mod:`.examples`, :mod:`.prove_many`,
:mod:`.report`, :mod:`.check`) with ``add_parser`` and ``run``; the argument types they share
are in :mod:`.arguments`. :func:`main` parses, dispatches and turns errors into one line and an
exit status, and returns it; :func:`run` is the program's entry point.

Before searching, a SAT solver decides whether each formula is a tautology: one that is not is
reported false at once with an assignment that falsifies it (``--search-anyway`` searches all
the same). The exit statuses are those of :mod:`tarnwick.exits`: 0 when every theorem was proved,
1 when some was not, 2 for usage errors (a bad formula, a missing file, a bad option), 3 when an
unexpected error stopped the command, 130 when interrupted. Errors are reported in one line.
"""

from __future__ import annotations

import argparse
import atexit
import os
import sys
from typing import NoReturn, Optional, Sequence, TextIO

import tarnwick
from tarnwick.errors import UsageError, one_line
from tarnwick.exits import EXIT_CANNOT_RUN, EXIT_INTERRUPTED, EXIT_NOT_PROVED, EXIT_USAGE, PROG, exit_status_help

from . import check, examples, prove, prove_many, report

__all__ = ["main", "run", "build_parser", "UsageError"]

#: The commands by name, each a module with ``add_parser(commands)`` and ``run(args, out, err)``.
COMMANDS = {"prove": prove, "examples": examples, "prove-many": prove_many, "report": report, "check": check}


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line instead of argparse's usage block
        raise UsageError(f"{message} (see '{self.prog} --help')")


def build_parser() -> argparse.ArgumentParser:
    """The command line's parser, with every command."""
    parser = _Parser(prog=PROG, description="A guided-rollout Monte Carlo tree search for tactic proofs. "
                     "Watch it prove propositional theorems with Lean tactics on the bundled example prover, "
                     "no Lean needed (prove, examples), or prove many theorems, propositional ones or Lean "
                     "ones through LeanDojo, across processes or a Ray cluster (prove-many, report).")
    parser.epilog = exit_status_help()
    parser.add_argument("--version", action="version", version=f"{PROG} {tarnwick.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    for command in COMMANDS.values():
        command.add_parser(commands)
    return parser


def main(argv: Optional[Sequence[str]] = None, out: Optional[TextIO] = None, err: Optional[TextIO] = None) -> int:
    """Runs the command line with ``argv`` (default: sys.argv[1:]), writing to ``out`` and ``err``
    (default: sys.stdout and sys.stderr), and returns the exit status."""
    argv = list(sys.argv[1:] if argv is None else argv)
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    parser = build_parser()
    traceback_wanted = "--traceback" in argv
    try:
        try:
            args = parser.parse_args(argv)
        except SystemExit as e:  # --help and --version exit through argparse
            return e.code if isinstance(e.code, int) else EXIT_USAGE
        if args.command is None:
            parser.print_help(err)
            return EXIT_USAGE
        return COMMANDS[args.command].run(args, out, err)
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=err)
        return EXIT_USAGE
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=err)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        try:
            sys.stdout = open(os.devnull, "w")  # no second error when Python flushes stdout at exit
        except OSError:
            pass
        return EXIT_NOT_PROVED
    except Exception as e:
        if traceback_wanted:
            raise
        print(f"{PROG}: error: {one_line(e)}", file=err)
        return EXIT_CANNOT_RUN


def run() -> NoReturn:
    """The ``tarnwick`` program: runs :func:`main` on sys.argv, then ends the process at once
    once its output is out and the ``atexit`` handlers (coverage, logging) have run. A long
    search leaves millions of objects (the graph, the prover's caches) that a normal exit would
    free one by one for seconds; the operating system reclaims them at once."""
    status = main()
    _flush()
    atexit._run_exitfuncs()
    _flush()  # what the handlers wrote
    os._exit(status)


def _flush() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):  # a closed pipe, a closed stream
            pass
