"""Lists of theorems to prove: the bundled examples and theorem files.

A theorem file has one theorem per line, either ``name : formula`` or just a formula (which is
then named after its line, ``line_7``). Blank lines are skipped, and so is everything from a
``#`` to the end of a line. A byte-order mark at the start of the file is ignored.
"""

from __future__ import annotations

from dataclasses import dataclass
from importlib import resources
from typing import Dict, List, Optional

from tarnwick.errors import TheoremListError

from .logic import Formula, FormulaError, is_identifier, parse_formula

__all__ = ["Theorem", "TheoremListError", "parse_theorems", "load_examples", "is_theorem_name"]


@dataclass(frozen=True)
class Theorem:
    name: str
    formula: Formula
    line: Optional[int] = None  # where it was read from, when it came from a list

    @property
    def statement(self) -> str:
        return f"{self.name} : {self.formula}"


def is_theorem_name(name: str) -> bool:
    """A Lean declaration name: identifiers joined by dots, as in ``Logic.and_swap``."""
    return all(is_identifier(part) for part in name.split("."))


def parse_theorems(text: str, source: str = "<input>") -> List[Theorem]:
    text = text[1:] if text.startswith("\ufeff") else text  # the mark some editors write first
    theorems: List[Theorem] = []
    seen: Dict[str, int] = {}
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        name, colon, formula_text = line.partition(":")
        if not colon:
            name, formula_text = f"line_{number}", line
        name = name.strip()
        if name.startswith("theorem "):
            name = name[len("theorem "):].strip()
        if not is_theorem_name(name):
            raise TheoremListError(f"{source}:{number}: '{name}' is not a valid theorem name")
        if name in seen:
            raise TheoremListError(f"{source}:{number}: the name '{name}' is already used on line {seen[name]}")
        try:
            formula = parse_formula(formula_text)
        except FormulaError as e:
            raise TheoremListError(f"{source}:{number}: bad formula '{formula_text.strip()}': {e}") from None
        seen[name] = number
        theorems.append(Theorem(name, formula, number))
    return theorems


def load_examples() -> List[Theorem]:
    """The example theorems bundled with the package, from easy to harder."""
    text = resources.files(__package__).joinpath("examples.txt").read_text(encoding="utf-8")
    return parse_theorems(text, "examples.txt")
