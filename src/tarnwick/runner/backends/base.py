"""What every backend has: the ``Backend`` interface and the default number of workers."""

from __future__ import annotations

import os
from typing import Generator, Optional, Sequence

from ..tasks import Task
from ..worker import WorkerSetup
from ..records import Record

__all__ = ["Backend", "default_workers", "check_workers"]


def default_workers() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def check_workers(workers: Optional[int]) -> None:
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)):
        raise TypeError(f"workers must be a whole number or None, not {workers!r}")
    if workers is not None and workers < 1:
        raise ValueError(f"workers must be 1 or more, not {workers!r}")


class Backend:
    name = "?"
    workers: Optional[int] = None

    def run(self, setup: WorkerSetup, tasks: Sequence[Task], *, kill_after: Optional[float] = None,
            tick: float = 0.5) -> Generator[Optional[Record], None, None]:
        raise NotImplementedError

    def describe(self) -> dict:
        return {"backend": self.name, "workers": self.workers}
