"""Set-up of the benchmark suite (pytest-benchmark) and the table of ratios printed at the end.

Every benchmark measures one implementation of one case and files its result under that case:
`native` (the C++ operation), `python` (bench/reference.py, the same operation in Python, bit for
bit), `plain` (bench/plain.py, the operation as idiomatic Python), and `floor` (the work that the
behaviour itself demands, driven from C by bench/floors, with no bookkeeping around it), plus a
few variants. At the end of the session the results are printed side by side, per unit of work (a
child scored, a tactic attached, a rollout step, a node of the tree), with the ratios of both
Python columns to native and of native to its floor.

TARNWICK_BENCH_BASE=cython (run.py --base cython) measures the policy on a search base compiled
by Cython (tests/cython_base, built under build/bench-cython), or on the base module at the path
it names; the whole-search rows need our base's search loop and are skipped there.
"""

from __future__ import annotations

import gc
import glob
import json
import os
import platform
import sys
import time
from dataclasses import dataclass, field

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
_BUILT = glob.glob(os.path.join(REPO, "src", "tarnwick", "agent", "mcts", "mcts_cy", "*_cy.*.so"))
if _BUILT and os.environ.get("TARNWICK_BENCH_INSTALLED") != "1":
    # A development build in this checkout (installed into src/) is what gets measured.
    sys.path.insert(0, os.path.join(REPO, "src"))

BASE_NAME = "tarnwick.agent.mcts.mcts_cy.base_mcts_cy"


def _load_other_base(choice: str) -> str:
    """Loads another build of the search base under the base's import path, before anything
    imports the policy; returns how the table names it."""
    import importlib.util

    if choice == "cython":
        sys.path.insert(0, os.path.join(REPO, "tests", "cython_base"))
        import build as cython_build  # tests/cython_base/build.py

        path = str(cython_build.build(os.path.join(REPO, "build", "bench-cython"))[0])
        import Cython

        label = f"compiled by Cython {Cython.__version__} (tests/cython_base)"
    else:
        path, label = choice, f"the module at {choice}"
    spec = importlib.util.spec_from_file_location(BASE_NAME, path)
    if spec is None:
        raise RuntimeError(f"TARNWICK_BENCH_BASE={choice!r} is not a loadable module")
    module = importlib.util.module_from_spec(spec)
    sys.modules[BASE_NAME] = module
    spec.loader.exec_module(module)
    return label


_OTHER_BASE = os.environ.get("TARNWICK_BENCH_BASE")
BASE_LABEL = _load_other_base(_OTHER_BASE) if _OTHER_BASE else "ours (C++)"
OUR_BASE = not _OTHER_BASE


def pytest_addoption(parser):
    group = parser.getgroup("tarnwick benchmarks")
    group.addoption("--quick", action="store_true",
                    help="smaller trees and fewer rounds: a check that the suite runs")
    group.addoption("--table-json", default=None,
                    help="also write the table of results to this JSON file")
    group.addoption("--pin-cpu", type=int, default=None,
                    help="run on this CPU only (less noise from migrations)")


def pytest_configure(config):
    config.stash[RESULTS] = Results()
    cpu = config.getoption("--pin-cpu")
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})


# The benchmark files whose searches run our base's search loop.
NEEDS_OUR_SEARCH = ("bench_search", "bench_memory", "bench_merged")


def pytest_collection_modifyitems(config, items):
    if OUR_BASE:
        return
    skip = pytest.mark.skip(reason="needs our base's search loop")
    for item in items:
        if item.module.__name__.endswith(NEEDS_OUR_SEARCH):
            item.add_marker(skip)


@pytest.fixture(scope="session")
def quick(request):
    return request.config.getoption("--quick")


@pytest.fixture(scope="session")
def results(request):
    return request.config.stash[RESULTS]


# ---------------------------------------------------------------- measuring


def measure(benchmark, target, *, units: float, setup=None, rounds=None, min_round_s=0.02,
            max_rounds=15, quick=False):
    """Runs `target` under pytest-benchmark and returns the median seconds per unit of work.

    Without `setup`, one round calls `target` as many times as makes it last `min_round_s`.
    With `setup` (which prepares fresh state for each round and returns `target`'s arguments),
    each round is one call. GC stays on, as in real use; a collection runs before each round.
    """
    if setup is None:
        t0 = time.perf_counter()
        target()
        once = max(time.perf_counter() - t0, 1e-7)
        iterations = max(1, int(min_round_s / once))
        if rounds is None:
            rounds = max(3, min(max_rounds, int(1.0 / max(once * iterations, 1e-9))))
        if quick:
            rounds = min(rounds, 3)
        gc.collect()
        benchmark.pedantic(target, rounds=rounds, iterations=iterations, warmup_rounds=1)
    else:
        # The arguments live in `box`, emptied before the next round is set up, so that the
        # work of one round (a tree, often with reference cycles) is collected between rounds
        # and never by the automatic collector during a timed round.
        box = []

        def prepared():
            box.clear()
            box.extend(setup())
            gc.collect()
            return (), {}

        def run():
            target(*box)

        benchmark.pedantic(run, setup=prepared, rounds=rounds or 5, warmup_rounds=0)
        box.clear()
    stats = benchmark.stats
    if stats is None:  # benchmarks disabled
        return None
    return stats.stats.median / units


@dataclass
class Row:
    section: str
    case: str
    unit: str
    values: dict = field(default_factory=dict)  # impl -> seconds per unit
    totals: dict = field(default_factory=dict)  # impl -> seconds per call (whole work)
    order: int = 0


RESULTS = pytest.StashKey["Results"]()


class Results:
    def __init__(self):
        self.rows: dict[tuple[str, str], Row] = {}
        self.notes: list[tuple[str, str]] = []
        self.memory: list[tuple[str, float, dict]] = []

    def add(self, section, case, unit, impl, per_unit, total=None):
        if per_unit is None:
            return
        row = self.rows.setdefault((section, case), Row(section, case, unit, order=len(self.rows)))
        row.values[impl] = per_unit
        if total is not None:
            row.totals[impl] = total

    def note(self, section, text):
        self.notes.append((section, text))


# ---------------------------------------------------------------- the table


def _fmt_time(s: float) -> str:
    if s is None:
        return "-"
    if s >= 1.0:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    if s >= 1e-6:
        return f"{s * 1e6:.2f} µs"
    return f"{s * 1e9:.1f} ns"


def _ratio(a, b) -> str:
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.2f}"


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    pinned = os.sched_getaffinity(0)
    pinning = f"pinned to CPU {min(pinned)}" if len(pinned) == 1 else f"on {len(pinned)} CPUs, not pinned"
    return (f"{cpu}, {os.cpu_count()} CPUs; Python {sys.version.split()[0]} "
            f"({platform.python_implementation()}); {pinning}; base: {BASE_LABEL}")


MAIN_COLUMNS = ("native", "python", "plain", "floor")
SECTION_TITLES = {
    "tree": "Tree policy (per child scored)",
    "expand": "Expansion (per tactic run and attached)",
    "rollout": "Rollouts (per rollout step)",
    "search": "Whole searches (per node of the tree; total per search in the last columns)",
    "merged": "Searches over merged states (per iteration; total per search in the last columns)",
}

# Sections that compare two variants of one implementation instead of native, python and floor:
# section -> (first impl, second impl).
SECTION_PAIRS = {
    "merged": ("merged", "tree"),
}


def _render_pair(rows, a, b) -> list[str]:
    """Columns a, b, a/b, each against the row above (the next smaller case), and the totals."""
    lines = [f"  {'case':<44} {a:>10} {b:>10} {a[0] + '/' + b[0]:>7} {a[0] + '/prev':>7}"
             f" {b[0] + '/prev':>7} {a:>10} {b:>10}"]
    prev = None
    for r in rows:
        v = r.values
        grow = [_ratio(v.get(k), prev.get(k)) if prev else "-" for k in (a, b)]
        lines.append(f"  {r.case:<44} {_fmt_time(v.get(a)):>10} {_fmt_time(v.get(b)):>10}"
                     f" {_ratio(v.get(a), v.get(b)):>7} {grow[0]:>7} {grow[1]:>7}"
                     f" {_fmt_time(r.totals.get(a)):>10} {_fmt_time(r.totals.get(b)):>10}")
        prev = v
    return lines


def render(results: Results) -> str:
    lines = [f"tarnwick benchmarks: {machine()}", ""]
    sections = {}
    for row in sorted(results.rows.values(), key=lambda r: r.order):
        sections.setdefault(row.section, []).append(row)
    known = list(SECTION_TITLES)
    for section, rows in sorted(sections.items(),
                                key=lambda kv: known.index(kv[0]) if kv[0] in known else 99):
        lines.append(SECTION_TITLES.get(section, section))
        if section in SECTION_PAIRS:
            lines.extend(_render_pair(rows, *SECTION_PAIRS[section]))
            lines.extend(f"  note: {text}" for s, text in results.notes if s == section)
            lines.append("")
            continue
        total = section == "search"
        head = (f"  {'case':<44} {'native':>10} {'python':>10} {'plain':>10} {'floor':>10}"
                f" {'py/nat':>7} {'plain/nat':>9} {'nat/floor':>9}")
        extra = [k for r in rows for k in r.values if k not in MAIN_COLUMNS]
        extra = list(dict.fromkeys(extra))
        if total:
            head += f" {'native':>10} {'floor':>10}"
        lines.append(head)
        for r in rows:
            v = r.values
            line = (f"  {r.case:<44} {_fmt_time(v.get('native')):>10} "
                    f"{_fmt_time(v.get('python')):>10} {_fmt_time(v.get('plain')):>10} "
                    f"{_fmt_time(v.get('floor')):>10} "
                    f"{_ratio(v.get('python'), v.get('native')):>7} "
                    f"{_ratio(v.get('plain'), v.get('native')):>9} "
                    f"{_ratio(v.get('native'), v.get('floor')):>9}")
            if total:
                line += (f" {_fmt_time(r.totals.get('native')):>10}"
                         f" {_fmt_time(r.totals.get('floor')):>10}")
            lines.append(line)
            for k in extra:
                if k in v:
                    lines.append(f"    {k:<42} {_fmt_time(v[k]):>10}"
                                 f"   (vs native {_ratio(v[k], v.get('native'))},"
                                 f" vs floor {_ratio(v[k], v.get('floor'))})")
        for s, text in results.notes:
            if s == section:
                lines.append(f"  note: {text}")
        lines.append("")
    if results.memory:
        lines.append("Memory of a tree (traced allocations, proof states excluded)")
        for label, per_node, parts in results.memory:
            detail = ", ".join(f"{k} {v:.0f}" for k, v in parts.items())
            lines.append(f"  {label:<44} {per_node:8.0f} B/node   ({detail})")
        lines.append("")
    return "\n".join(lines)


@pytest.hookimpl(trylast=True)
def pytest_terminal_summary(terminalreporter, config):
    results = config.stash.get(RESULTS, None)
    if not results or not (results.rows or results.memory):
        return
    text = render(results)
    terminalreporter.write_sep("=", "tarnwick: native, pure Python and floor")
    terminalreporter.write_line(text)
    path = config.getoption("--table-json")
    if path:
        data = {
            "machine": machine(),
            "rows": [
                {"section": r.section, "case": r.case, "unit": r.unit, "per_unit_s": r.values,
                 "total_s": r.totals}
                for r in sorted(results.rows.values(), key=lambda r: r.order)
            ],
            "memory": [{"tree": lbl, "bytes_per_node": b, "parts": p}
                       for lbl, b, p in results.memory],
            "notes": results.notes,
            "table": text,
        }
        with open(path, "w") as f:
            json.dump(data, f, indent=1)
