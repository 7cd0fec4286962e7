"""The runner's commands of ``tarnwick``:

    tarnwick prove-many THEOREMS [-o results.jsonl] [--backend process|ray|serial] [--resume]
    tarnwick prove-many --examples ...
    tarnwick report results.jsonl [other.jsonl ...] [--plot cactus.png]

``add_commands`` registers them on the main parser's subcommands and ``run`` carries one out;
:mod:`tarnwick.cli` calls both.
"""

from __future__ import annotations

import argparse
import signal
import threading
from typing import Optional, TextIO

__all__ = ["COMMANDS", "add_commands", "run"]

COMMANDS = ("prove-many", "report")
PROG = "tarnwick"
EXIT_PROVED, EXIT_NOT_PROVED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


class _Usage(Exception):
    pass


def add_commands(commands) -> None:
    """Adds ``prove-many`` and ``report`` to an argparse subparsers object."""
    from tarnwick.cli import INT_MAX, TIME_MAX, add_budget_options
    from tarnwick.cli import _number as number

    def _number(kind, allow_zero=False):  # numbers the search can hold
        return number(kind, allow_zero, maximum=INT_MAX if kind is int else None)

    def _seconds(allow_zero=False):
        return number(float, allow_zero, maximum=TIME_MAX)

    p = commands.add_parser(
        "prove-many", help="prove a set of theorems across processes or a Ray cluster, into a results file",
        description="Prove every theorem of a file (the example prover's 'name : formula' lines, JSON lines of "
        "Lean theorems, or a LeanDojo benchmark JSON file) or the bundled examples, one JSON line per theorem "
        "in the results file as each ends. A run that was stopped continues with --resume.")
    p.add_argument("file", nargs="?", help="the theorems")
    p.add_argument("--examples", action="store_true", help="prove the bundled example theorems")
    p.add_argument("--format", choices=("auto", "text", "jsonl", "leandojo"), default="auto",
                   help="the theorem file's format (default: told by its first character)")
    p.add_argument("--only", metavar="NAME", action="append", help="prove only this theorem (repeatable)")
    out = p.add_argument_group("results")
    out.add_argument("-o", "--results", metavar="FILE", default="results.jsonl",
                     help="the JSON-lines results file (default: %(default)s)")
    mode = out.add_mutually_exclusive_group()
    mode.add_argument("--resume", action="store_true",
                      help="keep the file's finished theorems and prove the others (crashed, in flight, not started)")
    mode.add_argument("--overwrite", action="store_true", help="start the results file anew")
    out.add_argument("--no-progress", action="store_true", help="no progress bar on the terminal")
    where = p.add_argument_group("where the theorems run")
    where.add_argument("--backend", choices=("process", "ray", "serial"), default="process",
                       help="worker processes on this machine (default), Ray actors, or this process")
    where.add_argument("--workers", type=_number(int), help="workers (default: every core; with ray, the "
                       "cluster's CPUs divided by --cpus-per-worker)")
    where.add_argument("--ray-address", metavar="ADDRESS", help="the Ray cluster to use (default: RAY_ADDRESS, "
                       "or a new local instance)")
    where.add_argument("--cpus-per-worker", type=_number(float), default=1.0, help="Ray: CPUs per worker")
    where.add_argument("--gpus-per-worker", type=_number(float, allow_zero=True), default=0.0,
                       help="Ray: GPUs per worker, may be a fraction (default: 0)")
    where.add_argument("--kill-after", type=_seconds(allow_zero=True), metavar="SECONDS",
                       help="kill a worker that has not finished its theorem after this long and record the "
                       "theorem as crashed (default: twice --time plus 300; 0: never)")
    budget = p.add_argument_group("search (per theorem)")
    budget.add_argument("--time", type=_seconds(allow_zero=True), default=60.0, metavar="SECONDS",
                        help="time limit, 0 for none (default: %(default)s)")
    budget.add_argument("--nodes", type=_number(int), default=10000, help="most search nodes (default: %(default)s)")
    budget.add_argument("--depth", type=_number(int), default=30, help="longest rollout (default: %(default)s)")
    budget.add_argument("--batch-size", type=_number(int), default=8,
                        help="leaves per iteration (default: %(default)s)")
    budget.add_argument("--tactics", type=_number(int), default=8, help="tactics per expansion (default: %(default)s)")
    add_budget_options(budget)
    budget.add_argument("--exploration", type=_number(float), default=1.4142135,
                        help="exploration weight (default: %(default)s)")
    budget.add_argument("--seed", type=int, default=0,
                        help="the run's seed; each theorem's is derived from it and its name (default: %(default)s)")
    budget.add_argument("--generator", default="heuristic", metavar="FACTORY",
                        help="'heuristic' (the example prover's), 'hf:MODEL' (a Hugging Face seq2seq model: a "
                        "directory or hub name; needs tarnwick[hf]), or package.module:callable giving a generator "
                        "(each is made once per worker)")
    budget.add_argument("--checkpoint", metavar="DIR", help="save each running search in DIR (one file per "
                        "theorem) and continue from the file there when the theorem runs again")
    budget.add_argument("--checkpoint-every", type=_seconds(), default=600.0, metavar="SECONDS",
                        help="seconds between checkpoints (default: %(default)s)")
    lean = p.add_argument_group("Lean theorems")
    lean.add_argument("--tactic-timeout", type=_seconds(), metavar="SECONDS", help="time limit of one tactic")
    lean.add_argument("--additional-import", metavar="MODULE", action="append", default=[],
                      help="a module to import besides the theorem's file's (repeatable)")
    lean.add_argument("--max-restarts", type=_number(int, allow_zero=True), help="restarts of a crashed Lean")
    p.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)

    r = commands.add_parser("report", help="summarize results files; draw a cactus plot",
                            description="Summarize one or more results files of prove-many side by side, and "
                            "with --plot draw a cactus plot (needs matplotlib: pip install 'tarnwick[plot]').")
    r.add_argument("results", nargs="+", metavar="RESULTS", help="results files")
    r.add_argument("--plot", metavar="FILE", help="write a cactus plot to FILE (.png, .svg, .pdf)")
    r.add_argument("--by", choices=("time", "tactic_runs"), default="time",
                   help="the cost on the plot's y axis (default: %(default)s)")
    r.add_argument("--linear", action="store_true", help="a linear y axis (default: logarithmic)")
    r.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)


def _tasks(args):
    from .tasks import TaskFileError, example_tasks, read_tasks
    if args.examples and args.file:
        raise _Usage("give a theorem file or --examples, not both")
    if not args.examples and not args.file:
        raise _Usage("give a theorem file, or --examples")
    try:
        tasks = example_tasks() if args.examples else read_tasks(args.file, args.format)
    except TaskFileError as e:
        raise _Usage(str(e)) from None
    if args.only:
        names = {t.name for t in tasks}
        missing = [n for n in args.only if n not in names]
        if missing:
            raise _Usage(f"no theorem named {', '.join(repr(n) for n in missing)}")
        tasks = [t for t in tasks if t.name in set(args.only)]
    if not tasks:
        raise _Usage(f"{args.file} has no theorems")
    return tasks


class _StopOnTerm:
    """SIGTERM (a batch system stopping the job) stops the run as Ctrl-C does."""

    def __enter__(self):
        self.old = None
        if threading.current_thread() is threading.main_thread():
            def stop(signum, frame):
                raise KeyboardInterrupt
            self.old = signal.signal(signal.SIGTERM, stop)
        return self

    def __exit__(self, *exc):
        if self.old is not None:
            signal.signal(signal.SIGTERM, self.old)


def _prove_many(args, out: TextIO, err: TextIO) -> int:
    from .backends import WorkerStartError
    from .checkpoint import CheckpointError
    from .factories import (HeuristicGeneratorFactory, HFGeneratorFactory, ImportedFactory, LeanEnvFactory,
                            TaskEnvFactory)
    from .results import ResultsFileError, summary_table
    from .run import prove_many

    tasks = _tasks(args)
    if args.generator == "heuristic":
        generator = HeuristicGeneratorFactory()
    elif args.generator.startswith("hf:"):
        if not args.generator[3:]:
            raise _Usage("--generator hf:MODEL needs a model directory or hub name")
        generator = HFGeneratorFactory(args.generator[3:])
    else:
        generator = ImportedFactory(args.generator)
        try:
            generator.resolve()
        except Exception as e:
            raise _Usage(f"--generator {args.generator}: {type(e).__name__}: {e}") from None
    env = TaskEnvFactory(lean=LeanEnvFactory(args.tactic_timeout, tuple(args.additional_import), args.max_restarts))
    options = {"max_time": args.time, "max_tree_nodes": args.nodes, "max_rollout_depth": args.depth,
               "batch_size": args.batch_size, "num_tactics_to_expand": args.tactics,
               "exploration_weight": args.exploration}
    # Only budgets that are set: a results file's settings stay as they were without them.
    for key, value in (("max_tactic_runs", args.tactic_runs), ("max_generator_calls", args.generator_calls)):
        if value:
            options[key] = value
    backend_options = {}
    if args.backend == "ray":
        backend_options = {"address": args.ray_address, "cpus_per_worker": args.cpus_per_worker,
                           "gpus_per_worker": args.gpus_per_worker}
    kill_after = "auto" if args.kill_after is None else (args.kill_after or None)
    try:
        with _StopOnTerm():
            report = prove_many(tasks, env, generator, options, backend=args.backend, workers=args.workers,
                                results=args.results, resume=args.resume, overwrite=args.overwrite, seed=args.seed,
                                checkpoint_dir=args.checkpoint, checkpoint_every=args.checkpoint_every,
                                kill_after=kill_after, progress=False if args.no_progress else None,
                                **backend_options)
    except (ResultsFileError, CheckpointError) as e:
        raise _Usage(str(e)) from None
    except WorkerStartError as e:
        print(f"{PROG}: error: {e}", file=err)
        return EXIT_NOT_PROVED
    print(summary_table([report.summary], [args.results]), file=out)
    if report.resumed:
        print(f"{report.resumed} theorem{'s' if report.resumed != 1 else ''} finished by an earlier run "
              f"(kept from {args.results})", file=out)
    print(f"{len(report.records)} theorem{'s' if len(report.records) != 1 else ''} run in {report.elapsed:.1f} s; "
          f"records in {args.results}", file=out)
    if report.interrupted:
        print(f"{PROG}: interrupted: {len(report.not_finished)} theorem(s) not finished; "
              f"run the same command with --resume to finish them", file=err)
        return EXIT_INTERRUPTED
    s = report.summary
    return EXIT_PROVED if s.proved == s.total else EXIT_NOT_PROVED


def _report(args, out: TextIO, err: TextIO) -> int:
    from .report import cactus_plot, report_text
    from .results import ResultsFileError
    try:
        print(report_text(args.results), file=out)
        if args.plot:
            cactus_plot(args.results, args.plot, by=args.by, log=not args.linear)
            print(f"{PROG}: cactus plot written to {args.plot}", file=err)
    except ResultsFileError as e:
        raise _Usage(str(e)) from None
    except ImportError as e:
        raise _Usage(str(e)) from None
    except (OSError, ValueError) as e:
        raise _Usage(f"cannot write the plot {args.plot}: {getattr(e, 'strerror', None) or e}") from None
    return EXIT_PROVED


def run(args, out: TextIO, err: TextIO) -> Optional[int]:
    """Carries out a runner command; its exit status."""
    try:
        if args.command == "prove-many":
            return _prove_many(args, out, err)
        return _report(args, out, err)
    except _Usage as e:
        print(f"{PROG}: error: {e}", file=err)
        return EXIT_USAGE
