"""The argument types the commands share: counts, seconds and weights in the ranges the search
holds (:mod:`tarnwick.limits`), and the budget options of ``prove`` and ``prove-many``."""

from __future__ import annotations

import argparse
import math
from typing import Callable, Type, Union

from tarnwick.errors import UsageError
from tarnwick.limits import (COUNT, COUNT_OR_ZERO, FLOAT32_MAX, INT_MAX, SECONDS, SECONDS_OR_ZERO, TIME_MAX, WEIGHT,
                             WEIGHT_OR_ZERO, Range)

__all__ = ["INT_MAX", "TIME_MAX", "FLOAT32_MAX", "in_range", "number", "count", "seconds", "weight",
           "add_budget_options", "add_search_settings", "search_settings_of"]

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


def number(kind: Type[Number], allow_zero: bool = False) -> Callable[[str], Number]:
    """An argparse type: a positive (or non-negative) number the search can hold, a whole one
    (:func:`count`) for ``int``, else a real one (:func:`weight`)."""
    return count(allow_zero) if kind is int else weight(allow_zero)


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
    group.add_argument("--tactic-runs", type=count(allow_zero=True), default=0, metavar="N",
                       help="most tactic runs that reach the environment (repeats answered by the "
                       "search's cache are free); 0: no limit (default)")
    group.add_argument("--generator-calls", type=count(allow_zero=True), default=0, metavar="N",
                       help="most calls of the tactic generator; 0: no limit (default)")


def load_search(name: str = "mcts"):
    """The search class ``--search NAME`` names; a usage error when it cannot be had (the native
    search module not built)."""
    from tarnwick.search import options as searches

    try:
        return searches.search_class(name)
    except ValueError as e:
        raise UsageError(str(e)) from None
    except ImportError as e:
        raise UsageError(f"the native search module is not available ({e}); build the package first") from None


def add_search_settings(group, time_help: str = "time limit, 0 for none") -> None:
    """The search's settings (time and node budgets, rollout depth, batch size, tactics per
    expansion, exploration weight), on ``prove`` and ``prove-many`` alike; ``search_settings_of``
    reads them, filling in the defaults of the search chosen with ``--search``
    (``tarnwick.search.options.default_settings``)."""
    from tarnwick.search import options as searches

    ours, bf = searches.DEFAULT_SETTINGS, searches.BEST_FIRST_SETTINGS
    group.add_argument("--time", type=seconds(allow_zero=True), default=ours["max_time"],
                       metavar="SECONDS", help=f"{time_help} (default: %(default)s)")
    group.add_argument("--nodes", type=count(), default=ours["max_tree_nodes"],
                       help="most search nodes (default: %(default)s)")
    group.add_argument("--depth", type=count(allow_zero=True),
                       help=f"longest rollout, 0 for no rollouts (default: {ours['max_rollout_depth']})")
    group.add_argument("--batch-size", type=count(),
                       help="leaves expanded per iteration; 1 searches sequentially "
                       f"(default: {ours['batch_size']}; best-first: {bf['batch_size']})")
    group.add_argument("--tactics", type=count(),
                       help="tactics tried per expansion "
                       f"(default: {ours['num_tactics_to_expand']}; best-first: {bf['num_tactics_to_expand']})")
    group.add_argument("--exploration", type=weight(),
                       help=f"exploration weight (default: {ours['exploration_weight']})")


_SETTINGS_OPTIONS = {"exploration_weight": "exploration", "max_tree_nodes": "nodes", "batch_size": "batch_size",
                     "num_tactics_to_expand": "tactics", "max_rollout_depth": "depth", "max_time": "time"}


def search_settings_of(args) -> dict:
    """The search's constructor settings of the options added by ``add_search_settings``: those
    given, and the defaults of the search of ``args.search`` for the others."""
    from tarnwick.search import options as searches

    settings = searches.default_settings(getattr(args, "search", "mcts"))
    for key, option in _SETTINGS_OPTIONS.items():
        value = getattr(args, option)
        if value is not None:
            settings[key] = value
    return settings
