"""The ``serial`` backend: every theorem in this process."""

from __future__ import annotations

from tarnwick.errors import WorkerStartError

from ..worker import Worker
from .base import Backend

__all__ = ["SerialBackend"]


class SerialBackend(Backend):
    """Every theorem in this process, one after the other (for debugging: a crash ends the run,
    and there is no time limit beyond the search's own)."""

    name = "serial"
    workers = 1

    def run(self, setup, tasks, *, kill_after=None, tick=0.5):
        if not tasks:
            return
        try:
            worker = Worker(setup)
        except Exception as e:
            raise WorkerStartError(f"the worker cannot start: {type(e).__name__}: {e}") from e
        for task in tasks:
            yield worker.run(task)
