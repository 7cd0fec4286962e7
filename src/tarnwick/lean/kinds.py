"""The kinds of the failures the Lean environments report as ``LeanError`` results.

:class:`~tarnwick.lean.DojoEnv` and :class:`~tarnwick.lean.repl.ReplEnv` answer a tactic that
ran too long, one that crashed Lean (or the REPL) and one whose state could not be brought back
after a restart with a ``LeanError`` whose text starts with a word naming what happened:

| kind | the text starts with | what happened |
| --- | --- | --- |
| `"timeout"` | `timeout:` | the tactic ran longer than `tactic_timeout`; Lean was stopped |
| `"crash"` | `crash:` | Lean ended (out of memory, an exit, a signal) or stopped answering |
| `"lost"` | `lost:` | after a restart, replaying the tactics to the state gave something else |

:func:`error_kind` tells them apart, so a caller need not parse the text; every other
``LeanError`` (Lean refused the tactic) has no kind. The checks of
:class:`~tarnwick.lean.repl.ProofChecker` use the same words in ``CheckResult.error``.
"""

from __future__ import annotations

from typing import Optional, Tuple

__all__ = ["TIMEOUT", "CRASH", "LOST", "ERROR_KINDS", "error_kind"]

TIMEOUT = "timeout"
CRASH = "crash"
LOST = "lost"
ERROR_KINDS: Tuple[str, ...] = (TIMEOUT, CRASH, LOST)

_PREFIXES = tuple((kind, kind + ": ") for kind in ERROR_KINDS)


def error_kind(result) -> Optional[str]:
    """``"timeout"``, ``"crash"`` or ``"lost"`` for a ``LeanError`` the environments made for
    such a failure (or its text, or a ``CheckResult``); None for any other result or text:

        result = env.run_tactic_stateless(state, tactic)
        if error_kind(result) == "timeout":
            ...  # the tactic ran too long; Lean is restarted for the next one
    """
    text = result if isinstance(result, str) else getattr(result, "error", None)
    if not isinstance(text, str):
        return None
    for kind, prefix in _PREFIXES:
        if text.startswith(prefix):
            return kind
    return None
