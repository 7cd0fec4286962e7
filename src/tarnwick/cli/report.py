"""``tarnwick report``: summarize results files of ``prove-many`` side by side; draw a cactus plot."""

from __future__ import annotations

import argparse
from typing import TextIO

from tarnwick.errors import UsageError
from tarnwick.exits import EXIT_NOT_PROVED, EXIT_PROVED, EXIT_USAGE, PROG, exit_status_help

__all__ = ["add_parser", "run"]


def add_parser(commands) -> None:
    """Adds ``report`` to an argparse subparsers object."""
    r = commands.add_parser("report", help="summarize results files; draw a cactus plot",
                            description="Summarize one or more results files of prove-many side by side, and "
                            "with --plot draw a cactus plot (needs matplotlib: pip install 'tarnwick[plot]').")
    r.epilog = exit_status_help({EXIT_PROVED: "the report was written", EXIT_NOT_PROVED: None,
                                 EXIT_USAGE: "a usage or results-file error"})
    r.add_argument("results", nargs="+", metavar="RESULTS", help="results files")
    r.add_argument("--plot", metavar="FILE", help="write a cactus plot to FILE (.png, .svg, .pdf)")
    r.add_argument("--by", choices=("time", "tactic_runs"), default="time",
                   help="the cost on the plot's y axis (default: %(default)s)")
    r.add_argument("--linear", action="store_true", help="a linear y axis (default: logarithmic)")
    r.add_argument("--count-init-errors", action="store_true",
                   help="count theorems whose environment could not start (init_error) in the pass rates' "
                   "denominators, as not proved, as LeanDojo's published figures do (default: left out)")
    r.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)


def run(args, out: TextIO, err: TextIO) -> int:
    from tarnwick.runner.report import cactus_plot, report_text
    from tarnwick.runner.results import ResultsFileError
    try:
        print(report_text(args.results, count_init_errors=args.count_init_errors), file=out)
        if args.plot:
            cactus_plot(args.results, args.plot, by=args.by, log=not args.linear)
            print(f"{PROG}: cactus plot written to {args.plot}", file=err)
    except (ResultsFileError, ImportError) as e:
        raise UsageError(str(e)) from None
    except (OSError, ValueError) as e:
        raise UsageError(f"cannot write the plot {args.plot}: {getattr(e, 'strerror', None) or e}") from None
    return EXIT_PROVED

