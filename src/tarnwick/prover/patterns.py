"""The patterns of ``rcases``, ``obtain`` and ``rintro``, and taking a proof apart along one.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Tuple, Union

from .goals import Goal
from .logic import And, Bot, Formula, Iff, Imp, Or, Top, to_lean
from .terms import TacticError, Tokens, binder_name, new_hyp


# ----------------------------------------------------------------------------------- patterns

@dataclass(frozen=True)
class PName:
    name: Optional[str]  # None for '_'


@dataclass(frozen=True)
class PClear:
    pass


@dataclass(frozen=True)
class PTuple:
    items: Tuple["Pattern", ...]


@dataclass(frozen=True)
class PAlts:
    items: Tuple["Pattern", ...]


Pattern = Union[PName, PClear, PTuple, PAlts]
WILD = PName(None)


def parse_pattern(ts: Tokens) -> Pattern:
    alts = [parse_pattern_atom(ts)]
    while ts.peek() == "|":
        ts.take()
        alts.append(parse_pattern_atom(ts))
    return alts[0] if len(alts) == 1 else PAlts(tuple(alts))


def parse_pattern_atom(ts: Tokens) -> Pattern:
    tok = ts.take()
    if tok == "-":
        return PClear()
    if tok == "(":
        inner = parse_pattern(ts)
        ts.expect(")")
        return inner
    if tok == "⟨":
        items = []
        if ts.peek() != "⟩":
            items.append(parse_pattern(ts))
            while ts.peek() == ",":
                ts.take()
                items.append(parse_pattern(ts))
        ts.expect("⟩")
        return PTuple(tuple(items))
    return PName(binder_name(tok))


def destruct(goal: Goal, formula: Formula, pat: Pattern, default: str = "h") -> List[Goal]:
    """The goals left after taking a proof of ``formula`` apart along ``pat`` (rcases)."""
    if isinstance(pat, PName):
        return [goal.add(new_hyp(goal, pat.name, formula, default))]
    if isinstance(pat, PClear):
        return [goal]
    if isinstance(formula, Bot):
        return []  # no case is left: False has no proofs
    if isinstance(pat, PAlts):
        if not isinstance(formula, Or):
            raise TacticError(f"rcases: the pattern has alternatives, but this is not a disjunction:\n"
                              f"  {to_lean(formula)}")
        rest = pat.items[1:]
        return (destruct(goal, formula.left, pat.items[0], "h")
                + destruct(goal, formula.right, rest[0] if len(rest) == 1 else PAlts(rest), "h"))
    items = pat.items
    if isinstance(formula, (And, Iff)):
        if isinstance(formula, And):
            parts, names = (formula.left, formula.right), ("left", "right")
        else:
            parts = (Imp(formula.left, formula.right), Imp(formula.right, formula.left))
            names = ("mp", "mpr")
        first = items[0] if items else WILD
        rest = items[1:] or (WILD,)
        goals = destruct(goal, parts[0], first, names[0])
        second = rest[0] if len(rest) == 1 else PTuple(rest)
        return [g for done in goals for g in destruct(done, parts[1], second, names[1])]
    if isinstance(formula, Top) and not items:
        return [goal]
    if len(items) == 1:
        return destruct(goal, formula, items[0], default)
    raise TacticError(f"rcases: the pattern {_pattern_text(pat)} does not fit\n  {to_lean(formula)}")


def _pattern_text(pat: Pattern) -> str:
    if isinstance(pat, PName):
        return pat.name or "_"
    if isinstance(pat, PClear):
        return "-"
    if isinstance(pat, PTuple):
        return "⟨" + ", ".join(map(_pattern_text, pat.items)) + "⟩"
    return "(" + " | ".join(map(_pattern_text, pat.items)) + ")"
