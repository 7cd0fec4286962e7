"""Reading results files back: summary tables and cactus plots."""

from __future__ import annotations

import os
from typing import Dict, List, Optional, Sequence, Tuple

from .records import Record
from .results import latest_records, read_results, summarize, summary_table

__all__ = ["load", "report_text", "cactus_points", "cactus_plot", "COSTS"]

COSTS = {"time": ("elapsed", "search time per theorem (s)"),
         "tactic_runs": ("tactic_runs", "tactic runs per theorem")}


def load(paths: Sequence) -> Tuple[List[str], List[Dict[str, Record]], List[List[int]]]:
    """(labels, the latest record of each theorem per file, skipped line numbers per file)."""
    return _load(paths)[:3]


def _load(paths: Sequence):
    labels = _labels([os.fspath(p) for p in paths])
    latest, skipped, attempts = [], [], []
    for p in paths:
        read = read_results(p)
        latest.append(latest_records(read.records))
        skipped.append(read.skipped)
        asked = [r.get("attempts") for r in read.runs]
        attempts.append(max([a for a in asked if isinstance(a, int) and not isinstance(a, bool)] + [1]))
    return labels, latest, skipped, attempts


def _labels(paths: List[str]) -> List[str]:
    stems = [os.path.splitext(os.path.basename(p))[0] for p in paths]
    return stems if len(set(stems)) == len(stems) else paths


def report_text(paths: Sequence, count_init_errors: bool = False) -> str:
    """The summary table of results files; ``count_init_errors``: theorems whose environment
    could not start count in the pass rates' denominators (as not proved)."""
    labels, latest, skipped, attempts = _load(paths)
    text = summary_table([summarize(r.values(), k) for r, k in zip(latest, attempts)], labels, count_init_errors)
    for label, lines in zip(labels, skipped):
        if lines:
            shown = ", ".join(map(str, lines[:5])) + (", ..." if len(lines) > 5 else "")
            text += (f"\n{label}: skipped {len(lines)} unreadable or malformed line{'s' if len(lines) != 1 else ''} "
                     f"({shown})")
    return text


def cactus_points(records: Dict[str, Record], by: str = "time") -> List[float]:
    """The cost of each proved theorem, smallest first: the i-th value is what proving i
    theorems took at most each (the y of a cactus plot at x = i)."""
    key = COSTS[by][0]
    costs = []
    for r in records.values():
        if r.get("outcome") == "proved":
            value = (r.get("statistics") or {}).get(key)
            if isinstance(value, (int, float)):
                costs.append(float(value))
    return sorted(costs)


def cactus_plot(paths: Sequence, out, by: str = "time", log: bool = True, title: Optional[str] = None) -> None:
    """Writes a cactus plot, one line per results file: theorems proved (x) against the
    time or tactic runs each took (y). Needs matplotlib (``pip install 'tarnwick[plot]'``)."""
    if by not in COSTS:
        raise ValueError(f"cannot plot by {by!r} (one of {', '.join(COSTS)})")
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plots need matplotlib: pip install 'tarnwick[plot]'") from None
    labels, latest, _ = load(paths)
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=120)
    try:
        points = [cactus_points(records, by) for records in latest]  # each sorted, least first
        for label, records, ys in zip(labels, latest, points):
            attempted = summarize(records.values()).attempted
            xs = list(range(1, len(ys) + 1))
            ax.step(xs, ys, where="post", marker="." if len(ys) <= 60 else None,
                    label=f"{label} ({len(ys)} of {attempted} proved)")
        ax.set_xlabel("theorems proved")
        ax.set_ylabel(COSTS[by][1])
        if log and any(points) and all((ys[0] if ys else 1) > 0 for ys in points):
            ax.set_yscale("log")
        ax.set_xlim(left=0)
        from matplotlib.ticker import MaxNLocator
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(loc="upper left", fontsize="small")
        ax.set_title(title or "theorems proved within a budget per theorem")
        fig.tight_layout()
        fig.savefig(out)
    finally:
        plt.close(fig)
