"""The ``process`` backend: a pool of worker processes on this machine (``multiprocessing``).

Each worker holds one end of a duplex pipe. The run sends it a :class:`~tarnwick.runner.Task`
to prove, or None to stop; the worker answers :class:`WorkerReady` once it has built its
:class:`~tarnwick.runner.Worker` (or :class:`WorkerCannotStart` with the traceback, and ends),
then :class:`WorkerDone` with the record of each theorem. A worker that dies is seen through its
process sentinel.
"""

from __future__ import annotations

import multiprocessing
import os
import signal
import sys
import traceback
from multiprocessing.connection import wait as wait_for
from typing import Any, Dict, Iterable, Iterator, NamedTuple, Optional

from ..lifeline import guard_worker, ignore_sigint, kill_tree
from ..tasks import Task
from ..worker import Worker, WorkerSetup
from .base import Backend, check_workers, default_workers
from .scheduler import Died, Done, Ready, Scheduler, StartFailed
from ..records import Record

__all__ = ["ProcessBackend", "UNGUARDED_MAIN_STATUS", "refuse_in_starting_worker", "WorkerReady",
           "WorkerCannotStart", "WorkerDone"]

# The exit status of a worker process that found itself running prove_many while it started:
# the main script was imported again (as spawn and the fork server do) and calls prove_many at
# its top level.
UNGUARDED_MAIN_STATUS = 87


# ------------------------------------------------------------------ what a worker sends

class WorkerReady(NamedTuple):
    pid: int


class WorkerCannotStart(NamedTuple):
    traceback: str


class WorkerDone(NamedTuple):
    record: Record


def _death_text(exitcode: Optional[int]) -> str:
    if exitcode is None:
        return "the worker died"
    if exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = str(-exitcode)
        return f"the worker died (signal {name})"
    return f"the worker exited with status {exitcode}"


def _process_main(conn, lifeline, setup: WorkerSetup, environ: Dict[str, str], cwd: str, parent_pid: int) -> None:
    ignore_sigint()
    guard_worker(lifeline, parent_pid)
    # A worker forked from the fork server would have the server's environment and directory,
    # as they were when it started; it gets the parent's, as they are now.
    if os.environ != environ:
        os.environ.clear()
        os.environ.update(environ)
    # One worker per core: a model computes on one thread in each, unless the user says otherwise
    # (as Ray does for an actor of one CPU). Read by torch and numpy when they are imported.
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")
    try:
        os.chdir(cwd)
    except OSError:
        pass
    try:
        worker = Worker(setup)
    except BaseException:
        conn.send(WorkerCannotStart(traceback.format_exc()))
        return
    conn.send(WorkerReady(os.getpid()))
    while True:
        try:
            task = conn.recv()
        except (EOFError, OSError):
            return
        if task is None:
            return
        conn.send(WorkerDone(worker.run(task)))


class _Slot:
    """One worker process and the run's ends of its pipes."""

    def __init__(self, ctx, setup):
        parent, child = ctx.Pipe(duplex=True)
        # Only this process holds the writing end: the worker sees the pipe end when it dies.
        lifeline, self.lifeline = ctx.Pipe(duplex=False)
        self.conn = parent
        self.proc = ctx.Process(target=_process_main,
                                args=(child, lifeline, setup, dict(os.environ), os.getcwd(), os.getpid()),
                                name="tarnwick-worker", daemon=True)
        try:
            self.proc.start()
        finally:
            child.close()
            lifeline.close()

    def kill(self) -> None:
        """SIGKILL the worker and whatever it started (a Lean process)."""
        if self.proc.pid is not None and self.proc.is_alive():
            kill_tree(self.proc.pid)

    def end(self, graceful: bool) -> None:
        if graceful and self.proc.is_alive():
            try:
                self.conn.send(None)
            except (OSError, ValueError):
                pass
            self.proc.join(2.0)
        if self.proc.is_alive():
            self.proc.terminate()  # the worker kills what it started, then itself
            self.proc.join(2.0)
        if self.proc.is_alive():
            self.kill()
            self.proc.join()
        self.conn.close()
        self.lifeline.close()


class _ProcessPool:
    """The scheduler's pool of worker processes."""

    def __init__(self, ctx, setup: WorkerSetup):
        self.ctx = ctx
        self.setup = setup

    def start(self) -> _Slot:
        return _Slot(self.ctx, self.setup)

    def give(self, slot: _Slot, task: Task) -> bool:
        try:
            slot.conn.send(task)
        except (OSError, ValueError):  # it died meanwhile: its sentinel says so next
            return False
        return True

    def kill(self, slot: _Slot) -> None:
        slot.kill()

    def retire(self, slot: _Slot) -> None:
        slot.end(graceful=True)

    def wait(self, slots: Iterable[_Slot], timeout: float):
        waitables: Dict[Any, _Slot] = {}
        for s in slots:
            waitables[s.conn] = s
            waitables[s.proc.sentinel] = s
        woken = wait_for(list(waitables), timeout)
        if not woken:
            return None
        return self._events({waitables[w] for w in woken})

    def _events(self, slots: Iterable[_Slot]) -> Iterator:
        for slot in slots:
            message = None
            try:
                if slot.conn.poll():
                    message = slot.conn.recv()
            except (EOFError, OSError):
                message = None
            if isinstance(message, WorkerCannotStart):
                yield StartFailed(slot, f"a worker cannot start:\n{message.traceback}".rstrip())
            elif isinstance(message, WorkerReady):
                yield Ready(slot)
            elif isinstance(message, WorkerDone):
                yield Done(slot, message.record)
            elif not slot.proc.is_alive():
                # The worker is gone.
                slot.proc.join()
                slot.conn.close()
                slot.lifeline.close()
                status = slot.proc.exitcode
                yield Died(slot, starting_error=f"workers die while starting ({_death_text(status)})",
                           error=_death_text(status),
                           fatal=_unguarded_main_text() if status == UNGUARDED_MAIN_STATUS else None)
            # else: woken by the pipe, but nothing complete to read yet

    def close(self, slots: Iterable[_Slot], finished: bool) -> None:
        for s in slots:
            s.end(graceful=finished)


def _main_script() -> str:
    main = sys.modules.get("__main__")
    return getattr(main, "__file__", None) or "the main script"


def _unguarded_main_text() -> str:
    script = _main_script()
    return (f"workers cannot start: each worker imports {script} again as it starts, and {script} "
            "calls prove_many when it is imported; call prove_many under 'if __name__ == \"__main__\":' "
            f"in {script}")


def refuse_in_starting_worker() -> None:
    """Ends this process with ``UNGUARDED_MAIN_STATUS`` if it is a worker process that is still
    starting (importing the main script again): prove_many must not run there. The run's process
    tells the user what to mend."""
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        try:
            sys.stderr.write(f"tarnwick: {_unguarded_main_text()}\n")
            sys.stderr.flush()
        finally:
            os._exit(UNGUARDED_MAIN_STATUS)


def _default_start_method() -> str:
    return "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"


class ProcessBackend(Backend):
    """A pool of worker processes on this machine (``multiprocessing``; nothing to install).
    Workers are forked from a fork server (a clean process that has imported the modules of
    ``tarnwick.runner.backends.PRELOAD`` once), or spawned where there is none; either way they
    get this process's environment variables and working directory as they are when the worker
    starts. A worker that fails to start is started again after a pause, up to
    ``MAX_START_FAILURES`` failures in a row; the run goes on with the workers that did start,
    and fails only when none is left."""

    name = "process"

    def __init__(self, workers: Optional[int] = None, start_method: Optional[str] = None):
        check_workers(workers)
        methods = multiprocessing.get_all_start_methods()
        if start_method is not None and start_method not in methods:
            raise ValueError(f"start_method must be one of {', '.join(methods)}, not {start_method!r}")
        self.workers = workers or default_workers()
        self.start_method = start_method or _default_start_method()

    def describe(self) -> dict:
        return {**super().describe(), "start_method": self.start_method}

    def run(self, setup, tasks, *, kill_after=None, tick=0.5):
        from . import PRELOAD  # read at each run: a program may add modules of its own first

        ctx = multiprocessing.get_context(self.start_method)
        if self.start_method == "forkserver":
            ctx.set_forkserver_preload(PRELOAD)
        if self.start_method != "fork" and hasattr(signal, "pthread_sigmask"):
            # Started first, as starting it lifts any block of SIGINT (see sigint_deferred).
            from multiprocessing import resource_tracker
            resource_tracker.ensure_running()
        scheduler = Scheduler(_ProcessPool(ctx, setup), tasks, workers=self.workers, seed=setup.seed,
                              kill_after=kill_after, tick=tick, no_worker_error="no worker could start")
        yield from scheduler.run()

