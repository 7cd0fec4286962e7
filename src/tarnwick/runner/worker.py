"""What a worker does: builds its tactic generator once, then proves theorems one at a time,
each in a fresh environment with a fresh search, and returns one record per theorem.

The same :class:`Worker` runs in-process (the serial backend), in a worker process and in a Ray
actor, so the records do not depend on the backend. Each theorem's seed is derived from its
name and the run's seed; before each theorem the generator is reseeded with it (its ``reseed``
method when it has one) and so are the random number generators of ``random``, and of numpy
and torch when they are loaded. A generator that keeps no other state between calls then gives
the same tactics whichever worker runs the theorem, and whatever ran before. A generator with a
``bind`` method is told the theorem before its search: ``bind(task)`` with the theorem's
:class:`Task` (a generator written for LeanDojo's prover needs its file, name and position).

With ``attempts`` above 1 a theorem is searched up to that many times, each time with a fresh
search and another seed (:func:`attempt_seed`; the first attempt's is the theorem's seed), in
the same environment, until an attempt proves it (pass@k). The record keeps every attempt in
``attempts``; its own ``outcome`` and ``proof`` are the proving attempt's (else the last one's),
its ``statistics`` the sums over the attempts.
"""

from __future__ import annotations

import hashlib
import inspect
import os
import random
import sys
import time
import traceback
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, cast

from .check import mark
from .records import Attempt, Outcome, Record, Statistics, search_statistics
from .tasks import Task

__all__ = ["WorkerSetup", "Worker", "theorem_seed", "attempt_seed", "crashed_record", "Timed", "checkpoint_path",
           "combine_attempts", "START_ATTEMPTS", "start_timed_out", "SEARCH_KEYWORDS", "TACTIC_CACHE",
           "split_options"]

# Options given to ``search()`` rather than to the search class: the budgets every search class
# takes, then the settings of our base's loop, passed to a class whose ``search()`` has them.
BUDGET_KEYWORDS = ("max_tactic_runs", "max_generator_calls")
LOOP_KEYWORDS = ("keep_rollout_proofs", "shorten_runs", "tactic_cache")
SEARCH_KEYWORDS = BUDGET_KEYWORDS + LOOP_KEYWORDS
TACTIC_CACHE = 100_000  # entries of each search's cache of tactic runs, where it is on by default
ENV_METHODS = ("run_tactic_stateless",)
GENERATOR_METHODS = ("generate_tactics", "generate_tactics_with_probs", "generate_tactics_with_probs_batch")


def theorem_seed(name: str, seed: int = 0) -> int:
    """The seed of a theorem: a 63-bit number from the run's seed and the theorem's name."""
    return _seed(f"{seed}\x00{name}")


def attempt_seed(name: str, seed: int = 0, attempt: int = 0) -> int:
    """The seed of a theorem's attempt (counted from 0); attempt 0 has the theorem's seed, so a
    run of several attempts begins with the search a run of one makes."""
    if attempt == 0:
        return theorem_seed(name, seed)
    return _seed(f"{seed}\x00{name}\x00{attempt}")


def _seed(text: str) -> int:
    """A 63-bit number from ``text``."""
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:8], "big") >> 1


ATTEMPT_FIELDS = ("outcome", "proof", "statistics", "error", "seed")


def as_attempts(record: Record) -> List[Attempt]:
    """The attempts a record holds: its ``attempts``, or the record itself as one attempt."""
    attempts = record.get("attempts")
    if isinstance(attempts, list) and attempts and all(isinstance(a, dict) for a in attempts):
        return list(attempts)
    return [cast(Attempt, dict({k: record.get(k) for k in ATTEMPT_FIELDS}, attempt=0))]


def combine_attempts(record: Record, attempts: List[Attempt]) -> Record:
    """Sets a record's outcome, proof, error and statistics from its attempts (in order): the
    proving attempt's outcome and proof, else the last attempt's; statistics summed."""
    last = next((a for a in attempts if a.get("outcome") == "proved"), attempts[-1])
    record["attempts"] = attempts
    record.update({"outcome": last.get("outcome"), "proof": list(last.get("proof") or []), "error": last.get("error")})
    totals: Dict[str, float] = {}
    for a in attempts:
        stats = a.get("statistics")
        for k, v in (stats.items() if isinstance(stats, dict) else ()):
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                totals[k] = totals.get(k, 0) + v
    record["statistics"] = cast(Statistics, totals)
    if "traceback" in last:
        record["traceback"] = last["traceback"]
    return record


def reseed(generator: Any, seed: int) -> None:
    random.seed(seed)
    numpy = sys.modules.get("numpy")
    if numpy is not None:
        numpy.random.seed(seed % 2**32)
    torch = sys.modules.get("torch")
    if torch is not None and hasattr(torch, "manual_seed"):
        torch.manual_seed(seed)
    method = getattr(generator, "reseed", None)
    if callable(method):
        method(seed)


class Timed:
    """Stands in for an environment or a generator and adds up the seconds spent in the named
    methods. Everything else is the target's."""

    def __init__(self, target: Any, methods):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "seconds", 0.0)
        for name in methods:
            if callable(getattr(target, name, None)):
                object.__setattr__(self, name, self._timed(name))

    def _timed(self, name: str):
        method = getattr(self._target, name)

        def call(*args, **kwargs):
            started = time.perf_counter()
            try:
                return method(*args, **kwargs)
            finally:
                object.__setattr__(self, "seconds", self.seconds + time.perf_counter() - started)
        call.__name__ = name
        return call

    def __getattr__(self, name):
        return getattr(self._target, name)

    def __setattr__(self, name, value):
        setattr(self._target, name, value)

    def __reduce__(self):  # a search pickled with its collaborators keeps the real ones
        return (_identity, (self._target,))


def _identity(x):
    return x


def _search_parameters(cls) -> Optional[set]:
    """The keywords ``cls.search`` names, or None when it takes any (``**kwargs``) or says not."""
    try:
        params = inspect.signature(cls.search).parameters.values()
    except (TypeError, ValueError, AttributeError):
        return None
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params):
        return None
    return {p.name for p in params}


def split_options(cls, options: Dict[str, Any]):
    """``options`` split into the constructor's keywords and ``search()``'s. A budget goes to
    ``search()`` when it is set (not 0) or ``search()`` names it; the loop's settings only when
    ``search()`` takes them (a search without them, such as one without rollouts, runs
    without)."""
    known = _search_parameters(cls)

    def takes(k):
        return known is None or k in known

    constructor = {k: v for k, v in options.items() if k not in SEARCH_KEYWORDS}
    search = {k: v for k, v in options.items()
              if (k in BUDGET_KEYWORDS and (v or takes(k))) or (k in LOOP_KEYWORDS and takes(k))}
    return constructor, search


@dataclass
class WorkerSetup:
    """Everything a worker is built from; pickled to worker processes and Ray actors.

    ``env_factory(task)`` gives the environment of one theorem: an object with
    ``run_tactic_stateless`` and ``initial_state``, or a context manager that gives one (it is
    entered before the search and left after). ``generator_factory()`` gives the tactic
    generator, once per worker. ``search_options`` are the search class's constructor keywords,
    and the keywords of its ``search()`` named in ``SEARCH_KEYWORDS`` (budgets in tactic runs
    and generator calls, the loop's settings), which are passed there instead.
    """

    env_factory: Callable[[Task], Any]
    generator_factory: Callable[[], Any]
    search_options: Dict[str, Any] = field(default_factory=dict)
    seed: int = 0
    search_class: Any = None              # default: MCTS_GuidedRollout
    checkpoint_dir: Optional[str] = None
    checkpoint_every: float = 600.0       # seconds between checkpoints of one theorem's search
    progress_interval: float = 0.5
    attempts: int = 1                     # searches of a theorem until one proves it
    attempts_done: Dict[str, int] = field(default_factory=dict)  # attempts an earlier run made, by name
    check: bool = False                   # check each proof found in Lean (env_factory.checker())


NAME_BYTES = 120  # of a theorem's name in its checkpoint's file name: well inside the usual 255


def checkpoint_path(directory: str, name: str) -> str:
    """The checkpoint file of a theorem: its name made safe and cut to at most NAME_BYTES bytes
    of UTF-8, then a hash of the whole name, so that different names never share a file."""
    safe = "".join(c if c.isalnum() or c in "._-" else "_" for c in name)
    safe = safe.encode("utf-8")[:NAME_BYTES].decode("utf-8", "ignore")
    return os.path.join(directory, f"{safe}-{hashlib.sha1(name.encode('utf-8')).hexdigest()[:10]}.ckpt")


from tarnwick.errors import one_line as _error_text  # noqa: E402  (an error as records show it)


def _base_record(task: Task, seed: int) -> Record:
    return {"name": task.name, "outcome": None, "proof": [], "statistics": None, "error": None,
            "seed": seed, "theorem": task.identity()}


def crashed_record(task: Task, seed: int, error: str, elapsed: Optional[float] = None) -> Record:
    """The record of a theorem whose worker died."""
    record = _base_record(task, theorem_seed(task.name, seed))
    record.update({"outcome": "crashed", "error": error})
    if elapsed is not None:
        record["statistics"] = {"elapsed": elapsed}
    return record


START_ATTEMPTS = 3  # starts of a theorem's environment, when each one before timed out


def start_timed_out(exc: Optional[BaseException]) -> bool:
    """Whether an environment's start failed by running out of time (a busy machine, a slow
    disk) rather than for a reason of the theorem's own: a TimeoutError, or LeanDojo's
    "Timeout during initialization", raised or met on the way (as a cause or context)."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, TimeoutError) or type(exc).__name__ in ("DojoTacticTimeoutError", "TIMEOUT"):
            return True
        if "timeout during initialization" in str(exc).lower():
            return True
        exc = exc.__cause__ or exc.__context__
    return False


def _leave(made, inside: bool) -> None:
    """Leave an environment whose start failed after it was entered."""
    if inside:
        try:
            made.__exit__(None, None, None)
        except Exception:
            pass


class Worker:
    def __init__(self, setup: WorkerSetup):
        self.setup = setup
        cls = setup.search_class
        if cls is None:
            from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout as cls
        self.search_class = cls
        self.generator = setup.generator_factory()  # once: a model loads once per worker
        self._checker = None                         # made on the first proof to check

    def run(self, task: Task) -> Record:
        """Proves one theorem; never raises for what goes wrong with the theorem (the record
        says it), only for KeyboardInterrupt and the like."""
        seed = theorem_seed(task.name, self.setup.seed)
        record = _base_record(task, seed)
        started = time.perf_counter()
        made: Any  # what the environment factory made: the environment, or a context giving it
        for starts in range(1, START_ATTEMPTS + 1):
            made, inside = None, False
            try:
                made = self.setup.env_factory(task)
                entered = hasattr(made, "__enter__") and hasattr(made, "__exit__")
                env = made.__enter__() if entered else made
                inside = entered
                initial = env.initial_state
                break
            except ImportError as e:  # this worker lacks a package: not the theorem's fault, so run it again
                _leave(made, inside)
                record.update({"outcome": "error", "error": _error_text(e), "statistics": {"elapsed": 0.0}})
                return record
            except Exception as e:
                _leave(made, inside)
                if start_timed_out(e):
                    if starts < START_ATTEMPTS:
                        continue  # a busy machine: try again
                    # Not the theorem's fault either: the record is not final, and --resume runs it again.
                    record.update({"outcome": "error",
                                   "error": f"{_error_text(e)} (the start timed out {starts} times)",
                                   "statistics": {"elapsed": 0.0, "env_start": time.perf_counter() - started},
                                   "env_starts": starts})
                    return record
                record.update({"outcome": "init_error", "error": _error_text(e),
                               "statistics": {"elapsed": 0.0, "env_start": time.perf_counter() - started}})
                if starts > 1:
                    record["env_starts"] = starts
                return record
        if starts > 1:
            record["env_starts"] = starts
        env_start = time.perf_counter() - started
        try:
            first = self.setup.attempts_done.get(task.name, 0)
            if self.setup.attempts <= 1 and first == 0:
                self._attempt(task, env, initial, seed, record)
            else:
                attempts = []
                for number in range(first, max(self.setup.attempts, first + 1)):
                    attempt: Attempt = {"attempt": number, "seed": attempt_seed(task.name, self.setup.seed, number),
                               "outcome": None, "proof": [], "statistics": None, "error": None}
                    self._attempt(task, env, initial, attempt["seed"], attempt, number)
                    attempts.append(attempt)
                    if attempt["outcome"] in ("proved", "error"):  # an error would recur: run again later
                        break
                combine_attempts(record, attempts)
            self._write_proof(env, record)
        except Exception as e:
            record.update({"outcome": "error", "error": _error_text(e), "traceback": traceback.format_exc(limit=20)})
        finally:
            if entered:
                try:
                    made.__exit__(None, None, None)
                except Exception as e:  # the result stands; say what went wrong in closing
                    record["close_error"] = _error_text(e)
        statistics = record.get("statistics")
        if isinstance(statistics, dict):
            statistics["env_start"] = env_start
        return record

    # ------------------------------------------------------------------------------ proofs

    def _write_proof(self, env, record: Record) -> None:
        """An environment that writes proofs as Lean source (``proof_source(tactics)``) gets the
        proof found into the record as ``lean``; with ``check``, the proof is checked in Lean and
        a proof that does not check is recorded as ``check_failed``."""
        writer = getattr(env, "proof_source", None)
        if record["outcome"] != "proved" or not callable(writer):
            return
        record["lean"] = writer(record["proof"])
        if not self.setup.check:
            return
        if self._checker is None:
            make = getattr(self.setup.env_factory, "checker", None)
            if not callable(make):
                record.update({"checked": False, "check_error": "this environment has no proof checker"})
                return
            self._checker = make()
        result = self._checker.check_source(record["lean"], getattr(env, "header", "") or "")
        mark(cast(Dict[str, Any], record), result.ok, result.error)

    # ------------------------------------------------------------------------------ search

    def _attempt(self, task: Task, env, initial, seed: int, record: Attempt, attempt: int = 0) -> None:
        try:
            self._search(task, env, initial, seed, record, attempt)
        except Exception as e:
            record.update({"outcome": "error", "error": _error_text(e), "traceback": traceback.format_exc(limit=20)})

    def _search(self, task: Task, env, initial, seed: int, record: Attempt, attempt: int = 0) -> None:
        from . import checkpoint as ckpt

        bind = getattr(self.generator, "bind", None)
        if callable(bind):
            bind(task)
        reseed(self.generator, seed)
        timed_env = Timed(env, ENV_METHODS)
        timed_gen = Timed(self.generator, GENERATOR_METHODS)
        constructor, search_kwargs = split_options(self.search_class, self.setup.search_options)
        search = self.search_class(timed_env, timed_gen, **constructor)
        key = task.name if attempt == 0 else f"{task.name}#attempt{attempt}"
        path = checkpoint_path(self.setup.checkpoint_dir, key) if self.setup.checkpoint_dir else None
        carried = {"env_time": 0.0, "generator_time": 0.0}
        resume = None
        spent = None  # a resumed search whose time budget is used up: its saved statistics
        if path is not None and os.path.lexists(path):
            try:
                saved = ckpt.load(path, theorem=task.identity(), settings=ckpt.search_settings(search),
                                  env=timed_env, transformer=timed_gen)
            except ckpt.CheckpointError as e:  # search afresh, keeping the file for a look
                try:
                    note = f"{e}; moved to {ckpt.set_aside(path)}"
                except (OSError, ckpt.CheckpointError) as aside:
                    note = f"{e}; it could not be moved aside ({_error_text(aside)})"
                record["checkpoint_set_aside"] = note
            else:
                search = saved.search
                resume = saved.search_result() or True
                for k in carried:
                    carried[k] = float(saved.header.get("extra", {}).get(k, 0.0))
                record["resumed_from"] = saved.header.get("statistics")
                # The time budget covers all the runs of the theorem, as the recorded time does.
                budget = float(search.max_time)
                before = float(saved.header["statistics"]["elapsed"]) if saved.statistics is not None else 0.0
                if budget > 0:
                    if before >= budget:
                        spent = saved.statistics
                    else:
                        search.max_time = budget - before

        def times():
            return {"env_time": carried["env_time"] + timed_env.seconds,
                    "generator_time": carried["generator_time"] + timed_gen.seconds}

        progress = None
        if path is not None:
            last = [time.monotonic()]

            def progress(snapshot):
                if time.monotonic() - last[0] < self.setup.checkpoint_every:
                    return
                try:
                    ckpt.save(path, ckpt.snapshot_search(search), snapshot, theorem=task.identity(),
                              extra=times())
                except Exception as e:  # a full disk must not end the search
                    record["checkpoint_error"] = _error_text(e)
                last[0] = time.monotonic()

        kwargs: Dict[str, Any] = dict(search_kwargs)
        if progress is not None:
            kwargs.update(progress=progress, progress_interval=min(self.setup.progress_interval,
                                                                   self.setup.checkpoint_every))
        if spent is not None:
            from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import SearchResult
            result = SearchResult(("timeout", []) + tuple(spent[2:]))
        elif resume is not None:
            result = search.search(None, resume=resume, **kwargs)
        else:
            result = search.search(initial, **kwargs)
        stats = cast(Statistics, {k: getattr(result, k) for k in search_statistics() if k != "elapsed"})
        # a search class may not count these
        cache_hits, shortening_runs = getattr(result, "cache_hits", None), getattr(result, "shortening_runs", None)
        if cache_hits is not None:
            stats["cache_hits"] = cache_hits
        if shortening_runs is not None:
            stats["shortening_runs"] = shortening_runs
        stats.update(times())
        stats["elapsed"] = result.elapsed
        record.update({"outcome": cast(Outcome, str(result.outcome)), "proof": [str(t) for t in (result.proof or [])],
                       "statistics": stats})
        if path is not None and os.path.lexists(path):
            try:
                os.unlink(path)  # the record now says what the checkpoint would have
            except OSError as e:  # the result stands
                record["checkpoint_error"] = f"cannot remove the checkpoint {path}: {e.strerror or e}"
