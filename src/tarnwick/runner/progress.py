"""A progress bar across theorems, on a terminal only."""

from __future__ import annotations

import shutil
import time
from typing import TextIO

from .._status_line import StatusLine
from ..durations import format_duration
from .records import Record

__all__ = ["ProgressBar", "format_duration"]


class ProgressBar:
    """``[####......] 12/100 proved 9 failed 2 crashed 1 | 0.8/s | 1m50s left``, rewritten in
    place on ``stream``. ``done_before`` counts theorems finished by an earlier run."""

    def __init__(self, stream: TextIO, total: int, done_before: int = 0, proved_before: int = 0):
        self.stream, self.total = stream, total
        self.done = done_before
        self.counts = {"proved": proved_before, "failed": 0, "crashed": 0, "init_error": 0}
        self.done_now = 0
        self.started = time.monotonic()
        self.status = StatusLine(stream)
        self.last = 0.0

    def add(self, record: Record) -> None:
        outcome = record.get("outcome")
        self.done += 1
        self.done_now += 1
        if outcome == "proved":
            self.counts["proved"] += 1
        elif outcome in ("crashed", "error"):
            self.counts["crashed"] += 1
        elif outcome == "init_error":
            self.counts["init_error"] += 1
        else:
            self.counts["failed"] += 1
        self.draw(force=True)

    def line(self, width: int) -> str:
        elapsed = time.monotonic() - self.started
        rate = self.done_now / elapsed if elapsed > 0 else 0.0
        left = (self.total - self.done) / rate if rate > 0 else None
        c = self.counts
        text = (f" {self.done}/{self.total} proved {c['proved']} failed {c['failed']} crashed {c['crashed']}"
                + (f" init_error {c['init_error']}" if c["init_error"] else "")
                + f" | {rate:.2f}/s | {format_duration(left) if self.done < self.total else 'done'} left"
                  f" | {format_duration(elapsed)}")
        bar_width = max(0, min(30, width - len(text) - 3))
        if bar_width >= 5:
            filled = int(bar_width * self.done / self.total) if self.total else bar_width
            text = "[" + "#" * filled + "." * (bar_width - filled) + "]" + text
        return text[: max(width - 1, 10)]

    def draw(self, force: bool = False) -> None:
        now = time.monotonic()
        if not force and now - self.last < 0.2:
            return
        self.last = now
        self.status.show(self.line(shutil.get_terminal_size((100, 24)).columns))

    def clear(self) -> None:
        self.status.clear()
