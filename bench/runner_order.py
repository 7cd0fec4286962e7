"""Theorems per minute of ``prove_many`` across workers, with the theorems handed out in the
order given and longest first (``order_by``: their times in an earlier run), on a simulated Lean.

    python bench/runner_order.py                       # 8 and 14 workers, about 5 minutes
    python bench/runner_order.py --workers 4 --repeat 1

The simulated Lean is the example prover's environment and heuristic generator made as slow as
Lean and a model are: each tactic run sleeps for a time drawn from a log-normal distribution of
median 15 ms and 90th percentile 80 ms (mean 35 ms), fixed by the state and the tactic, so that
the same search takes the same time in every run; each generator call sleeps 20 ms. The
workers sleep rather than compute, so the figures hardly depend on what else the machine runs.

The 60 theorems (the bundled examples, implication chains plain and shuffled, or-chains, the
classical tautologies of ``bench_prover.py``, and formulas that are not theorems, which use up
the node budget) are searched with a node budget, so that each one does the same work in every
run; they are handed out in a fixed shuffled order. Per worker count: one run in that order
(its results file is the earlier run of the next), then runs longest first; each figure is the
best of ``--repeat`` runs. The efficiency is the theorems' summed wall times (search and
environment start, from the records) over workers times the run's wall time: 1.0 is a linear
speed-up over one worker.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import os
import platform
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from tarnwick.runner import Output, Task, Workers, example_tasks, prove_many  # noqa: E402
from tarnwick.runner.factories import HeuristicGeneratorFactory, PropositionalEnvFactory  # noqa: E402
from tarnwick.runner.order import record_seconds  # noqa: E402

TACTIC_MEDIAN, TACTIC_P90, GENERATOR_CALL = 0.015, 0.080, 0.020
SIGMA = math.log(TACTIC_P90 / TACTIC_MEDIAN) / statistics.NormalDist().inv_cdf(0.9)
LONGEST_TACTIC = 2.0  # seconds: a tactic run never sleeps longer (a Lean tactic timeout)


def tactic_seconds(state_text: str, tactic: str) -> float:
    """The simulated time of one tactic run, fixed by its state and tactic."""
    digest = hashlib.blake2b(f"{state_text}\x00{tactic}".encode("utf-8"), digest_size=8).digest()
    u = (int.from_bytes(digest, "big") + 0.5) / 2**64
    return min(LONGEST_TACTIC, TACTIC_MEDIAN * math.exp(SIGMA * statistics.NormalDist().inv_cdf(u)))


class SlowEnv:
    def __init__(self, inner):
        self._inner = inner
        self.initial_state = inner.initial_state

    def run_tactic_stateless(self, state, tactic):
        time.sleep(tactic_seconds(getattr(state, "pp", str(state)), str(tactic)))
        return self._inner.run_tactic_stateless(state, tactic)


class SlowEnvFactory(PropositionalEnvFactory):
    def __call__(self, task):
        return SlowEnv(super().__call__(task))


class SlowGenerator:
    def __init__(self, inner):
        self._inner = inner

    def reseed(self, seed):
        self._inner.reseed(seed)

    def generate_tactics(self, state_str, n=1):
        time.sleep(GENERATOR_CALL)
        return self._inner.generate_tactics(state_str, n)

    def generate_tactics_with_probs(self, state_str, n=8):
        time.sleep(GENERATOR_CALL)
        return self._inner.generate_tactics_with_probs(state_str, n)

    def generate_tactics_with_probs_batch(self, state_strs, n=8):
        time.sleep(GENERATOR_CALL)
        return self._inner.generate_tactics_with_probs_batch(state_strs, n)


class SlowGeneratorFactory:
    def __call__(self):
        return SlowGenerator(HeuristicGeneratorFactory()())

    def __repr__(self):
        return "SlowGeneratorFactory()"


CLASSICAL = [
    "p ∧ (q ∨ r) ↔ p ∧ q ∨ p ∧ r", "p ∨ q ∧ r ↔ (p ∨ q) ∧ (p ∨ r)", "¬(p ∧ q ∧ r) ↔ ¬p ∨ ¬q ∨ ¬r",
    "¬(p ∨ q ∨ r ∨ s) ↔ ¬p ∧ ¬q ∧ ¬r ∧ ¬s", "(p ↔ q) ↔ (¬p ↔ ¬q)", "(p → q) ∧ (r → s) ∧ (p ∨ r) → q ∨ s",
    "(p ∧ q → r) ↔ (p → r) ∨ (q → r)", "p ∨ (q ∧ r ∧ s) ↔ (p ∨ q) ∧ (p ∨ r) ∧ (p ∨ s)",
    "((p ↔ q) ↔ r) ↔ (p ↔ (q ↔ r))", "((p → q) → p) → p",
]
NOT_THEOREMS = ["p → q", "p ∨ q → p ∧ q", "(p → q) → q → p", "(p ↔ q) → p", "¬(p ∧ q) → ¬p"]


def theorems(seed: int = 0):
    rng = random.Random(seed)
    out = list(example_tasks())

    def add(name, formula):
        out.append(Task(name, "propositional", formula=formula))

    for n in (4, 6, 8, 12, 16, 24, 32):
        steps = [f"(p{i} → p{i + 1})" for i in range(n)]
        add(f"chain_{n}", " → ".join(steps + [f"p0 → p{n}"]))
        rng.shuffle(steps)
        add(f"chain_{n}_shuffled", " → ".join(steps + [f"p0 → p{n}"]))
    for n in (2, 3, 4, 5, 6):
        names = [f"q{i}" for i in range(n)]
        add(f"or_chain_{n}", f"{' ∨ '.join(names)} → {' ∨ '.join(reversed(names))}")
    for i, formula in enumerate(CLASSICAL):
        add(f"classical_{i}", formula)
    for i, formula in enumerate(NOT_THEOREMS):
        add(f"not_a_theorem_{i}", formula)
    while len(out) < 60:
        k = len(out)
        add(f"and_chain_{k}", " ∧ ".join(f"r{j}" for j in range(k % 7 + 2)) + " → "
            + " ∧ ".join(f"r{j}" for j in reversed(range(k % 7 + 2))))
    out = out[:60]
    rng.shuffle(out)
    return out


def run(tasks, workers, nodes, results, order_by=None):
    started = time.perf_counter()
    report = prove_many(tasks, SlowEnvFactory(), SlowGeneratorFactory(), {"max_tree_nodes": nodes, "max_time": 0},
                        output=Output(results, mode="overwrite", progress=False),
                        workers=Workers(count=workers, kill_after=None, order_by=order_by))
    wall = time.perf_counter() - started
    assert len(report.records) == len(tasks), report
    work = sum(record_seconds(r) or 0.0 for r in report.records)
    return wall, work, report


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, nargs="+", default=[8, 14])
    parser.add_argument("--nodes", type=int, default=40, help="node budget per theorem (default: %(default)s)")
    parser.add_argument("--repeat", type=int, default=1, help="runs per row; the best is shown")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args(argv)

    tasks = theorems()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for workers in args.workers:
            earlier = os.path.join(tmp, f"given-{workers}.jsonl")
            for order in ("given", "longest first"):
                best = None
                for i in range(args.repeat):
                    out = os.path.join(tmp, f"{order.replace(' ', '_')}-{workers}-{i}.jsonl")
                    wall, work, report = run(tasks, workers, args.nodes, out,
                                             order_by=earlier if order != "given" else None)
                    if order == "given" and i == 0:
                        os.replace(out, earlier)
                    if best is None or wall < best[0]:
                        best = (wall, work)
                wall, work = best
                longest = max(record_seconds(r) or 0.0 for r in report.records)
                row = {"workers": workers, "order": order, "theorems": len(tasks), "seconds": wall,
                       "per_minute": 60 * len(tasks) / wall, "efficiency": work / (workers * wall),
                       "summed_seconds": work, "longest_theorem": longest}
                rows.append(row)
                print(f"{workers:3} workers  {order:13}  {row['per_minute']:6.1f} theorems/min  "
                      f"efficiency {row['efficiency']:.2f}  ({wall:.1f} s; theorems {work:.0f} s in all, "
                      f"longest {longest:.1f} s)", flush=True)
    for workers in args.workers:
        given, first = [r for r in rows if r["workers"] == workers]
        print(f"{workers:3} workers  longest first: {100 * (first['per_minute'] / given['per_minute'] - 1):+.0f}% "
              "theorems per minute")
    if args.json:
        info = {"python": sys.version.split()[0], "machine": platform.machine(), "cores": os.cpu_count(),
                "rows": rows}
        with open(args.json, "w") as f:
            json.dump(info, f, indent=2)


if __name__ == "__main__":
    main()
