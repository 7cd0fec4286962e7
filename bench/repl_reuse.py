"""Theorems per minute through the Lean REPL when each runner worker keeps its REPL (and the
imported header) from one theorem to the next, against a fresh REPL for each theorem.

    python bench/repl_reuse.py                       # import 10 s, tactics 0.1-1 s, 4 workers
    python bench/repl_reuse.py --import-seconds 3 --theorems 8 --workers 2

The REPL is the fake one (tarnwick.lean.fake_community) started by LeanInteract's real
``LeanServer``, told to take ``--import-seconds`` for the header's import (as ``import
Mathlib`` does) and a time drawn from ``--tactic-seconds`` for each tactic. The workload is
``--theorems`` statements of the bundled examples (all provable, a few tactics each) with one
miniF2F header, proved by ``prove_many`` on the process backend; the two runs differ only in
``ReplEnvFactory(reuse=...)``. The same tactic times are drawn in both runs (the fake REPL
seeds its draws), so the difference is the imports and process starts saved.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from tarnwick.lean.fake_community import FakeREPL  # noqa: E402
from tarnwick.runner import Output, Task, Workers, example_tasks, prove_many  # noqa: E402
from tarnwick.runner.factories import FakeReplEnvFactory, statement_of  # noqa: E402

HEADER = "import Mathlib\nimport Aesop\n\nset_option maxHeartbeats 400000\n\nopen BigOperators Real Nat Topology Rat\n"
EASY = ("identity", "and_swap", "explosion", "and_regroup", "imp_chain")  # 7-45 tactic runs each


def workload(count: int):
    base = {t.name: t for t in example_tasks()}
    tasks = []
    for i in range(count):
        t = base[EASY[i % len(EASY)]]
        name = f"{t.name}_{i}"
        statement, _ = statement_of(Task(name, "propositional", formula=t.formula))
        tasks.append(Task(name, "statement", statement=statement, header=HEADER))
    return tasks


def run(tasks, root, reuse, workers, timeout):
    rig = FakeREPL(root)
    before = (rig.count("start"), rig.count("import"))
    factory = FakeReplEnvFactory(root=str(rig.root), reuse=reuse, tactic_timeout=timeout, startup_timeout=600)
    started = time.perf_counter()
    report = prove_many(tasks, factory, None, {"max_tree_nodes": 200, "max_time": 600}, output=Output(progress=False),
                        workers=Workers(count=workers, kill_after=None))
    elapsed = time.perf_counter() - started
    outcomes = [r["outcome"] for r in report.records]
    return {"reuse": reuse, "seconds": round(elapsed, 2), "theorems_per_minute": round(60 * len(tasks) / elapsed, 2),
            "proved": outcomes.count("proved"), "theorems": len(tasks),
            "repl_starts": rig.count("start") - before[0], "imports": rig.count("import") - before[1],
            "tactic_runs": sum((r.get("statistics") or {}).get("tactic_runs", 0) for r in report.records)}


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--import-seconds", type=float, default=10.0)
    p.add_argument("--tactic-seconds", type=float, nargs=2, default=(0.1, 1.0), metavar=("LEAST", "MOST"))
    p.add_argument("--theorems", type=int, default=16)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--json", metavar="FILE", help="also write the rows as JSON")
    args = p.parse_args(argv)
    tasks = workload(args.theorems)
    rows = []
    with tempfile.TemporaryDirectory(prefix="tarnwick-bench-repl-") as root:
        rig = FakeREPL(root)
        rig.set_plan(import_seconds=args.import_seconds, tactic_seconds=tuple(args.tactic_seconds))
        for reuse in (True, False):
            rows.append(run(tasks, root, reuse, args.workers, timeout=60))
    print(f"# {platform.python_implementation()} {platform.python_version()}, {os.cpu_count()} CPUs; "
          f"import {args.import_seconds:g} s, tactics {args.tactic_seconds[0]:g}-{args.tactic_seconds[1]:g} s, "
          f"{args.theorems} theorems, {args.workers} workers")
    print("| REPL per | seconds | theorems/min | proved | REPL starts | imports | tactic runs |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {'worker (kept)' if r['reuse'] else 'theorem (fresh)'} | {r['seconds']:.1f} | "
              f"{r['theorems_per_minute']:.1f} | {r['proved']}/{r['theorems']} | {r['repl_starts']} | {r['imports']} | "
              f"{r['tactic_runs']} |")
    if len(rows) == 2:
        ratio = rows[0]["theorems_per_minute"] / rows[1]["theorems_per_minute"]
        print(f"\nkept/fresh: {ratio:.2f}x theorems per minute")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"settings": vars(args), "rows": rows}, f, indent=2)


if __name__ == "__main__":
    main()
