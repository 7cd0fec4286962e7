"""``prove_many``: a set of theorems through one backend, into one results file."""

from __future__ import annotations

import inspect
import os
import re
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, TextIO, Union, cast

import tarnwick
from tarnwick.search.options import DEFAULT_SETTINGS, SEARCH_SPECIFIC

from .arguments import check_prove_many_arguments, check_search_options
from .backends import WorkerStartError, make_backend, refuse_in_starting_worker
from .checkpoint import SETTINGS, remove_leftovers
from .factories import HeuristicGeneratorFactory, TaskEnvFactory
from .options import Checkpoints, Evaluation, Output, Workers, from_keywords
from .order import expected_seconds, longest_first
from .progress import ProgressBar
from .records import Record, Statistics
from .results import (BUDGET_OUTCOMES, SEARCH_OUTCOMES, ResultsFile, ResultsFileError, Summary, check_results_path,
                      latest_records, read_results, summarize)
from .tasks import Task, propositional_tasks, read_tasks
from .worker import SEARCH_KEYWORDS, TACTIC_CACHE, WorkerSetup, as_attempts, checkpoint_path, combine_attempts

__all__ = ["prove_many", "RunReport", "DEFAULT_SEARCH_OPTIONS", "TACTIC_CACHE"]

DEFAULT_SEARCH_OPTIONS = {**DEFAULT_SETTINGS, "tactic_cache": TACTIC_CACHE}
DEFAULT_SEARCH = "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy.MCTS_GuidedRollout"  # search_class=None


@dataclass
class RunReport:
    """What a run did. ``records`` are this run's; ``summary`` covers every theorem of the run,
    counting those an earlier run finished (``resumed``) by their records in the file.
    ``changed``: theorems whose finished record in the file was made for another version of
    the theorem (another formula, commit, file...), so they were run again."""

    records: List[Record]
    summary: Summary
    resumed: int = 0
    interrupted: bool = False
    elapsed: float = 0.0
    results: Optional[str] = None
    not_finished: List[str] = field(default_factory=list)
    changed: List[str] = field(default_factory=list)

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


def _check_resume(first: Optional[dict], header: dict, path: str) -> None:
    if first is None:
        return
    keys = ("search", "search_class", "seed", "generator")
    diffs = [f"{key}: {first.get(key)!r} before, {header[key]!r} now" for key in keys
             if key in first and first.get(key) != header[key]]
    if diffs:
        raise ResultsFileError(f"{path} was started with other settings ({'; '.join(diffs)}); resume it with "
                               "the same settings, or write to another results file")


def _continue(before: Record, record: Record) -> Record:
    """The record of a theorem whose attempts began in an earlier run: all its attempts."""
    stats = record.get("statistics")
    env_start = stats.get("env_start") if isinstance(stats, dict) else None
    combine_attempts(record, as_attempts(before) + record["attempts"])
    if env_start is not None:
        cast(Statistics, record["statistics"])["env_start"] = env_start  # combine_attempts made it
    return record


def prove_many(theorems: Union[Iterable, str, os.PathLike],
               env_factory: Optional[Callable[[Task], Any]] = None,
               generator_factory: Optional[Callable[[], Any]] = None,
               search_options: Optional[Dict[str, Any]] = None,
               *, search_class=None, evaluation: Optional[Evaluation] = None, output: Optional[Output] = None,
               workers: Optional[Workers] = None, checkpoints: Optional[Checkpoints] = None,
               **earlier_keywords) -> RunReport:
    """Proves each theorem and returns a :class:`RunReport`.

    ``theorems``: Task objects, the example prover's Theorems, or the path of a theorem file.
    ``env_factory(task)`` and ``generator_factory()`` default to the example prover's for
    propositional theorems and LeanDojo's for Lean ones, with the heuristic generator.
    ``search_options``: keywords of the search class (``max_time``, ``max_tree_nodes``,
    ``batch_size``, ``num_tactics_to_expand``, ``max_rollout_depth``, ``exploration_weight``),
    the budget of each theorem, and those of its ``search()``: ``max_tactic_runs`` and
    ``max_generator_calls`` (0: no limit), ``keep_rollout_proofs``, ``shorten_runs`` and
    ``tactic_cache`` (entries; on by default here, 0 turns it off).
    ``search_class``: the search, made as ``search_class(env, generator, **search_options)``
    (default: the guided-rollout search; :class:`tarnwick.search.BestFirstSearch` is the
    best-first baseline, whose ``extra_settings`` are search options too). The results file
    records it, and a resumed file must use the same.

    The rest comes in groups (:mod:`tarnwick.runner.options`), each optional:
    ``evaluation=Evaluation(seed, attempts, check_proofs)``, how each theorem is tried;
    ``output=Output(results, mode, progress, on_record)``, where the records go (by default to no
    file, with a progress bar when standard error is a terminal);
    ``workers=Workers(backend, count, kill_after, order_by, options)``, who runs the searches (by
    default one process per core); ``checkpoints=Checkpoints(directory, every)``, where running
    searches are saved and continued from. The keywords of earlier versions (``backend=``,
    ``workers=4``, ``results=``, ``resume=``, ``seed=``, ``checkpoint_dir=``...) still work, with a
    DeprecationWarning.

    An ``env_factory`` with a ``check(tasks)`` method is asked first whether the theorems can run
    here (ImportError: they cannot; WorkerStartError is raised). Ctrl-C stops the run: the
    workers are ended and the report says ``interrupted``. With ``Output(mode="resume")`` and
    ``Evaluation(attempts=k)``, a theorem not proved in fewer attempts than k is not finished:
    its remaining attempts are made; the resumed file's records, like ``Workers.order_by``, order
    the theorems longest first.
    """
    started = time.monotonic()
    refuse_in_starting_worker()
    evaluation, output, workers, checkpoints = from_keywords(
        earlier_keywords, evaluation=evaluation, output=output, workers=workers, checkpoints=checkpoints)
    check_prove_many_arguments(theorems=theorems, env_factory=env_factory, generator_factory=generator_factory,
                               search_options=search_options, search_class=search_class)
    results, resume = output.results, output.mode == "resume"
    seed, attempts, kill_after = evaluation.seed, evaluation.attempts, workers.kill_after
    tasks = _tasks(theorems)
    options = dict(DEFAULT_SEARCH_OPTIONS)
    ours = search_class is None or any(describe(c) == DEFAULT_SEARCH for c in getattr(search_class, "__mro__", ()))
    if not ours:
        for k in SEARCH_SPECIFIC:  # the guided-rollout search's; another class keeps its own defaults
            del options[k]
    options.update(search_options or {})
    settings = SETTINGS + SEARCH_KEYWORDS + tuple(getattr(search_class, "extra_settings", ()))
    unknown = sorted(set(options) - set(settings))
    if unknown:
        raise ValueError(f"unknown search options: {', '.join(unknown)} (known: {', '.join(settings)})")
    check_search_options(options)
    if results is not None:
        check_results_path(results)
        if isinstance(theorems, (str, os.PathLike)) and _same_file(theorems, results):
            raise ResultsFileError(f"{os.fspath(results)} is the theorem file; write the results to another file")
    known: Dict[str, Record] = {}
    if workers.order_by is not None:
        known = latest_records(read_results(workers.order_by).records)
    env_factory = env_factory if env_factory is not None else TaskEnvFactory()
    generator_factory = generator_factory if generator_factory is not None else HeuristicGeneratorFactory()
    check = getattr(env_factory, "check", None)
    if callable(check):
        try:
            check(tasks)
        except ImportError as e:
            raise WorkerStartError(str(e)) from None
    runner = make_backend(workers.backend, workers.count, **workers.options)
    setup = WorkerSetup(env_factory, generator_factory, options, seed=seed, search_class=search_class,
                        attempts=attempts, check=evaluation.check_proofs)
    if checkpoints is not None:
        os.makedirs(checkpoints.directory, exist_ok=True)
        setup.checkpoint_dir, setup.checkpoint_every = os.fspath(checkpoints.directory), checkpoints.every
    if kill_after == "auto":
        budget = float(options.get("max_time") or 0)
        kill_after = 2 * budget + 300 if budget > 0 else None

    file = ResultsFile(results, output.mode) if results else None
    header = {"tarnwick": tarnwick.__version__, "started": time.strftime("%Y-%m-%dT%H:%M:%S%z"),
              "search": options, "search_class": describe(search_class) if search_class is not None else DEFAULT_SEARCH,
              "seed": seed, "generator": describe(generator_factory), "env": describe(env_factory),
              **runner.describe(), "theorems": len(tasks), "kill_after": kill_after, "attempts": attempts}
    done_before: Dict[str, Record] = {}
    changed: List[str] = []
    continued: Dict[str, Record] = {}  # finished records of theorems with attempts left
    try:
        if file is not None:
            _check_resume(file.settings_run(), header, file.path)
            if resume:
                finished = file.finished()
                for t in tasks:
                    r = finished.get(t.name)
                    if r is None:
                        continue
                    if r.get("theorem") == t.identity():
                        done_before[t.name] = r
                    else:  # the theorem was changed since: its record is not its result
                        changed.append(t.name)
                continued = {n: r for n, r in done_before.items() if r["outcome"] in SEARCH_OUTCOMES + BUDGET_OUTCOMES
                             and r["outcome"] != "proved" and len(as_attempts(r)) < attempts}
                for n in continued:
                    del done_before[n]
                known.update(latest_records(file.previous.records))
            file.append({"run": header})
        if setup.checkpoint_dir is not None:
            remove_leftovers(setup.checkpoint_dir, [checkpoint_path(setup.checkpoint_dir, t.name) for t in tasks])
    except BaseException:
        if file is not None:
            file.close()
        raise
    todo = [t for t in tasks if t.name not in done_before]
    setup.attempts_done = {n: len(as_attempts(r)) for n, r in continued.items()}
    if known:
        left = {n: attempts - made for n, made in setup.attempts_done.items()}
        todo = longest_first(todo, expected_seconds(known, left))

    progress = output.progress
    stream: Optional[TextIO] = (sys.stderr if progress is True or progress is None
                                else None if progress is False else progress)
    isatty = getattr(stream, "isatty", None)
    if progress is None and not (isatty is not None and isatty()):
        stream = None
    bar = ProgressBar(stream, len(tasks), len(done_before),
                      sum(r["outcome"] == "proved" for r in done_before.values())) if stream is not None else None

    records: List[Record] = []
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
            if record["name"] in continued and isinstance(record.get("attempts"), list):
                record = _continue(continued[record["name"]], record)
            records.append(record)
            if file is not None:
                file.append(record)
            if bar is not None:
                bar.add(record)
            if output.on_record is not None:
                output.on_record(record)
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
    summary = summarize((latest[t.name] for t in tasks if t.name in latest), attempts)
    ran = {r["name"] for r in records}
    return RunReport(records, summary, resumed=len(done_before), interrupted=interrupted,
                     elapsed=time.monotonic() - started, results=os.fspath(results) if results else None,
                     not_finished=[t.name for t in todo if t.name not in ran], changed=changed)


def _same_file(a, b) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False
