"""tarnwick: a native guided-rollout Monte Carlo tree search policy for Lean proof search.

The search classes live in :mod:`tarnwick.agent.mcts.mcts_cy`. LeanDojo's result types come from
the real ``lean_dojo`` package when it is installed. Where it is not, a small stand-in that
provides the same result types is loaded under the name ``lean_dojo``, so the package loads,
runs and can be tested on a machine without Lean. Where ``lean_dojo`` is installed but fails to
import (``git`` missing from PATH, a bad ``TACTIC_MEMORY_LIMIT``), the stand-in is loaded all
the same with a :class:`LeanDojoImportWarning` naming the cause, so the example prover still
runs; what needs the real package (:mod:`tarnwick.lean`) then refuses with that cause.
"""

import os as _os
import sys as _sys
import warnings as _warnings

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
    folder = _os.path.join(_os.path.dirname(__file__), "_standin", "lean_dojo")
    spec = importlib.util.spec_from_file_location(
        "lean_dojo", _os.path.join(folder, "__init__.py"), submodule_search_locations=[folder])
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

    text = f"{type(error).__name__}: {str(error).rstrip('.')}" if str(error) else type(error).__name__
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


def _ensure_lean_dojo():
    """Make ``import lean_dojo`` work; returns (stand-in in use, the real package's import error)."""
    try:
        import lean_dojo
    except ModuleNotFoundError as e:
        if e.name != "lean_dojo":  # installed, but one of its own imports is missing
            return True, e
        _load_standin()
        return True, None
    except Exception as e:  # installed, but refuses to load here
        return True, e
    return bool(getattr(lean_dojo, "IS_TARNWICK_STANDIN", False)), None


USING_LEAN_DOJO_STANDIN, LEAN_DOJO_IMPORT_ERROR = _ensure_lean_dojo()
"""Whether ``lean_dojo`` is the stand-in, and the exception the installed one failed with (or None)."""


def lean_dojo_problem():
    """Why the real ``lean_dojo`` cannot be used here (one line), or None when it can."""
    if LEAN_DOJO_IMPORT_ERROR is not None:
        return f"lean_dojo is installed but fails to import: {_describe(LEAN_DOJO_IMPORT_ERROR)}"
    if USING_LEAN_DOJO_STANDIN:
        return "lean_dojo is not installed (pip install 'tarnwick[lean]')"
    return None


if LEAN_DOJO_IMPORT_ERROR is not None:
    _load_standin()
    _warnings.warn(f"{lean_dojo_problem()}. The example prover runs on tarnwick's stand-in; "
                   "proving in Lean (tarnwick.lean) is unavailable until this is fixed.",
                   LeanDojoImportWarning, stacklevel=2)
