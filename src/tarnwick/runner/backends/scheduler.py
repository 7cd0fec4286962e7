"""The loop that the process and Ray backends share: it hands theorems out to workers one at a
time, kills a worker that holds one for longer than ``kill_after``, replaces a worker that died,
starts a worker again after a failed start (a few times in a row at most), and ends the workers
that are left however the run ends (Ctrl-C, an error, a consumer that stops reading).

What a worker is differs between the backends; the scheduler reaches it only through a *pool*
(:class:`Pool`), which starts, feeds, kills and ends workers and tells what happened to them as
events (:class:`Ready`, :class:`Done`, :class:`Failed`, :class:`StartFailed`, :class:`Died`).
The scheduler keeps what each worker holds (:class:`InFlight`) and decides what comes next.
"""

from __future__ import annotations

import collections
import time
from dataclasses import dataclass
from typing import Deque, Dict, Generator, Generic, Hashable, Iterable, Iterator, Optional, Protocol, TypeVar, Union

from tarnwick.errors import WorkerStartError

from ..lifeline import sigint_deferred
from ..tasks import Task
from ..worker import crashed_record
from ..records import Record

__all__ = ["Scheduler", "Pool", "InFlight", "Ready", "Done", "Failed", "StartFailed", "Died",
           "MAX_START_FAILURES", "START_RETRY_DELAY", "start_delay", "killed_text"]

MAX_START_FAILURES = 3  # worker starts in a row that fail: no more are tried
START_RETRY_DELAY = 0.5  # seconds before the first new start after a failed one (doubled after each)


def start_delay(failures: int) -> float:
    """Seconds before starting a worker again after ``failures`` failed starts in a row."""
    return min(START_RETRY_DELAY * 2 ** (failures - 1), 10.0)


def killed_text(seconds: float) -> str:
    return f"the worker was killed: no answer {seconds:.0f} s after it was given the theorem"


# ------------------------------------------------------------------ what a pool tells

W = TypeVar("W", bound=Hashable)  # a pool's handle of one worker


@dataclass(frozen=True)
class Ready(Generic[W]):
    """The worker has started and waits for a theorem."""
    worker: W


@dataclass(frozen=True)
class Done(Generic[W]):
    """The worker has finished its theorem: ``record`` is its result."""
    worker: W
    record: Record


@dataclass(frozen=True)
class Failed(Generic[W]):
    """The worker's call on its theorem raised ``error`` (one line); the worker lives on."""
    worker: W
    error: str


@dataclass(frozen=True)
class StartFailed(Generic[W]):
    """The worker could not build what it searches with; ``error`` says why."""
    worker: W
    error: str


@dataclass(frozen=True)
class Died(Generic[W]):
    """The worker is gone, and the pool has let go of it. ``starting_error`` says why it failed
    to start (if it had not started yet), ``error`` what its theorem's record says (if it held
    one); ``fatal``, when set, ends the run if it had not started: no new start could do better."""
    worker: W
    starting_error: str
    error: str
    fatal: Optional[str] = None


Event = Union[Ready[W], Done[W], Failed[W], StartFailed[W], Died[W]]


class Pool(Protocol[W]):
    """The workers of one backend, as the scheduler drives them. A worker is any hashable
    handle the pool gives out."""

    def start(self) -> W:
        """Starts one worker; it tells Ready (or StartFailed, Died) once it has started."""

    def give(self, worker: W, task: Task) -> bool:
        """Hands ``task`` to a worker that waits; False if it could not (the worker died, and
        Died follows)."""

    def kill(self, worker: W) -> None:
        """Kills a worker at once, with what it started; Died follows."""

    def retire(self, worker: W) -> None:
        """Ends a worker the run no longer needs (the pool lets go of it)."""

    def wait(self, workers: Iterable[W], timeout: float) -> Optional[Iterator[Event[W]]]:
        """Waits up to ``timeout`` seconds for news of the workers; None if there was none,
        else the events (possibly none, if what woke it is not complete yet)."""

    def close(self, workers: Iterable[W], finished: bool) -> None:
        """Ends the workers that are left: gracefully if the run ``finished``, else at once."""


# ------------------------------------------------------------------ what the scheduler keeps

@dataclass
class InFlight:
    """What the scheduler knows of one worker: whether it has started, and the theorem it holds
    (``task``), since when (``given``), and after how many seconds it was killed for holding it
    too long (``killed_after``)."""

    given: float
    started: bool = False
    task: Optional[Task] = None
    killed_after: Optional[float] = None


@dataclass
class StartRetries:
    """Failed starts in a row, and the workers to start again once ``start_at`` has come."""

    failures: int = 0
    owed: int = 0
    start_at: float = 0.0
    last_failure: str = ""

    def failed(self, error: str) -> None:
        self.failures += 1
        self.last_failure = error
        if self.failures < MAX_START_FAILURES:
            self.owed += 1
            self.start_at = time.monotonic() + start_delay(self.failures)
        else:
            self.owed = 0  # go on with the workers there are


class Scheduler(Generic[W]):
    """Runs ``tasks`` on the workers of ``pool``, ``workers`` at a time: ``run()`` gives the
    records as they come, and None about every ``tick`` seconds while none comes."""

    def __init__(self, pool: Pool[W], tasks: Iterable[Task], *, workers: int, seed: int,
                 kill_after: Optional[float], tick: float, no_worker_error: str):
        self.pool = pool
        self.pending: Deque[Task] = collections.deque(tasks)
        self.workers = workers
        self.seed = seed
        self.kill_after = kill_after
        self.tick = tick
        self.no_worker_error = no_worker_error
        self.flying: Dict[W, InFlight] = {}
        self.retries = StartRetries()

    def run(self) -> Generator[Optional[Record], None, None]:
        finished = False
        try:
            self.start_workers(min(self.workers, len(self.pending)))
            while True:
                self.start_owed_workers()
                if not self.flying:
                    if not self.retries.owed:
                        break
                    self.pause()
                    yield None
                    continue
                events = self.pool.wait(list(self.flying), self.kill_overdue(self.timeout()))
                if events is None:
                    yield None
                    continue
                for event in events:
                    yield from self.handle(event)
            if self.pending:
                raise WorkerStartError(self.retries.last_failure or self.no_worker_error)
            finished = True
        finally:
            self.pool.close(list(self.flying), finished)

    # -------------------------------------------------------------- the steps of the loop

    def start_workers(self, count: int) -> None:
        for _ in range(count):
            with sigint_deferred():  # a Ctrl-C meanwhile arrives once the worker is known here
                worker = self.pool.start()
                self.flying[worker] = InFlight(given=time.monotonic())

    def start_owed_workers(self) -> None:
        retries = self.retries
        if retries.owed and time.monotonic() >= retries.start_at:
            self.start_workers(min(retries.owed, len(self.pending)))
            retries.owed = 0
        if not self.pending:
            retries.owed = 0

    def pause(self) -> None:
        """No worker is left, but some are owed: sleep until they are due (or a tick)."""
        time.sleep(self.timeout())

    def timeout(self) -> float:
        if self.retries.owed:
            return max(0.0, min(self.tick, self.retries.start_at - time.monotonic()))
        return self.tick

    def kill_overdue(self, timeout: float) -> float:
        """Kills the workers that have held their theorem for ``kill_after`` seconds; the
        timeout, shortened to when the next one is due."""
        if self.kill_after is None:
            return timeout
        now = time.monotonic()
        for worker, entry in self.flying.items():
            if entry.task is not None and entry.killed_after is None:
                left = entry.given + self.kill_after - now
                if left <= 0:
                    entry.killed_after = now - entry.given
                    self.pool.kill(worker)
                else:
                    timeout = min(timeout, left)
        return timeout

    def handle(self, event: Event[W]) -> Iterator[Record]:
        match event:
            case Ready(worker):
                self.flying[worker].started = True
                self.retries.failures = 0
                self.hand_out(worker)
            case Done(worker, record):
                self.flying[worker].task = None
                yield record
                self.hand_out(worker)
            case Failed(worker, error):
                entry = self.flying[worker]
                assert entry.task is not None, "an answer from a worker that holds no theorem"
                record = crashed_record(entry.task, self.seed, error)
                record["outcome"] = "error"
                entry.task = None
                yield record
                self.hand_out(worker)
            case StartFailed(worker, error):
                del self.flying[worker]
                self.pool.retire(worker)
                self.retries.failed(error)
            case Died(worker, starting_error, error, fatal):
                entry = self.flying.pop(worker)
                if not entry.started:
                    if fatal:
                        raise WorkerStartError(fatal)
                    self.retries.failed(starting_error)
                    return
                if entry.task is not None:
                    if entry.killed_after is not None:
                        error = killed_text(entry.killed_after)
                    yield crashed_record(entry.task, self.seed, error, time.monotonic() - entry.given)
                if self.pending:
                    self.start_workers(1)
            case _:
                raise TypeError(f"not an event of a pool: {event!r}")

    def hand_out(self, worker: W) -> None:
        """The next theorem to a worker that waits, or its end if none is left."""
        if not self.pending:
            del self.flying[worker]
            self.pool.retire(worker)
            return
        entry = self.flying[worker]
        task = self.pending.popleft()
        entry.task, entry.given, entry.killed_after = task, time.monotonic(), None
        if not self.pool.give(worker, task):
            entry.task = None
            self.pending.appendleft(task)
