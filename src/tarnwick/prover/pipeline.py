"""Proving one propositional theorem from Python, as ``tarnwick prove`` does::

    formula ──decide (SAT)──► false: "refuted", with an assignment that falsifies it
                 │ tautology (or ``search_anyway``)
                 ▼
             search (the guided-rollout search, or best-first) ──► "proved", "timeout", ...
                 │ proved
                 ▼
             replay the proof in a fresh environment ──► fails: "invalid_proof"

>>> from tarnwick.prover.pipeline import prove
>>> outcome = prove("p ∧ q → q ∧ p", nodes=2000)        # doctest: +SKIP
>>> outcome.proved, outcome.proof                          # doctest: +SKIP

The time limit covers deciding and searching together.
"""

from __future__ import annotations

import time as _time
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

import tarnwick  # noqa: F401  (makes `import lean_dojo` work)
from lean_dojo import ProofFinished, TacticState

from tarnwick.errors import first_line
from tarnwick.protocols import TacticResult
from tarnwick.search.options import DEFAULT_SETTINGS as _DEFAULTS  # the command's, chosen by measurement

from .env import PropositionalEnv, initial_state
from .generator import HeuristicTacticGenerator
from .graph import search_graph_dot
from .logic import Formula, parse_formula
from .sat import decide
from .theorems import Theorem

__all__ = ["Outcome", "prove", "replay"]


@dataclass
class Outcome:
    """What proving ``theorem`` came to: ``outcome`` is ``proved``, ``refuted`` (the SAT solver
    found it false), ``invalid_proof`` (the search's proof does not replay; ``note`` says why),
    or how the search stopped (``timeout``, ``out_of_nodes``, ``failed``, ...)."""

    theorem: Theorem
    outcome: str
    proof: List[str]
    stats: dict
    note: Optional[str] = None  # why a reported proof was rejected
    countermodel: Optional[dict] = None
    decision: Optional[dict] = None  # what the SAT solver found: tautology, solver, seconds
    graph: Optional[str] = None  # the search graph as Graphviz DOT, when asked for

    @property
    def proved(self) -> bool:
        return self.outcome == "proved"


def replay(theorem: Theorem, proof: Sequence[str]) -> Optional[str]:
    """None when ``proof`` proves the theorem in a fresh environment, else what goes wrong."""
    env = PropositionalEnv()
    state: TacticResult = initial_state(theorem.formula)
    for number, tactic in enumerate(proof, start=1):
        if not isinstance(state, TacticState):
            return f"step {number} comes after the proof is finished"
        state = env.run_tactic_stateless(state, tactic)
        if not isinstance(state, (TacticState, ProofFinished)):
            return f"step {number} ({tactic}) fails: {first_line(getattr(state, 'error', state))}"
    return None if isinstance(state, ProofFinished) else "goals remain at the end of the proof"


def _statistics() -> tuple:
    from tarnwick.runner.records import search_statistics
    return search_statistics()


def prove(theorem: Union[Theorem, Formula, str], *, time: float = _DEFAULTS["max_time"],
          nodes: int = _DEFAULTS["max_tree_nodes"], depth: int = _DEFAULTS["max_rollout_depth"],
          batch_size: int = _DEFAULTS["batch_size"], tactics: int = _DEFAULTS["num_tactics_to_expand"],
          exploration: float = _DEFAULTS["exploration_weight"], seed: int = 0,
          search: Union[str, Callable[..., Any]] = "mcts", search_options: Optional[Mapping[str, Any]] = None,
          tactic_runs: int = 0, generator_calls: int = 0, search_anyway: bool = False, graph: bool = False,
          progress: Optional[Callable[[Any], None]] = None, deciding: Optional[Callable[[float], None]] = None,
          name: str = "my_theorem") -> Outcome:
    """Decides ``theorem`` with a SAT solver, then searches for a proof (unless it is false and
    ``search_anyway`` is not set) and replays the proof found; ``time`` seconds (0: no limit)
    cover both.

    ``theorem`` is a :class:`Theorem`, or a formula (text or parsed) proved under ``name``.
    ``search`` is ``"mcts"``, ``"best-first"`` or a search class; ``search_options`` are more
    keywords of its constructor. ``tactic_runs`` and ``generator_calls`` are budgets (0: none).
    ``progress`` receives the search's snapshots, ``deciding`` the seconds the SAT solver has
    taken so far. With ``graph``, the outcome holds the search graph as DOT text.
    Raises FormulaError for a formula that does not parse, ImportError when the native search
    is not built.
    """
    from tarnwick.runner.worker import TACTIC_CACHE, split_options
    from tarnwick.search.options import search_class as named_search

    if not isinstance(theorem, Theorem):
        theorem = Theorem(name, parse_formula(theorem) if isinstance(theorem, str) else theorem)
    started = _time.monotonic()
    deadline = started + time if time > 0 else None
    decision = decide(theorem.formula, deadline=deadline, progress=deciding)
    decided = {"tautology": decision.tautology, "solver": decision.solver, "seconds": decision.seconds}
    model = decision.countermodel
    empty: Dict[str, Any] = dict.fromkeys(_statistics(), 0)
    if decision.tautology is None:
        return Outcome(theorem, "timeout", [], dict(empty, elapsed=decision.seconds), decision=decided)
    if decision.tautology is False and not search_anyway:
        return Outcome(theorem, "refuted", [], dict(empty, elapsed=decision.seconds), countermodel=model,
                       decision=decided)
    max_time = time
    if time > 0:
        max_time = time - (_time.monotonic() - started)
        if max_time <= 0:
            return Outcome(theorem, "timeout", [], dict(empty, elapsed=_time.monotonic() - started), None, model,
                           decided)
    search_class = named_search(search) if isinstance(search, str) else search
    searcher = search_class(
        PropositionalEnv(), HeuristicTacticGenerator(seed=seed),
        exploration_weight=exploration, max_tree_nodes=nodes, batch_size=batch_size,
        num_tactics_to_expand=tactics, max_rollout_depth=depth, max_time=max_time, **dict(search_options or {}))
    _, search_kwargs = split_options(search_class, {
        "max_tactic_runs": tactic_runs, "max_generator_calls": generator_calls, "tactic_cache": TACTIC_CACHE})
    result = searcher.search(initial_state(theorem.formula), theorem=None, theorem_pos=None,
                             progress=progress, progress_interval=0.1, **search_kwargs)
    stats = {k: getattr(result, k, None) for k in _statistics()}
    outcome, proof = str(result.outcome), [str(t) for t in (result.proof or [])]
    note = None
    if outcome == "proved":
        note = replay(theorem, proof)
        if note is not None:
            outcome = "invalid_proof"
    dot = None
    if graph:
        root = getattr(searcher, "root", None)
        if root is not None:
            dot = search_graph_dot(root, proof if outcome == "proved" else (), theorem.name)
    return Outcome(theorem, outcome, proof, stats, note, model if outcome != "proved" else None, decided, dot)
