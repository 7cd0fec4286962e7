"""The order theorems are handed to workers in: longest first, by their times in earlier results.

Across workers a run's wall time is set by the theorems that finish last; handed out longest
first, the short ones fill the gaps at the end instead of a long one starting when the others
are done. A theorem's expected time is its wall time in a record of an earlier run: its search
time plus the start of its environment, summed over its attempts (for a theorem that still has
attempts to make, the mean attempt times the attempts left). Theorems no record knows come first,
in the order given (they may be long; the known short ones fill in after them); the others
follow, longest first, equal times in the order given.
"""

from __future__ import annotations

from typing import Dict, List, Mapping, Optional, Sequence

from .tasks import Task

__all__ = ["record_seconds", "expected_seconds", "longest_first"]


def _number(value) -> Optional[float]:
    if isinstance(value, (int, float)) and not isinstance(value, bool) and value == value and value >= 0:
        return float(value)
    return None


def record_seconds(record: Mapping) -> Optional[float]:
    """The wall time a record says its theorem took (None when it does not say)."""
    stats = record.get("statistics")
    if not isinstance(stats, Mapping):
        return None
    elapsed = _number(stats.get("elapsed"))
    if elapsed is None:
        return None
    return elapsed + (_number(stats.get("env_start")) or 0.0)


def expected_seconds(records: Mapping[str, Mapping], attempts_left: Optional[Mapping[str, int]] = None
                     ) -> Dict[str, float]:
    """The expected time of each theorem a record knows. ``attempts_left``: theorems an earlier
    run began, with the attempts they still have to make."""
    out: Dict[str, float] = {}
    for name, record in records.items():
        seconds = record_seconds(record)
        if seconds is None:
            continue
        if attempts_left and name in attempts_left:
            made = record.get("attempts")
            made = len(made) if isinstance(made, list) and made else 1
            seconds = seconds / made * attempts_left[name]
        out[name] = seconds
    return out


def longest_first(tasks: Sequence[Task], seconds: Mapping[str, float]) -> List[Task]:
    """The tasks in the order to run them: unknown ones first, then the known ones longest first."""
    unknown = [t for t in tasks if t.name not in seconds]
    known = sorted((t for t in tasks if t.name in seconds), key=lambda t: -seconds[t.name])
    return unknown + known
