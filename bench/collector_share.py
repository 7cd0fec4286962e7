#!/usr/bin/env python3
"""What the cyclic garbage collector takes of a whole search, under the collector's thresholds
of your choice: each collection is timed through `gc.callbacks`, per generation.

    python bench/collector_share.py                        # 100,000 nodes, Python's thresholds
    python bench/collector_share.py --nodes 1000000 --rounds 2 --pin-cpu 6 \\
        --thresholds 700/10/100000,700/0/100000

A native search runs on the synthetic proof space of bench/synthetic.py (free collaborators),
set up once and frozen out of the collector's reach as in bench_search.py. The thresholds are
set just before each timed search and put back after it; a third threshold of 1000 or more is
left alone by the search loop's deferral of full collections. Printed per setting: the search
and the collector per node, the fastest and the median of the rounds, and how many collections
of each generation one search made. A standalone script: bench/run.py collects nothing from it.
"""

import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from bench import synthetic as S  # noqa: E402
from bench.bench_search import Scenario  # noqa: E402
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout  # noqa: E402


class CollectorClock:
    """Adds up the time of every collection, and counts them per generation."""

    def __init__(self):
        self.seconds, self.counts, self._start = 0.0, {}, 0.0

    def __call__(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter()
            return
        self.seconds += time.perf_counter() - self._start
        g = info["generation"]
        self.counts[g] = self.counts.get(g, 0) + 1

    def reset(self):
        self.seconds, self.counts = 0.0, {}


def fastest_and_median(xs):
    xs = sorted(xs)
    return xs[0], xs[len(xs) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--thresholds", default="700/10/10",
                    help="comma-separated settings, each t0/t1/t2 as for gc.set_threshold")
    ap.add_argument("--pin-cpu", type=int, help="run on this CPU only")
    args = ap.parse_args()
    if args.pin_cpu is not None:
        os.sched_setaffinity(0, {args.pin_cpu})
    settings = [tuple(int(t) for t in s.split("/")) for s in args.thresholds.split(",")]

    gc.collect()
    sc = Scenario(args.nodes, 1, check=False)
    gc.collect()
    gc.freeze()
    env, gen = sc.fast
    clock = CollectorClock()
    gc.callbacks.append(clock)
    usual = gc.get_threshold()
    runs = {s: [] for s in settings}
    for _ in range(args.rounds):
        for s in settings:  # alternated, so that a slow spell of the machine hits all alike
            search = sc.make(MCTS_GuidedRollout, env, gen)
            gc.collect()
            clock.reset()
            gc.set_threshold(*s)
            start = time.perf_counter()
            search.search(sc.space.root, **S.WHOLE_BUDGET)
            elapsed = time.perf_counter() - start
            gc.set_threshold(*usual)
            runs[s].append((elapsed, clock.seconds, dict(clock.counts)))
            del search
            gc.collect()
    gc.callbacks.remove(clock)

    print(f"{args.nodes:,} nodes, {args.rounds} rounds; per node, fastest and median")
    for s, rs in runs.items():
        total = fastest_and_median(r[0] / args.nodes * 1e6 for r in rs)
        collector = fastest_and_median(r[1] / args.nodes * 1e6 for r in rs)
        counts = ", ".join(f"gen{g}: {n}" for g, n in sorted(rs[0][2].items()))
        print(f"  thresholds {'/'.join(map(str, s)):<14} search {total[0]:.2f} / {total[1]:.2f} µs"
              f"   collector {collector[0]:.3f} / {collector[1]:.3f} µs   ({counts})")


if __name__ == "__main__":
    main()
