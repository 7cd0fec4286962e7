"""The options of :func:`tarnwick.runner.prove_many`, in four groups:

- :class:`Evaluation`: how each theorem is tried (seed, attempts, proof checking);
- :class:`Output`: where the records go (the results file and its mode, the progress bar, a
  function called with each record);
- :class:`Workers`: who runs the searches (the backend, how many workers, when a stuck one is
  killed, the order theorems are handed out in, the backend's own options);
- :class:`Checkpoints`: where running searches are saved and how often.

Each group checks its values when it is made: a wrong type raises TypeError, a value out of
range ValueError, each naming the group and field. The keywords of earlier versions
(``backend=``, ``workers=4``, ``results=``, ``resume=``...) are still taken by ``prove_many``, with
a DeprecationWarning: :func:`from_keywords` turns them into the groups.
"""

from __future__ import annotations

import numbers
import os
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Literal, Mapping, Optional, TextIO, Tuple, Union

from .arguments import check_callable, check_flag, check_path, check_seconds
from .records import Record
from .results import MODES

__all__ = ["Evaluation", "Output", "Workers", "Checkpoints", "MODES", "from_keywords"]

PathLike = Union[str, "os.PathLike[str]"]


def _whole(name: str, value, least: Optional[int] = None) -> None:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    if least is not None and value < least:
        raise ValueError(f"{name} must be {least} or more, not {value!r}")


@dataclass(frozen=True)
class Evaluation:
    """How each theorem is tried.

    ``seed``: the run's seed; each theorem's search gets its own seed from it and the theorem's
    name. ``attempts``: search each theorem up to this many times, each with its own seed, until
    one proves it (pass@k); every attempt is in the theorem's record. ``check_proofs``: each
    proof found by an environment that writes proofs as Lean source (``lean`` in the record) is
    checked by the environment factory's ``checker()`` as the theorem ends; one that does not
    check is recorded as ``check_failed``."""

    seed: int = 0
    attempts: int = 1
    check_proofs: bool = False

    def __post_init__(self) -> None:
        _whole("Evaluation.seed", self.seed)
        if isinstance(self.attempts, bool) or not isinstance(self.attempts, int) or self.attempts < 1:
            raise ValueError(f"Evaluation.attempts must be a whole number of at least 1, not {self.attempts!r}")
        check_flag("Evaluation.check_proofs", self.check_proofs)


@dataclass(frozen=True)
class Output:
    """Where the records go.

    ``results``: the JSON-lines file each record is appended to as it ends (a regular file,
    locked while the run lasts); ``mode``: "new" refuses a file that holds records, "resume"
    skips the theorems it already has a finished record for (of the same theorem: a changed one
    runs again and is listed in ``RunReport.changed``), "overwrite" starts it anew.
    ``progress``: a stream for the progress bar, True for standard error, False for none, None
    for standard error when it is a terminal. ``on_record``: called with each record as it
    ends, in the run's process."""

    results: Optional[PathLike] = None
    mode: Literal["new", "resume", "overwrite"] = "new"
    progress: Union[bool, TextIO, None] = None
    on_record: Optional[Callable[[Record], None]] = None

    def __post_init__(self) -> None:
        check_path("Output.results", self.results)
        if self.mode not in MODES:
            raise ValueError(f"Output.mode must be one of {', '.join(MODES)}, not {self.mode!r}")
        progress = self.progress
        if progress is not None and not isinstance(progress, bool) and not callable(getattr(progress, "write", None)):
            raise TypeError(f"Output.progress must be True, False, None or a stream to write to, not {progress!r}")
        check_callable("Output.on_record", self.on_record, "a function of a record")


@dataclass(frozen=True)
class Workers:
    """Who runs the searches.

    ``backend``: "serial" (in this process), "process" (the default: one process per worker on
    this machine), "ray" (a Ray cluster), or a Backend. ``count``: how many workers (None: one
    per core for "process", one per CPU of the cluster for "ray"). ``kill_after``: seconds after
    which a worker that has not finished its theorem is killed and the theorem recorded as
    crashed ("auto": twice the time budget plus five minutes; None: never). ``order_by``: a
    results file of an earlier run; theorems are handed out longest first by their times there
    (see :mod:`tarnwick.runner.order`). ``options``: the backend's own keywords
    (``start_method`` for "process"; ``address``, ``cpus_per_worker``, ``gpus_per_worker``... for
    "ray")."""

    backend: Any = "process"  # a name of BACKENDS or a Backend
    count: Optional[int] = None
    kill_after: Union[float, Literal["auto"], None] = "auto"
    order_by: Optional[PathLike] = None
    options: Mapping[str, Any] = field(default_factory=dict, hash=False)

    def __post_init__(self) -> None:
        from .backends import BACKENDS, Backend

        if not isinstance(self.backend, (str, Backend)):
            raise TypeError(f"Workers.backend must be one of {', '.join(BACKENDS)} or a Backend, not {self.backend!r}")
        if self.count is not None:
            _whole("Workers.count", self.count, least=1)
        kill_after = self.kill_after
        if kill_after is not None and kill_after != "auto":
            if isinstance(kill_after, str):
                raise ValueError(f"Workers.kill_after must be 'auto', a number of seconds or None, not {kill_after!r}")
            check_seconds("Workers.kill_after", kill_after, allow_zero=False, what=" (None: never)")
        check_path("Workers.order_by", self.order_by)
        if not isinstance(self.options, Mapping) or not all(isinstance(k, str) for k in self.options):
            raise TypeError(f"Workers.options must be a dict of the backend's keywords, not {self.options!r}")
        object.__setattr__(self, "options", dict(self.options))  # a copy: the caller's dict may change


@dataclass(frozen=True)
class Checkpoints:
    """Save each running search in ``directory`` every ``every`` seconds, and continue a
    theorem's search from its saved one (a search that ends removes its checkpoint)."""

    directory: PathLike
    every: float = 600.0

    def __post_init__(self) -> None:
        if self.directory is None:
            raise TypeError("Checkpoints.directory must be a path (str or os.PathLike), not None")
        check_path("Checkpoints.directory", self.directory)
        check_seconds("Checkpoints.every", self.every, allow_zero=False)


# The keywords of earlier versions: the group and field each one is now.
_EARLIER: Dict[str, Tuple[str, str]] = {
    "seed": ("evaluation", "seed"), "attempts": ("evaluation", "attempts"),
    "check_proofs": ("evaluation", "check_proofs"),
    "results": ("output", "results"), "progress": ("output", "progress"), "on_record": ("output", "on_record"),
    "resume": ("output", "mode"), "overwrite": ("output", "mode"),
    "backend": ("workers", "backend"), "workers": ("workers", "count"), "kill_after": ("workers", "kill_after"),
    "order_by": ("workers", "order_by"),
    "checkpoint_dir": ("checkpoints", "directory"), "checkpoint_every": ("checkpoints", "every"),
}
_GROUPS = {"evaluation": Evaluation, "output": Output, "workers": Workers, "checkpoints": Checkpoints}


def from_keywords(keywords: Dict[str, Any], *, evaluation: Optional[Evaluation], output: Optional[Output],
                  workers: Any, checkpoints: Optional[Checkpoints]) -> Tuple[Evaluation, Output, Workers,
                                                                             Optional[Checkpoints]]:
    """The four groups of a ``prove_many`` call: those given, with the keywords of earlier
    versions put in their fields (a DeprecationWarning names the groups to use instead). A
    keyword that is not one of those is the backend's (``Workers.options``), as it was."""
    earlier = dict(keywords)
    if workers is not None and not isinstance(workers, Workers):  # workers=4, as before
        earlier["workers"] = workers
        workers = None
    given: Dict[str, Any] = {"evaluation": evaluation, "output": output, "workers": workers,
                             "checkpoints": checkpoints}
    for group, value in given.items():
        if value is not None and not isinstance(value, _GROUPS[group]):
            raise TypeError(f"{group} must be given as {_GROUPS[group].__name__}(...) or None, not {value!r}")
    if earlier:
        _warn_and_fill(earlier, given)
    return (given["evaluation"] or Evaluation(), given["output"] or Output(), given["workers"] or Workers(),
            given["checkpoints"])


def _warn_and_fill(earlier: Dict[str, Any], given: Dict[str, Any]) -> None:
    """Make the groups not given from the earlier keywords, in ``given``."""
    fields: Dict[str, Dict[str, Any]] = {group: {} for group in _GROUPS}
    backend_options = {}
    for key, value in earlier.items():
        if key not in _EARLIER:
            backend_options[key] = value
            continue
        group, name = _EARLIER[key]
        if given[group] is not None:
            raise TypeError(f"{key}= and {group}= were both given; give {key} as {_GROUPS[group].__name__}'s {name}")
        if key in ("resume", "overwrite"):  # two flags, now one mode
            check_flag(key, value)
            if not value:
                continue
            if fields["output"].get("mode") not in (None, key):
                raise ValueError("resume and overwrite exclude each other")
            value = key
        fields[group][name] = value
    if backend_options:
        if given["workers"] is not None:
            names = ", ".join(sorted(backend_options))
            raise TypeError(f"unknown keywords of prove_many: {names} (the backend's options are Workers.options)")
        fields["workers"]["options"] = backend_options
    moved = sorted({_EARLIER[key][0] if key in _EARLIER else "workers" for key in earlier})
    warnings.warn(f"prove_many's keywords {', '.join(sorted(earlier))} are deprecated: give "
                  + ", ".join(f"{group}={_GROUPS[group].__name__}(...)" for group in moved), DeprecationWarning,
                  stacklevel=4)  # prove_many's caller
    for group in moved:
        if group == "checkpoints" and "directory" not in fields[group]:
            if "every" in fields[group]:  # checked, as before, even with no directory to save in
                check_seconds("checkpoint_every", fields[group]["every"], allow_zero=False)
            continue
        given[group] = _GROUPS[group](**fields[group])
