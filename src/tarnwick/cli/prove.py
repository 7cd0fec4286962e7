"""``tarnwick prove``: prove formulas with the bundled example prover and print Lean tactic
scripts. The proving is :func:`tarnwick.prover.pipeline.prove`; this module parses the options
and prints."""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path
from typing import List, Optional, Sequence, TextIO, Union

from tarnwick._status_line import StatusLine
from tarnwick.durations import format_duration
from tarnwick.errors import UsageError
from tarnwick.exits import EXIT_NOT_PROVED, EXIT_PROVED, EXIT_USAGE, PROG, exit_status_help
from tarnwick.prover.logic import FormulaError, parse_formula
from tarnwick.prover.pipeline import Outcome, prove
from tarnwick.prover.theorems import Theorem, TheoremListError, is_theorem_name, load_examples, parse_theorems
from tarnwick.search import options as searches

from .arguments import add_budget_options, add_search_settings, search_settings_of
from .arguments import load_search as _load_search  # a name of this module: tests replace it

__all__ = ["add_parser", "run", "script"]


def add_parser(commands) -> None:
    """Adds ``prove`` to an argparse subparsers object."""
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


def _graph_paths(args, theorems: Sequence[Theorem]) -> List[Union[Path, str, None]]:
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

def _count(n, word: str) -> str:
    """``1 node``, ``2 nodes``."""
    return f"{n} {word}{'' if n == 1 else 's'}"


def _duration(seconds: float) -> str:
    return format_duration(seconds, "precise")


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


def _prove(theorem: Theorem, args, search_class, graph_path: Union[Path, str, None], progress_stream,
           out: Optional[TextIO] = None) -> Outcome:
    """Proves ``theorem`` with the options of ``args``, showing progress on ``progress_stream``
    and writing the search graph to ``graph_path``."""
    progress = _Progress(progress_stream, theorem.name) if progress_stream is not None else None
    try:
        settings = search_settings_of(args)
        result = prove(theorem, time=settings["max_time"], nodes=settings["max_tree_nodes"],
                       depth=settings["max_rollout_depth"], batch_size=settings["batch_size"],
                       tactics=settings["num_tactics_to_expand"], exploration=settings["exploration_weight"],
                       seed=args.seed, search=search_class,
                       search_options=searches.search_options_of(args), tactic_runs=args.tactic_runs,
                       generator_calls=args.generator_calls, search_anyway=getattr(args, "search_anyway", False),
                       graph=graph_path is not None, progress=progress,
                       deciding=progress.deciding if progress is not None else None)
    finally:
        if progress is not None:
            progress.clear()
    if graph_path is not None and result.graph is not None:
        if graph_path == STDOUT:
            (out or sys.stdout).write(result.graph)
            (out or sys.stdout).flush()
        else:
            try:
                Path(graph_path).write_text(result.graph, encoding="utf-8")
            except OSError as e:
                raise UsageError(f"cannot write the graph to {graph_path}: {e.strerror or e}") from None
    return result


# ------------------------------------------------------------------------------------ output

def script(theorem: Theorem, proof: Sequence[str]) -> str:
    """The proof as a Lean tactic script."""
    return "\n".join([f"theorem {theorem.name} : {theorem.formula} := by"] + [f"  {t}" for t in proof])


def _reason(result: Outcome, args) -> str:
    elapsed = result.stats.get("elapsed") or 0.0
    values = ", ".join(f"{k} = {v}" for k, v in (result.countermodel or {}).items())  # what refutes it
    if result.outcome == "refuted":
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
        text += "; no proof exists: the formula is false" + (f" when {values}" if values else "")
    return text


def _stats_line(stats: dict) -> str:
    parts = []
    for key, label in (("iterations", "iteration"), ("nodes", "node"), ("tactic_runs", "tactic run")):
        if stats.get(key) is not None:
            parts.append(_count(stats[key], label))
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


# -------------------------------------------------------------------------------------- run

def run(args, out: TextIO, err: TextIO) -> int:
    """Carries out ``tarnwick prove``; its exit status."""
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
