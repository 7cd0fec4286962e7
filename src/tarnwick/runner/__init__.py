"""Proving sets of theorems: across the cores of this machine or a Ray cluster, into a results
file that resumes, with searches that checkpoint and continue.

>>> from tarnwick.runner import prove_many, example_tasks
>>> from tarnwick.runner import Output, Workers
>>> report = prove_many(example_tasks(), search_options={"max_tree_nodes": 2000},
...                     workers=Workers("serial"), output=Output(progress=False))  # doctest: +SKIP
>>> report.summary.proved, report.pass_rate                      # doctest: +SKIP

See :func:`prove_many`, the ``tarnwick prove-many``, ``tarnwick report`` and ``tarnwick check``
commands (:mod:`tarnwick.cli`), :mod:`tarnwick.runner.checkpoint` and
:mod:`tarnwick.runner.check`.
"""

from .backends import BACKENDS, ProcessBackend, RayBackend, SerialBackend, WorkerStartError, make_backend
from .factories import (ENVS, FakeDojoEnvFactory, FakeReplEnvFactory, HeuristicGeneratorFactory, HFGeneratorFactory,
                        ImportedFactory, LeanEnvFactory, PropositionalEnvFactory, ReplEnvFactory,
                        ServedGeneratorFactory, TaskEnvFactory)
from .results import FINISHED, OUTCOMES, ResultsFile, ResultsFileError, read_results, summarize
from .options import Checkpoints, Evaluation, Output, Workers
from .run import RunReport, prove_many
from .tasks import Task, TaskFileError, example_tasks, parse_tasks, read_tasks
from .worker import Worker, WorkerSetup, theorem_seed

__all__ = [
    "prove_many", "RunReport", "Evaluation", "Output", "Workers", "Checkpoints",
    "Task", "TaskFileError", "read_tasks", "parse_tasks", "example_tasks",
    "BACKENDS", "SerialBackend", "ProcessBackend", "RayBackend", "WorkerStartError", "make_backend",
    "PropositionalEnvFactory", "LeanEnvFactory", "TaskEnvFactory", "HeuristicGeneratorFactory",
    "HFGeneratorFactory", "ServedGeneratorFactory", "ImportedFactory", "ReplEnvFactory", "FakeReplEnvFactory",
    "FakeDojoEnvFactory", "ENVS",
    "OUTCOMES", "FINISHED", "ResultsFile", "ResultsFileError", "read_results", "summarize",
    "Worker", "WorkerSetup", "theorem_seed",
]
