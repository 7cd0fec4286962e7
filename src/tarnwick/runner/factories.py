"""Environment and generator factories for the runner: the example prover's, Lean's through
LeanDojo, and generators named by import path. All of them are plain picklable objects, so they
travel to worker processes and Ray actors."""

from __future__ import annotations

import importlib
from dataclasses import dataclass
from typing import Any, Optional, Tuple

from tarnwick.prover.generator import HeuristicTacticGenerator

from .tasks import Task

__all__ = ["PropositionalEnvFactory", "LeanEnvFactory", "TaskEnvFactory", "HeuristicGeneratorFactory",
           "HFGeneratorFactory", "ServedGeneratorFactory", "ImportedFactory"]


class _TheoremEnv:
    """The example prover's environment with the theorem's initial state."""

    def __init__(self, formula: str):
        from tarnwick.prover.env import PropositionalEnv, initial_state
        self._env = PropositionalEnv()
        self.run_tactic_stateless = self._env.run_tactic_stateless
        self.initial_state = initial_state(formula)

    def __repr__(self) -> str:
        return repr(self._env)


@dataclass(frozen=True)
class PropositionalEnvFactory:
    def __call__(self, task: Task):
        if task.kind != "propositional" or task.formula is None:
            raise ValueError(f"{task.name} is not a propositional theorem")
        return _TheoremEnv(task.formula)


@dataclass(frozen=True)
class LeanEnvFactory:
    """A ``tarnwick.lean.DojoEnv`` per theorem (needs LeanDojo and Lean)."""

    tactic_timeout: Optional[float] = None
    additional_imports: Tuple[str, ...] = ()
    max_restarts: Optional[int] = None

    def check(self, tasks) -> None:
        """Raises ImportError, saying what to install, when Lean theorems cannot run here."""
        try:
            from tarnwick.lean import DojoEnv  # noqa: F401
            import lean_dojo
        except ImportError as e:
            raise ImportError(f"Lean theorems need tarnwick.lean and LeanDojo ({e})") from None
        if not hasattr(lean_dojo, "Dojo"):
            import tarnwick
            problem = getattr(tarnwick, "lean_dojo_problem", lambda: None)()
            raise ImportError(f"Lean theorems need LeanDojo: {problem or 'only its stand-in is loaded'}")

    def __call__(self, task: Task):
        from tarnwick.lean import DojoEnv
        kwargs: dict = {"additional_imports": tuple(self.additional_imports)}
        if self.tactic_timeout is not None:
            kwargs["tactic_timeout"] = self.tactic_timeout
        if self.max_restarts is not None:
            kwargs["max_restarts"] = self.max_restarts
        return DojoEnv(task.lean_theorem(), **kwargs)


@dataclass(frozen=True)
class TaskEnvFactory:
    """The propositional environment for propositional theorems, Lean's for Lean theorems."""

    lean: LeanEnvFactory = LeanEnvFactory()
    propositional: PropositionalEnvFactory = PropositionalEnvFactory()

    def check(self, tasks) -> None:
        if any(t.kind == "lean" for t in tasks):
            self.lean.check(tasks)

    def __call__(self, task: Task):
        return (self.lean if task.kind == "lean" else self.propositional)(task)


@dataclass(frozen=True)
class HeuristicGeneratorFactory:
    """The example prover's heuristic generator (reseeded per theorem by the worker)."""

    noise: float = 0.25
    temperature: float = 0.5

    def __call__(self):
        return HeuristicTacticGenerator(seed=0, noise=self.noise, temperature=self.temperature)


@dataclass(frozen=True)
class HFGeneratorFactory:
    """A :class:`tarnwick.generators.HFTacticGenerator` of ``model`` (a directory written by
    ``save_pretrained`` or a hub name) with ``options``, made once per worker, quietly (no
    progress bars or warnings from transformers); its sampling is reseeded per theorem. Needs
    ``tarnwick[hf]``."""

    model: str
    options: Tuple[Tuple[str, Any], ...] = ()

    def __call__(self):
        from tarnwick.generators import HFTacticGenerator
        return HFTacticGenerator(self.model, **{"quiet": True, **dict(self.options)})


@dataclass(frozen=True)
class ServedGeneratorFactory:
    """A :class:`tarnwick.generators.ServedTacticGenerator` of the server at ``base_url`` with
    ``options``, made once per worker (each with its own connections). Needs
    ``tarnwick[served]``."""

    base_url: str
    options: Tuple[Tuple[str, Any], ...] = ()

    def check(self, tasks=None) -> None:
        """Raises ValueError for settings the generator refuses (nothing is sent)."""
        self()

    def __call__(self):
        from tarnwick.generators import ServedTacticGenerator
        return ServedTacticGenerator(self.base_url, **dict(self.options))


@dataclass(frozen=True)
class ImportedFactory:
    """A factory named ``package.module:callable``; called with the arguments given to this one."""

    path: str

    def resolve(self):
        module_name, colon, attr = self.path.partition(":")
        if not colon or not module_name or not attr:
            raise ValueError(f"'{self.path}' is not of the form package.module:callable")
        obj: Any = importlib.import_module(module_name)
        for part in attr.split("."):
            obj = getattr(obj, part)
        if not callable(obj):
            raise TypeError(f"{self.path} is not callable")
        return obj

    def __call__(self, *args, **kwargs):
        return self.resolve()(*args, **kwargs)
