"""A stateless proof environment for propositional logic with LeanDojo's interface.

The environment keeps nothing between calls: each call reads the goals back from the text of
the state it is given, so any state it ever returned can be run again, in any order, in any
process. Equal goal lists print to equal text, and a state's id is a stable hash of that text,
so equal states are equal objects everywhere.
"""

from __future__ import annotations

import hashlib
from functools import lru_cache
from typing import Sequence, Union

import tarnwick  # noqa: F401  (makes `import lean_dojo` work, with the stand-in if needed)
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState

from .goals import Goal, GoalTextError, make_goal, parse_goals, print_goals, remember_goals
from .logic import Formula, parse_formula, variables
from .tactics import TacticFailure, run_tactic

__all__ = ["PropositionalEnv", "initial_state", "make_state", "stable_id"]

Result = Union[TacticState, ProofFinished, LeanError, ProofGivenUp]


def stable_id(text: str) -> int:
    """A non-negative 63-bit id that depends only on ``text`` (the same in every process)."""
    digest = hashlib.blake2b(text.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "big") >> 1


def make_state(goals: Sequence[Goal]) -> TacticState:
    goals = tuple(goals)
    pp = print_goals(goals)
    remember_goals(pp, goals)  # reading this state back is a lookup
    return TacticState(pp=pp, id=stable_id(pp))


def initial_state(formula: Union[str, Formula]) -> TacticState:
    """The state at the start of a proof of ``formula`` (text in Lean syntax, or a Formula);
    raises FormulaError for text that is no formula."""
    f = parse_formula(formula) if isinstance(formula, str) else formula
    return make_state([make_goal(variables(f), (), f)])


@lru_cache(maxsize=1 << 16)
def _run(pp: str, tactic: str) -> Result:
    try:
        goals = parse_goals(pp)
    except GoalTextError as e:
        raise ValueError(f"not a proof state this environment can read: {e}") from None
    try:
        new_goals = run_tactic(goals, tactic)
    except TacticFailure as e:
        return LeanError(error=str(e))
    if not new_goals:
        return ProofFinished(tactic_state_id=stable_id(pp + "\0" + tactic.strip()))
    return make_state(new_goals)


class PropositionalEnv:
    """Runs Lean tactics on propositional proof states (see :mod:`tarnwick.prover.tactics`)."""

    def run_tactic_stateless(self, state: TacticState, tactic: str) -> Result:
        """The result of ``tactic`` on ``state``: a TacticState, ProofFinished or LeanError.

        Raises TypeError for a state that is not a TacticState (a finished proof has no goals to
        run a tactic on) and ValueError for a state whose text cannot be read.
        """
        if not isinstance(state, TacticState):
            raise TypeError(f"run_tactic_stateless needs a TacticState, not {type(state).__name__}")
        if not isinstance(tactic, str):
            raise TypeError(f"a tactic must be a string, not {type(tactic).__name__}")
        return _run(state.pp, tactic)

    def __repr__(self) -> str:
        return "PropositionalEnv()"
