#!/usr/bin/env python3
"""Best child on a graph that has outgrown the caches: what one step of a descent costs deep in a
large search, where the children, their `parents` lists and their first (parent, action) links
are no longer in any cache.

    python bench/cold_best_child.py                    # graphs of 10,000, 100,000, 1,000,000 nodes
    python bench/cold_best_child.py --nodes 100000 --rounds 5 --pin-cpu 4

A native search builds the graph on the synthetic proof space of bench/synthetic.py (free
collaborators). Then `_get_best_child` is timed on its expanded nodes: "cold" visits them all in
a random order, one call each, so nearly every read misses; "warm" repeats the same 200 nodes,
which stay cached. Figures are the fastest of the rounds, per call (with its ~8 children) and per
child. A standalone script (no `bench_*` functions): bench/run.py collects nothing from it.
"""

import argparse
import gc
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from bench.bench_memory import walk  # noqa: E402
from bench import synthetic as S  # noqa: E402
from bench.bench_search import Scenario  # noqa: E402
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout  # noqa: E402

CALLS = 200_000


def fastest(call, nodes, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for node in nodes:
            call(node)
        best = min(best, time.perf_counter() - start)
    return best / len(nodes)


def measure(size, rounds):
    gc.collect()
    sc = Scenario(size, 1, check=False)
    search = sc.make(MCTS_GuidedRollout, *sc.fast)
    search.search(sc.space.root, **S.WHOLE_BUDGET)
    nodes = [n for n in walk(search.root) if n.children]
    children = sum(len(n.children) for n in nodes) / len(nodes)
    random.Random(1).shuffle(nodes)
    cold = (nodes * (CALLS // len(nodes) + 1))[:CALLS]
    warm = (nodes[:200] * (CALLS // 200))[:CALLS]
    gc.disable()
    try:
        t_cold = fastest(search._get_best_child, cold, rounds)
        t_warm = fastest(search._get_best_child, warm, rounds)
    finally:
        gc.enable()
    print(f"| {size:,} nodes | {children:.1f} | {t_cold * 1e9:,.0f} ns | {t_cold / children * 1e9:,.0f} ns "
          f"| {t_warm * 1e9:,.0f} ns | {t_warm / children * 1e9:,.0f} ns |", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, action="append", help="graph size (repeatable)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pin-cpu", type=int, help="run on this CPU only")
    args = ap.parse_args()
    if args.pin_cpu is not None:
        os.sched_setaffinity(0, {args.pin_cpu})
    print("| graph | children per call | cold, per call | per child | warm, per call | per child |")
    print("|---|---|---|---|---|---|")
    for size in args.nodes or [10_000, 100_000, 1_000_000]:
        measure(size, args.rounds)


if __name__ == "__main__":
    main()
