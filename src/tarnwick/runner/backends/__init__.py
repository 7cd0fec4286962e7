"""Where theorems run: in this process (``serial``), in a pool of worker processes on this
machine (``process``), or in Ray actors on a local or remote Ray cluster (``ray``).

A backend's ``run(setup, tasks)`` is a generator of records, one per task as each finishes, and
of ``None`` about every ``tick`` seconds while nothing finishes (so a progress display can move).
Closing it early (Ctrl-C, an error) ends every worker it started.

The process and Ray backends keep one task per worker in flight and know which task each worker
holds: a worker that dies (a segfault, the out-of-memory killer, a kill) gives a ``crashed``
record for exactly its task, and a new worker takes its place. So does a worker that has not
answered ``kill_after`` seconds after it was given a theorem (a search stuck in a call that never
returns); that worker is killed first, with the processes it started. A worker that fails to
start is started again after a pause, a few times in a row at most; the run goes on with the
workers that did start. Worker processes end with the run's process however it ends (see
:mod:`tarnwick.runner.lifeline`).

Both drive one :class:`~.scheduler.Scheduler`; what differs between them is a *pool*::

    prove_many ── setup, tasks ──▶ Backend.run ──▶ Scheduler.run ── records; None each tick ──▶ prove_many
                                                     │        ▲
                 start, give(task), kill, retire,    │        │  Ready | Done(record) | Failed(error)
                 close                               ▼        │  | StartFailed(error) | Died(errors)
                                    the pool: _ProcessPool (process.py) | _RayPool (ray.py)
                                                     │        ▲
     process: down a pipe, a Task, or None to stop   │        │  WorkerReady(pid) | WorkerCannotStart(traceback)
                                                     │        │  | WorkerDone(record); the sentinel: a death
     ray: the calls actor.ready(), actor.run(task)   │        │  the call's result | RayTaskError | RayActorError
                                                     ▼        │
                                    in each worker: Worker(setup).run(task)

The scheduler keeps one :class:`~.scheduler.InFlight` per worker (started yet? which task,
given when, killed after how long) and the pending tasks; the pools hold only the handles of
their workers (a process and its pipes, an actor and its one call in flight).
"""

from __future__ import annotations

from typing import Callable, Dict, Optional

from tarnwick.errors import WorkerStartError, first_line  # noqa: F401  (public here, as before)

# Imported once by the fork server, so that each worker forked from it starts at once (with
# LeanDojo installed, importing the package takes more than a second). A program may add modules
# of its own here before a run.
PRELOAD = ["tarnwick.runner.worker", "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy"]

from .base import Backend, default_workers  # noqa: E402
from .process import UNGUARDED_MAIN_STATUS, ProcessBackend, refuse_in_starting_worker  # noqa: E402, F401
from .ray import RayBackend  # noqa: E402
from .scheduler import MAX_START_FAILURES, START_RETRY_DELAY  # noqa: E402, F401
from .serial import SerialBackend  # noqa: E402

__all__ = ["Backend", "SerialBackend", "ProcessBackend", "RayBackend", "WorkerStartError", "make_backend",
           "BACKENDS", "default_workers"]

_BY_NAME: Dict[str, Callable[..., Backend]] = {cls.name: cls for cls in (SerialBackend, ProcessBackend, RayBackend)}
BACKENDS = tuple(_BY_NAME)


def make_backend(backend, workers: Optional[int] = None, **options) -> Backend:
    """A backend from its name (one of ``BACKENDS``) or a Backend as it is."""
    if isinstance(backend, Backend):
        return backend
    cls = _BY_NAME.get(backend) if isinstance(backend, str) else None
    if cls is None:
        raise ValueError(f"unknown backend {backend!r} (one of {', '.join(BACKENDS)})")
    if cls is SerialBackend:
        return SerialBackend()  # one worker, and no options
    return cls(workers, **options)
