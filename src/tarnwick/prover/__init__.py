"""An example prover for propositional logic that runs without Lean.

It gives the search what LeanDojo would: a stateless proof environment that answers Lean
tactics on propositional goals (:class:`PropositionalEnv`) and a tactic generator that stands in
for a language model (:class:`HeuristicTacticGenerator`). ``tarnwick prove`` drives the search
with both; see :mod:`tarnwick.cli`.

>>> from tarnwick.prover import PropositionalEnv, initial_state
>>> env = PropositionalEnv()
>>> state = env.run_tactic_stateless(initial_state("p ∧ q → q ∧ p"), "intro h")
>>> print(state.pp)
p q : Prop
h : p ∧ q
⊢ q ∧ p
"""

from .env import PropositionalEnv, initial_state, make_state, stable_id
from .generator import HeuristicTacticGenerator
from .logic import Formula, FormulaError, parse_formula
from .sat import countermodel
from .theorems import Theorem, TheoremListError, load_examples, parse_theorems

__all__ = [
    "PropositionalEnv", "initial_state", "make_state", "stable_id", "HeuristicTacticGenerator",
    "Formula", "FormulaError", "countermodel", "parse_formula", "Theorem", "TheoremListError",
    "load_examples", "parse_theorems",
]
