"""Where theorems run: in this process (``serial``), in a pool of worker processes on this
machine (``process``), or in Ray actors on a local or remote Ray cluster (``ray``).

A backend's ``run(setup, tasks)`` is a generator of records, one per task as each finishes, and
of ``None`` about every ``tick`` seconds while nothing finishes (so a progress display can move).
Closing it early (Ctrl-C, an error) ends every worker it started.

The process and Ray backends keep one task per worker in flight and know which task each worker
holds: a worker that dies (a segfault, the out-of-memory killer, a kill) gives a ``crashed``
record for exactly its task, and a new worker takes its place. So does a worker that has not
answered ``kill_after`` seconds after it was given a theorem (a search stuck in a call that never
returns); that worker is killed first.
"""

from __future__ import annotations

import collections
import multiprocessing
import os
import signal
import time
import traceback
from multiprocessing.connection import wait as wait_for
from typing import Deque, Dict, Iterator, List, Optional, Sequence

from .tasks import Task
from .worker import Worker, WorkerSetup, crashed_record

__all__ = ["Backend", "SerialBackend", "ProcessBackend", "RayBackend", "WorkerStartError", "make_backend",
           "BACKENDS", "default_workers"]

BACKENDS = ("serial", "process", "ray")
MAX_START_FAILURES = 3  # workers in a row that die before they are ready: the run cannot go on


from tarnwick.errors import WorkerStartError  # noqa: E402  (the package's errors, defined together)


def default_workers() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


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


def _killed_text(seconds: float) -> str:
    return f"the worker was killed: no answer {seconds:.0f} s after it was given the theorem"


class Backend:
    name = "?"
    workers: Optional[int] = None

    def run(self, setup: WorkerSetup, tasks: Sequence[Task], *, kill_after: Optional[float] = None,
            tick: float = 0.5) -> Iterator[Optional[dict]]:
        raise NotImplementedError

    def describe(self) -> dict:
        return {"backend": self.name, "workers": self.workers}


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


# ------------------------------------------------------------------------------ processes

def _process_main(conn, setup: WorkerSetup, environ: Dict[str, str], cwd: str) -> None:
    # Ctrl-C on the terminal reaches the whole process group: the parent decides what stops.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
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
        conn.send(("start_error", traceback.format_exc()))
        return
    conn.send(("ready", os.getpid()))
    while True:
        try:
            task = conn.recv()
        except (EOFError, OSError):
            return
        if task is None:
            return
        conn.send(("done", worker.run(task)))


class _Slot:
    def __init__(self, ctx, setup):
        parent, child = ctx.Pipe(duplex=True)
        self.conn = parent
        self.proc = ctx.Process(target=_process_main, args=(child, setup, dict(os.environ), os.getcwd()),
                                name="tarnwick-worker", daemon=True)
        self.proc.start()
        child.close()
        self.ready = False
        self.task: Optional[Task] = None
        self.given = 0.0
        self.killed_after: Optional[float] = None

    def give(self, task: Optional[Task]) -> None:
        self.task, self.given = task, time.monotonic()
        self.conn.send(task)

    def end(self, graceful: bool) -> None:
        if graceful and self.proc.is_alive():
            try:
                self.conn.send(None)
            except (OSError, ValueError):
                pass
            self.proc.join(2.0)
        if self.proc.is_alive():
            self.proc.terminate()
            self.proc.join(2.0)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join()
        self.conn.close()


# Imported once by the fork server, so that each worker forked from it starts at once (with
# LeanDojo installed, importing the package takes more than a second).
PRELOAD = ["tarnwick.runner.worker", "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy"]


def _default_start_method() -> str:
    return "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"


class ProcessBackend(Backend):
    """A pool of worker processes on this machine (``multiprocessing``; nothing to install).
    Workers are forked from a fork server (a clean process that has imported the package once),
    or spawned where there is none; either way they get this process's environment variables
    and working directory as they are when the worker starts."""

    name = "process"

    def __init__(self, workers: Optional[int] = None, start_method: Optional[str] = None):
        self.workers = workers or default_workers()
        self.start_method = start_method or _default_start_method()

    def describe(self) -> dict:
        return {"backend": self.name, "workers": self.workers, "start_method": self.start_method}

    def run(self, setup, tasks, *, kill_after=None, tick=0.5):
        ctx = multiprocessing.get_context(self.start_method)
        if self.start_method == "forkserver":
            ctx.set_forkserver_preload(PRELOAD)
        pending: Deque[Task] = collections.deque(tasks)
        slots: List[_Slot] = []
        start_failures = 0
        finished = False
        try:
            for _ in range(min(self.workers, len(pending))):
                slots.append(_Slot(ctx, setup))
            while slots:
                waitables: Dict[object, _Slot] = {}
                for s in slots:
                    waitables[s.conn] = s
                    waitables[s.proc.sentinel] = s
                timeout = tick
                if kill_after is not None:
                    now = time.monotonic()
                    for s in slots:
                        if s.task is not None and s.killed_after is None:
                            left = s.given + kill_after - now
                            if left <= 0:
                                s.killed_after = now - s.given
                                s.proc.kill()
                            else:
                                timeout = min(timeout, left)
                woken = wait_for(list(waitables), timeout)
                if not woken:
                    yield None
                    continue
                for slot in {waitables[w] for w in woken}:
                    message = None
                    try:
                        if slot.conn.poll():
                            message = slot.conn.recv()
                    except (EOFError, OSError):
                        message = None
                    if message is not None:
                        kind, value = message
                        if kind == "start_error":
                            raise WorkerStartError(f"a worker cannot start:\n{value}".rstrip())
                        if kind == "ready":
                            slot.ready, start_failures = True, 0
                        elif kind == "done":
                            slot.task = None
                            yield value
                        if pending:
                            task = pending.popleft()
                            try:
                                slot.give(task)
                            except (OSError, ValueError):  # it died meanwhile: its sentinel says so next
                                slot.task = None
                                pending.appendleft(task)
                        else:
                            slots.remove(slot)
                            slot.end(graceful=True)
                        continue
                    if slot.proc.is_alive():
                        continue  # woken by the pipe, but nothing complete to read yet
                    # The worker is gone.
                    slot.proc.join()
                    slots.remove(slot)
                    slot.conn.close()
                    if not slot.ready:
                        start_failures += 1
                        if start_failures >= MAX_START_FAILURES:
                            raise WorkerStartError(f"workers die while starting ({_death_text(slot.proc.exitcode)})")
                    elif slot.task is not None:
                        error = (_killed_text(slot.killed_after) if slot.killed_after is not None
                                 else _death_text(slot.proc.exitcode))
                        yield crashed_record(slot.task, setup.seed, error, time.monotonic() - slot.given)
                    if pending:
                        slots.append(_Slot(ctx, setup))
            finished = True
        finally:
            for s in slots:
                s.end(graceful=finished)


# ------------------------------------------------------------------------------------ ray

class _RayWorker:
    """The body of a Ray actor: builds its Worker in ``ready`` so that a failure there is an
    ordinary task error (a constructor's failure would read as a dead actor)."""

    def __init__(self, setup: WorkerSetup):
        self.setup = setup
        self.worker: Optional[Worker] = None

    def ready(self) -> int:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        self.worker = Worker(self.setup)
        return os.getpid()

    def run(self, task: Task) -> dict:
        return self.worker.run(task)


def _import_ray():
    try:
        import ray
    except ImportError:
        raise WorkerStartError("the ray backend needs Ray: pip install 'tarnwick[ray]'") from None
    return ray


class RayBackend(Backend):
    """Ray actors, one per worker. Uses the Ray instance this process is connected to;
    otherwise connects with ``ray.init(address=address, **init_options)`` (no address: a local
    instance, or the cluster that ``RAY_ADDRESS`` names) and disconnects at the end.
    ``workers`` defaults to the cluster's CPUs divided by ``cpus_per_worker``;
    ``gpus_per_worker`` may be a fraction (several workers share one GPU)."""

    name = "ray"

    def __init__(self, workers: Optional[int] = None, address: Optional[str] = None,
                 cpus_per_worker: float = 1.0, gpus_per_worker: float = 0.0, init_options: Optional[dict] = None):
        self.workers = workers
        self.address = address
        self.cpus_per_worker = cpus_per_worker
        self.gpus_per_worker = gpus_per_worker
        self.init_options = dict(init_options or {})

    def describe(self) -> dict:
        return {"backend": self.name, "workers": self.workers, "address": self.address,
                "cpus_per_worker": self.cpus_per_worker, "gpus_per_worker": self.gpus_per_worker}

    def run(self, setup, tasks, *, kill_after=None, tick=0.5):
        if not tasks:
            return
        ray = _import_ray()
        from ray.exceptions import RayActorError, RayTaskError
        connected_here = not ray.is_initialized()
        if connected_here:
            options = dict(self.init_options)
            options.setdefault("include_dashboard", False)
            options.setdefault("log_to_driver", False)
            ray.init(address=self.address, **options)
        remote = ray.remote(num_cpus=self.cpus_per_worker, num_gpus=self.gpus_per_worker, max_restarts=0,
                            max_task_retries=0)(_RayWorker)
        setup_ref = ray.put(setup)
        count = self.workers
        if not count:
            cpus = ray.cluster_resources().get("CPU", 1)
            count = max(1, int(cpus // self.cpus_per_worker)) if self.cpus_per_worker else int(cpus)
        self.workers = count
        pending: Deque[Task] = collections.deque(tasks)
        flying: Dict[object, list] = {}   # future -> [actor, task, given, killed_after]
        actors = set()
        start_failures = 0

        def start():
            actor = remote.remote(setup_ref)
            actors.add(actor)
            flying[actor.ready.remote()] = [actor, None, time.monotonic(), None]

        def give(actor):
            task = pending.popleft()
            flying[actor.run.remote(task)] = [actor, task, time.monotonic(), None]

        def retire(actor):
            actors.discard(actor)
            ray.kill(actor, no_restart=True)

        try:
            for _ in range(min(count, len(pending))):
                start()
            while flying:
                timeout = tick
                if kill_after is not None:
                    now = time.monotonic()
                    for entry in flying.values():
                        if entry[1] is not None and entry[3] is None:
                            left = entry[2] + kill_after - now
                            if left <= 0:
                                entry[3] = now - entry[2]
                                ray.kill(entry[0], no_restart=True)
                            else:
                                timeout = min(timeout, left)
                done, _ = ray.wait(list(flying), num_returns=1, timeout=timeout)
                if not done:
                    yield None
                    continue
                for future in done:
                    actor, task, given, killed_after = flying.pop(future)
                    try:
                        value = ray.get(future)
                    except RayActorError as e:
                        actors.discard(actor)
                        if task is None:
                            start_failures += 1
                            if start_failures >= MAX_START_FAILURES:
                                raise WorkerStartError(f"Ray workers die while starting ({e})") from None
                        else:
                            error = _killed_text(killed_after) if killed_after is not None else "the worker died"
                            cause = str(e).strip().split("\n", 1)[0]
                            if killed_after is None and cause:
                                error += f" ({cause})"
                            yield crashed_record(task, setup.seed, error, time.monotonic() - given)
                        if pending:
                            start()
                        continue
                    except RayTaskError as e:
                        if task is None:
                            raise WorkerStartError(f"a Ray worker cannot start: {e}") from None
                        record = crashed_record(task, setup.seed, f"the worker failed: {e}".split("\n")[0])
                        record["outcome"] = "error"
                        value = record
                    if task is None:
                        start_failures = 0
                    else:
                        yield value
                    if pending:
                        give(actor)
                    else:
                        retire(actor)
        finally:
            for actor in list(actors):
                try:
                    ray.kill(actor, no_restart=True)
                except Exception:
                    pass
            if connected_here:
                ray.shutdown()


def make_backend(backend, workers: Optional[int] = None, **options) -> Backend:
    """A backend from its name ("serial", "process", "ray") or a Backend as it is."""
    if isinstance(backend, Backend):
        return backend
    if backend == "serial":
        return SerialBackend()
    if backend == "process":
        return ProcessBackend(workers, **options)
    if backend == "ray":
        return RayBackend(workers, **options)
    raise ValueError(f"unknown backend {backend!r} (one of {', '.join(BACKENDS)})")
