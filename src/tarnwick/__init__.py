"""tarnwick: a native guided-rollout Monte Carlo tree search policy for Lean proof search.

The names most programs need are here, loaded on first use, so that ``import tarnwick`` itself
imports neither LeanDojo, torch, transformers nor Ray:

>>> from tarnwick import MCTS_GuidedRollout, BestFirstSearch, prove_many   # doctest: +SKIP

LeanDojo's result types come from the real ``lean_dojo`` package when it is installed. Where it
is not, a small stand-in that provides the same result types is loaded under the name
``lean_dojo`` when something first imports it, so the package loads, runs and can be tested on a
machine without Lean. Where ``lean_dojo`` is installed but fails to import (``git`` missing from
PATH, a bad ``TACTIC_MEMORY_LIMIT``), the stand-in is loaded all the same with a
:class:`LeanDojoImportWarning` naming the cause, so the example prover still runs; what needs the
real package (:mod:`tarnwick.lean`) then refuses with that cause.
"""

import os as _os
import sys as _sys
import warnings as _warnings
from typing import TYPE_CHECKING as _TYPE_CHECKING

__version__ = "0.1.0"

__all__ = ["USING_LEAN_DOJO_STANDIN", "LEAN_DOJO_IMPORT_ERROR", "LeanDojoImportWarning",
           "lean_dojo_problem"]


class LeanDojoImportWarning(RuntimeWarning):
    """The installed ``lean_dojo`` fails to import; the stand-in is used instead."""


def _load_standin():
    """Load the stand-in package as ``lean_dojo`` (replacing whatever a failed import left)."""
    import importlib.util

    for name in [n for n in _sys.modules if n == "lean_dojo" or n.startswith("lean_dojo.")]:
        del _sys.modules[name]
    spec = _standin_spec()
    module = importlib.util.module_from_spec(spec)
    _sys.modules["lean_dojo"] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del _sys.modules["lean_dojo"]
        raise
    return module


def _describe(error):
    """One line naming why ``import lean_dojo`` failed: the error, where, and a hint if known."""
    import subprocess
    import traceback

    from tarnwick.errors import one_line

    text = one_line(error).rstrip(".")
    frames = traceback.extract_tb(error.__traceback__)
    own = [f for f in frames if f"{_os.sep}lean_dojo{_os.sep}" in f.filename]
    if own or frames:
        last = (own or frames)[-1]
        where = _os.path.join(*_os.path.normpath(last.filename).split(_os.sep)[-2:])
        text += f" (at {where}:{last.lineno}" + (f": {last.line.strip()}" if last.line else "") + ")"
        if "TACTIC_MEMORY_LIMIT" in (last.line or ""):
            value = _os.environ.get("TACTIC_MEMORY_LIMIT")
            text += f"; TACTIC_MEMORY_LIMIT={value!r} must be a whole number of gigabytes such as '32g'"
    if isinstance(error, subprocess.CalledProcessError) and "git" in str(error.cmd):
        text += "; LeanDojo runs `git --version` when it loads, so git must be installed and on PATH"
    return text


_IMPORT_ERROR = None  # what the installed lean_dojo failed with, once it was tried


class _FallbackLoader:
    """Runs the installed ``lean_dojo``; when that raises, puts the stand-in in its place (with a
    warning naming the cause), so that the import that asked for it gets the stand-in."""

    def __init__(self, loader):
        self._loader = loader

    def __getattr__(self, name):  # resources, source, file names: the real loader's
        return getattr(self._loader, name)

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        global _IMPORT_ERROR
        try:
            self._loader.exec_module(module)
        except Exception as e:
            _IMPORT_ERROR = e
            _load_standin()
            _warnings.warn(f"{_problem(True, e)}. The example prover runs on tarnwick's stand-in; "
                           "proving in Lean (tarnwick.lean) is unavailable until this is fixed.",
                           LeanDojoImportWarning, stacklevel=2)


class _LeanDojoFinder:
    """The first finder for ``lean_dojo``: the installed package where there is one (through the
    other finders, run by :class:`_FallbackLoader`), else the stand-in."""

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if fullname != "lean_dojo":
            return None
        for finder in _sys.meta_path:
            find = getattr(finder, "find_spec", None)
            if finder is cls or find is None:
                continue
            try:
                spec = find(fullname, path, target)
            except ModuleNotFoundError as e:  # a finder that hides the installed package
                if e.name != fullname:
                    raise
                break
            if spec is not None:
                if spec.loader is not None:
                    spec.loader = _FallbackLoader(spec.loader)
                return spec
        return _standin_spec()


def _standin_spec():
    import importlib.util

    folder = _os.path.join(_os.path.dirname(__file__), "_standin", "lean_dojo")
    return importlib.util.spec_from_file_location(
        "lean_dojo", _os.path.join(folder, "__init__.py"), submodule_search_locations=[folder])


if not any(f is _LeanDojoFinder for f in _sys.meta_path):
    _sys.meta_path.insert(0, _LeanDojoFinder)


def _lean_dojo_state():
    """(the stand-in is in use, what the installed lean_dojo failed with), importing it first."""
    import lean_dojo  # resolved by _LeanDojoFinder on first use

    return bool(getattr(lean_dojo, "IS_TARNWICK_STANDIN", False)), _IMPORT_ERROR


def _problem(standin, error):
    if error is not None:
        return f"lean_dojo is installed but fails to import: {_describe(error)}"
    if standin:
        return "lean_dojo is not installed (pip install 'tarnwick[lean]')"
    return None


def lean_dojo_problem():
    """Why the real ``lean_dojo`` cannot be used here (one line), or None when it can."""
    return _problem(*_lean_dojo_state())


# The names of the package's parts, each imported from its module on first use.
_LAZY = {
    "MCTS_GuidedRollout": "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy",
    "BaseMCTS": "tarnwick.agent.mcts.mcts_cy.base_mcts_cy",
    "Node": "tarnwick.agent.mcts.mcts_cy.base_mcts_cy",
    "SearchResult": "tarnwick.agent.mcts.mcts_cy.base_mcts_cy",
    "BestFirstSearch": "tarnwick.search",
    "PropositionalEnv": "tarnwick.prover",
    "HeuristicTacticGenerator": "tarnwick.prover",
    "initial_state": "tarnwick.prover",
    "DojoEnv": "tarnwick.lean",
    "error_kind": "tarnwick.lean",
    "TarnwickError": "tarnwick.errors",
    "ProofEnvironment": "tarnwick.protocols",
    "TacticGenerator": "tarnwick.protocols",
    "TacticResult": "tarnwick.protocols",
    "HFTacticGenerator": "tarnwick.generators",
    "LeanDojoGeneratorAdapter": "tarnwick.generators",
    "ModelLoadError": "tarnwick.generators",
    "prove_many": "tarnwick.runner",
    "read_tasks": "tarnwick.runner",
    "RunReport": "tarnwick.runner",
    "Evaluation": "tarnwick.runner",
    "Output": "tarnwick.runner",
    "Workers": "tarnwick.runner",
    "Checkpoints": "tarnwick.runner",
    "Record": "tarnwick.runner.records",
    "Outcome": "tarnwick.runner.records",
}

__all__ += list(_LAZY)

# The same names for type checkers, which do not run __getattr__.
if _TYPE_CHECKING:
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout  # noqa: F401
    from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import BaseMCTS, Node, SearchResult  # noqa: F401
    from tarnwick.search import BestFirstSearch  # noqa: F401
    from tarnwick.prover import PropositionalEnv, HeuristicTacticGenerator, initial_state  # noqa: F401
    from tarnwick.lean import DojoEnv, error_kind  # noqa: F401
    from tarnwick.errors import TarnwickError  # noqa: F401
    from tarnwick.protocols import ProofEnvironment, TacticGenerator, TacticResult  # noqa: F401
    from tarnwick.generators import HFTacticGenerator, LeanDojoGeneratorAdapter, ModelLoadError  # noqa: F401
    from tarnwick.runner import prove_many, read_tasks, RunReport  # noqa: F401
    from tarnwick.runner import Checkpoints, Evaluation, Output, Workers  # noqa: F401
    from tarnwick.runner.records import Record, Outcome  # noqa: F401


def __getattr__(name):
    if name in ("USING_LEAN_DOJO_STANDIN", "LEAN_DOJO_IMPORT_ERROR"):
        standin, error = _lean_dojo_state()
        return standin if name == "USING_LEAN_DOJO_STANDIN" else error
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY) | {"USING_LEAN_DOJO_STANDIN", "LEAN_DOJO_IMPORT_ERROR"})
