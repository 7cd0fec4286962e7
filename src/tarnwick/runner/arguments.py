"""The checks of ``prove_many``'s arguments, made before anything runs: a wrong type raises
TypeError, a value out of range ValueError, each naming the argument. The ranges are those of
the ``tarnwick`` command's options."""

from __future__ import annotations

import math
import numbers
import os
from typing import Any, Mapping, cast

from tarnwick.limits import COUNT, COUNT_OR_ZERO, SECONDS, SECONDS_OR_ZERO, TIME_MAX, WEIGHT

__all__ = ["check_prove_many_arguments", "check_search_options", "check_callable", "check_flag", "check_path",
           "check_seconds"]

_COUNTS = ("max_tree_nodes", "batch_size", "num_tactics_to_expand")


def _real(name: str, value) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {value!r}")
    if not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number, not {value!r}")
    return float(value)


def check_seconds(name: str, value, *, allow_zero: bool, what: str = "") -> None:
    seconds = _real(name, value)
    if not (SECONDS_OR_ZERO if allow_zero else SECONDS).holds(seconds):
        least = "0" if allow_zero else "above 0"
        raise ValueError(f"{name} must be a number of seconds from {least} to {TIME_MAX:g}{what}, not {value!r}")


def _count(name: str, value, allow_zero: bool = False) -> None:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    counts = COUNT_OR_ZERO if allow_zero else COUNT
    if not counts.holds(cast(int, value)):
        raise ValueError(f"{name} must be a whole number from {counts.least} to {counts.most}, not {value!r}")


def check_callable(name: str, value, what: str) -> None:
    if value is not None and not callable(value):
        raise TypeError(f"{name} must be callable ({what}) or None, not {value!r}")


def check_path(name: str, value) -> None:
    if value is not None and not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a path (str or os.PathLike) or None, not {value!r}")
    if isinstance(value, (str, os.PathLike)) and not os.fspath(value):
        raise ValueError(f"{name} must not be an empty path")


def check_flag(name: str, value) -> None:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {value!r}")


def check_search_options(options: Mapping[str, Any]) -> None:
    """The values of the search options (their names are checked apart)."""
    for key in _COUNTS:
        if key in options:
            _count(f"search_options[{key!r}]", options[key])
    if "max_rollout_depth" in options:  # 0: no rollouts
        _count("search_options['max_rollout_depth']", options["max_rollout_depth"], allow_zero=True)
    if "max_time" in options:
        check_seconds("search_options['max_time']", options["max_time"], allow_zero=True, what=" (0: no limit)")
    if "exploration_weight" in options:
        name = "search_options['exploration_weight']"
        weight = _real(name, options["exploration_weight"])
        if not WEIGHT.holds(weight):
            raise ValueError(f"{name} must be a positive number, at most {WEIGHT.most:g}, not {weight!r}")
    for key in ("max_tactic_runs", "max_generator_calls", "shorten_runs", "tactic_cache"):
        value = options.get(key, 0)
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError(f"search option {key} must be a whole number from 0 up (0: none), not {value!r}")


def check_prove_many_arguments(*, theorems, env_factory, generator_factory, search_options, search_class) -> None:
    """The arguments of ``prove_many`` that are not in its groups (:mod:`tarnwick.runner.options`
    checks those)."""
    if not isinstance(theorems, (str, os.PathLike)) and not hasattr(theorems, "__iter__"):
        raise TypeError(f"theorems must be Tasks, prover Theorems or a theorem file's path, not {theorems!r}")
    check_callable("env_factory", env_factory, "a function of a Task that gives its environment")
    check_callable("generator_factory", generator_factory, "a function that gives a tactic generator")
    check_callable("search_class", search_class, "the class of the search")
    if search_options is not None and not isinstance(search_options, Mapping):
        raise TypeError(f"search_options must be a dict of search keywords or None, not {search_options!r}")
