"""Proving in Lean: a proof environment for the search over LeanDojo's ``Dojo``.

:class:`DojoEnv` runs one theorem in Lean through LeanDojo (the ``lean-dojo`` package, installed
by ``pip install 'tarnwick[lean]'``) and answers ``run_tactic_stateless(state, tactic)``, the
call the search makes, with LeanDojo's four result types. It turns tactic timeouts and Lean
crashes into failed tactics, restarts Lean and brings earlier states back by replaying the
tactics that led to them, so a search never meets a dead state; see the class for the details.

This module imports without LeanDojo; making a :class:`DojoEnv` then raises
:class:`LeanDojoUnavailable` saying why. :mod:`tarnwick.lean.fake` is an offline rig that runs
the real ``Dojo`` on a fake Lean REPL.

:class:`ReplEnv <tarnwick.lean.repl.ReplEnv>` proves standalone statements (miniF2F, ProofNet)
through Lean's community REPL and LeanInteract (``pip install 'tarnwick[repl]'``), and
:class:`ProofChecker <tarnwick.lean.repl.ProofChecker>` checks the proofs found;
:mod:`tarnwick.lean.fake_community` is their offline rig.
"""

from .env import (CRASH_ERROR, LOST_ERROR, TIMEOUT_ERROR, DojoEnv, DojoEnvError,
                  LeanDojoUnavailable, RestartLimitError, _require_lean_dojo)
from .repl import (CheckResult, LeanInteractUnavailable, ProofChecker, ReplEnv, ReplEnvError, ReplInitError,
                   ReplRestartLimitError, proof_source)

__all__ = ["DojoEnv", "DojoEnvError", "RestartLimitError", "LeanDojoUnavailable",
           "DojoInitError", "DojoCrashError", "DojoTacticTimeoutError",
           "TIMEOUT_ERROR", "CRASH_ERROR", "LOST_ERROR",
           "ReplEnv", "ReplEnvError", "ReplInitError", "ReplRestartLimitError", "LeanInteractUnavailable",
           "ProofChecker", "CheckResult", "proof_source"]


def __getattr__(name):
    # LeanDojo's errors, for `except tarnwick.lean.DojoInitError:` without importing lean_dojo.
    if name in ("DojoInitError", "DojoCrashError", "DojoTacticTimeoutError"):
        return getattr(_require_lean_dojo(), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
