#!/usr/bin/env python3
"""Searches compared at equal budgets of tactic runs, on a generated set of tautologies.

    PYTHONPATH=src python bench/bench_search_budgets.py              # a few minutes
    PYTHONPATH=src python bench/bench_search_budgets.py --quick      # does it run?
    PYTHONPATH=src python bench/bench_search_budgets.py --search best-first=tarnwick.search.best_first:BestFirstSearch

The theorem set (57 formulas, fixed seeds): the bundled examples, the formulas of
bench_prover.py, implication chains of 8/16/32 steps (plain and with shuffled hypotheses),
or-chains, pigeonhole 3→2 and 4→3, negations of unsatisfiable random 3-CNFs of 4–7 variables,
and random tautologies. Each configuration runs every theorem with 3 generator seeds at each
budget (``max_tactic_runs`` = 50 / 200 / 1,000 / 5,000; no time or node limit that binds), on
the example prover, and the table gives per budget: theorems × seeds proved, the median number
of tactic runs of the proved searches, the median proof length, and the wall time of all of
them. Every proof is replayed in a fresh environment; one that does not replay counts as not
proved (and is reported).

Configurations are named ``name=module:Class[:key=value,...]``, or one of the built-in names
below (our guided-rollout search with the settings given). A search class is usable here if
``cls(env, generator, **constructor_options)`` and ``obj.search(state, max_tactic_runs=N)``
work, as the runner requires. ``--search best-first=...`` adds another search class (the
best-first baseline, when the package has one: it is picked up on its own from
``tarnwick.search.best_first`` if that module defines ``BestFirstSearch``).
Nothing here is a test.
"""

from __future__ import annotations

import argparse
import importlib
import itertools
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from tarnwick.prover import HeuristicTacticGenerator, PropositionalEnv, initial_state, load_examples  # noqa: E402
from tarnwick.prover.logic import And, Iff, Imp, Not, Or, Var, parse_formula  # noqa: E402
from tarnwick.prover.sat import decide  # noqa: E402

BUDGETS = (50, 200, 1000, 5000)
SEEDS = (0, 1, 2)

# Built-in configurations of our search: constructor options, search() options.
CACHE = {"tactic_cache": 100_000}  # the runner's and the command's cache of tactic runs
OURS = {
    "ours, batch 1": ({"batch_size": 1}, {}),
    "ours, batch 8": ({"batch_size": 8}, {}),
    "ours, batch 1, rollout proofs dropped": ({"batch_size": 1}, {"keep_rollout_proofs": False}),
    "ours, batch 1, cache (as in the runner)": ({"batch_size": 1}, CACHE),
    "ours, batch 1, exploration 0.5, 4 tactics": ({"batch_size": 1, "exploration_weight": 0.5,
                                                   "num_tactics_to_expand": 4}, {}),
    # Candidate defaults of the runner and the command, each with the cache as they run it.
    "ours, batch 8, cache (the constructor's settings)": ({"batch_size": 8}, CACHE),
    "ours, batch 1, cache, 4 tactics": ({"batch_size": 1, "num_tactics_to_expand": 4}, CACHE),
    "ours, batch 1, cache, exploration 0.5": ({"batch_size": 1, "exploration_weight": 0.5}, CACHE),
    "ours, batch 1, cache, exploration 0.5, 4 tactics": ({"batch_size": 1, "exploration_weight": 0.5,
                                                          "num_tactics_to_expand": 4}, CACHE),
    "ours, batch 1, cache, exploration 1.0, 4 tactics": ({"batch_size": 1, "exploration_weight": 1.0,
                                                          "num_tactics_to_expand": 4}, CACHE),
    "ours, batch 1, cache, exploration 0.5, 4 tactics, depth 15": (
        {"batch_size": 1, "exploration_weight": 0.5, "num_tactics_to_expand": 4, "max_rollout_depth": 15}, CACHE),
    "ours, batch 1, cache, exploration 0.5, 4 tactics, depth 60": (
        {"batch_size": 1, "exploration_weight": 0.5, "num_tactics_to_expand": 4, "max_rollout_depth": 60}, CACHE),
    "ours, batch 1, cache, exploration 0.5, 4 tactics, depth 100": (
        {"batch_size": 1, "exploration_weight": 0.5, "num_tactics_to_expand": 4, "max_rollout_depth": 100}, CACHE),
    "ours, batch 1, cache, depth 100": ({"batch_size": 1, "max_rollout_depth": 100}, CACHE),
    "ours, batch 1, cache, exploration 0.5, 8 tactics, depth 100": (
        {"batch_size": 1, "exploration_weight": 0.5, "max_rollout_depth": 100}, CACHE),
    "ours, batch 8, cache, exploration 0.5, 4 tactics, depth 100": (
        {"batch_size": 8, "exploration_weight": 0.5, "num_tactics_to_expand": 4, "max_rollout_depth": 100}, CACHE),
}
# The best-first baseline's configurations (constructor options), when the package has it.
BEST_FIRST = {
    "best-first, k = 8": {"num_tactics_to_expand": 8},
    "best-first, k = 4": {"num_tactics_to_expand": 4},
}


# ---------------------------------------------------------------- the theorem set

def _vars(n, prefix="p"):
    return [Var(f"{prefix}{i}") for i in range(n)]


def imp_chain(n, shuffle_seed=None):
    """(p0 → p1) → (p1 → p2) → … → p0 → pn, the hypotheses in a shuffled order if asked."""
    p = _vars(n + 1)
    hyps = [Imp(p[i], p[i + 1]) for i in range(n)]
    if shuffle_seed is not None:
        random.Random(shuffle_seed).shuffle(hyps)
    goal = Imp(p[0], p[n])
    for h in reversed(hyps):
        goal = Imp(h, goal)
    return goal


def or_chain(n):
    """p0 ∨ … ∨ p(n-1) → p(n-1) ∨ … ∨ p0."""
    p = _vars(n)
    return Imp(_fold(Or, p), _fold(Or, list(reversed(p))))


def _fold(cls, items):
    out = items[-1]
    for x in reversed(items[:-1]):
        out = cls(x, out)
    return out


def pigeonhole(pigeons, holes):
    """¬(every pigeon in a hole ∧ no hole holds two)."""
    x = {(i, j): Var(f"x{i}{j}") for i in range(pigeons) for j in range(holes)}
    each = [_fold(Or, [x[i, j] for j in range(holes)]) for i in range(pigeons)]
    apart = [Not(And(x[i, j], x[k, j])) for j in range(holes) for i, k in itertools.combinations(range(pigeons), 2)]
    return Not(_fold(And, each + apart))


def unsat_cnf(nvars, seed):
    """¬(a random 3-CNF over nvars variables, with clauses added until it is unsatisfiable)."""
    rng = random.Random(seed)
    p = _vars(nvars, "v")
    clauses = []
    while True:
        lits = [rng.choice([v, Not(v)]) for v in rng.sample(p, 3)]
        clauses.append(_fold(Or, lits))
        f = Not(_fold(And, clauses))
        if len(clauses) >= 3 and decide(f).tautology:
            return f


def random_formula(rng, names, depth):
    if depth == 0 or rng.random() < 0.15:
        return Var(rng.choice(names))
    kind = rng.choice([Not, And, Or, Imp, Iff])
    if kind is Not:
        return Not(random_formula(rng, names, depth - 1))
    return kind(random_formula(rng, names, depth - 1), random_formula(rng, names, depth - 1))


def random_tautology(seed):
    rng = random.Random(seed)
    while True:
        f = random_formula(rng, ["p", "q", "r", "s"], 5)
        if decide(f).tautology and len(str(f)) > 12:
            return f


def theorem_set():
    from bench.bench_prover import FORMULAS as PROVER_FORMULAS

    out = [(t.name, t.formula) for t in load_examples()]
    out += [(name, parse_formula(text)) for name, text in PROVER_FORMULAS]
    for n in (8, 16, 32):
        out.append((f"imp_chain_{n}", imp_chain(n)))
        out.append((f"imp_chain_{n}_shuffled", imp_chain(n, shuffle_seed=n)))
    out += [(f"or_chain_{n}", or_chain(n)) for n in (3, 4, 5)]
    out += [("pigeonhole_3_2", pigeonhole(3, 2)), ("pigeonhole_4_3", pigeonhole(4, 3))]
    out += [(f"unsat_3cnf_{n}v", unsat_cnf(n, seed=n)) for n in (4, 5, 6, 7)]
    seen = {str(f) for _, f in out}
    seed = 0
    while len(out) < 57:
        f = random_tautology(seed)
        seed += 1
        if str(f) not in seen:
            seen.add(str(f))
            out.append((f"random_{seed}", f))
    return out[:57]


# ---------------------------------------------------------------- running

def load_class(spec):
    module, _, rest = spec.partition(":")
    cls_name, _, opts = rest.partition(":")
    cls = getattr(importlib.import_module(module), cls_name)
    options = {}
    for item in filter(None, opts.split(",")):
        k, _, v = item.partition("=")
        options[k] = float(v) if "." in v else int(v)
    return cls, options


def replays(formula, proof):
    env, state = PropositionalEnv(), initial_state(formula)
    for tactic in proof:
        if state.__class__.__name__ != "TacticState":
            return False
        state = env.run_tactic_stateless(state, tactic)
    return state.__class__.__name__ == "ProofFinished"


def run_config(cls, constructor, search_kw, theorems, budget, seeds):
    rows = []
    for (name, formula), seed in itertools.product(theorems, seeds):
        search = cls(PropositionalEnv(), HeuristicTacticGenerator(seed=seed), max_time=0, max_tree_nodes=10**9,
                     **constructor)
        started = time.perf_counter()
        r = search.search(initial_state(formula), max_tactic_runs=budget, **search_kw)
        wall = time.perf_counter() - started
        proved = r.outcome == "proved"
        if proved and not replays(formula, r.proof):
            print(f"  !! {name} seed {seed}: the proof does not replay", file=sys.stderr)
            proved = False
        rows.append((proved, r.tactic_runs, len(r.proof), wall, name))
    return rows


def _run_all_budgets(job):
    """One configuration at every budget, in order, in one process (so that its wall times
    compare within its row)."""
    name, cls, constructor, search_kw, theorems, budgets, seeds = job
    by_budget = []
    for budget in budgets:
        rows = run_config(cls, constructor, search_kw, theorems, budget, seeds)
        by_budget.append((budget, rows))
        won = sum(1 for r in rows if r[0])
        print(f"  {name} @ {budget}: {won}/{len(rows)}", file=sys.stderr, flush=True)
    return name, by_budget


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="6 theorems, one seed, budgets 50 and 200")
    ap.add_argument("--search", action="append", default=[], metavar="NAME=MODULE:CLASS[:K=V,...]",
                    help="another search class to compare (repeatable)")
    ap.add_argument("--only", action="append", default=[], help="run only this configuration (repeatable)")
    ap.add_argument("--budget", action="append", type=int, default=[], metavar="N",
                    help="run only this budget of tactic runs (repeatable; default: 50, 200, 1000, 5000)")
    ap.add_argument("--jobs", type=int, default=1, metavar="N",
                    help="run N configurations at once, each in a process of its own (default: 1)")
    ap.add_argument("--per-theorem", action="store_true",
                    help="also a table per theorem: seeds proved, median tactic runs, proof length, wall time")
    args = ap.parse_args(argv)

    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

    configs = {name: (MCTS_GuidedRollout, c, s) for name, (c, s) in OURS.items()}
    try:
        from tarnwick.search.best_first import BestFirstSearch
        configs.update({name: (BestFirstSearch, c, {}) for name, c in BEST_FIRST.items()})
    except ImportError:
        pass
    for spec in args.search:
        name, _, rest = spec.partition("=")
        cls, options = load_class(rest)
        configs[name] = (cls, options, {})
    if args.only:
        configs = {k: v for k, v in configs.items() if k in args.only}

    theorems = theorem_set()
    budgets, seeds = tuple(args.budget) or BUDGETS, SEEDS
    if args.quick:
        theorems, budgets, seeds = theorems[:6], BUDGETS[:2], SEEDS[:1]
    total = len(theorems) * len(seeds)
    print(f"{len(theorems)} theorems x {len(seeds)} seeds = {total} searches per cell; "
          f"python {sys.version.split()[0]}, {os.cpu_count()} cpus")
    header = ["search", *[f"{b:,}" for b in budgets]]
    table = []
    details = []
    per_theorem = []
    jobs = [(name, cls, constructor, search_kw, theorems, budgets, seeds)
            for name, (cls, constructor, search_kw) in configs.items()]
    if args.jobs > 1:
        import multiprocessing
        from concurrent.futures import ProcessPoolExecutor

        # A worker that dies (out of memory: the example prover's caches grow to several GB in
        # a process at the 5,000 budget) stops the run with BrokenProcessPool instead of a hang.
        with ProcessPoolExecutor(min(args.jobs, len(jobs)), mp_context=multiprocessing.get_context("fork")) as pool:
            done = list(pool.map(_run_all_budgets, jobs))
    else:
        done = [_run_all_budgets(job) for job in jobs]
    for name, by_budget in done:
        cells = []
        for budget, rows in by_budget:
            won = [r for r in rows if r[0]]
            for tname, _ in theorems:
                mine = [r for r in rows if r[4] == tname]
                ok = [r for r in mine if r[0]]
                per_theorem.append((tname, name, budget, len(ok), median([r[1] for r in ok]),
                                    median([r[2] for r in ok]), sum(r[3] for r in mine)))
            cells.append(str(len(won)))
            details.append((name, budget, len(won), median([r[1] for r in won]), median([r[2] for r in won]),
                            sum(r[3] for r in rows)))
        table.append([name, *cells])
    print()
    print("proved (of %d) within a budget of tactic runs:" % total)
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in table:
        print("| " + " | ".join(row) + " |")
    print()
    print("| search | budget | proved | median tactic runs | median proof length | wall time (s) |")
    print("|---|---|---|---|---|---|")
    for name, budget, won, runs, length, wall in details:
        print(f"| {name} | {budget:,} | {won} | {runs:g} | {length:g} | {wall:.2f} |")
    if args.per_theorem:
        print()
        print(f"| theorem | search | budget | seeds proved (of {len(seeds)}) | median tactic runs | "
              "median proof length | wall time (s) |")
        print("|---|---|---|---|---|---|---|")
        for tname, name, budget, won, runs, length, wall in sorted(per_theorem):
            print(f"| {tname} | {name} | {budget:,} | {won} | {runs:g} | {length:g} | {wall:.3f} |")


if __name__ == "__main__":
    main()
