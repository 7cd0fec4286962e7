"""LeanDojo's four tactic result types, as frozen dataclasses with LeanDojo's fields."""

from dataclasses import dataclass, field
from typing import List, Optional, Union

from .parse_goals import Goal, parse_goals

__all__ = ["TacticState", "ProofFinished", "LeanError", "ProofGivenUp", "TacticResult"]


@dataclass(frozen=True)
class TacticState:
    """An unfinished proof state: ``pp`` is its text (goals separated by blank lines, one ``⊢``
    each), ``id`` the number Lean gave it; ``goals`` is parsed from ``pp``.

    As in LeanDojo, the text must be a string (other objects fail to parse) and equality and
    hashing look at the text only.
    """

    pp: str
    id: int = field(compare=False)
    message: Optional[str] = field(default=None, compare=False)
    goals: List[Goal] = field(init=False, compare=False, repr=False)

    def __post_init__(self) -> None:
        goals = parse_goals(self.pp)
        assert len(goals) == self.pp.count("⊢")
        object.__setattr__(self, "goals", goals)

    def __setstate__(self, state: dict) -> None:
        # Pickles made by earlier versions of the stand-in hold no goals: parse them again.
        self.__dict__.update(state)
        if "goals" not in state and isinstance(state.get("pp"), str):
            object.__setattr__(self, "goals", parse_goals(self.pp))

    @property
    def num_goals(self) -> int:
        return len(self.goals)


@dataclass(frozen=True)
class ProofFinished:
    """The proof is complete."""

    tactic_state_id: int
    message: Optional[str] = field(default=None, compare=False)


@dataclass(frozen=True)
class ProofGivenUp:
    """The proof was abandoned (it uses ``sorry``)."""


@dataclass(frozen=True)
class LeanError:
    """Lean refused the tactic."""

    error: str


TacticResult = Union[TacticState, ProofFinished, LeanError, ProofGivenUp]
