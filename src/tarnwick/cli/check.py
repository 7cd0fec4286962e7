"""``tarnwick check``: check the proofs of a results file in a fresh Lean REPL
(:func:`tarnwick.runner.check.check_results_file`)."""

from __future__ import annotations

import argparse
from typing import TextIO, Union

from tarnwick.errors import UsageError, first_line
from tarnwick.exits import EXIT_NOT_PROVED, EXIT_PROVED, EXIT_USAGE, exit_status_help

from .arguments import seconds
from .shared import StopOnTerm, env_options, fake_repl_root, repl_config

__all__ = ["add_parser", "run"]


def add_parser(commands) -> None:
    """Adds ``check`` to an argparse subparsers object."""
    c = commands.add_parser("check", help="check the proofs of a results file in a fresh Lean REPL",
                            description="Check each proof a results file holds as Lean source (the 'lean' field of "
                            "prove-many's records of statements) in a fresh Lean REPL: a proof checks when Lean "
                            "reports no error, no sorry and no warning that the proof is incomplete. Each such "
                            "record is marked checked or not; a proved theorem whose proof does not check becomes "
                            "check_failed. The file is rewritten in place unless -o is given.")
    c.epilog = exit_status_help({EXIT_PROVED: "every proof checked", EXIT_NOT_PROVED: "some proof did not check",
                                 EXIT_USAGE: "a usage or results-file error"})
    c.add_argument("results", metavar="RESULTS", help="a results file of prove-many")
    c.add_argument("-o", "--output", metavar="FILE", help="write the marked records here (default: in place)")
    c.add_argument("--timeout", type=seconds(), default=600.0, metavar="SECONDS",
                   help="time limit of one check (default: %(default)s)")
    env_options(c, check=True)
    c.add_argument("--no-progress", action="store_true", help=argparse.SUPPRESS)
    c.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)



def run(args, out: TextIO, err: TextIO) -> int:
    from tarnwick.runner.check import CheckFileError, check_results_file
    from tarnwick.runner.factories import FakeReplEnvFactory, ReplEnvFactory
    cleanup = lambda: None  # noqa: E731
    if args.env == "fake-repl":
        root, cleanup = fake_repl_root("fake-repl")
        factory: Union[FakeReplEnvFactory, ReplEnvFactory] = FakeReplEnvFactory(
            root=root, memory_limit_mb=args.memory_limit, check_timeout=args.timeout)
    else:
        factory = ReplEnvFactory(repl_config(args), memory_limit_mb=args.memory_limit, check_timeout=args.timeout)
    try:
        with StopOnTerm():
            counts = check_results_file(args.results, factory.checker(), output=args.output)
    except CheckFileError as e:
        raise UsageError(str(e)) from None
    finally:
        cleanup()
    print(f"{counts['checked']} proof{'s' if counts['checked'] != 1 else ''} checked, {counts['failed']} did not "
          f"check, {counts['skipped']} record{'s' if counts['skipped'] != 1 else ''} without a proof to check; "
          f"records in {args.output or args.results}", file=out)
    for name, error in counts["failures"]:
        print(f"  {name}: {first_line(error) if error else 'not checked'}", file=out)
    return EXIT_PROVED if counts["failed"] == 0 else EXIT_NOT_PROVED


