"""Stand-in for LeanDojo's result types, used only where the real ``lean_dojo`` cannot be imported.

The four classes mirror the constructors and fields of LeanDojo's frozen dataclasses, so code
written against one runs against the other. Nothing else of LeanDojo is provided.
"""

from dataclasses import dataclass, field
from typing import List, Optional

IS_TARNWICK_STANDIN = True

__all__ = ["TacticState", "ProofFinished", "LeanError", "ProofGivenUp"]


@dataclass(frozen=True)
class TacticState:
    """An unfinished proof state; ``pp`` is its text (goals separated by blank lines)."""

    pp: str
    id: int = field(compare=False)
    message: Optional[str] = field(default=None, compare=False)

    @property
    def goals(self) -> List[str]:
        """The goals of the state, one text per goal."""
        return [g for g in self.pp.split("\n\n") if g.strip()] if self.pp else []

    @property
    def num_goals(self) -> int:
        return len(self.goals)


@dataclass(frozen=True)
class ProofFinished:
    """The proof is complete."""

    tactic_state_id: int
    message: Optional[str] = field(default=None, compare=False)


@dataclass(frozen=True)
class LeanError:
    """Lean refused the tactic."""

    error: str


@dataclass(frozen=True)
class ProofGivenUp:
    """The proof was abandoned."""
