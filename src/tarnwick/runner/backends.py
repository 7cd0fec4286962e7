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
"""

from __future__ import annotations

import collections
import math
import multiprocessing
import numbers
import os
import signal
import sys
import time
import traceback
from multiprocessing.connection import wait as wait_for
from typing import Deque, Dict, Generator, List, Optional, Sequence, cast

from .lifeline import guard_worker, ignore_sigint, kill_tree, sigint_deferred
from .records import Record
from .tasks import Task
from .worker import Worker, WorkerSetup, crashed_record

__all__ = ["Backend", "SerialBackend", "ProcessBackend", "RayBackend", "WorkerStartError", "make_backend",
           "BACKENDS", "default_workers"]

BACKENDS = ("serial", "process", "ray")
MAX_START_FAILURES = 3  # worker starts in a row that fail: no more are tried
START_RETRY_DELAY = 0.5  # seconds before the first new start after a failed one (doubled after each)


from tarnwick.errors import WorkerStartError, first_line  # noqa: E402  (the package's errors, defined together)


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
            tick: float = 0.5) -> Generator[Optional[Record], None, None]:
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
        self.ready = False
        self.task: Optional[Task] = None
        self.given = 0.0
        self.killed_after: Optional[float] = None

    def give(self, task: Optional[Task]) -> None:
        self.task, self.given = task, time.monotonic()
        self.conn.send(task)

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


# Imported once by the fork server, so that each worker forked from it starts at once (with
# LeanDojo installed, importing the package takes more than a second).
PRELOAD = ["tarnwick.runner.worker", "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy"]

# The exit status of a worker process that found itself running prove_many while it started:
# the main script was imported again (as spawn and the fork server do) and calls prove_many at
# its top level.
UNGUARDED_MAIN_STATUS = 87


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


def _start_delay(failures: int) -> float:
    """Seconds before starting a worker again after ``failures`` failed starts in a row."""
    return min(START_RETRY_DELAY * 2 ** (failures - 1), 10.0)


class ProcessBackend(Backend):
    """A pool of worker processes on this machine (``multiprocessing``; nothing to install).
    Workers are forked from a fork server (a clean process that has imported the package once),
    or spawned where there is none; either way they get this process's environment variables
    and working directory as they are when the worker starts. A worker that fails to start is
    started again after a pause, up to ``MAX_START_FAILURES`` failures in a row; the run goes on
    with the workers that did start, and fails only when none is left."""

    name = "process"

    def __init__(self, workers: Optional[int] = None, start_method: Optional[str] = None):
        if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)):
            raise TypeError(f"workers must be a whole number or None, not {workers!r}")
        if workers is not None and workers < 1:
            raise ValueError(f"workers must be 1 or more, not {workers!r}")
        methods = multiprocessing.get_all_start_methods()
        if start_method is not None and start_method not in methods:
            raise ValueError(f"start_method must be one of {', '.join(methods)}, not {start_method!r}")
        self.workers = workers or default_workers()
        self.start_method = start_method or _default_start_method()

    def describe(self) -> dict:
        return {"backend": self.name, "workers": self.workers, "start_method": self.start_method}

    def run(self, setup, tasks, *, kill_after=None, tick=0.5):
        ctx = multiprocessing.get_context(self.start_method)
        if self.start_method == "forkserver":
            ctx.set_forkserver_preload(PRELOAD)
        if self.start_method != "fork" and hasattr(signal, "pthread_sigmask"):
            # Started first, as starting it lifts any block of SIGINT (see sigint_deferred).
            from multiprocessing import resource_tracker
            resource_tracker.ensure_running()
        pending: Deque[Task] = collections.deque(tasks)
        slots: List[_Slot] = []
        failures = 0            # starts in a row that failed
        owed = 0                # workers to start again once start_at has come
        start_at = 0.0
        last_failure = ""
        finished = False

        def start(count):
            for _ in range(count):
                with sigint_deferred():  # a Ctrl-C meanwhile arrives once the slot is in the list
                    slots.append(_Slot(ctx, setup))

        def failed_start(text):
            nonlocal failures, owed, start_at, last_failure
            failures += 1
            last_failure = text
            if failures < MAX_START_FAILURES:
                owed += 1
                start_at = time.monotonic() + _start_delay(failures)
            else:
                owed = 0  # go on with the workers there are

        try:
            start(min(self.workers, len(pending)))
            while True:
                if owed and time.monotonic() >= start_at:
                    start(min(owed, len(pending)))
                    owed = 0
                if not pending:
                    owed = 0
                if not slots:
                    if not owed:
                        break
                    time.sleep(max(0.0, min(tick, start_at - time.monotonic())))
                    yield None
                    continue
                waitables: Dict[object, _Slot] = {}
                for s in slots:
                    waitables[s.conn] = s
                    waitables[s.proc.sentinel] = s
                timeout = tick
                if owed:
                    timeout = max(0.0, min(timeout, start_at - time.monotonic()))
                if kill_after is not None:
                    now = time.monotonic()
                    for s in slots:
                        if s.task is not None and s.killed_after is None:
                            left = s.given + kill_after - now
                            if left <= 0:
                                s.killed_after = now - s.given
                                s.kill()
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
                            slots.remove(slot)
                            slot.end(graceful=True)
                            failed_start(f"a worker cannot start:\n{value}".rstrip())
                            continue
                        if kind == "ready":
                            slot.ready, failures = True, 0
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
                    slot.lifeline.close()
                    if not slot.ready:
                        if slot.proc.exitcode == UNGUARDED_MAIN_STATUS:
                            raise WorkerStartError(_unguarded_main_text())
                        failed_start(f"workers die while starting ({_death_text(slot.proc.exitcode)})")
                        continue
                    if slot.task is not None:
                        error = (_killed_text(slot.killed_after) if slot.killed_after is not None
                                 else _death_text(slot.proc.exitcode))
                        yield crashed_record(slot.task, setup.seed, error, time.monotonic() - slot.given)
                    if pending:
                        start(1)
            if pending:
                raise WorkerStartError(last_failure or "no worker could start")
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

    def run(self, task: Task) -> Record:
        return cast(Worker, self.worker).run(task)  # made by ready()


def _import_ray():
    try:
        import ray
    except ImportError:
        raise WorkerStartError("the ray backend needs Ray: pip install 'tarnwick[ray]'") from None
    return ray


def _number(name: str, value, least: float, *, allow_least: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {value!r}")
    if not math.isfinite(value) or value < least or (value == least and not allow_least):
        raise ValueError(f"{name} must be a finite number {'of' if allow_least else 'above'} {least:g}"
                         f"{' or more' if allow_least else ''}, not {value!r}")
    return float(value)


def _missing_resources(nodes: Sequence[dict], wanted: Dict[str, tuple]) -> Optional[str]:
    """Why no live node of a Ray cluster can hold one worker (``wanted``: resource -> (amount,
    the option that asks for it)); None if one can."""
    held = [n.get("Resources") or {} for n in nodes if n.get("Alive", True)]
    if any(all(r.get(k, 0) >= amount for k, (amount, _) in wanted.items()) for r in held):
        return None
    short = []
    for k, (amount, option) in wanted.items():
        most = max((r.get(k, 0) for r in held), default=0)
        if most < amount:
            short.append(f"{amount:g} {k} ({option}={amount:g}), but no node of the cluster has more than {most:g}")
    if not short:
        asked = " and ".join(f"{amount:g} {k}" for k, (amount, _) in wanted.items())
        short.append(f"{asked} on one node, but no node of the cluster has all of them")
    return "the Ray cluster cannot hold a worker: each worker asks for " + "; ".join(short)


class RayBackend(Backend):
    """Ray actors, one per worker. Uses the Ray instance this process is connected to;
    otherwise connects with ``ray.init(address=address, **init_options)`` (no address: a local
    instance, or the cluster that ``RAY_ADDRESS`` names) and disconnects at the end.
    ``workers`` defaults to the cluster's CPUs divided by ``cpus_per_worker``;
    ``gpus_per_worker`` may be a fraction (several workers share one GPU). A run on a cluster
    none of whose nodes has the CPUs and GPUs of one worker fails at once (WorkerStartError).
    Workers that fail to start are started again, as with the process backend."""

    name = "ray"

    def __init__(self, workers: Optional[int] = None, address: Optional[str] = None,
                 cpus_per_worker: float = 1.0, gpus_per_worker: float = 0.0, init_options: Optional[dict] = None):
        if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int)):
            raise TypeError(f"workers must be a whole number or None, not {workers!r}")
        if workers is not None and workers < 1:
            raise ValueError(f"workers must be 1 or more, not {workers!r}")
        self.workers = workers
        self.address = address
        self.cpus_per_worker = _number("cpus_per_worker", cpus_per_worker, 0, allow_least=False)
        self.gpus_per_worker = _number("gpus_per_worker", gpus_per_worker, 0, allow_least=True)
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
        pending: Deque[Task] = collections.deque(tasks)
        flying: Dict[object, list] = {}   # future -> [actor, task, given, killed_after]
        actors = set()
        failures = 0
        owed = 0
        start_at = 0.0
        last_failure = ""

        try:
            wanted = {"CPU": (self.cpus_per_worker, "cpus_per_worker")}
            if self.gpus_per_worker:
                wanted["GPU"] = (self.gpus_per_worker, "gpus_per_worker")
            try:
                nodes = ray.nodes()
            except Exception:  # a connection that cannot list the nodes: Ray places the actors as it can
                nodes = None
            missing = _missing_resources(nodes, wanted) if nodes else None
            if missing:  # Ray would wait for such a node for good, without a word
                raise WorkerStartError(missing)
            remote = ray.remote(num_cpus=self.cpus_per_worker, num_gpus=self.gpus_per_worker, max_restarts=0,
                                max_task_retries=0)(_RayWorker)
            setup_ref = ray.put(setup)
            count = self.workers
            if not count:
                cpus = ray.cluster_resources().get("CPU", 1)
                count = max(1, int(cpus // self.cpus_per_worker))
            self.workers = count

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

            def failed_start(text):
                nonlocal failures, owed, start_at, last_failure
                failures += 1
                last_failure = text
                if failures < MAX_START_FAILURES:
                    owed += 1
                    start_at = time.monotonic() + _start_delay(failures)
                else:
                    owed = 0

            for _ in range(min(count, len(pending))):
                start()
            while True:
                if owed and time.monotonic() >= start_at:
                    for _ in range(min(owed, len(pending))):
                        start()
                    owed = 0
                if not pending:
                    owed = 0
                if not flying:
                    if not owed:
                        break
                    time.sleep(max(0.0, min(tick, start_at - time.monotonic())))
                    yield None
                    continue
                timeout = tick
                if owed:
                    timeout = max(0.0, min(timeout, start_at - time.monotonic()))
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
                            failed_start(f"Ray workers die while starting ({e})")
                            continue
                        error = _killed_text(killed_after) if killed_after is not None else "the worker died"
                        cause = first_line(str(e))
                        if killed_after is None and cause:
                            error += f" ({cause})"
                        yield crashed_record(task, setup.seed, error, time.monotonic() - given)
                        if pending:
                            start()
                        continue
                    except RayTaskError as e:
                        if task is None:
                            retire(actor)
                            failed_start(f"a Ray worker cannot start: {e}")
                            continue
                        record = crashed_record(task, setup.seed, first_line(f"the worker failed: {e}"))
                        record["outcome"] = "error"
                        value = record
                    if task is None:
                        failures = 0
                    else:
                        yield value
                    if pending:
                        give(actor)
                    else:
                        retire(actor)
            if pending:
                raise WorkerStartError(last_failure or "no Ray worker could start")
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
