"""The records a run writes, one JSON object a line in its results file, as types.

A record says what became of one theorem: its :data:`Outcome`, the proof found, the
:class:`Statistics` of the search and, where something went wrong, the one-line error. A run of
several attempts per theorem keeps each :class:`Attempt` in ``attempts`` and sums their
statistics into the record's. Keys a record may lack are optional (``total=False``); readers of
results files written by other versions use ``record.get``.
"""

from __future__ import annotations

from typing import Any, Dict, List, Literal, Optional, Tuple, TypedDict


__all__ = ["SearchOutcome", "Outcome", "Statistics", "Attempt", "Record", "STATISTICS", "search_result_fields",
           "search_statistics"]

#: How a search ends.
SearchOutcome = Literal["proved", "failed", "timeout", "out_of_nodes", "out_of_tactic_runs",
                        "out_of_generator_calls"]

#: How a theorem ends in a run: a search's outcome, or the run's word for what stopped it
#: (``crashed``: the worker died; ``error``: the search raised; ``init_error``: the environment
#: could not start on the theorem; ``check_failed``: Lean did not accept the proof found).
Outcome = Literal[SearchOutcome, "crashed", "error", "init_error", "check_failed"]

class Statistics(TypedDict, total=False):
    iterations: int
    nodes: int
    tactic_runs: int
    generator_calls: int
    cache_hits: int  # tactic runs answered by the search's cache, not by the environment
    shortening_runs: int  # runs of the environment spent shortening the proof found
    env_time: float  # seconds in the environment's run_tactic_stateless
    generator_time: float  # seconds in the generator's methods
    elapsed: float  # seconds of search, over all the runs of a resumed search
    env_start: float  # seconds to start the environment on the theorem


#: The names of a record's statistics, in the order records list them.
STATISTICS: Tuple[str, ...] = tuple(Statistics.__annotations__)


def search_result_fields() -> Tuple[str, ...]:
    """The fields of the search result (``SearchResult``), in order: outcome, proof, then the
    statistics. Read from the native type on first use, so importing this module loads no search;
    a search base without one (compiled by Cython, with a loop of its own) has the plain result's."""
    try:
        from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import SearchResult
    except ImportError:
        from tarnwick.search.best_first import RESULT_FIELDS
        return RESULT_FIELDS
    return SearchResult.__match_args__


def search_statistics() -> Tuple[str, ...]:
    """The statistics of the search result: its fields other than the outcome and the proof."""
    return tuple(k for k in search_result_fields() if k not in ("outcome", "proof"))


class Attempt(TypedDict, total=False):
    attempt: int  # counted from 0
    seed: int
    outcome: Optional[Outcome]
    proof: List[str]
    statistics: Optional[Statistics]
    error: Optional[str]
    traceback: str
    checkpoint_error: str
    checkpoint_set_aside: str
    resumed_from: Optional[Dict[str, Any]]  # the statistics of the checkpoint resumed


class Record(Attempt, total=False):
    name: str
    theorem: Dict[str, Any]  # the task's identity
    attempts: List[Attempt]
    env_starts: int  # where the environment took more than one start
    close_error: str
    lean: str  # the proof as Lean source
    checked: bool
    check_error: str
    search_outcome: Outcome  # what the search said, where the check then failed
