"""The choice of search, by name, and the command-line options that make it (defined once here,
added to both ``tarnwick prove`` and ``tarnwick prove-many``)."""

from __future__ import annotations

import argparse
from typing import Any, Dict

__all__ = ["SEARCHES", "search_class", "add_search_options", "search_options_of"]

SEARCHES = ("mcts", "best-first")


def search_class(name: str):
    """The search class of a name of SEARCHES. ImportError when the native search module is not
    built (the guided-rollout search, "mcts")."""
    if name == "mcts":
        from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
        return MCTS_GuidedRollout
    if name == "best-first":
        from .best_first import BestFirstSearch
        return BestFirstSearch
    raise ValueError(f"no search is named {name!r} (choose from {', '.join(SEARCHES)})")


def _alpha(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number") from None
    if not (value >= 0 and value <= 100):
        raise argparse.ArgumentTypeError(f"must be between 0 and 100, not {text}")
    return value


def add_search_options(group) -> None:
    """Adds ``--search`` and ``--length-normalization`` to an argparse parser or group."""
    group.add_argument("--search", choices=SEARCHES, default="mcts",
                       help="the guided-rollout Monte Carlo tree search (mcts, the default) or a plain best-first "
                       "search by cumulative log-probability of the tactics (best-first: --tactics is its k, "
                       "--batch-size the states expanded at once; --depth and --exploration do not apply)")
    group.add_argument("--length-normalization", type=_alpha, default=None, metavar="ALPHA",
                       help="best-first: score a state by its log-probability divided by its depth to the power "
                       "ALPHA (1: the mean per tactic; 0: no normalisation, the default), which lets it reach deeper")


def search_options_of(args) -> Dict[str, Any]:
    """The constructor options that the parsed ``--search`` options add; ValueError for options
    that do not go together."""
    if args.length_normalization is None:
        return {}
    if args.search != "best-first":
        raise ValueError("--length-normalization applies to --search best-first only")
    return {"length_normalization": args.length_normalization}
