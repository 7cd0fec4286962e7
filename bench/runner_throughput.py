"""Theorems per second of ``prove_many`` on the bundled examples, by backend and worker count,
and what starting each backend costs.

    python bench/runner_throughput.py                    # serial and process
    unshare --net sh -c 'ip link set lo up && python bench/runner_throughput.py --ray'

Ray binds the machine's address; run it inside a network namespace with only the loopback
device (the second command, as root), where a local Ray instance keeps its traffic on the
machine. The workload is the bundled examples repeated ``--copies`` times under new names (so
each copy has its own seed), each searched with a node budget (``--nodes``) and no time limit
that matters, so every backend does the same work; the example prover's memo caches are
emptied before each theorem, so that a theorem costs the same in every worker whatever ran
there before (as with Lean). Start cost: one trivial theorem per worker, from the call of
``prove_many`` to its return (processes started and ready, or Ray connected and its actors
ready); for Ray also ``ray.init`` alone.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

from tarnwick.runner import Output, Task, Workers, example_tasks, prove_many  # noqa: E402
from tarnwick.runner.backends import default_workers  # noqa: E402
from tarnwick.runner.factories import PropositionalEnvFactory  # noqa: E402


class ColdEnvFactory(PropositionalEnvFactory):
    """The example prover's environment, with the prover's memo caches emptied first: each
    theorem then costs what it costs on its own, as with Lean, whichever worker ran what before
    (with warm caches, repeated formulas would cost next to nothing in a worker that saw them)."""

    def __call__(self, task):
        import importlib
        for name in ("env", "generator", "goals", "logic"):
            module = importlib.import_module(f"tarnwick.prover.{name}")
            for value in vars(module).values():
                if callable(getattr(value, "cache_clear", None)):
                    value.cache_clear()
        return super().__call__(task)


def workload(copies: int):
    base = example_tasks()
    return [Task(f"{t.name}_{i}", t.kind, formula=t.formula) for i in range(copies) for t in base]


def timed_run(tasks, backend, workers, nodes):
    started = time.perf_counter()
    report = prove_many(tasks, ColdEnvFactory(), search_options={"max_tree_nodes": nodes, "max_time": 600},
                        output=Output(progress=False), workers=Workers(backend, count=workers, kill_after=None))
    elapsed = time.perf_counter() - started
    assert len(report.records) == len(tasks), report
    return elapsed, report


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--copies", type=int, default=8)
    parser.add_argument("--nodes", type=int, default=2000)
    parser.add_argument("--ray", action="store_true", help="also the ray backend on a local instance")
    parser.add_argument("--repeat", type=int, default=3, help="runs per row; the best is shown")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args(argv)

    cores = default_workers()
    counts = sorted({1, 2, cores})
    tasks = workload(args.copies)
    rows = []

    def row(backend, workers, start):
        best = min(timed_run(tasks, backend, workers, args.nodes)[0] for _ in range(args.repeat))
        rows.append({"backend": backend, "workers": workers, "theorems": len(tasks), "seconds": best,
                     "per_second": len(tasks) / best, "start": start})
        print(f"{backend:8} {workers:3} workers  {len(tasks) / best:8.1f} theorems/s  ({best:.2f} s"
              f"{f', start {start:.2f} s' if start is not None else ''})", flush=True)

    one = [example_tasks()[0]]
    row("serial", 1, min(timed_run(one, "serial", 1, args.nodes)[0] for _ in range(args.repeat)))
    for n in counts:
        start = min(_start_cost("process", n, args.nodes) for _ in range(args.repeat))
        row("process", n, start)
    if args.ray:
        import ray
        src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
        here = os.path.dirname(os.path.abspath(__file__))
        os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [src, here, os.environ.get("PYTHONPATH")]))
        t = time.perf_counter()
        ray.init(num_cpus=cores, include_dashboard=False, log_to_driver=False)
        init = time.perf_counter() - t
        print(f"ray.init (local, {cores} CPUs): {init:.2f} s", flush=True)
        try:
            for n in counts:
                start = min(_start_cost("ray", n, args.nodes) for _ in range(args.repeat))
                row("ray", n, start)
        finally:
            ray.shutdown()
        rows.append({"backend": "ray.init", "seconds": init})
    info = {"python": sys.version.split()[0], "machine": platform.machine(), "cores": cores,
            "processor": platform.processor(), "rows": rows}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(info, f, indent=2)


def _start_cost(backend, workers, nodes):
    """prove_many of as many trivial theorems as workers: every worker starts and proves one."""
    trivial = [Task(f"identity_{i}", "propositional", formula="p → p") for i in range(workers)]
    return timed_run(trivial, backend, workers, nodes)[0]


if __name__ == "__main__":
    main()
