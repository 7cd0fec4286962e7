"""Stand-in for LeanDojo's result types, used only where the real ``lean_dojo`` is not installed.

``tarnwick`` loads this package under the name ``lean_dojo`` when no ``lean_dojo`` can be found
(or, with a warning, when an installed one fails to import). It provides what the search and the
example prover need: the four result types of a tactic and the goals parsed from a state's text.
The classes live where LeanDojo keeps them (``lean_dojo.interaction.dojo`` and
``lean_dojo.interaction.parse_goals``), with the same fields, so code written against one runs
against the other and pickles move both ways between an installation with the stand-in and one
with LeanDojo. Nothing else of LeanDojo (no ``Dojo``, no repositories) is provided.
"""

from .interaction.dojo import LeanError, ProofFinished, ProofGivenUp, TacticResult, TacticState
from .interaction.parse_goals import Declaration, Goal, parse_goals

IS_TARNWICK_STANDIN = True

__all__ = ["TacticState", "ProofFinished", "LeanError", "ProofGivenUp", "TacticResult",
           "Goal", "Declaration", "parse_goals"]
