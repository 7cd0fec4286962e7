"""The ``ray`` backend: Ray actors on a local or remote Ray cluster, one per worker.

Each actor has one call in flight at a time: ``ready()`` while it starts (it builds its
:class:`~tarnwick.runner.Worker` there), then ``run(task)`` for each theorem it is given. The
call's result, or the error Ray raises in its place, tells what became of the actor.
"""

from __future__ import annotations

import math
import numbers
import os
import signal
from typing import Dict, Hashable, Iterable, Iterator, NamedTuple, Optional, Sequence

from tarnwick.errors import WorkerStartError, first_line
from tarnwick.limits import WEIGHT, WEIGHT_OR_ZERO, Range

from ..tasks import Task
from ..worker import Worker, WorkerSetup
from .base import Backend, check_workers
from .scheduler import Died, Done, Failed, Ready, Scheduler, StartFailed
from ..records import Record

__all__ = ["RayBackend"]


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
        assert self.worker is not None, "ready() makes the worker first"
        return self.worker.run(task)


def _import_ray():
    try:
        import ray
    except ImportError:
        raise WorkerStartError("the ray backend needs Ray: pip install 'tarnwick[ray]'") from None
    return ray


def _number(name: str, value, numbers_in: Range) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {value!r}")
    if not math.isfinite(value) or not numbers_in.holds(float(value)):
        least = "of 0 or more" if numbers_in.allow_zero else "above 0"
        raise ValueError(f"{name} must be a finite number {least}, at most {numbers_in.most:g}, not {value!r}")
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


class _Call(NamedTuple):
    """An actor's call in flight: ``ready()`` while it starts, else ``run(task)``."""
    actor: Hashable
    starting: bool


class _RayPool:
    """The scheduler's pool of Ray actors."""

    def __init__(self, ray, remote, setup_ref):
        from ray.exceptions import RayActorError, RayTaskError

        self.ray = ray
        self.remote = remote
        self.setup_ref = setup_ref
        self.actor_error, self.task_error = RayActorError, RayTaskError
        self.calls: Dict[object, _Call] = {}  # future -> the call it answers

    def start(self):
        actor = self.remote.remote(self.setup_ref)
        self.calls[actor.ready.remote()] = _Call(actor, starting=True)
        return actor

    def give(self, actor, task: Task) -> bool:
        self.calls[actor.run.remote(task)] = _Call(actor, starting=False)
        return True

    def kill(self, actor) -> None:
        self.ray.kill(actor, no_restart=True)

    retire = kill

    def wait(self, actors: Iterable, timeout: float):
        done, _ = self.ray.wait(list(self.calls), num_returns=1, timeout=timeout)
        if not done:
            return None
        return self._events(done)

    def _events(self, done) -> Iterator:
        for future in done:
            actor, starting = self.calls.pop(future)
            try:
                value = self.ray.get(future)
            except self.actor_error as e:
                cause = first_line(str(e))
                yield Died(actor, starting_error=f"Ray workers die while starting ({e})",
                           error="the worker died" + (f" ({cause})" if cause else ""))
                continue
            except self.task_error as e:
                if starting:
                    yield StartFailed(actor, f"a Ray worker cannot start: {e}")
                else:
                    yield Failed(actor, first_line(f"the worker failed: {e}"))
                continue
            yield Ready(actor) if starting else Done(actor, value)

    def close(self, actors: Iterable, finished: bool) -> None:
        for actor in actors:
            try:
                self.ray.kill(actor, no_restart=True)
            except Exception:
                pass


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
        check_workers(workers)
        self.workers = workers
        self.address = address
        self.cpus_per_worker = _number("cpus_per_worker", cpus_per_worker, WEIGHT)
        self.gpus_per_worker = _number("gpus_per_worker", gpus_per_worker, WEIGHT_OR_ZERO)
        self.init_options = dict(init_options or {})

    def describe(self) -> dict:
        return {**super().describe(), "address": self.address, "cpus_per_worker": self.cpus_per_worker,
                "gpus_per_worker": self.gpus_per_worker}

    def run(self, setup, tasks, *, kill_after=None, tick=0.5):
        if not tasks:
            return
        ray = _import_ray()
        connected_here = not ray.is_initialized()
        if connected_here:
            options = dict(self.init_options)
            options.setdefault("include_dashboard", False)
            options.setdefault("log_to_driver", False)
            ray.init(address=self.address, **options)
        try:
            self._check_cluster(ray)
            remote = ray.remote(num_cpus=self.cpus_per_worker, num_gpus=self.gpus_per_worker, max_restarts=0,
                                max_task_retries=0)(_RayWorker)
            pool = _RayPool(ray, remote, ray.put(setup))
            if not self.workers:
                cpus = ray.cluster_resources().get("CPU", 1)
                self.workers = max(1, int(cpus // self.cpus_per_worker))
            scheduler = Scheduler(pool, tasks, workers=self.workers, seed=setup.seed, kill_after=kill_after,
                                  tick=tick, no_worker_error="no Ray worker could start")
            yield from scheduler.run()
        finally:
            if connected_here:
                ray.shutdown()

    def _check_cluster(self, ray) -> None:
        """Fails at once if no node of the cluster can hold a worker: Ray would wait for such a
        node for good, without a word."""
        wanted = {"CPU": (self.cpus_per_worker, "cpus_per_worker")}
        if self.gpus_per_worker:
            wanted["GPU"] = (self.gpus_per_worker, "gpus_per_worker")
        try:
            nodes = ray.nodes()
        except Exception:  # a connection that cannot list the nodes: Ray places the actors as it can
            nodes = None
        missing = _missing_resources(nodes, wanted) if nodes else None
        if missing:
            raise WorkerStartError(missing)
