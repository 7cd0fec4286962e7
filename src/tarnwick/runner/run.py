"""``prove_many``: a set of theorems through one backend, into one results file."""

from __future__ import annotations

import inspect
import os
import re
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, TextIO, Union

import tarnwick

from .backends import Backend, WorkerStartError, make_backend
from .checkpoint import SETTINGS
from .factories import HeuristicGeneratorFactory, TaskEnvFactory
from .progress import ProgressBar
from .results import ResultsFile, ResultsFileError, Summary, latest_records, summarize
from .tasks import Task, propositional_tasks, read_tasks
from .worker import SEARCH_KEYWORDS, TACTIC_CACHE, WorkerSetup

__all__ = ["prove_many", "RunReport", "DEFAULT_SEARCH_OPTIONS", "TACTIC_CACHE"]

DEFAULT_SEARCH_OPTIONS = {"max_time": 60.0, "max_tree_nodes": 10000, "tactic_cache": TACTIC_CACHE}


@dataclass
class RunReport:
    """What a run did. ``records`` are this run's; ``summary`` covers every theorem of the run,
    counting those an earlier run finished (``resumed``) by their records in the file."""

    records: List[dict]
    summary: Summary
    resumed: int = 0
    interrupted: bool = False
    elapsed: float = 0.0
    results: Optional[str] = None
    not_finished: List[str] = field(default_factory=list)

    @property
    def pass_rate(self) -> Optional[float]:
        return self.summary.pass_rate


def _tasks(theorems) -> List[Task]:
    if isinstance(theorems, (str, os.PathLike)):
        return read_tasks(theorems)
    tasks: List[Task] = []
    for t in theorems:
        if isinstance(t, Task):
            tasks.append(t)
        elif hasattr(t, "formula") and hasattr(t, "name"):
            tasks.extend(propositional_tasks([t]))
        else:
            raise TypeError(f"not a theorem: {t!r} (give Task objects, prover Theorems or a file's path)")
    seen = set()
    for t in tasks:
        if t.name in seen:
            raise ValueError(f"the theorem name '{t.name}' is used twice")
        seen.add(t.name)
    return tasks


def describe(obj) -> str:
    """A description of a factory that is the same in every run: a function or class by its
    qualified name, anything else by its repr without memory addresses."""
    if inspect.isclass(obj) or inspect.isfunction(obj) or inspect.isbuiltin(obj):
        return f"{obj.__module__}.{obj.__qualname__}"
    return re.sub(r" at 0x[0-9a-fA-F]+", "", repr(obj))


def _check_resume(previous_runs: Sequence[dict], header: dict, path: str) -> None:
    if not previous_runs:
        return
    first = previous_runs[0]
    diffs = [f"{key}: {first.get(key)!r} before, {header[key]!r} now" for key in ("search", "seed", "generator")
             if key in first and first.get(key) != header[key]]
    if diffs:
        raise ResultsFileError(f"{path} was started with other settings ({'; '.join(diffs)}); resume it with "
                               "the same settings, or write to another results file")


def prove_many(theorems: Union[Iterable, str, os.PathLike],
               env_factory: Optional[Callable[[Task], Any]] = None,
               generator_factory: Optional[Callable[[], Any]] = None,
               search_options: Optional[Dict[str, Any]] = None,
               *, backend: Union[str, Backend] = "process", workers: Optional[int] = None,
               results: Union[str, os.PathLike, None] = None, resume: bool = False, overwrite: bool = False,
               seed: int = 0, search_class=None, checkpoint_dir: Union[str, os.PathLike, None] = None,
               checkpoint_every: float = 600.0, kill_after: Union[float, str, None] = "auto",
               progress: Union[bool, TextIO, None] = None,
               on_record: Optional[Callable[[dict], None]] = None, **backend_options) -> RunReport:
    """Proves each theorem and returns a :class:`RunReport`.

    ``theorems``: Task objects, the example prover's Theorems, or the path of a theorem file.
    ``env_factory(task)`` and ``generator_factory()`` default to the example prover's for
    propositional theorems and LeanDojo's for Lean ones, with the heuristic generator.
    ``search_options``: keywords of the search class (``max_time``, ``max_tree_nodes``,
    ``batch_size``, ``num_tactics_to_expand``, ``max_rollout_depth``, ``exploration_weight``),
    the budget of each theorem, and those of its ``search()``: ``max_tactic_runs`` and
    ``max_generator_calls`` (0: no limit), ``keep_rollout_proofs``, ``shorten_runs`` and
    ``tactic_cache`` (entries; on by default here, 0 turns it off). ``backend``: "serial",
    "process" (the default), "ray", or a Backend; further keywords go to it (``address``,
    ``gpus_per_worker``, ``start_method``...).
    ``results``: the JSON-lines file each record is appended to as it ends; ``resume`` skips
    the theorems it already has a finished record for; ``overwrite`` starts it anew.
    ``checkpoint_dir``: save each running search every ``checkpoint_every`` seconds there, and
    continue from a saved one. An ``env_factory`` with a ``check(tasks)`` method is asked first
    whether the theorems can run here (ImportError: they cannot; WorkerStartError is raised).
    ``kill_after``: seconds after which a worker that has not
    finished its theorem is killed and the theorem recorded as crashed ("auto": twice the time
    budget plus five minutes; None: never). ``progress``: a stream for the progress bar (True:
    standard error; None: standard error when it is a terminal). Ctrl-C stops the run: the
    workers are ended and the report says ``interrupted``.
    """
    started = time.monotonic()
    tasks = _tasks(theorems)
    options = dict(DEFAULT_SEARCH_OPTIONS)
    options.update(search_options or {})
    known = SETTINGS + SEARCH_KEYWORDS
    unknown = sorted(set(options) - set(known))
    if unknown:
        raise ValueError(f"unknown search options: {', '.join(unknown)} (known: {', '.join(known)})")
    for k in ("max_tactic_runs", "max_generator_calls", "shorten_runs", "tactic_cache"):
        v = options.get(k, 0)
        if isinstance(v, bool) or not isinstance(v, int) or v < 0:
            raise ValueError(f"search option {k} must be a whole number from 0 up (0: none), not {v!r}")
    if resume and overwrite:
        raise ValueError("resume and overwrite exclude each other")
    env_factory = env_factory if env_factory is not None else TaskEnvFactory()
    generator_factory = generator_factory if generator_factory is not None else HeuristicGeneratorFactory()
    check = getattr(env_factory, "check", None)
    if callable(check):
        try:
            check(tasks)
        except ImportError as e:
            raise WorkerStartError(str(e)) from None
    runner = make_backend(backend, workers, **backend_options)
    if checkpoint_dir is not None:
        os.makedirs(checkpoint_dir, exist_ok=True)
    setup = WorkerSetup(env_factory, generator_factory, options, seed=seed, search_class=search_class,
                      checkpoint_dir=os.fspath(checkpoint_dir) if checkpoint_dir is not None else None,
                      checkpoint_every=checkpoint_every)
    if kill_after == "auto":
        budget = float(options.get("max_time") or 0)
        kill_after = 2 * budget + 300 if budget > 0 else None

    file = ResultsFile(results, "resume" if resume else "overwrite" if overwrite else "new") if results else None
    header = {"tarnwick": tarnwick.__version__, "started": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
              "search": options, "seed": seed, "generator": describe(generator_factory), "env": describe(env_factory),
              **runner.describe(), "theorems": len(tasks), "kill_after": kill_after}
    done_before: Dict[str, dict] = {}
    try:
        if file is not None:
            _check_resume(file.previous.runs, header, file.path)
            if resume:
                done_before = {n: r for n, r in file.finished().items() if n in {t.name for t in tasks}}
            file.append({"run": header})
    except BaseException:
        if file is not None:
            file.close()
        raise
    todo = [t for t in tasks if t.name not in done_before]

    stream = sys.stderr if progress is True or progress is None else progress
    if progress is None and not (hasattr(stream, "isatty") and stream.isatty()):
        stream = None
    if progress is False:
        stream = None
    bar = ProgressBar(stream, len(tasks), len(done_before),
                      sum(r["outcome"] == "proved" for r in done_before.values())) if stream is not None else None

    records: List[dict] = []
    interrupted = False
    events = runner.run(setup, todo, kill_after=kill_after)
    try:
        if bar is not None:
            bar.draw(force=True)
        for record in events:
            if record is None:
                if bar is not None:
                    bar.draw()
                continue
            records.append(record)
            if file is not None:
                file.append(record)
            if bar is not None:
                bar.add(record)
            if on_record is not None:
                on_record(record)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        try:
            events.close()
        finally:
            if bar is not None:
                bar.clear()
            if file is not None:
                file.close()
    latest = dict(done_before)
    latest.update(latest_records(records))
    summary = summarize(latest[t.name] for t in tasks if t.name in latest)
    ran = {r["name"] for r in records}
    return RunReport(records, summary, resumed=len(done_before), interrupted=interrupted,
                     elapsed=time.monotonic() - started, results=os.fspath(results) if results else None,
                     not_finished=[t.name for t in todo if t.name not in ran])
