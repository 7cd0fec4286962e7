"""The exceptions of tarnwick, under one root, and how an error is told in one line.

Every exception the package raises on purpose derives from :class:`TarnwickError`, so
``except TarnwickError`` catches them all. Each one also keeps the built-in base that callers
caught before there was a root (a formula that does not parse is still a ``ValueError``, a model
that cannot be loaded still an ``OSError``):

    TarnwickError(Exception)
    ├── UsageError                       a command cannot do what it was asked (exit status 2)
    ├── FormulaError(ValueError)         prover: a formula that does not parse (.reason, .column)
    ├── GoalTextError(ValueError)        prover: text that is not a goal list it can read
    ├── TheoremListError(ValueError)     prover: a line of a theorem list that cannot be read
    ├── TacticFailure                    prover: the environment refused a tactic (alias TacticError)
    ├── TaskFileError(ValueError)        runner: a theorem file that cannot be read
    ├── ResultsFileError                 runner: a results file that cannot be used as asked
    ├── CheckFileError(ValueError)       runner: a results file whose proofs cannot be checked
    ├── CheckpointError                  runner: a checkpoint that cannot be read or does not fit
    ├── WorkerStartError(RuntimeError)   runner: workers cannot start (exit status 3)
    ├── ModelLoadError(OSError)          generators: a model or tokenizer that cannot be loaded
    ├── ServerError(RuntimeError)        generators: a model server refused a request or stayed away
    ├── LeanDojoUnavailable(ImportError)     lean: no usable lean_dojo here
    ├── LeanInteractUnavailable(ImportError) lean: no usable lean_interact here
    ├── DojoEnvError(RuntimeError)       lean: Lean cannot be (re)started for a theorem
    │   └── RestartLimitError            lean: Lean crashed more often than max_restarts allows
    └── ReplEnvError(RuntimeError)       lean: the REPL cannot be (re)started for a statement
        ├── ReplInitError                lean: a statement cannot be started in the REPL
        └── ReplRestartLimitError        lean: the REPL crashed more often than max_restarts allows

The classes are also importable from the modules that raise them (``tarnwick.prover.logic``,
``tarnwick.runner``, ``tarnwick.lean``, ...), and pickles that name them there still load.

A tactic that times out or crashes Lean is not an exception: the environments answer it with a
``LeanError`` result, whose kind :func:`tarnwick.lean.error_kind` tells. Errors of LeanDojo
itself (``DojoInitError``, ...) and of the other libraries below are theirs and keep their types.

Records and messages show an error in one line: :func:`one_line` (``"Type: message"``) and
:func:`first_line`.
"""

from __future__ import annotations

from typing import Optional

__all__ = [
    "TarnwickError", "UsageError",
    "FormulaError", "GoalTextError", "TheoremListError", "TacticFailure", "TacticError",
    "TaskFileError", "ResultsFileError", "CheckFileError", "CheckpointError", "WorkerStartError",
    "ModelLoadError", "ServerError",
    "LeanDojoUnavailable", "LeanInteractUnavailable",
    "DojoEnvError", "RestartLimitError", "ReplEnvError", "ReplInitError", "ReplRestartLimitError",
    "first_line", "one_line",
]


class TarnwickError(Exception):
    """The root of every exception tarnwick raises on purpose."""


class UsageError(TarnwickError):
    """Something the user asked for cannot be done as asked (exit status 2)."""


# ----------------------------------------------------------------------------- example prover

class FormulaError(TarnwickError, ValueError):
    """A formula could not be parsed; ``column`` is 1-based, or None at the end of the input."""

    def __init__(self, reason: str, text: str = "", column: Optional[int] = None):
        self.reason = reason
        self.text = text
        self.column = column
        where = f" at column {column}" if column is not None else (" at end of input" if text.strip() else "")
        super().__init__(f"{reason}{where}")


class GoalTextError(TarnwickError, ValueError):
    """Text that is not a goal list this prover can read."""


class TheoremListError(TarnwickError, ValueError):
    """A line of a theorem list that cannot be read; the message names the source and line."""


class TacticFailure(TarnwickError):
    """Lean refused the tactic; the message is what the user is shown.

    The example environment answers it with a ``LeanError`` result; it never reaches the search.
    """


TacticError = TacticFailure  # its earlier name, which LeanDojo also gives one of its result types


# ------------------------------------------------------------------------------------- runner

class TaskFileError(TarnwickError, ValueError):
    """A theorem file that cannot be read; the message names the file and, where it can, the line."""


class ResultsFileError(TarnwickError):
    """A results file that cannot be used as asked."""


class CheckFileError(TarnwickError, ValueError):
    """A results file that cannot be read or written."""


class CheckpointError(TarnwickError):
    """A checkpoint that cannot be read, or that was made from something else."""


class WorkerStartError(TarnwickError, RuntimeError):
    """Workers cannot start (the generator factory fails, or they die while starting)."""


# --------------------------------------------------------------------------------- generators

class ModelLoadError(TarnwickError, OSError):
    """A model or its tokenizer could not be loaded (missing directory, unreachable hub, ...)."""


class ServerError(TarnwickError, RuntimeError):
    """A model server refused a request (a 4xx other than 429), or did not answer after the retries."""


# --------------------------------------------------------------------------------------- lean

class LeanDojoUnavailable(TarnwickError, ImportError):
    """The real ``lean_dojo`` is not installed here, or is installed but fails to import."""


class LeanInteractUnavailable(TarnwickError, ImportError):
    """LeanInteract (``lean-interact``) is not installed here, or fails to import."""


class DojoEnvError(TarnwickError, RuntimeError):
    """Lean could not be (re)started for a theorem once it had started, or started differently."""


class RestartLimitError(DojoEnvError):
    """Lean crashed more often within one theorem than ``max_restarts`` allows."""


class ReplEnvError(TarnwickError, RuntimeError):
    """The REPL could not be (re)started for a statement once it had started, or started differently."""


class ReplInitError(ReplEnvError):
    """A statement could not be started: its header or statement gave errors, or the REPL did not
    answer within ``startup_timeout``."""


class ReplRestartLimitError(ReplEnvError):
    """The REPL crashed more often within one statement than ``max_restarts`` allows."""


# ---------------------------------------------------------------------------- one-line texts

def first_line(text: object) -> str:
    """The first line of ``text`` that has anything on it, without the blanks around it; ""
    when there is none."""
    for line in str(text).splitlines():
        if line.strip():
            return line.strip()
    return ""


def one_line(error: BaseException) -> str:
    """``error`` as records and messages show it: ``"Type: first line of the message"``, or the
    type's name alone when the message is empty."""
    text = first_line(str(error))
    return f"{type(error).__name__}: {text}" if text else type(error).__name__
