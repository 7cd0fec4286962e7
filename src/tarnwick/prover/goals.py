"""Proof goals and their text, printed and read back the way Lean shows them.

A goal is the list of propositions in scope (shown as ``p q : Prop``), a context of named
hypotheses and a target::

    p q : Prop
    h : p ∧ q
    ⊢ q ∧ p

A proof state is a list of goals, printed one after another with a blank line between them.
Consecutive hypotheses with the same type share a line (``h₁ h₂ : p``), as in Lean.

Hypotheses that can no longer be named are inaccessible, and Lean prints them with a dagger:
``cases`` and bare ``intro`` make such hypotheses, and introducing a name that is already taken
shadows the older hypothesis. When several inaccessible hypotheses share a base name, the
newest is ``h✝``, the one before it ``h✝¹``, then ``h✝²`` and so on. Reading that text back gives
the same goal, so a state can be rebuilt from its text alone.
"""

from __future__ import annotations

from collections import OrderedDict
from dataclasses import dataclass
from functools import lru_cache
from typing import Dict, List, Optional, Sequence, Tuple

from tarnwick.errors import GoalTextError

from .logic import Formula, FormulaError, parse_formula, to_lean, variables

__all__ = ["Hyp", "Goal", "GoalTextError", "make_goal", "print_goal", "print_goals", "parse_goals",
           "remember_goals", "clear_caches"]

DAGGER = "✝"
_SUPERSCRIPTS = "⁰¹²³⁴⁵⁶⁷⁸⁹"


@dataclass(frozen=True)
class Hyp:
    name: str  # the base name, without a dagger
    formula: Formula
    accessible: bool = True


@dataclass(frozen=True)
class Goal:
    props: Tuple[str, ...]  # propositions in scope, in order of declaration
    hyps: Tuple[Hyp, ...]
    target: Formula

    def find(self, name: str) -> Optional[Hyp]:
        """The hypothesis a tactic means by ``name``: the newest accessible one with that name."""
        for hyp in reversed(self.hyps):
            if hyp.accessible and hyp.name == name:
                return hyp
        return None

    def names_in_use(self) -> set:
        return set(self.props) | {h.name for h in self.hyps}

    def with_hyps(self, hyps: Sequence[Hyp], target: Optional[Formula] = None) -> "Goal":
        return make_goal(self.props, hyps, self.target if target is None else target)

    def add(self, *hyps: Hyp, target: Optional[Formula] = None) -> "Goal":
        return self.with_hyps(self.hyps + hyps, target)

    def remove(self, hyp: Hyp) -> "Goal":
        index = len(self.hyps) - 1 - self.hyps[::-1].index(hyp)
        return self.with_hyps(self.hyps[:index] + self.hyps[index + 1:])

    def __str__(self) -> str:
        return print_goal(self)


def make_goal(props: Sequence[str], hyps: Sequence[Hyp], target: Formula) -> Goal:
    """A goal in normal form: every proposition mentioned is in scope, and of several
    accessible hypotheses with one name only the newest stays accessible (the others are
    shadowed)."""
    scope: Dict[str, None] = dict.fromkeys(props)
    for formula in [h.formula for h in hyps] + [target]:
        for name in variables(formula):
            scope.setdefault(name)
    seen, normal = set(), []
    for hyp in reversed(hyps):
        if hyp.accessible and hyp.name in seen:
            hyp = Hyp(hyp.name, hyp.formula, False)
        elif hyp.accessible:
            seen.add(hyp.name)
        normal.append(hyp)
    return Goal(tuple(scope), tuple(reversed(normal)), target)


# ---------------------------------------------------------------------------------- printing

def _display_names(hyps: Sequence[Hyp]) -> List[str]:
    later: Dict[str, int] = {}  # inaccessible hypotheses with this base name seen so far, newest first
    names = []
    for hyp in reversed(hyps):
        if hyp.accessible:
            names.append(hyp.name)
            continue
        k = later.get(hyp.name, 0)
        later[hyp.name] = k + 1
        names.append(hyp.name + DAGGER + ("".join(_SUPERSCRIPTS[int(d)] for d in str(k)) if k else ""))
    return names[::-1]


@lru_cache(maxsize=1 << 14)
def print_goal(goal: Goal) -> str:
    lines = []
    if goal.props:
        lines.append(" ".join(goal.props) + " : Prop")
    group: List[str] = []
    group_type = ""
    for name, hyp in zip(_display_names(goal.hyps), goal.hyps):
        text = to_lean(hyp.formula)
        if text != group_type and group:
            lines.append(" ".join(group) + " : " + group_type)
            group = []
        group.append(name)
        group_type = text
    if group:
        lines.append(" ".join(group) + " : " + group_type)
    lines.append("⊢ " + to_lean(goal.target))
    return "\n".join(lines)


def print_goals(goals: Sequence[Goal]) -> str:
    return "\n\n".join(print_goal(g) for g in goals)


# ----------------------------------------------------------------------------------- reading

def _split_name(display: str) -> Hyp:
    base, dagger, rest = display.partition(DAGGER)
    if not base or (dagger and any(c not in _SUPERSCRIPTS for c in rest)):
        raise GoalTextError(f"bad hypothesis name {display!r}")
    return Hyp(base, None, not dagger)  # type: ignore[arg-type]  # the formula is filled in later


def _parse_goal(block: str) -> Goal:
    lines: List[str] = []
    for raw in block.split("\n"):
        if not raw.strip():
            continue
        if raw[0].isspace() and lines:  # Lean wraps long lines with an indented continuation
            lines[-1] += " " + raw.strip()
        else:
            lines.append(raw.strip())
    if lines and (lines[0] == "case" or lines[0].startswith("case ")):
        lines = lines[1:]  # a goal tag, as in "case inl"
    if not lines or not lines[-1].startswith("⊢"):
        raise GoalTextError("a goal must end with a line '⊢ target'")
    props: List[str] = []
    hyps: List[Hyp] = []
    try:
        for line in lines[:-1]:
            names, colon, type_text = line.partition(" : ")
            if not colon or not names.split():
                raise GoalTextError(f"cannot read the hypothesis line {line!r}")
            if type_text.strip() == "Prop":
                props.extend(names.split())
                continue
            formula = parse_formula(type_text)
            for display in names.split():
                hyp = _split_name(display)
                hyps.append(Hyp(hyp.name, formula, hyp.accessible))
        target = parse_formula(lines[-1][1:])
    except FormulaError as e:
        raise GoalTextError(f"cannot read the goal: {e}") from None
    return make_goal(props, hyps, target)


# Parsed goal lists by their text. The environment files each state it makes here, so reading a
# state back costs a lookup; text from elsewhere is parsed once, goal by goal (a tactic changes
# only the first goal of a list, so the other goals' text comes back again and again).
_GOALS_BY_TEXT: "OrderedDict[str, Tuple[Goal, ...]]" = OrderedDict()
_CACHE_LIMIT = 1 << 15


def remember_goals(text: str, goals: Tuple[Goal, ...]) -> None:
    """Files ``goals`` as the parse of ``text`` (which must be ``print_goals(goals)``)."""
    _GOALS_BY_TEXT[text] = goals
    if len(_GOALS_BY_TEXT) > _CACHE_LIMIT:
        _GOALS_BY_TEXT.popitem(last=False)


def parse_goals(text: str) -> Tuple[Goal, ...]:
    """The goals that ``text`` shows, as printed by :func:`print_goals` or by Lean."""
    goals = _GOALS_BY_TEXT.get(text)
    if goals is None:
        if not text.strip() or text.strip() == "no goals":
            return ()
        goals = tuple(_parse_goal_cached(block) for block in text.strip().split("\n\n") if block.strip())
        remember_goals(text, goals)
    return goals


@lru_cache(maxsize=1 << 15)
def _parse_goal_cached(block: str) -> Goal:
    return _parse_goal(block)


def clear_caches() -> None:
    """Forgets every parse and printout kept for speed (they are rebuilt on demand)."""
    _GOALS_BY_TEXT.clear()
    _parse_goal_cached.cache_clear()
    print_goal.cache_clear()
