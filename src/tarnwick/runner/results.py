"""The results file: one JSON line per theorem, appended as soon as the theorem ends.

Each run first appends a line ``{"run": {...}}`` with its settings; every other line is a
theorem's record (it has ``name`` and ``outcome``). Lines are written with one ``write`` call on
a descriptor opened for appending, so a killed run loses at most the theorems in flight, and
the last line of a killed run is at worst cut short: readers skip such a line and say so.

Outcomes: the search's own (``proved``, ``failed``, ``timeout``, ``out_of_nodes``,
``out_of_tactic_runs``, ``out_of_generator_calls``), and
``init_error`` (the environment could not start: not counted in the pass rate), ``crashed``
(the worker died or was killed) and ``error`` (the search raised). The last two are run again
by ``--resume``; the others are finished.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence

__all__ = ["OUTCOMES", "FINISHED", "ResultsFile", "ResultsFileError", "read_results", "latest_records",
           "Summary", "summarize", "summary_table"]

SEARCH_OUTCOMES = ("proved", "failed", "timeout", "out_of_nodes")
BUDGET_OUTCOMES = ("out_of_tactic_runs", "out_of_generator_calls")  # shown when they occur
OUTCOMES = SEARCH_OUTCOMES + BUDGET_OUTCOMES + ("crashed", "error", "init_error")
FINISHED = frozenset(SEARCH_OUTCOMES + BUDGET_OUTCOMES + ("init_error",))


class ResultsFileError(Exception):
    """A results file that cannot be used as asked."""


@dataclass
class ReadResults:
    runs: List[dict]             # the settings line of each run that wrote to the file
    records: List[dict]          # every theorem record, in file order
    skipped: List[int]           # numbers of lines that are not complete JSON objects
    ends_cleanly: bool = True    # the file ends with a newline (or is empty)


def read_results(path) -> ReadResults:
    """Everything in a results file. Lines that do not parse (a line cut short by a kill) are
    skipped and their numbers returned."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ResultsFileError(f"cannot read {path}: {e.strerror or e}") from None
    out = ReadResults([], [], [], ends_cleanly=not data or data.endswith(b"\n"))
    for number, raw in enumerate(data.split(b"\n"), start=1):
        if not raw.strip():
            continue
        try:
            obj = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            out.skipped.append(number)
            continue
        if isinstance(obj, dict) and isinstance(obj.get("run"), dict):
            out.runs.append(obj["run"])
        elif isinstance(obj, dict) and isinstance(obj.get("name"), str) and isinstance(obj.get("outcome"), str):
            out.records.append(obj)
        else:
            out.skipped.append(number)
    return out


def latest_records(records: Iterable[dict]) -> Dict[str, dict]:
    """One record per theorem: its last finished one, else its last one."""
    latest: Dict[str, dict] = {}
    for r in records:
        old = latest.get(r["name"])
        if old is None or r["outcome"] in FINISHED or old["outcome"] not in FINISHED:
            latest[r["name"]] = r
    return latest


def _finite(obj):
    if isinstance(obj, float):
        return obj if obj == obj and obj not in (float("inf"), float("-inf")) else None
    if isinstance(obj, dict):
        return {k: _finite(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [_finite(v) for v in obj]
    return obj


class ResultsFile:
    """Appends records to a results file. ``mode`` is "new" (refuses a file that has records),
    "resume" (keeps what is there) or "overwrite"."""

    def __init__(self, path, mode: str = "new"):
        self.path = os.fspath(path)
        self.previous = ReadResults([], [], [])
        exists = os.path.exists(self.path)
        if exists and mode != "overwrite":
            self.previous = read_results(self.path)
            if mode == "new" and (self.previous.records or self.previous.runs):
                raise ResultsFileError(f"{self.path} already holds results; continue it with --resume "
                                       "(resume=True) or replace it with --overwrite")
        flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, "O_CLOEXEC", 0)
        if mode == "overwrite":
            flags |= os.O_TRUNC
        try:
            self._fd = os.open(self.path, flags, 0o644)
        except OSError as e:
            raise ResultsFileError(f"cannot write {self.path}: {e.strerror or e}") from None
        if exists and mode != "overwrite" and not self.previous.ends_cleanly:
            self._write(b"\n")  # the cut-short line of a killed run stays a line of its own

    def finished(self) -> Dict[str, dict]:
        """The theorems the file already has a finished record for (resume skips them)."""
        return {n: r for n, r in latest_records(self.previous.records).items() if r["outcome"] in FINISHED}

    def _write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            written = os.write(self._fd, view)
            view = view[written:]

    def append(self, obj: dict) -> None:
        try:
            text = json.dumps(obj, ensure_ascii=False, allow_nan=False, default=str)
        except ValueError:  # a NaN or an infinity: JSON has none, so null stands for it
            text = json.dumps(_finite(obj), ensure_ascii=False, allow_nan=False, default=str)
        self._write((text + "\n").encode("utf-8"))

    def close(self) -> None:
        if self._fd is not None:
            try:
                os.fsync(self._fd)
            except OSError:
                pass
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------- summaries

@dataclass
class Summary:
    counts: Dict[str, int] = field(default_factory=lambda: {o: 0 for o in OUTCOMES})
    total: int = 0
    search_time: float = 0.0     # seconds of search over all records

    def add(self, record: dict) -> None:
        self.counts[record["outcome"]] = self.counts.get(record["outcome"], 0) + 1
        self.total += 1
        elapsed = (record.get("statistics") or {}).get("elapsed")
        if isinstance(elapsed, (int, float)):
            self.search_time += elapsed

    @property
    def proved(self) -> int:
        return self.counts.get("proved", 0)

    @property
    def attempted(self) -> int:
        """The pass rate's denominator: every theorem whose environment started."""
        return self.total - self.counts.get("init_error", 0)

    @property
    def pass_rate(self) -> Optional[float]:
        return self.proved / self.attempted if self.attempted else None


def summarize(records: Iterable[dict]) -> Summary:
    s = Summary()
    for r in records:
        s.add(r)
    return s


def pass_rate_line(s: Summary) -> str:
    rate = s.pass_rate
    text = f"{100 * rate:.1f}%" if rate is not None else "n/a"
    line = f"pass rate {text} ({s.proved} of {s.attempted} proved)"
    if s.counts.get("init_error"):
        line += f"; {s.counts['init_error']} init error{'s' if s.counts['init_error'] != 1 else ''} not counted"
    return line + " (init errors are excluded from the denominator)"


def summary_table(summaries: Sequence[Summary], labels: Sequence[str]) -> str:
    """A table of outcome counts, one column per summary, then each one's pass rate."""
    rows = [["outcome"] + list(labels)]
    shown = [o for o in OUTCOMES if o in SEARCH_OUTCOMES or any(s.counts.get(o) for s in summaries)]
    extra = sorted({o for s in summaries for o in s.counts if o not in OUTCOMES and s.counts[o]})
    for o in shown + extra:
        label = o + (" (not in the pass rate)" if o == "init_error" else "")
        rows.append([label] + [str(s.counts.get(o, 0)) for s in summaries])
    rows.append(["total"] + [str(s.total) for s in summaries])
    rows.append(["pass rate"] + [f"{100 * s.pass_rate:.1f}%" if s.pass_rate is not None else "n/a"
                                 for s in summaries])
    rows.append(["search time"] + [f"{s.search_time:.1f}s" for s in summaries])
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
             for r in rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    lines.insert(len(lines) - 3, "  ".join("-" * w for w in widths))
    lines.append("")
    for s, label in zip(summaries, labels):
        lines.append((f"{label}: " if len(summaries) > 1 else "") + pass_rate_line(s))
    return "\n".join(lines)
