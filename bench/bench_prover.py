#!/usr/bin/env python3
"""What the example prover costs: the tactic generator per call, and whole searches.

    PYTHONPATH=src python bench/bench_prover.py            # about a minute
    PYTHONPATH=src python bench/bench_prover.py --quick    # does it run?

1. Generator calls. The states come from searches on the classical tautologies below (every
   state the search graph holds). Each is timed in three ways: *parse every call* (every cache
   of the prover emptied before each call, so the state's text is read from scratch, which is
   what the generator paid whenever its caches missed), *goal cache* (the goals of the state
   already parsed: the environment files each state it makes with its goals, and goal blocks
   are cached by text; the generator's own answer cache emptied) and *answer cache* (the
   generator has answered for this text before).
2. Searches. Each formula with the command's defaults (10,000 nodes, 60 s, seed 0): outcome,
   nodes, seconds.

Only public entry points are used, and the caches are found by name when present, so the same
script measures older versions of the package for comparison. Nothing here is a test.
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time

FORMULAS = [
    ("and_or_distrib", "p ∧ (q ∨ r) ↔ p ∧ q ∨ p ∧ r"),
    ("or_and_distrib", "p ∨ q ∧ r ↔ (p ∨ q) ∧ (p ∨ r)"),
    ("de_morgan_3", "¬(p ∧ q ∧ r) ↔ ¬p ∨ ¬q ∨ ¬r"),
    ("de_morgan_4", "¬(p ∨ q ∨ r ∨ s) ↔ ¬p ∧ ¬q ∧ ¬r ∧ ¬s"),
    ("contraposition_iff", "(p ↔ q) ↔ (¬p ↔ ¬q)"),
    ("constructive_dilemma", "(p → q) ∧ (r → s) ∧ (p ∨ r) → q ∨ s"),
    ("imp_and_split", "(p ∧ q → r) ↔ (p → r) ∨ (q → r)"),
    ("or_distrib_4", "p ∨ (q ∧ r ∧ s) ↔ (p ∨ q) ∧ (p ∨ r) ∧ (p ∨ s)"),
    ("iff_assoc_3", "((p ↔ q) ↔ r) ↔ (p ↔ (q ↔ r))"),
    ("iff_assoc_4", "(p ↔ (q ↔ (r ↔ s))) ↔ (((p ↔ q) ↔ r) ↔ s)"),
    ("peirce", "((p → q) → p) → p"),
]


def _clear_all() -> None:
    """Empties every cache the prover keeps (those this version has)."""
    from tarnwick.prover import env, generator, goals, logic

    for module, names in ((generator, ("_analysis", "_candidates")),
                          (goals, ("parse_goals", "_parse_goal_cached", "print_goal")),
                          (logic, ("_parse_cached", "unfold_not")), (env, ("_run",))):
        for name in names:
            clear = getattr(getattr(module, name, None), "cache_clear", None)
            if clear is not None:
                clear()
    for name in ("_GOALS_BY_TEXT", "_TABLE"):
        for module in (goals, logic):
            table = getattr(module, name, None)
            if isinstance(table, dict):
                table.clear()


def _clear_answers() -> None:
    from tarnwick.prover import generator

    for name in ("_analysis", "_candidates"):
        clear = getattr(getattr(generator, name, None), "cache_clear", None)
        if clear is not None:
            clear()


def _states(search_class, env, gen_class, limit: int):
    """The distinct state texts of the search graphs of FORMULAS."""
    from tarnwick.prover import initial_state

    texts = {}
    for _, formula in FORMULAS:
        search = search_class(env, gen_class(seed=0), max_tree_nodes=400, max_time=10)
        search.search(initial_state(formula))
        stack = [search.root]
        while stack:
            node = stack.pop()
            pp = getattr(getattr(node, "state", None), "pp", None)
            if pp is not None:
                texts.setdefault(pp)
            stack.extend(getattr(node, "children", ()) or ())
    return list(texts)[:limit]


def measure_generator(states, rounds: int):
    from tarnwick.prover import HeuristicTacticGenerator

    gen = HeuristicTacticGenerator(seed=0)
    results = {}

    def per_call(prepare):
        times = []
        for _ in range(rounds):
            total = 0.0
            for pp in states:
                prepare(pp)
                t = time.perf_counter()
                gen.generate_tactics_with_probs(pp, n=8)
                total += time.perf_counter() - t
            times.append(total / len(states))
        return statistics.median(times)

    results["parse every call"] = per_call(lambda pp: _clear_all())

    def goals_known(pp):
        _clear_answers()

    from tarnwick.prover.goals import parse_goals

    for pp in states:
        parse_goals(pp)
    results["goal cache"] = per_call(goals_known)
    results["answer cache"] = per_call(lambda pp: None)
    return results


def measure_searches(search_class, env, gen_class):
    from tarnwick.prover import initial_state

    rows = []
    for name, formula in FORMULAS:
        _clear_all()
        gc.collect()
        search = search_class(env, gen_class(seed=0), max_tree_nodes=10000, batch_size=8,
                              num_tactics_to_expand=8, max_rollout_depth=30, max_time=60)
        t = time.perf_counter()
        result = search.search(initial_state(formula))
        rows.append((name, result.outcome, len(result.proof or []), result.nodes, time.perf_counter() - t))
    return rows


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few states, one round, no searches")
    args = parser.parse_args(argv)

    import tarnwick
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
    from tarnwick.prover import HeuristicTacticGenerator, PropositionalEnv

    env = PropositionalEnv()
    states = _states(MCTS_GuidedRollout, env, HeuristicTacticGenerator, 60 if args.quick else 1500)
    print(f"tarnwick {tarnwick.__version__}, Python {sys.version.split()[0]}; {len(states)} states")
    print()
    print("| generator call (n=8) | µs per call |")
    print("|---|---|")
    for label, seconds in measure_generator(states, 1 if args.quick else 5).items():
        print(f"| {label} | {seconds * 1e6:.1f} |")
    if args.quick:
        return 0
    print()
    print("| formula | outcome | steps | nodes | seconds |")
    print("|---|---|---|---|---|")
    for name, outcome, steps, nodes, seconds in measure_searches(MCTS_GuidedRollout, env, HeuristicTacticGenerator):
        print(f"| {name} | {outcome} | {steps if outcome == 'proved' else '-'} | {nodes} | {seconds:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
