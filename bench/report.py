#!/usr/bin/env python3
"""Turns the tables that `bench/run.py --table-json` writes into the README's Markdown table.

    python bench/run.py --pin-cpu 2 --table-json ours.json
    python bench/run.py --pin-cpu 2 --base cython --table-json cython.json
    python bench/report.py ours.json [cython.json]

One row per case of the main sections: native, the bit-exact and the plain Python policies and
the floor on our base, their ratios, and, given a second table, native and its floor on that
base. The lines above the table name the machine, interpreter, pinning and bases they came from.
"""

from __future__ import annotations

import json
import sys

SECTIONS = ("tree", "expand", "rollout", "search", "merged")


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


def table(ours: dict, other: dict | None) -> str:
    others = {(r["section"], r["case"]): r["per_unit_s"] for r in other["rows"]} if other else {}
    head = ["case", "native", "bit-exact Python", "plain Python", "floor", "plain / native",
            "native / floor"]
    if other:
        head += ["native, Cython base", "its floor", "native / floor"]
    lines = [f"- {ours['machine']}"]
    if other:
        lines.append(f"- {other['machine']}")
    lines += ["", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in ours["rows"]:
        if r["section"] not in SECTIONS:
            continue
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


def main(argv):
    if not 1 <= len(argv) <= 2:
        print(__doc__, file=sys.stderr)
        return 2
    tables = []
    for path in argv:
        with open(path) as f:
            tables.append(json.load(f))
    print(table(tables[0], tables[1] if len(tables) > 1 else None))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
