"""``tarnwick prove-many``: prove a set of theorems across processes or a Ray cluster, into a
results file that resumes (:func:`tarnwick.runner.prove_many`)."""

from __future__ import annotations

import argparse
import os
from typing import TextIO

from tarnwick.errors import UsageError, one_line
from tarnwick.exits import (EXIT_CANNOT_RUN, EXIT_INTERRUPTED, EXIT_NOT_PROVED, EXIT_PROVED, EXIT_USAGE, PROG,
                            exit_status_help)

from .arguments import add_budget_options, add_search_settings, load_search, number, search_settings_of, seconds
from .shared import StopOnTerm, env_options, fake_repl_root, repl_config

__all__ = ["add_parser", "run"]


def add_parser(commands) -> None:
    """Adds ``prove-many`` to an argparse subparsers object."""
    from tarnwick.generators.spec import GENERATOR_HELP
    from tarnwick.runner.backends import BACKENDS
    from tarnwick.search import options as searches

    p = commands.add_parser(
        "prove-many", help="prove a set of theorems across processes or a Ray cluster, into a results file",
        description="Prove every theorem of a file (the example prover's 'name : formula' lines, JSON lines of "
        "Lean theorems, or a LeanDojo benchmark JSON file) or the bundled examples, one JSON line per theorem "
        "in the results file as each ends. A run that was stopped continues with --resume.",
        epilog=exit_status_help({EXIT_USAGE: "a usage or results-file error",
                                 EXIT_CANNOT_RUN: "the command could not run (the workers could not start, "
                                 "or an unexpected error stopped it)"}))
    p.add_argument("file", nargs="?", help="the theorems")
    p.add_argument("--examples", action="store_true", help="prove the bundled example theorems")
    p.add_argument("--format", choices=("auto", "text", "jsonl", "leandojo", "lean"), default="auto",
                   help="the theorem file's format (default: told by its first character, or a .lean name)")
    p.add_argument("--only", metavar="NAME", action="append", help="prove only this theorem (repeatable)")
    out = p.add_argument_group("results")
    out.add_argument("-o", "--results", metavar="FILE", default="results.jsonl",
                     help="the JSON-lines results file (default: %(default)s)")
    mode = out.add_mutually_exclusive_group()
    mode.add_argument("--resume", action="store_true",
                      help="keep the file's finished theorems and prove the others (crashed, in flight, not started)")
    mode.add_argument("--overwrite", action="store_true", help="start the results file anew")
    out.add_argument("--no-progress", action="store_true", help="no progress bar on the terminal")
    out.add_argument("--order-by", metavar="FILE", help="hand the theorems out longest first, by their times "
                     "in FILE (the results of an earlier run); theorems it does not have go first. With --resume, "
                     "the resumed file's records count too")
    where = p.add_argument_group("where the theorems run")
    where.add_argument("--backend", choices=sorted(BACKENDS), default="process",
                       help="worker processes on this machine (default), Ray actors, or this process")
    where.add_argument("--workers", type=number(int), help="workers (default: every core; with ray, the "
                       "cluster's CPUs divided by --cpus-per-worker)")
    where.add_argument("--ray-address", metavar="ADDRESS", help="the Ray cluster to use (default: RAY_ADDRESS, "
                       "or a new local instance)")
    where.add_argument("--cpus-per-worker", type=number(float), default=1.0, help="Ray: CPUs per worker")
    where.add_argument("--gpus-per-worker", type=number(float, allow_zero=True), default=0.0,
                       help="Ray: GPUs per worker, may be a fraction (default: 0)")
    where.add_argument("--kill-after", type=seconds(allow_zero=True), metavar="SECONDS",
                       help="kill a worker that has not finished its theorem after this long and record the "
                       "theorem as crashed (default: twice --time plus 300; 0: never)")
    budget = p.add_argument_group("search (per theorem)")
    add_search_settings(budget)
    add_budget_options(budget)
    searches.add_search_options(budget)
    budget.add_argument("--attempts", type=number(int), default=1, metavar="K",
                        help="search each theorem up to K times, each with its own seed, until one proves it "
                        "(pass@K; every attempt is in the record; default: %(default)s)")
    budget.add_argument("--seed", type=int, default=0,
                        help="the run's seed; each theorem's is derived from it and its name (default: %(default)s)")
    budget.add_argument("--generator", default="heuristic", metavar="GENERATOR", help=GENERATOR_HELP)
    budget.add_argument("--checkpoint", metavar="DIR", help="save each running search in DIR (one file per "
                        "theorem) and continue from the file there when the theorem runs again")
    budget.add_argument("--checkpoint-every", type=seconds(), default=600.0, metavar="SECONDS",
                        help="seconds between checkpoints (default: %(default)s)")
    lean = p.add_argument_group("Lean theorems")
    lean.add_argument("--tactic-timeout", type=seconds(), metavar="SECONDS", help="time limit of one tactic")
    lean.add_argument("--additional-import", metavar="MODULE", action="append", default=[],
                      help="a module to import besides the theorem's file's (repeatable)")
    lean.add_argument("--max-restarts", type=number(int, allow_zero=True), help="restarts of a crashed Lean")
    env_options(p)
    proofs = p.add_argument_group("proofs as Lean source (statements through the REPL)")
    proofs.add_argument("--check", action="store_true", help="check each proof found in a fresh REPL as its "
                        "theorem ends; one that does not check is recorded as check_failed, never as proved")
    proofs.add_argument("--proof-dir", metavar="DIR", help="write each proved theorem's proof to DIR/NAME.lean")
    p.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)


def _tasks(args):
    from tarnwick.runner.tasks import TaskFileError, example_tasks, read_tasks
    if args.examples and args.file:
        raise UsageError("give a theorem file or --examples, not both")
    if not args.examples and not args.file:
        raise UsageError("give a theorem file, or --examples")
    try:
        tasks = example_tasks() if args.examples else read_tasks(args.file, args.format)
    except TaskFileError as e:
        raise UsageError(str(e)) from None
    if args.only:
        names = {t.name for t in tasks}
        missing = [n for n in args.only if n not in names]
        if missing:
            raise UsageError(f"no theorem named {', '.join(repr(n) for n in missing)}")
        only = set(args.only)
        tasks = [t for t in tasks if t.name in only]
    if not tasks:
        raise UsageError(f"{args.file} has no theorems")
    return tasks


def run(args, out: TextIO, err: TextIO) -> int:
    from tarnwick.runner.backends import WorkerStartError
    from tarnwick.runner.checkpoint import CheckpointError
    from tarnwick.generators.spec import generator_factory

    from tarnwick.runner.factories import ImportedFactory
    from tarnwick.runner.results import ResultsFileError, summary_table
    from tarnwick.runner.options import Checkpoints, Evaluation, Output, Workers
    from tarnwick.runner.run import prove_many

    from tarnwick.search import options as searches

    try:
        extra_options = searches.search_options_of(args)
    except ValueError as e:
        raise UsageError(str(e)) from None
    search_class = load_search(args.search)
    tasks = _tasks(args)
    if args.file and _same_file(args.file, args.results):
        raise UsageError(f"{args.results} is the theorem file; write the results to another file (-o)")
    try:
        generator = generator_factory(args.generator)
        if isinstance(generator, ImportedFactory):
            generator.resolve()
    except Exception as e:
        raise UsageError(f"--generator {args.generator}: {one_line(e)}") from None
    env, cleanup = _env_factory(args, tasks)
    options = {**search_settings_of(args), **extra_options}
    # Only budgets that are set: a results file's settings stay as they were without them.
    for key, value in (("max_tactic_runs", args.tactic_runs), ("max_generator_calls", args.generator_calls)):
        if value:
            options[key] = value
    backend_options = {}
    if args.backend == "ray":
        backend_options = {"address": args.ray_address, "cpus_per_worker": args.cpus_per_worker,
                           "gpus_per_worker": args.gpus_per_worker}
    if args.check and not callable(getattr(env, "checker", None)):
        raise UsageError("--check checks proofs of statements through the REPL: use it with --env repl or fake-repl")
    try:
        evaluation = Evaluation(seed=args.seed, attempts=args.attempts, check_proofs=args.check)
        output = Output(args.results, mode="resume" if args.resume else "overwrite" if args.overwrite else "new",
                        progress=False if args.no_progress else None,
                        on_record=_proof_writer(args.proof_dir) if args.proof_dir else None)
        workers = Workers(args.backend, args.workers, order_by=args.order_by, options=backend_options,
                          kill_after="auto" if args.kill_after is None else (args.kill_after or None))
        checkpoints = Checkpoints(args.checkpoint, args.checkpoint_every) if args.checkpoint is not None else None
        with StopOnTerm():
            report = prove_many(tasks, env, generator, options, search_class=search_class, evaluation=evaluation,
                                output=output, workers=workers, checkpoints=checkpoints)
    except (ResultsFileError, CheckpointError) as e:
        raise UsageError(str(e)) from None
    except WorkerStartError as e:
        print(f"{PROG}: error: {e}", file=err)
        return EXIT_CANNOT_RUN
    finally:
        cleanup()
    if report.changed:
        shown = ", ".join(report.changed[:5]) + (", ..." if len(report.changed) > 5 else "")
        print(f"{PROG}: {len(report.changed)} theorem{'s' if len(report.changed) != 1 else ''} changed since "
              f"{'their records' if len(report.changed) != 1 else 'its record'} in {args.results} and "
              f"{'were' if len(report.changed) != 1 else 'was'} run again ({shown})", file=err)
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


def _same_file(a, b) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


# ---------------------------------------------------------------------------- environments

# Which --env each kind of theorem can run in; the first is the default.
_ENVS_FOR_KIND = {"propositional": ("propositional", "fake-dojo", "fake-repl", "repl"),
                  "lean": ("dojo",),
                  "statement": ("repl", "fake-repl")}




def _repl_options(args) -> dict:
    return {"tactic_timeout": args.tactic_timeout, "max_restarts": args.max_restarts,
            "memory_limit_mb": args.memory_limit, "memory_restart_mb": args.memory_restart,
            "startup_timeout": args.startup_timeout, "header_cache_size": args.header_cache,
            "reuse": not args.fresh_repl}


def _env_factory(args, tasks):
    """The environment factory --env names, checked against the theorems; and what to do after
    the run (removing a fake rig's folder)."""
    from tarnwick.runner.factories import (FakeDojoEnvFactory, FakeReplEnvFactory, LeanEnvFactory,
                                           PropositionalEnvFactory, ReplEnvFactory, TaskEnvFactory)
    kinds = sorted({t.kind for t in tasks})
    name = args.env
    if name is not None:
        wrong = [k for k in kinds if name not in _ENVS_FOR_KIND.get(k, ())]
        if wrong:
            where = ", ".join(_ENVS_FOR_KIND.get(wrong[0], ()))
            raise UsageError(f"--env {name} cannot prove {wrong[0]} theorems (they run in: {where})")
    repl_options = [o for o, v in (("--lean-project", args.lean_project), ("--mathlib", args.mathlib),
                                   ("--lean-version", args.lean_version)) if v is not None]
    if repl_options and name not in ("repl", None):
        raise UsageError(f"{repl_options[0]} is for --env repl")
    lean = LeanEnvFactory(args.tactic_timeout, tuple(args.additional_import), args.max_restarts)
    nothing = lambda: None  # noqa: E731
    if name == "propositional":
        return PropositionalEnvFactory(), nothing
    if name == "dojo":
        return TaskEnvFactory(lean=lean), nothing
    if name == "fake-dojo":
        root, cleanup = fake_repl_root("fake-dojo")
        theorems = tuple((t.name, t.formula) for t in tasks)
        return FakeDojoEnvFactory(root, theorems, args.tactic_timeout, args.max_restarts), cleanup
    if name == "fake-repl":
        root, cleanup = fake_repl_root("fake-repl")
        return FakeReplEnvFactory(root=root, **_repl_options(args)), cleanup
    if name == "repl" or (name is None and "statement" in kinds):
        config = repl_config(args)
        repl = ReplEnvFactory(config, **_repl_options(args))
        if name == "repl":
            return repl, nothing
        return TaskEnvFactory(lean=lean, repl=repl), nothing
    return TaskEnvFactory(lean=lean), nothing


def _proof_writer(directory: str):
    """An on_record callback that writes each proved theorem's Lean source to DIR/NAME.lean."""
    os.makedirs(directory, exist_ok=True)

    def write(record: dict) -> None:
        if record.get("outcome") == "proved" and isinstance(record.get("lean"), str):
            safe = "".join(c if c.isalnum() or c in "._-" else "_" for c in record["name"])[:120] or "theorem"
            with open(os.path.join(directory, safe + ".lean"), "w", encoding="utf-8") as f:
                f.write(record["lean"])
    return write


