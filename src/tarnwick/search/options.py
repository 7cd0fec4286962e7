"""The choice of search, by name, and the command-line options that make it (defined once here,
added to both ``tarnwick prove`` and ``tarnwick prove-many``)."""

from __future__ import annotations

import argparse
from typing import Any, Dict

__all__ = ["SEARCHES", "DEFAULT_SETTINGS", "BEST_FIRST_SETTINGS", "SEARCH_SPECIFIC", "default_settings",
           "search_class", "add_search_options", "search_options_of"]

SEARCHES = ("mcts", "best-first")

# The settings the runner (``prove_many``) and the ``tarnwick`` command give the guided-rollout
# search unless told otherwise, chosen by bench/bench_search_budgets.py (see
# docs/performance/search-budgets.md). MCTS_GuidedRollout's own constructor defaults stay as
# they are; these are the ones the layers above it pass.
DEFAULT_SETTINGS: Dict[str, Any] = {"max_time": 60.0, "max_tree_nodes": 10000, "max_rollout_depth": 100,
                                   "batch_size": 1, "num_tactics_to_expand": 4, "exploration_weight": 0.5}
# The command's defaults with --search best-first: k = 8 tactics per state, the eight best states
# a round (depth and exploration do not apply to it).
BEST_FIRST_SETTINGS: Dict[str, Any] = dict(DEFAULT_SETTINGS, batch_size=8, num_tactics_to_expand=8)
# The settings above that belong to a kind of search; the runner gives them to the guided-rollout
# search only, and another search class its own constructor's defaults.
SEARCH_SPECIFIC = ("max_rollout_depth", "batch_size", "num_tactics_to_expand", "exploration_weight")


def default_settings(name: str) -> Dict[str, Any]:
    """The command's default settings for the search of a name of SEARCHES."""
    return dict(BEST_FIRST_SETTINGS if name == "best-first" else DEFAULT_SETTINGS)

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
