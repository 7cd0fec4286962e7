"""The ``tarnwick`` command: watch the guided-rollout search prove propositional theorems.

    tarnwick prove "p ∧ q → q ∧ p"          prove one formula, print a Lean tactic script
    tarnwick prove "p → p" "p ∨ ¬p"         each argument is one formula (quote each)
    tarnwick prove --file THEOREMS.txt      prove each line of a file, then print a summary
    tarnwick prove --example NAME           prove one bundled example
    tarnwick prove --examples               prove all bundled examples
    tarnwick examples                       list the bundled examples
    tarnwick prove-many FILE -o results.jsonl   prove a theorem set across cores (tarnwick.runner.cli)
    tarnwick report results.jsonl           summarize results files, draw cactus plots
    tarnwick check results.jsonl            check the proofs of statements in a fresh Lean REPL

Before searching, a SAT solver decides whether each formula is a tautology: one that is not is
reported false at once with an assignment that falsifies it (``--search-anyway`` searches all
the same). The exit statuses are those of :mod:`tarnwick.exits`: 0 when every theorem was proved,
1 when some was not, 2 for usage errors (a bad formula, a missing file, a bad option), 3 when an
unexpected error stopped the command, 130 when interrupted. Errors are reported in one line.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence, TextIO

import tarnwick  # noqa: F401  (makes `import lean_dojo` work)
from lean_dojo import ProofFinished, TacticState

from tarnwick._status_line import StatusLine
from tarnwick.errors import UsageError, first_line, one_line
from tarnwick.exits import (EXIT_CANNOT_RUN, EXIT_INTERRUPTED, EXIT_NOT_PROVED, EXIT_PROVED, EXIT_USAGE, PROG,
                            exit_status_help)
from tarnwick.prover.env import PropositionalEnv, initial_state
from tarnwick.prover.generator import HeuristicTacticGenerator
from tarnwick.prover.graph import search_graph_dot
from tarnwick.prover.logic import FormulaError, parse_formula
from tarnwick.prover.sat import decide
from tarnwick.runner import cli as runner_cli
from tarnwick.search import options as searches
from tarnwick.prover.theorems import Theorem, TheoremListError, is_theorem_name, load_examples, parse_theorems

__all__ = ["main"]

STAT_FIELDS = ("iterations", "nodes", "tactic_runs", "generator_calls", "elapsed")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line instead of argparse's usage block
        raise UsageError(f"{message} (see '{self.prog} --help')")


INT_MAX = 2**31 - 1  # the search keeps its counts as 32-bit integers
TIME_MAX = 1e9  # seconds (about 31 years); the search keeps times as 32-bit floats
FLOAT32_MAX = 3.4028234663852886e38


def _number(kind, allow_zero: bool = False, maximum=None):
    """An argparse type: a positive (or non-negative) finite number the search can hold."""
    def convert(text: str):
        try:
            value = kind(text)
        except ValueError:
            what = "a whole number" if kind is int else "a number"
            raise argparse.ArgumentTypeError(f"'{text}' is not {what}") from None
        if kind is float and not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
        if not (value >= 0 if allow_zero else value > 0):
            raise argparse.ArgumentTypeError(f"must be {'0 or more' if allow_zero else 'positive'}, not {text}")
        limit = FLOAT32_MAX if maximum is None and kind is float else maximum
        if limit is not None and value > limit:
            most = limit if kind is int else format(limit, "g")
            raise argparse.ArgumentTypeError(f"must be at most {most}, not {text}")
        return value
    convert.__name__ = kind.__name__
    return convert


def add_budget_options(group) -> None:
    """The budgets counted in what a search asks of Lean and of the generator, on ``prove`` and
    ``prove-many`` alike."""
    group.add_argument("--tactic-runs", type=_number(int, allow_zero=True, maximum=INT_MAX), default=0, metavar="N",
                       help="most tactic runs that reach the environment (repeats answered by the "
                       "search's cache are free); 0: no limit (default)")
    group.add_argument("--generator-calls", type=_number(int, allow_zero=True, maximum=INT_MAX), default=0, metavar="N",
                       help="most calls of the tactic generator; 0: no limit (default)")


def add_search_settings(group, time_help: str = "time limit, 0 for none") -> None:
    """The search's settings (time and node budgets, rollout depth, batch size, tactics per
    expansion, exploration weight), on ``prove`` and ``prove-many`` alike; ``search_settings_of``
    reads them, filling in the defaults of the search chosen with ``--search``
    (``tarnwick.search.options.default_settings``)."""
    ours, bf = searches.DEFAULT_SETTINGS, searches.BEST_FIRST_SETTINGS
    group.add_argument("--time", type=_number(float, allow_zero=True, maximum=TIME_MAX), default=ours["max_time"],
                       metavar="SECONDS", help=f"{time_help} (default: %(default)s)")
    group.add_argument("--nodes", type=_number(int, maximum=INT_MAX), default=ours["max_tree_nodes"],
                       help="most search nodes (default: %(default)s)")
    group.add_argument("--depth", type=_number(int, allow_zero=True, maximum=INT_MAX),
                       help=f"longest rollout, 0 for no rollouts (default: {ours['max_rollout_depth']})")
    group.add_argument("--batch-size", type=_number(int, maximum=INT_MAX),
                       help="leaves expanded per iteration; 1 searches sequentially "
                       f"(default: {ours['batch_size']}; best-first: {bf['batch_size']})")
    group.add_argument("--tactics", type=_number(int, maximum=INT_MAX),
                       help="tactics tried per expansion "
                       f"(default: {ours['num_tactics_to_expand']}; best-first: {bf['num_tactics_to_expand']})")
    group.add_argument("--exploration", type=_number(float),
                       help=f"exploration weight (default: {ours['exploration_weight']})")


_SETTINGS_OPTIONS = {"exploration_weight": "exploration", "max_tree_nodes": "nodes", "batch_size": "batch_size",
                     "num_tactics_to_expand": "tactics", "max_rollout_depth": "depth", "max_time": "time"}


def search_settings_of(args) -> dict:
    """The search's constructor settings of the options added by ``add_search_settings``: those
    given, and the defaults of the search of ``args.search`` for the others."""
    settings = searches.default_settings(getattr(args, "search", "mcts"))
    for key, option in _SETTINGS_OPTIONS.items():
        value = getattr(args, option)
        if value is not None:
            settings[key] = value
    return settings


def _build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="A guided-rollout Monte Carlo tree search for tactic proofs. "
                     "Watch it prove propositional theorems with Lean tactics on the bundled example prover, "
                     "no Lean needed (prove, examples), or prove many theorems, propositional ones or Lean "
                     "ones through LeanDojo, across processes or a Ray cluster (prove-many, report).")
    parser.epilog = exit_status_help()
    parser.add_argument("--version", action="version", version=f"{PROG} {tarnwick.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    prove = commands.add_parser("prove", help="prove formulas and print Lean tactic scripts",
                                description="Prove a formula (or a file of them, or the bundled examples) "
                                "and print each proof as a Lean tactic script.")
    prove.epilog = exit_status_help({EXIT_USAGE: "a usage error (a bad formula, a missing file, a bad option)"})
    prove.add_argument("formula", nargs="*", help="formulas in Lean syntax (→ ∧ ∨ ¬ ↔ True False, "
                       "or -> /\\ \\/ ~ <->), one per argument; quote each for the shell")
    source = prove.add_mutually_exclusive_group()
    source.add_argument("--file", metavar="FILE", help="prove each line of FILE ('name : formula' or a formula)")
    source.add_argument("--example", metavar="NAME", action="append",
                        help="prove the bundled example NAME (may be repeated)")
    source.add_argument("--examples", action="store_true", help="prove all bundled examples")
    prove.add_argument("--name", default="my_theorem", help="the theorem's name in the script; with several "
                       "formulas, NAME_1, NAME_2, ... (default: %(default)s)")
    budget = prove.add_argument_group("search budget (per theorem)")
    add_search_settings(budget, time_help="time limit for deciding and searching, 0 for none")
    searches.add_search_options(budget)
    add_budget_options(budget)
    budget.add_argument("--search-anyway", action="store_true",
                        help="search even when the SAT solver finds the formula false")
    budget.add_argument("--seed", type=int, default=0, help="seed of the tactic generator (default: %(default)s)")
    output = prove.add_argument_group("output")
    output.add_argument("--json", action="store_true", help="print one JSON object per theorem instead of text")
    output.add_argument("--graph", metavar="FILE", help="write the search graph as Graphviz DOT to FILE "
                        "(with several theorems, FILE-NAME.dot for each); '-' writes it to standard output "
                        "and the results to standard error")
    output.add_argument("--no-progress", action="store_true", help="no live progress line on the terminal")
    output.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)

    examples = commands.add_parser("examples", help="list the bundled example theorems",
                                   description="List the bundled example theorems.")
    examples.add_argument("--traceback", action="store_true", help=argparse.SUPPRESS)
    runner_cli.add_commands(commands)  # prove-many, report
    return parser


# ---------------------------------------------------------------------------------- theorems

def _theorems(args) -> List[Theorem]:
    if args.file is not None:
        if args.formula:
            raise UsageError("give either a formula or --file, not both")
        try:
            text = Path(args.file).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as e:
            raise UsageError(f"cannot read {args.file}: {getattr(e, 'strerror', None) or e}") from None
        try:
            theorems = parse_theorems(text, args.file)
        except TheoremListError as e:
            raise UsageError(str(e)) from None
        if not theorems:
            raise UsageError(f"{args.file} has no theorems")
        return theorems
    if args.example is not None or args.examples:
        if args.formula:
            raise UsageError("give either a formula or --example/--examples, not both")
        examples = load_examples()
        if args.examples:
            return examples
        by_name = {t.name: t for t in examples}
        chosen = []
        for name in dict.fromkeys(args.example):  # in the order given, each once
            if name not in by_name:
                raise UsageError(f"no bundled example is named '{name}' (see '{PROG} examples')")
            chosen.append(by_name[name])
        return chosen
    if not args.formula:
        raise UsageError("give a formula to prove, or --file, --example NAME or --examples")
    if not is_theorem_name(args.name):
        raise UsageError(f"'{args.name}' is not a valid theorem name")
    several = len(args.formula) > 1
    theorems = []
    for number, text in enumerate(args.formula, start=1):
        try:
            formula = parse_formula(text)
        except FormulaError as e:
            hint = (" (each argument is one formula: quote a formula that has spaces, as in \"p → q\")"
                    if several else "")
            raise UsageError(f"bad formula '{_clip(text)}': {e}{hint}") from None
        theorems.append(Theorem(f"{args.name}_{number}" if several else args.name, formula))
    return theorems


def _clip(text: str, width: int = 60) -> str:
    """``text`` on one line, cut to ``width`` characters (formulas can be huge)."""
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 1] + "…"


STDOUT = "-"


def _graph_paths(args, theorems: Sequence[Theorem]) -> List[Optional[Path]]:
    if args.graph is None:
        return [None] * len(theorems)
    if args.graph == STDOUT:
        if args.json:
            raise UsageError("--graph - and --json both write to standard output: give --graph a file")
        return [STDOUT] * len(theorems)
    path = Path(args.graph)
    if not path.parent.is_dir():
        raise UsageError(f"cannot write the graph: no directory {path.parent}")
    if len(theorems) == 1:
        return [path]
    return [path.with_name(f"{path.stem}-{t.name}{path.suffix or '.dot'}") for t in theorems]


# ------------------------------------------------------------------------------------ search

@dataclass
class Outcome:
    theorem: Theorem
    outcome: str
    proof: List[str]
    stats: dict
    note: Optional[str] = None  # why a reported proof was rejected
    countermodel: Optional[dict] = None
    decision: Optional[dict] = None  # what the SAT solver found: tautology, solver, seconds

    @property
    def proved(self) -> bool:
        return self.outcome == "proved"


def _load_search(name: str = "mcts"):
    try:
        return searches.search_class(name)
    except ImportError as e:
        raise UsageError(f"the native search module is not available ({e}); build the package first") from None


def _count(n, word: str) -> str:
    """``1 node``, ``2 nodes``."""
    return f"{n} {word}{'' if n == 1 else 's'}"


def _duration(seconds: float) -> str:
    """A time for people: ``0.25 s``, ``12.3 s``, and never ``0.0 s``."""
    if seconds < 0.01:
        return "less than 0.01 s"
    return f"{seconds:.2f} s" if seconds < 10 else f"{seconds:.1f} s"


class _Progress(StatusLine):
    """The search's progress, on one status line of a terminal."""

    def __init__(self, stream: TextIO, label: str):
        super().__init__(stream)
        self.label = label

    def __call__(self, snapshot) -> None:
        nodes = getattr(snapshot, "nodes", 0)
        iterations = getattr(snapshot, "iterations", 0)
        elapsed = getattr(snapshot, "elapsed", 0.0)
        self.show(f"{_count(nodes, 'node')}, {_count(iterations, 'iteration')}, {elapsed:.1f} s")

    def deciding(self, elapsed: float) -> None:
        self.show(f"deciding with a SAT solver, {elapsed:.1f} s")

    def show(self, text: str) -> None:
        super().show(f"{self.label}: {text}")


def _replay(theorem: Theorem, proof: Sequence[str]) -> Optional[str]:
    """None when ``proof`` proves the theorem in the environment, else what goes wrong."""
    env, state = PropositionalEnv(), initial_state(theorem.formula)
    for number, tactic in enumerate(proof, start=1):
        if not isinstance(state, TacticState):
            return f"step {number} comes after the proof is finished"
        state = env.run_tactic_stateless(state, tactic)
        if not isinstance(state, (TacticState, ProofFinished)):
            return f"step {number} ({tactic}) fails: {first_line(getattr(state, 'error', state))}"
    return None if isinstance(state, ProofFinished) else "goals remain at the end of the proof"


def _prove(theorem: Theorem, args, search_class, graph_path: Optional[Path], progress_stream,
           out: Optional[TextIO] = None) -> Outcome:
    """Decides ``theorem`` with a SAT solver, then searches for a proof (unless it is false and
    ``--search-anyway`` is not given); ``--time`` covers both."""
    progress = _Progress(progress_stream, theorem.name) if progress_stream is not None else None
    started = time.monotonic()
    deadline = started + args.time if args.time > 0 else None
    try:
        decision = decide(theorem.formula, deadline=deadline,
                          progress=progress.deciding if progress is not None else None)
    finally:
        if progress is not None:
            progress.clear()
    decided = {"tautology": decision.tautology, "solver": decision.solver, "seconds": decision.seconds}
    model = decision.countermodel
    empty = dict.fromkeys(STAT_FIELDS, 0)
    if decision.tautology is None:
        return Outcome(theorem, "timeout", [], dict(empty, elapsed=decision.seconds), decision=decided)
    if decision.tautology is False and not getattr(args, "search_anyway", False):
        return Outcome(theorem, "refuted", [], dict(empty, elapsed=decision.seconds), countermodel=model,
                       decision=decided)
    max_time = args.time
    if args.time > 0:
        max_time = args.time - (time.monotonic() - started)
        if max_time <= 0:
            return Outcome(theorem, "timeout", [], dict(empty, elapsed=time.monotonic() - started), None, model,
                           decided)
    search = search_class(PropositionalEnv(), HeuristicTacticGenerator(seed=args.seed),
                          **dict(search_settings_of(args), max_time=max_time), **searches.search_options_of(args))
    from tarnwick.runner.worker import TACTIC_CACHE, split_options
    _, search_kwargs = split_options(search_class, {
        "max_tactic_runs": args.tactic_runs, "max_generator_calls": args.generator_calls,
        "tactic_cache": TACTIC_CACHE})
    try:
        result = search.search(initial_state(theorem.formula), theorem=None, theorem_pos=None,
                               progress=progress, progress_interval=0.1, **search_kwargs)
    finally:
        if progress is not None:
            progress.clear()
    stats = {k: getattr(result, k, None) for k in STAT_FIELDS}
    outcome, proof = str(result.outcome), [str(t) for t in (result.proof or [])]
    note = None
    if outcome == "proved":
        note = _replay(theorem, proof)
        if note is not None:
            outcome = "invalid_proof"
    if graph_path is not None:
        root = getattr(search, "root", None)
        if root is not None:
            text = search_graph_dot(root, proof if outcome == "proved" else (), theorem.name)
            if graph_path == STDOUT:
                (out or sys.stdout).write(text)
                (out or sys.stdout).flush()
            else:
                try:
                    graph_path.write_text(text, encoding="utf-8")
                except OSError as e:
                    raise UsageError(f"cannot write the graph to {graph_path}: {e.strerror or e}") from None
    return Outcome(theorem, outcome, proof, stats, note, model if outcome != "proved" else None, decided)


# ------------------------------------------------------------------------------------ output

def script(theorem: Theorem, proof: Sequence[str]) -> str:
    """The proof as a Lean tactic script."""
    return "\n".join([f"theorem {theorem.name} : {theorem.formula} := by"] + [f"  {t}" for t in proof])


def _reason(result: Outcome, args) -> str:
    elapsed = result.stats.get("elapsed") or 0.0
    if result.outcome == "refuted":
        values = ", ".join(f"{k} = {v}" for k, v in (result.countermodel or {}).items())
        return (f"the formula is false when {values}, so it has no proof" if values
                else "the formula is false, so it has no proof")
    if result.outcome == "failed":
        text = "the theorem is not provable with the tactics tried (every reachable state was explored)"
    elif result.outcome == "out_of_nodes":
        text = f"no proof within the budget of {_count(args.nodes, 'node')} (raise it with --nodes)"
    elif result.outcome == "out_of_tactic_runs":
        text = f"no proof within the budget of {_count(args.tactic_runs, 'tactic run')} (raise it with --tactic-runs)"
    elif result.outcome == "out_of_generator_calls":
        text = (f"no proof within the budget of {_count(args.generator_calls, 'generator call')} "
                "(raise it with --generator-calls)")
    elif result.outcome == "timeout":
        where = "while the SAT solver was deciding it" if (result.decision or {}).get("tautology", True) is None else ""
        text = f"time ran out after {_duration(elapsed)}{' ' + where if where else ''} (raise the limit with --time)"
    elif result.outcome == "invalid_proof":
        text = f"the search reported a proof that does not check: {result.note}"
    else:
        text = f"the search stopped ({result.outcome})"
    if result.countermodel is not None:
        values = ", ".join(f"{k} = {v}" for k, v in result.countermodel.items())
        text += "; no proof exists: the formula is false" + (f" when {values}" if values else "")
    return text


def _stats_line(stats: dict) -> str:
    parts = []
    for key, label in (("iterations", "iteration"), ("nodes", "node"), ("tactic_runs", "tactic run")):
        if stats.get(key) is not None:
            parts.append(f"{stats[key]} {label}{'' if stats[key] == 1 else 's'}")
    elapsed = stats.get("elapsed")
    return (_duration(elapsed) if elapsed is not None else "") + (f" ({', '.join(parts)})" if parts else "")


def _print_text(result: Outcome, args, out: TextIO) -> None:
    if result.proved:
        print(script(result.theorem, result.proof), file=out)
        print(f"-- found in {_stats_line(result.stats)}", file=out)
    else:
        print(f"-- {result.theorem.name} : {result.theorem.formula}", file=out)
        print(f"-- not proved: {_reason(result, args)}", file=out)
    out.flush()


def _json_record(result: Outcome, args) -> dict:
    return {
        "name": result.theorem.name,
        "formula": str(result.theorem.formula),
        "outcome": result.outcome,
        "proved": result.proved,
        "proof": result.proof if result.proved else [],
        "script": script(result.theorem, result.proof) if result.proved else None,
        "reason": None if result.proved else _reason(result, args),
        "countermodel": result.countermodel,
        "statistics": result.stats,
        "decision": result.decision,
    }


def _summary(results: Sequence[Outcome], total_time: float) -> str:
    rows = [("name", "outcome", "steps", "nodes", "time")]
    for r in results:
        elapsed = r.stats.get("elapsed")
        rows.append((r.theorem.name, r.outcome, str(len(r.proof)) if r.proved else "-",
                     str(r.stats.get("nodes", "-")), f"{elapsed:.2f}s" if elapsed is not None else "-"))
    widths = [max(len(row[i]) for row in rows) for i in range(5)]
    lines = ["  ".join(cell.ljust(w) if i < 2 else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths)))
             for row in rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    proved = sum(r.proved for r in results)
    lines.append(f"{proved} of {len(results)} proved in {total_time:.2f} s")
    return "\n".join(lines)


# -------------------------------------------------------------------------------------- main

def _cmd_examples(out: TextIO) -> int:
    examples = load_examples()
    width = max(len(t.name) for t in examples)
    for t in examples:
        print(f"{t.name.ljust(width)}  {t.formula}", file=out)
    return EXIT_PROVED


def _cmd_prove(args, out: TextIO, err: TextIO) -> int:
    try:
        searches.search_options_of(args)
    except ValueError as e:
        raise UsageError(str(e)) from None
    if args.graph is not None and args.search != "mcts":
        raise UsageError("--graph draws the graph of the mcts search; the best-first search keeps no such graph")
    theorems = _theorems(args)
    graph_paths = _graph_paths(args, theorems)
    search_class = _load_search(args.search)
    show_progress = not args.no_progress and hasattr(err, "isatty") and err.isatty()
    text_out = err if args.graph == STDOUT else out  # standard output carries the DOT then
    results = []
    started = time.monotonic()
    for theorem, graph_path in zip(theorems, graph_paths):
        result = _prove(theorem, args, search_class, graph_path, err if show_progress else None, out)
        results.append(result)
        if args.json:
            print(json.dumps(_json_record(result, args), ensure_ascii=False), file=out)
            out.flush()
        else:
            if len(results) > 1:
                print(file=text_out)
            _print_text(result, args, text_out)
        if graph_path is not None and graph_path != STDOUT and not args.json:
            print(f"{PROG}: search graph written to {graph_path}", file=err)
    if len(theorems) > 1 and not args.json:
        print(file=text_out)
        print(_summary(results, time.monotonic() - started), file=text_out)
    return EXIT_PROVED if all(r.proved for r in results) else EXIT_NOT_PROVED


def _exit_now(status: int) -> None:
    """Ends the process as soon as its output is out. A long search leaves millions of objects
    (the graph, the prover's caches) that a normal exit would free one by one for seconds;
    the operating system reclaims them at once."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line with ``argv`` and returns the exit status. Without ``argv`` it runs
    as the program on sys.argv[1:] and ends the process when done (see _exit_now)."""
    if argv is None:
        _exit_now(main(sys.argv[1:]))
    out, err = sys.stdout, sys.stderr
    parser = _build_parser()
    traceback_wanted = "--traceback" in argv
    try:
        args = parser.parse_args(argv)
        if args.command is None:
            parser.print_help(err)
            return EXIT_USAGE
        if args.command == "examples":
            return _cmd_examples(out)
        if args.command in runner_cli.COMMANDS:
            return runner_cli.run(args, out, err)
        return _cmd_prove(args, out, err)
    except UsageError as e:
        print(f"{PROG}: error: {e}", file=err)
        return EXIT_USAGE
    except SystemExit as e:  # --help and --version exit through argparse
        return e.code if isinstance(e.code, int) else EXIT_USAGE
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


if __name__ == "__main__":
    raise SystemExit(main())
