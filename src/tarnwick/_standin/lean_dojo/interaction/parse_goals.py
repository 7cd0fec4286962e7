"""Goals read from Lean's pretty-printed proof states, parsed the way LeanDojo parses them.

A state's text is a list of goals separated by blank lines; a goal is its local context (lines
such as ``h : p ∧ q`` or ``p q : Prop``, possibly after a ``case name`` line) above a ``⊢`` line.
A declaration's type runs on until the next line that does not start with white space.
"""

import re
from dataclasses import dataclass
from typing import List

__all__ = ["Declaration", "Goal", "parse_goals"]

# One line of the local context: names, a colon, the type (continued on indented lines).
_DECLARATION = re.compile(r"(?<=\n)(?P<idents>.+?)\s+\:(?P<lean_type>.+?)\n(?=\S)", re.DOTALL)
_CASE_LINE = re.compile(r"case\s\S+\n")
_SPACE = re.compile(r"\s+")


@dataclass(frozen=True)
class Declaration:
    """One name of the local context and its type."""

    ident: str
    lean_type: str

    def __post_init__(self) -> None:
        assert _SPACE.search(self.ident) is None


def _parse_local_context(text: str) -> List[Declaration]:
    case = _CASE_LINE.match(text)
    if case is not None:
        text = text[case.end():]
    declarations = []
    for m in _DECLARATION.finditer("\n" + text + "⊢"):
        lean_type = m["lean_type"].strip()
        if lean_type.endswith(","):
            lean_type = lean_type[:-1].strip()
        for ident in m["idents"].strip().split():
            declarations.append(Declaration(ident.strip(), lean_type))
    return declarations


@dataclass(frozen=True)
class Goal:
    """A goal: its local context and the proposition to prove."""

    assumptions: List[Declaration]
    conclusion: str

    @classmethod
    def from_pp(cls, pp: str) -> "Goal":
        """The goal printed as ``pp`` (exactly one ``⊢``)."""
        assert pp.count("⊢") == 1
        context, conclusion = pp.split("⊢")
        return cls(_parse_local_context(context), conclusion.strip())


def parse_goals(pp: str) -> List[Goal]:
    """The goals of a state's text (parts without ``⊢`` are skipped)."""
    return [Goal.from_pp(g) for g in pp.split("\n\n") if "⊢" in g]
