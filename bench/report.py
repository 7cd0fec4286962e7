#!/usr/bin/env python3
"""Turns the tables that `bench/run.py --table-json` writes into the README's Markdown table.

    python bench/run.py --pin-cpu 2 --table-json ours.json
    python bench/run.py --pin-cpu 2 --base cython --table-json cython.json
    python bench/report.py ours.json [more runs on our base ...] [--cython cython.json ...]

Several runs of one base are combined cell by cell, taking the fastest: on a shared or virtual
machine a run is slowed by what else runs, never sped up. Printed: the machine lines; one table
row per case of the single-operation and whole-search sections (native, the bit-exact and the
plain Python policies and the floor on our base, with ratios, and native with its floor on the
Cython base); the searches over merged states; and the bookkeeping per node of whole searches
(native minus floor) against the size of the tree.
"""

from __future__ import annotations

import json
import sys

SECTIONS = ("tree", "expand", "rollout", "search")


def fmt(s):
    if s is None:
        return "–"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    if s >= 1e-6:
        return f"{s * 1e6:.2f} µs"
    return f"{s * 1e9:.0f} ns"


def ratio(a, b):
    return "–" if a is None or b is None or not b else f"{a / b:.2f}"


def fastest(tables: list[dict]) -> dict | None:
    """One table whose every figure is the lowest of `tables` (None when there are none)."""
    if not tables:
        return None
    rows = {}
    for t in tables:
        for r in t["rows"]:
            row = rows.setdefault((r["section"], r["case"]), {**r, "per_unit_s": {}, "total_s": {}})
            for part in ("per_unit_s", "total_s"):
                for impl, v in r[part].items():
                    if v is not None:
                        row[part][impl] = min(v, row[part].get(impl, v))
    runs = f" (fastest of {len(tables)} runs)" if len(tables) > 1 else ""
    return {"machine": tables[0]["machine"] + runs, "rows": list(rows.values())}


def table(ours: dict, other: dict | None) -> str:
    others = {(r["section"], r["case"]): r["per_unit_s"] for r in other["rows"]} if other else {}
    head = ["case", "native", "bit-exact Python", "plain Python", "floor", "plain / native",
            "native / floor"]
    if other:
        head += ["native, Cython base", "its floor", "native / floor"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in sorted((r for r in ours["rows"] if r["section"] in SECTIONS),
                    key=lambda r: SECTIONS.index(r["section"])):
        v = r["per_unit_s"]
        native, floor = v.get("native"), v.get("floor")
        cells = [f"{r['case']} (per {r['unit']})", fmt(native), fmt(v.get("python")),
                 fmt(v.get("plain")), fmt(floor), ratio(v.get("plain"), native),
                 ratio(native, floor)]
        if other:
            o = others.get((r["section"], r["case"]), {})
            cells += [fmt(o.get("native")), fmt(o.get("floor")),
                      ratio(o.get("native"), o.get("floor"))]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def merged(ours: dict) -> str:
    lines = ["| search (per iteration) | merged states | tree twin | merged / tree |"
             " merged / previous size |", "|---|---|---|---|---|"]
    prev = None
    for r in ours["rows"]:
        if r["section"] != "merged":
            continue
        m, t = r["per_unit_s"].get("merged"), r["per_unit_s"].get("tree")
        lines.append(f"| {r['case']} | {fmt(m)} | {fmt(t)} | {ratio(m, t)} | {ratio(m, prev)} |")
        prev = m
    return "\n".join(lines)


def bookkeeping(ours: dict) -> str:
    lines = ["| search, free collaborators (per node) | native | floor | bookkeeping (native − floor) |"
             " the same, collector off |", "|---|---|---|---|---|"]
    for r in ours["rows"]:
        if r["section"] != "search" or "~0" not in r["case"] or "batches" in r["case"]:
            continue
        v = r["per_unit_s"]
        native, floor = v.get("native"), v.get("floor")
        off = v.get("native, collector off during the search")
        book = None if native is None or floor is None else native - floor
        book_off = None if off is None or floor is None else off - floor
        lines.append(f"| {r['case']} | {fmt(native)} | {fmt(floor)} | {fmt(book)} | {fmt(book_off)} |")
    return "\n".join(lines)


def main(argv):
    if "--cython" in argv:
        i = argv.index("--cython")
        ours_paths, other_paths = argv[:i], argv[i + 1:]
    else:
        ours_paths, other_paths = argv, []
    if not ours_paths:
        print(__doc__, file=sys.stderr)
        return 2

    def load(paths):
        tables = []
        for path in paths:
            with open(path) as f:
                tables.append(json.load(f))
        return fastest(tables)

    ours, other = load(ours_paths), load(other_paths)
    print(f"- {ours['machine']}")
    if other:
        print(f"- {other['machine']}")
    print()
    print(table(ours, other))
    print()
    print(merged(ours))
    print()
    print(bookkeeping(ours))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
