"""The ``tarnwick`` command's name and exit statuses, the same for every subcommand.

| status | name | meaning |
| --- | --- | --- |
| 0 | `EXIT_PROVED` | every theorem proved (`check`: every proof checked; `report`, `examples`: done) |
| 1 | `EXIT_NOT_PROVED` | some theorem not proved (`check`: some proof did not check) |
| 2 | `EXIT_USAGE` | a usage error: a bad option, formula or theorem file; an unusable results file or checkpoint |
| 3 | `EXIT_CANNOT_RUN` | the command could not run: the workers could not start, or an unexpected error stopped it |
| 130 | `EXIT_INTERRUPTED` | interrupted (Ctrl-C; SIGTERM too for `prove-many` and `check`) |
"""

from __future__ import annotations

from typing import Dict, Optional

__all__ = ["PROG", "EXIT_PROVED", "EXIT_NOT_PROVED", "EXIT_USAGE", "EXIT_CANNOT_RUN", "EXIT_INTERRUPTED",
           "EXIT_STATUSES", "exit_status_help"]

PROG = "tarnwick"  # the command's name, which starts its messages

EXIT_PROVED = 0
EXIT_NOT_PROVED = 1
EXIT_USAGE = 2
EXIT_CANNOT_RUN = 3
EXIT_INTERRUPTED = 130  # 128 + SIGINT, what a shell reports for a process Ctrl-C ended

#: What each status says, as ``--help`` shows it.
EXIT_STATUSES: Dict[int, str] = {
    EXIT_PROVED: "every theorem proved",
    EXIT_NOT_PROVED: "some theorem not proved",
    EXIT_USAGE: "a usage error",
    EXIT_CANNOT_RUN: "the command could not run",
    EXIT_INTERRUPTED: "interrupted",
}


def exit_status_help(meanings: Optional[Dict[int, Optional[str]]] = None) -> str:
    """The line of a ``--help`` that lists the exit statuses; ``meanings`` words some of them
    for one subcommand (None: a status it never gives)."""
    words = {**EXIT_STATUSES, **(meanings or {})}
    return "exit status: " + ", ".join(f"{status} {words[status]}" for status in EXIT_STATUSES
                                       if words[status] is not None)
