"""Proof searches besides the guided-rollout search of :mod:`tarnwick.agent.mcts.mcts_cy`.

:class:`BestFirstSearch` is a plain best-first search by cumulative log-probability, the
baseline to compare with at equal budgets. Both searches take the same constructor settings
and ``search()`` keywords, so either runs wherever the other does (``prove_many(search_class=...)``,
``tarnwick prove --search``, ``tarnwick prove-many --search``).
"""

from .best_first import BestFirstSearch
from .options import SEARCHES, add_search_options, search_class

__all__ = ["BestFirstSearch", "SEARCHES", "search_class", "add_search_options"]
