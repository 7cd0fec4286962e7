"""tarnwick: a native guided-rollout Monte Carlo tree search policy for Lean proof search.

The search classes live in :mod:`tarnwick.agent.mcts.mcts_cy`. LeanDojo's result types are taken
from the real ``lean_dojo`` package when it can be imported; otherwise a small stand-in that
provides the same four types is put on ``sys.path``, so the package loads, runs and can be tested
on a machine without Lean.
"""

import os as _os
import sys as _sys

__version__ = "0.1.0"


def _ensure_lean_dojo() -> bool:
    """Make ``import lean_dojo`` work; returns True when the stand-in is in use."""
    try:
        import lean_dojo  # noqa: F401
    except Exception:  # not installed, or refuses to load here (real LeanDojo refuses root)
        _sys.path.append(_os.path.join(_os.path.dirname(__file__), "_standin"))
        import lean_dojo  # noqa: F401
    return getattr(_sys.modules["lean_dojo"], "IS_TARNWICK_STANDIN", False)


USING_LEAN_DOJO_STANDIN = _ensure_lean_dojo()
