"""The argument types the commands share: counts, seconds and weights in the ranges the search
holds (:mod:`tarnwick.limits`), and the budget options of ``prove`` and ``prove-many``."""

from __future__ import annotations

import argparse
import math
from typing import Callable, Optional, Type, Union

from tarnwick.limits import (COUNT, COUNT_OR_ZERO, FLOAT32_MAX, INT_MAX, SECONDS, SECONDS_OR_ZERO, TIME_MAX, WEIGHT,
                             WEIGHT_OR_ZERO, Range)

__all__ = ["INT_MAX", "TIME_MAX", "FLOAT32_MAX", "in_range", "number", "count", "seconds", "weight",
           "add_budget_options"]

Number = Union[int, float]


def in_range(numbers: Range) -> Callable[[str], Number]:
    """An argparse type: a finite number of ``numbers``' kind in its range."""
    kind = numbers.kind

    def convert(text: str) -> Number:
        try:
            value = kind(text)
        except ValueError:
            what = "a whole number" if kind is int else "a number"
            raise argparse.ArgumentTypeError(f"'{text}' is not {what}") from None
        if kind is float and not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be a finite number, not {text}")
        if not (value >= 0 if numbers.allow_zero else value > 0):
            raise argparse.ArgumentTypeError(f"must be {'0 or more' if numbers.allow_zero else 'positive'}, not {text}")
        if value > numbers.most:
            most = numbers.most if kind is int else format(numbers.most, "g")
            raise argparse.ArgumentTypeError(f"must be at most {most}, not {text}")
        return value
    convert.__name__ = kind.__name__
    return convert


def number(kind: Type[Number], allow_zero: bool = False, maximum: Optional[Number] = None) -> Callable[[str], Number]:
    """An argparse type: a positive (or non-negative) finite number, at most ``maximum`` (a
    float at most FLOAT32_MAX when none is given)."""
    most = maximum if maximum is not None else FLOAT32_MAX if kind is float else math.inf
    return in_range(Range(kind, allow_zero, most))


def count(allow_zero: bool = False) -> Callable[[str], Number]:
    """A whole number the search can count to (from 0 with ``allow_zero``)."""
    return in_range(COUNT_OR_ZERO if allow_zero else COUNT)


def seconds(allow_zero: bool = False) -> Callable[[str], Number]:
    """A number of seconds the search can time (0, meaning no limit, with ``allow_zero``)."""
    return in_range(SECONDS_OR_ZERO if allow_zero else SECONDS)


def weight(allow_zero: bool = False) -> Callable[[str], Number]:
    """A positive (or non-negative) real number the search holds as a 32-bit float."""
    return in_range(WEIGHT_OR_ZERO if allow_zero else WEIGHT)


def add_budget_options(group) -> None:
    """The budgets counted in what a search asks of Lean and of the generator, on ``prove`` and
    ``prove-many`` alike."""
    _number = number
    group.add_argument("--tactic-runs", type=_number(int, allow_zero=True, maximum=INT_MAX), default=0, metavar="N",
                       help="most tactic runs that reach the environment (repeats answered by the "
                       "search's cache are free); 0: no limit (default)")
    group.add_argument("--generator-calls", type=_number(int, allow_zero=True, maximum=INT_MAX), default=0, metavar="N",
                       help="most calls of the tactic generator; 0: no limit (default)")
