"""The results file: one JSON line per theorem, appended as soon as the theorem ends.

Each run first appends a line ``{"run": {...}}`` with its settings; every other line is a
theorem's record (it has ``name`` and ``outcome``). Lines are written with one ``write`` call on
a descriptor opened for appending, so a killed run loses at most the theorems in flight, and
the last line of a killed run is at worst cut short: readers skip such a line and say so, as
they skip a record of the wrong shape (a ``statistics`` that is not an object).

A run holds an exclusive lock on the file (``flock``) while it writes to it, so a second run on
the same file is refused while the first is alive; the system drops the lock when its holder
ends, however it ends. Only regular files are results files: a directory, a FIFO, a terminal or
a device is refused before anything runs (a run reads the file before it writes to it).

Outcomes: the search's own (``proved``, ``failed``, ``timeout``, ``out_of_nodes``,
``out_of_tactic_runs``, ``out_of_generator_calls``), and
``init_error`` (the environment could not start: not counted in the pass rate), ``crashed``
(the worker died or was killed) and ``error`` (the search raised). The last two are run again
by ``--resume``; the others are finished. ``check_failed``: the search found a proof that Lean did
not accept when it was checked (``prove-many --check``, ``tarnwick check``; the record keeps
``search_outcome``); not counted as proved.

A record of a run with several attempts per theorem (pass@k) lists them in ``attempts``; its
outcome is the proving attempt's, else the last one's. Such a record that is not proved and
made fewer attempts than a resumed run asks for is continued by it.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import stat
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, cast

from tarnwick.errors import ResultsFileError

from .records import Record

__all__ = ["OUTCOMES", "FINISHED", "ResultsFile", "ResultsFileError", "read_results", "latest_records",
           "Summary", "summarize", "summary_table"]

SEARCH_OUTCOMES = ("proved", "failed", "timeout", "out_of_nodes")
BUDGET_OUTCOMES = ("out_of_tactic_runs", "out_of_generator_calls")  # shown when they occur
OUTCOMES = SEARCH_OUTCOMES + BUDGET_OUTCOMES + ("crashed", "error", "init_error", "check_failed")
FINISHED = frozenset(SEARCH_OUTCOMES + BUDGET_OUTCOMES + ("init_error", "check_failed"))


@dataclass
class ReadResults:
    runs: List[dict]             # the settings line of each run that wrote to the file
    records: List[Record]        # every theorem record, in file order
    skipped: List[int]           # numbers of lines that are neither a run's line nor a record
    ends_cleanly: bool = True    # the file ends with a newline (or is empty)
    run_records: List[int] = field(default_factory=list)  # records that follow each run's line


def _is_record(obj) -> bool:
    return (isinstance(obj, dict) and isinstance(obj.get("name"), str) and isinstance(obj.get("outcome"), str)
            and isinstance(obj.get("statistics"), (dict, type(None))))


def _parse(data: bytes) -> ReadResults:
    out = ReadResults([], [], [], ends_cleanly=not data or data.endswith(b"\n"))
    for number, raw in enumerate(data.split(b"\n"), start=1):
        if not raw.strip():
            continue
        try:
            obj = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError, RecursionError):
            out.skipped.append(number)
            continue
        if isinstance(obj, dict) and isinstance(obj.get("run"), dict):
            out.runs.append(obj["run"])
            out.run_records.append(0)
        elif _is_record(obj):
            out.records.append(obj)
            if out.run_records:
                out.run_records[-1] += 1
        else:
            out.skipped.append(number)
    return out


def _not_regular(path: str, mode: int) -> ResultsFileError:
    kind = ("a directory" if stat.S_ISDIR(mode) else "a FIFO or pipe" if stat.S_ISFIFO(mode)
            else "a terminal or character device" if stat.S_ISCHR(mode) else "a block device" if stat.S_ISBLK(mode)
            else "a socket" if stat.S_ISSOCK(mode) else "not a regular file")
    return ResultsFileError(f"{path} is {kind}: a results file must be a regular file (the runner reads it "
                            "before it writes), so give the path of a file")


def check_results_path(path) -> None:
    """Refuses at once a results path that names something other than a regular file (a path
    that does not exist yet is fine: the run creates it)."""
    path = os.fspath(path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return
    except OSError as e:
        raise ResultsFileError(f"cannot use {path}: {e.strerror or e}") from None
    if not stat.S_ISREG(st.st_mode):
        raise _not_regular(path, st.st_mode)


def _read_fd(fd: int) -> bytes:
    chunks: List[bytes] = []
    offset = 0
    while True:
        chunk = os.pread(fd, 1 << 20, offset)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        offset += len(chunk)


def read_results(path) -> ReadResults:
    """Everything in a results file. Lines that are not a run's line or a record (a line cut
    short by a kill, a record of the wrong shape) are skipped and their numbers returned."""
    check_results_path(path)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ResultsFileError(f"cannot read {path}: {e.strerror or e}") from None
    return _parse(data)


def latest_records(records: Iterable[Record]) -> Dict[str, Record]:
    """One record per theorem: its last finished one, else its last one."""
    latest: Dict[str, Record] = {}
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


MODES = ("new", "resume", "overwrite")  # of a results file a run writes to


class ResultsFile:
    """Appends records to a results file, holding its lock until closed. ``mode`` is "new"
    (refuses a file that has records, or anything that is not a results file), "resume" (keeps
    what is there; refuses a file that is not a results file) or "overwrite" (starts it anew).
    A file that holds nothing but the lines of runs that recorded no theorem is not refused."""

    def __init__(self, path, mode: str = "new"):
        if mode not in MODES:
            raise ValueError(f"mode must be 'new', 'resume' or 'overwrite', not {mode!r}")
        self.path = os.fspath(path)
        self.previous = ReadResults([], [], [])
        self._fd = None
        check_results_path(self.path)  # before opening: opening a FIFO or a device can block or act
        flags = (os.O_RDWR | os.O_CREAT | os.O_APPEND | getattr(os, "O_CLOEXEC", 0)
                 | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0))
        try:
            fd = os.open(self.path, flags, 0o644)
        except OSError as e:
            raise ResultsFileError(f"cannot write {self.path}: {e.strerror or e}") from None
        try:
            mode_bits = os.fstat(fd).st_mode
            if not stat.S_ISREG(mode_bits):  # replaced since it was checked
                raise _not_regular(self.path, mode_bits)
            os.set_blocking(fd, True)
            self._lock(fd)
            if mode == "overwrite":
                os.ftruncate(fd, 0)
            else:
                self.previous = _parse(_read_fd(fd))
                self._check(mode)
        except OSError as e:
            os.close(fd)
            raise ResultsFileError(f"cannot use {self.path}: {e.strerror or e}") from None
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        if mode != "overwrite" and not self.previous.ends_cleanly:
            self._write(b"\n")  # the cut-short line of a killed run stays a line of its own

    def _lock(self, fd: int) -> None:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise ResultsFileError(f"{self.path} is in use by another run, which holds its lock; wait for "
                                       "that run to end, or write to another results file") from None
            if e.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOSYS):
                raise
            # a file system without locks: the file is used unlocked

    def _check(self, mode: str) -> None:
        prev = self.previous
        if not prev.runs and not prev.records and prev.skipped:
            raise ResultsFileError(
                f"{self.path} is not a results file (line {prev.skipped[0]} is neither a run's settings nor a "
                "theorem's record) and was left untouched; write the results to another file, or replace it "
                "with --overwrite (overwrite=True)")
        if mode == "new" and (prev.records or prev.skipped):
            raise ResultsFileError(f"{self.path} already holds results; continue it with --resume "
                                   "(resume=True) or replace it with --overwrite")

    def settings_run(self) -> Optional[dict]:
        """The settings of the first run that recorded a theorem in the file (runs that recorded
        none, such as one whose workers never started, do not bind the file's settings)."""
        for run, count in zip(self.previous.runs, self.previous.run_records):
            if count:
                return run
        return None

    def finished(self) -> Dict[str, Record]:
        """The theorems the file already has a finished record for (resume skips them)."""
        return {n: r for n, r in latest_records(self.previous.records).items() if r["outcome"] in FINISHED}

    def _write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            written = os.write(cast(int, self._fd), view)  # open while records are written
            view = view[written:]

    def append(self, obj: Mapping[str, Any]) -> None:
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
    proved_first: int = 0        # theorems whose first attempt proved them (pass@1)
    attempts: int = 1            # the k of pass@k: the most attempts a theorem was given

    def add(self, record: Record) -> None:
        outcome = cast(str, record["outcome"])  # a finished record's outcome is set
        self.counts[outcome] = self.counts.get(outcome, 0) + 1
        self.total += 1
        first: Optional[str] = outcome
        attempts = record.get("attempts")
        if isinstance(attempts, list) and attempts:
            self.attempts = max(self.attempts, len(attempts))
            first = attempts[0].get("outcome") if isinstance(attempts[0], dict) else None
        self.proved_first += first == "proved"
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
        return self.pass_at()

    def denominator(self, count_init_errors: bool = False) -> int:
        """The theorems a pass rate is out of: those whose environment started, or with
        ``count_init_errors`` every theorem (as LeanDojo's published figures count)."""
        return self.total if count_init_errors else self.attempted

    def pass_at(self, k: Optional[int] = None, count_init_errors: bool = False) -> Optional[float]:
        """pass@1 (``k=1``: the first attempt proved) or pass@k (the default: any attempt did)."""
        proved = self.proved_first if k == 1 else self.proved
        n = self.denominator(count_init_errors)
        return proved / n if n else None


def summarize(records: Iterable[Record], attempts: int = 1) -> Summary:
    """The summary of records; ``attempts``: the attempts per theorem the runs were given."""
    s = Summary(attempts=attempts)
    for r in records:
        s.add(r)
    return s


def _percent(rate: Optional[float]) -> str:
    return f"{100 * rate:.1f}%" if rate is not None else "n/a"


def pass_rate_line(s: Summary, count_init_errors: bool = False) -> str:
    n = s.denominator(count_init_errors)
    if s.attempts > 1:
        line = (f"pass@1 {_percent(s.pass_at(1, count_init_errors))} ({s.proved_first} of {n}), "
                f"pass@{s.attempts} {_percent(s.pass_at(None, count_init_errors))} ({s.proved} of {n})")
    else:
        line = f"pass rate {_percent(s.pass_at(None, count_init_errors))} ({s.proved} of {n} proved)"
    errors = s.counts.get("init_error", 0)
    if count_init_errors:
        if errors:
            line += f"; {errors} init error{'s' if errors != 1 else ''} counted as not proved"
        return line + " (init errors are counted in the denominator)"
    if errors:
        line += f"; {errors} init error{'s' if errors != 1 else ''} not counted"
    return line + " (init errors are excluded from the denominator)"


def summary_table(summaries: Sequence[Summary], labels: Sequence[str], count_init_errors: bool = False) -> str:
    """A table of outcome counts, one column per summary, then each one's pass rate (pass@1 and
    pass@k where theorems had several attempts). ``count_init_errors``: theorems whose
    environment could not start count in the denominator, as not proved."""
    rows = [["outcome"] + list(labels)]
    shown = [o for o in OUTCOMES if o in SEARCH_OUTCOMES or any(s.counts.get(o) for s in summaries)]
    extra = sorted({o for s in summaries for o in s.counts if o not in OUTCOMES and s.counts[o]})
    for o in shown + extra:
        note = " (counted as not proved)" if count_init_errors else " (not in the pass rate)"
        label = o + (note if o == "init_error" else "")
        rows.append([label] + [str(s.counts.get(o, 0)) for s in summaries])
    rows.append(["total"] + [str(s.total) for s in summaries])
    ks = {s.attempts for s in summaries}
    if ks == {1}:
        rows.append(["pass rate"] + [_percent(s.pass_at(None, count_init_errors)) for s in summaries])
    else:
        rows.append(["pass@1"] + [_percent(s.pass_at(1, count_init_errors)) for s in summaries])
        (k,) = ks if len(ks) == 1 else ("k",)
        rows.append([f"pass@{k}"] + [_percent(s.pass_at(None, count_init_errors))
                                     + ("" if len(ks) == 1 else f" (k={s.attempts})") for s in summaries])
    rows.append(["search time"] + [f"{s.search_time:.1f}s" for s in summaries])
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
             for r in rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    lines.insert(len(lines) - (3 if ks == {1} else 4), "  ".join("-" * w for w in widths))
    lines.append("")
    for s, label in zip(summaries, labels):
        lines.append((f"{label}: " if len(summaries) > 1 else "") + pass_rate_line(s, count_init_errors))
    return "\n".join(lines)
