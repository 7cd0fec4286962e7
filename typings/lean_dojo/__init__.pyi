# Types of the parts of LeanDojo that tarnwick uses. The result types are the stand-in's (same
# classes, same fields as LeanDojo's); the rest of the package ships no types and reads as Any.
from typing import Any

from tarnwick._standin.lean_dojo.interaction.dojo import LeanError as LeanError
from tarnwick._standin.lean_dojo.interaction.dojo import ProofFinished as ProofFinished
from tarnwick._standin.lean_dojo.interaction.dojo import ProofGivenUp as ProofGivenUp
from tarnwick._standin.lean_dojo.interaction.dojo import TacticResult as TacticResult
from tarnwick._standin.lean_dojo.interaction.dojo import TacticState as TacticState
from tarnwick._standin.lean_dojo.interaction.parse_goals import Declaration as Declaration
from tarnwick._standin.lean_dojo.interaction.parse_goals import Goal as Goal
from tarnwick._standin.lean_dojo.interaction.parse_goals import parse_goals as parse_goals

def __getattr__(name: str) -> Any: ...
