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
           "HFGeneratorFactory", "ServedGeneratorFactory",
           "ImportedFactory", "ReplEnvFactory", "FakeReplEnvFactory", "FakeDojoEnvFactory", "ENVS",
           "statement_of"]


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


def _dojo_options(tactic_timeout: Optional[float], max_restarts: Optional[int]) -> dict:
    """DojoEnv's keywords for the settings a factory was given (None: DojoEnv's default)."""
    options: dict = {}
    if tactic_timeout is not None:
        options["tactic_timeout"] = tactic_timeout
    if max_restarts is not None:
        options["max_restarts"] = max_restarts
    return options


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
        return DojoEnv(task.lean_theorem(), additional_imports=tuple(self.additional_imports),
                       **_dojo_options(self.tactic_timeout, self.max_restarts))


@dataclass(frozen=True)
class TaskEnvFactory:
    """The propositional environment for propositional theorems, Lean's for Lean theorems."""

    lean: LeanEnvFactory = LeanEnvFactory()
    propositional: PropositionalEnvFactory = PropositionalEnvFactory()
    repl: Any = None   # for standalone statements: a ReplEnvFactory (None: its defaults)

    def _repl(self):
        return self.repl if self.repl is not None else ReplEnvFactory()

    def check(self, tasks) -> None:
        if any(t.kind == "lean" for t in tasks):
            self.lean.check(tasks)
        if any(t.kind == "statement" for t in tasks):
            self._repl().check(tasks)

    def checker(self):
        return self._repl().checker()

    def __call__(self, task: Task):
        if task.kind == "statement":
            return self._repl()(task)
        return (self.lean if task.kind == "lean" else self.propositional)(task)


def statement_of(task: Task) -> Tuple[str, str]:
    """(statement, header) of a theorem for Lean's REPL: a standalone statement as it is, a
    propositional formula as ``theorem name (p q : Prop) : formula := by`` with no header."""
    if task.kind == "statement" and task.statement:
        return task.statement, task.header or ""
    if task.kind == "propositional" and task.formula is not None:
        from tarnwick.prover.logic import parse_formula, variables
        props = " ".join(variables(parse_formula(task.formula)))
        binders = f" ({props} : Prop)" if props else ""
        return f"theorem {task.name}{binders} : {task.formula} := by", ""
    raise ValueError(f"{task.name} is a {task.kind} theorem, which Lean's REPL cannot start (use --env dojo)")


@dataclass(frozen=True)
class ReplEnvFactory:
    """A ``tarnwick.lean.ReplEnv`` per theorem, over Lean's community REPL through LeanInteract
    (needs ``tarnwick[repl]`` and Lean). ``config`` is LeanInteract's ``LeanREPLConfig`` (made
    once, in the process that starts the run, as LeanInteract asks; None: its default). The REPL
    of each worker is kept from one theorem to the next (``reuse``), with its headers."""

    config: Any = None
    tactic_timeout: Optional[float] = None
    startup_timeout: Optional[float] = None
    max_restarts: Optional[int] = None
    memory_limit_mb: Optional[int] = None
    memory_restart_mb: Optional[float] = None
    header_cache_size: Optional[int] = None
    reuse: bool = True
    check_timeout: Optional[float] = None

    def repl_config(self):
        return self.config

    def check(self, tasks) -> None:
        """Raises ImportError, saying what to install, when the REPL cannot run here."""
        from tarnwick.lean.repl import _require_lean_interact
        _require_lean_interact()

    def _options(self) -> dict:
        names = ("tactic_timeout", "startup_timeout", "max_restarts", "memory_limit_mb", "memory_restart_mb",
                 "header_cache_size")
        return {n: getattr(self, n) for n in names if getattr(self, n) is not None}

    def __call__(self, task: Task):
        from tarnwick.lean.repl import ReplEnv
        statement, header = statement_of(task)
        return ReplEnv(statement, header, name=task.name, repl=self.repl_config(), reuse=self.reuse,
                       **self._options())

    def checker(self):
        """A ProofChecker for the proofs of this factory's environments, with a REPL of its own."""
        from tarnwick.lean.repl import ProofChecker
        options = {"timeout": self.check_timeout} if self.check_timeout is not None else {}
        if self.memory_limit_mb is not None:
            options["memory_limit_mb"] = self.memory_limit_mb
        return ProofChecker(self.repl_config(), **options)

    def __repr__(self) -> str:
        shown = ", ".join(f"{k}={v!r}" for k, v in self._options().items())
        return f"{type(self).__name__}({shown}{', reuse=False' if not self.reuse else ''})"


_FAKE_CONFIGS: dict = {}


@dataclass(frozen=True, repr=False)
class FakeReplEnvFactory(ReplEnvFactory):
    """:class:`ReplEnvFactory` on the fake REPL rig (``tarnwick.lean.fake_community``) in the
    folder ``root``: proves propositional statements without Lean."""

    root: str = ""

    def repl_config(self):
        config = _FAKE_CONFIGS.get(self.root)
        if config is None:
            from tarnwick.lean.fake_community import FakeREPL
            config = _FAKE_CONFIGS[self.root] = FakeREPL(self.root).config()
        return config


_FAKE_DOJO_RIGS: dict = {}


@dataclass(frozen=True)
class FakeDojoEnvFactory:
    """LeanDojo's real ``Dojo`` per theorem on the fake Lean rig (``tarnwick.lean.fake``) in the
    folder ``root``, whose repository holds ``theorems`` ((name, formula) pairs); the rig is
    made and started once in each process that uses it, in a folder of that process's own.
    Needs ``tarnwick[lean]``, not Lean."""

    root: str
    theorems: Tuple[Tuple[str, str], ...]
    tactic_timeout: Optional[float] = None
    max_restarts: Optional[int] = None

    def check(self, tasks) -> None:
        LeanEnvFactory().check(tasks)

    def __call__(self, task: Task):
        from tarnwick.lean import DojoEnv
        if task.kind != "propositional":
            raise ValueError(f"{task.name} is a {task.kind} theorem; the fake Lean rig holds propositional ones")
        import os
        key = (self.root, os.getpid())
        rig = _FAKE_DOJO_RIGS.get(key)
        if rig is None:
            from tarnwick.lean.fake import FakeLean
            rig = FakeLean(os.path.join(self.root, str(os.getpid())), dict(self.theorems)).start()
            _FAKE_DOJO_RIGS[key] = rig
        return DojoEnv(rig.theorem(task.name), **_dojo_options(self.tactic_timeout, self.max_restarts))

    def __repr__(self) -> str:
        return f"FakeDojoEnvFactory({len(self.theorems)} theorems)"


# The names of --env: where theorems are proved.
ENVS = {
    "propositional": "the example prover's own environment (propositional theorems)",
    "dojo": "Lean through LeanDojo's Dojo (LeanDojo theorems; needs tarnwick[lean] and Lean)",
    "repl": "Lean's community REPL through LeanInteract (standalone statements; needs tarnwick[repl] and Lean)",
    "fake-dojo": "LeanDojo's Dojo on a fake Lean that speaks its protocol (propositional theorems; needs "
                 "tarnwick[lean], not Lean)",
    "fake-repl": "LeanInteract's server on a fake REPL (propositional theorems and statements; needs "
                 "tarnwick[repl], not Lean)",
}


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
