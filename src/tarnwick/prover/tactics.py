"""Lean tactics over propositional goals.

:func:`run_tactic` applies one tactic to the first goal of a goal list and returns the new goal
list, or raises :class:`TacticFailure` with a message worded like Lean's. Every tactic is a valid
inference rule of classical propositional logic (``by_cases`` is the only classical one), so a
run that ends with no goals is a proof.

Terms and patterns are parsed and checked in :mod:`.terms` and :mod:`.patterns`.

``simp_all`` is accepted only as a closing step, where it surely closes the goal in Lean too:
when the hypotheses that are propositions or their negations (``hp : p``, ``hq : ¬q``, also as
parts of a conjunction) already
decide the target to be true or some hypothesis to be false, evaluating each connective only as
far as those values reach (``True ∨ x`` is true, ``p ↔ x`` stays open while ``x`` is unknown).
No tactic here decides a propositional goal by itself: the case splits are the prover's to find.
"""

from __future__ import annotations

import re
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from .goals import Goal, Hyp
from .logic import (
    FALSE, TRUE, And, Bot, Formula, FormulaError, Iff, Imp, Not, Or, Top, Var, defeq, parse_formula,
    partial_value, to_lean, variables,
)
from .patterns import PAlts, PTuple, Pattern, WILD, destruct, parse_pattern, parse_pattern_atom
from .terms import (
    MAX_TACTIC_TOKENS, MAX_TERM_NESTING, PROP, Name, TacticError, TacticFailure, Tokens, binder_name, check, infer, lex,
    new_hyp, not_a_proof, parse_term, parse_term_tokens, unfold_top,
)

__all__ = ["TacticFailure", "TacticError", "run_tactic", "TACTICS", "decided_atoms", "simp_all_closes",
           "MAX_TACTIC_TOKENS", "MAX_TERM_NESTING"]


# ------------------------------------------------------------------------------------ tactics

def _intro1(goal: Goal, name: Optional[str]) -> Goal:
    arrow = unfold_top(goal.target)
    if not isinstance(arrow, Imp):
        raise TacticFailure("tactic 'introN' failed, insufficient number of binders")
    return goal.add(new_hyp(goal, name, arrow.left), target=arrow.right)


def _intro(goal: Goal, args: str) -> List[Goal]:
    if "⟨" in args:
        raise TacticFailure("intro takes names here; to take a hypothesis apart, write rintro ⟨a, b⟩")
    names = [binder_name(t) for t in lex(args)] or [None]
    for name in names:
        goal = _intro1(goal, name)
    return [goal]


def _intros(goal: Goal, args: str) -> List[Goal]:
    if args.strip():
        return _intro(goal, args)
    while isinstance(goal.target, Imp):  # intros does not look through ¬, as in Lean
        goal = _intro1(goal, None)
    return [goal]


def _exact(goal: Goal, args: str) -> List[Goal]:
    check(parse_term(args), goal.target, goal)
    return []


def _assumption(goal: Goal, args: str) -> List[Goal]:
    _no_args("assumption", args)
    if any(defeq(h.formula, goal.target) for h in goal.hyps):
        return []
    raise TacticFailure(f"tactic 'assumption' failed\n{goal}")


# What 'apply' makes of a constant: the goals it leaves for a target of the right shape.
_APPLY_CONSTANTS: Dict[str, Callable[[Formula], Optional[List[Formula]]]] = {
    "Or.inl": lambda t: [t.left] if isinstance(t, Or) else None,
    "Or.inr": lambda t: [t.right] if isinstance(t, Or) else None,
    "And.intro": lambda t: [t.left, t.right] if isinstance(t, And) else None,
    "Iff.intro": lambda t: [Imp(t.left, t.right), Imp(t.right, t.left)] if isinstance(t, Iff) else None,
    "False.elim": lambda t: [FALSE],
}


def _apply(goal: Goal, args: str) -> List[Goal]:
    term = parse_term(args)
    if isinstance(term, Name) and term.name in _APPLY_CONSTANTS:
        premises = _APPLY_CONSTANTS[term.name](goal.target)
        if premises is None:
            raise TacticFailure(f"tactic 'apply' failed, '{term.name}' does not fit the goal\n{goal}")
        return [goal.with_hyps(goal.hyps, p) for p in premises]
    f_type = infer(term, goal)
    if f_type == PROP:
        raise not_a_proof(term)
    # f_type = A₁ → … → Aₙ → C; try the conclusions after k premises as Lean does, starting
    # from the k that leaves as many arrows as the target has.
    stages: List[Tuple[List[Formula], Formula]] = [([], f_type)]
    while isinstance(arrow := unfold_top(stages[-1][1]), Imp):
        stages.append((stages[-1][0] + [arrow.left], arrow.right))
    target_arity, t = 0, goal.target
    while isinstance(arrow := unfold_top(t), Imp):
        target_arity, t = target_arity + 1, arrow.right
    n = len(stages) - 1
    for k in range(max(n - target_arity, 0), n + 1):
        premises, conclusion = stages[k]
        if defeq(conclusion, goal.target):
            return [goal.with_hyps(goal.hyps, p) for p in premises]
    raise TacticFailure(f"tactic 'apply' failed to unify\n  {to_lean(stages[-1][1])}\nwith\n  {to_lean(goal.target)}")


def _constructor(goal: Goal, args: str) -> List[Goal]:
    _no_args("constructor", args)
    t = goal.target
    if isinstance(t, And):
        return [goal.with_hyps(goal.hyps, t.left), goal.with_hyps(goal.hyps, t.right)]
    if isinstance(t, Iff):
        return [goal.with_hyps(goal.hyps, Imp(t.left, t.right)), goal.with_hyps(goal.hyps, Imp(t.right, t.left))]
    if isinstance(t, Top):
        return []
    if isinstance(t, Or):  # the first constructor that applies: Or.inl
        return [goal.with_hyps(goal.hyps, t.left)]
    if isinstance(t, Bot):
        raise TacticFailure("tactic 'constructor' failed, no applicable constructor found")
    raise TacticFailure(f"tactic 'constructor' failed, target is not an inductive datatype\n{goal}")


def _left_or_right(side: str) -> Callable[[Goal, str], List[Goal]]:
    def tactic(goal: Goal, args: str) -> List[Goal]:
        _no_args(side, args)
        if not isinstance(goal.target, Or):
            raise TacticFailure(f"{side} tactic works for inductive types with exactly 2 constructors\n{goal}")
        return [goal.with_hyps(goal.hyps, goal.target.left if side == "left" else goal.target.right)]
    return tactic


def _hyp_named(goal: Goal, name: str) -> Hyp:
    hyp = goal.find(name)
    if hyp is None:
        raise TacticFailure(f"unknown identifier '{name}'")
    return hyp


def _cases(goal: Goal, args: str) -> List[Goal]:
    tokens = lex(args)
    if "with" in tokens:
        raise TacticFailure("'cases ... with' is not supported here; write rcases h with ⟨a, b⟩ or rcases h with a | b")
    if len(tokens) != 1:
        raise TacticFailure("cases expects one hypothesis name")
    hyp = _hyp_named(goal, tokens[0])
    f = hyp.formula
    if not isinstance(f, (And, Or, Iff, Top, Bot)):
        raise TacticFailure(f"tactic 'induction' failed, major premise type is not an inductive type\n  {to_lean(f)}")
    pattern = PAlts((WILD, WILD)) if isinstance(f, Or) else PTuple(())
    return destruct(goal.remove(hyp), f, pattern)


def _destruct_term(goal: Goal, term_tokens: Sequence[str], pattern: Pattern) -> List[Goal]:
    ts = Tokens(term_tokens)
    if ts.peek() is None:
        raise TacticFailure("expected a term to take apart")
    term = parse_term_tokens(ts)
    ts.done()
    if isinstance(term, Name) and (hyp := goal.find(term.name)) is not None:
        return destruct(goal.remove(hyp), hyp.formula, pattern)
    f = infer(term, goal)
    if f == PROP:
        raise not_a_proof(term)
    return destruct(goal, f, pattern)


def _parse_full_pattern(tokens: Sequence[str]) -> Pattern:
    ts = Tokens(tokens)
    if ts.peek() is None:
        raise TacticFailure("expected a pattern")
    pat = parse_pattern(ts)
    ts.done()
    return pat


def _rcases(goal: Goal, args: str) -> List[Goal]:
    tokens = lex(args)
    if "with" not in tokens:
        raise TacticFailure("rcases expects 'with' and a pattern, as in rcases h with ⟨a, b⟩")
    at = tokens.index("with")
    return _destruct_term(goal, tokens[:at], _parse_full_pattern(tokens[at + 1:]))


def _obtain(goal: Goal, args: str) -> List[Goal]:
    tokens = lex(args)
    if ":=" not in tokens:
        raise TacticFailure("obtain expects a pattern, ':=' and a term, as in obtain ⟨a, b⟩ := h")
    at = tokens.index(":=")
    return _destruct_term(goal, tokens[at + 1:], _parse_full_pattern(tokens[:at]))


def _rintro(goal: Goal, args: str) -> List[Goal]:
    ts = Tokens(lex(args))
    if ts.peek() is None:
        raise TacticFailure("rintro expects at least one pattern")
    goals = [goal]
    while ts.peek() is not None:
        pat = parse_pattern_atom(ts)
        step = []
        for g in goals:
            arrow = unfold_top(g.target)
            if not isinstance(arrow, Imp):
                raise TacticFailure("rintro: no more binders to introduce")
            step.extend(destruct(g.with_hyps(g.hyps, arrow.right), arrow.left, pat, "a"))
        goals = step
    return goals


def _exfalso(goal: Goal, args: str) -> List[Goal]:
    _no_args("exfalso", args)
    return [goal.with_hyps(goal.hyps, FALSE)]


def _contradiction(goal: Goal, args: str) -> List[Goal]:
    _no_args("contradiction", args)
    facts = [h.formula for h in goal.hyps]
    for f in facts:
        if isinstance(f, Bot) or defeq(f, Not(TRUE)):
            return []
        arrow = unfold_top(f)
        if isinstance(arrow, Imp) and isinstance(arrow.right, Bot) and any(defeq(arrow.left, g) for g in facts):
            return []
    raise TacticFailure(f"tactic 'contradiction' failed\n{goal}")


def _trivially(goal: Goal, target: Formula) -> bool:
    pending = [target]
    while pending:
        t = pending.pop()
        if isinstance(t, Top) or any(defeq(h.formula, t) for h in goal.hyps):
            continue
        if isinstance(t, Iff) and defeq(t.left, t.right):
            continue
        if isinstance(t, And):
            pending += [t.right, t.left]
            continue
        return False
    return True


def _trivial(goal: Goal, args: str) -> List[Goal]:
    _no_args("trivial", args)
    if _trivially(goal, goal.target):
        return []
    raise TacticFailure(f"tactic 'trivial' failed\n{goal}")


def _rfl(goal: Goal, args: str) -> List[Goal]:
    _no_args("rfl", args)
    t = goal.target
    if isinstance(t, Iff) and defeq(t.left, t.right):
        return []
    raise TacticFailure(f"The rfl tactic failed: the goal is not of the form a ↔ a\n{goal}")


def decided_atoms(goal: Goal) -> Optional[Dict[str, bool]]:
    """The propositions that hypotheses state or deny (``hp : p``, ``hnp : ¬p``, also as parts
    of a conjunction, which simp takes apart too), with their values; None when two disagree."""
    known: Dict[str, bool] = {}
    for h in goal.hyps:
        pending = [h.formula]
        while pending:
            f = pending.pop()
            if isinstance(f, And):
                pending += [f.right, f.left]
                continue
            if isinstance(f, Var):
                name, value = f.name, True
            elif isinstance(f, Not) and isinstance(f.arg, Var):
                name, value = f.arg.name, False
            else:
                continue
            if known.setdefault(name, value) != value:
                return None
    return known


def simp_all_closes(goal: Goal, known: Optional[Dict[str, bool]] = None) -> bool:
    """True when the values of the decided propositions make the target true or some
    hypothesis false (or two hypotheses disagree)."""
    if known is None:
        known = decided_atoms(goal)
    if known is None or any(isinstance(h.formula, Bot) for h in goal.hyps):
        return True
    if partial_value(goal.target, known) is True:
        return True
    return any(partial_value(h.formula, known) is False for h in goal.hyps)


def _simp_all(goal: Goal, args: str) -> List[Goal]:
    _no_args("simp_all", args)
    if simp_all_closes(goal):
        return []
    raise TacticFailure("simp_all did not close the goal: here it closes only goals that the "
                      f"hypotheses about single propositions already decide\n{goal}")


def _proposition(goal: Goal, text: str) -> Formula:
    try:
        f = parse_formula(text)
    except FormulaError as e:
        raise TacticFailure(f"cannot read the proposition '{text.strip()}': {e}") from None
    for name in variables(f):
        if name not in goal.props:
            raise TacticFailure(f"unknown identifier '{name}'")
    return f


def _by_cases(goal: Goal, args: str) -> List[Goal]:
    name_text, colon, formula_text = args.partition(":")
    if not colon:
        name_text, formula_text = "h", args
    name = binder_name(name_text.strip()) if name_text.strip() else "h"
    f = _proposition(goal, formula_text)
    return [goal.add(new_hyp(goal, name, f)), goal.add(new_hyp(goal, name, Not(f)))]


def _have(goal: Goal, args: str) -> List[Goal]:
    head, assign, term_text = args.partition(":=")
    if not assign:
        raise TacticFailure("have expects ':=' and a term, as in have h : p := hp")
    name_text, colon, formula_text = head.partition(":")
    name = binder_name(name_text.strip()) if name_text.strip() else "this"
    term = parse_term(term_text)
    if colon:
        f = _proposition(goal, formula_text)
        check(term, f, goal)
    else:
        f = infer(term, goal)
        if f == PROP:
            raise not_a_proof(term)
    return [goal.add(new_hyp(goal, name, f))]


def _no_args(tactic: str, args: str) -> None:
    if args.strip():
        raise TacticFailure(f"unexpected '{args.strip()}' after '{tactic}'")


TACTICS: Dict[str, Callable[[Goal, str], List[Goal]]] = {
    "intro": _intro, "intros": _intros, "exact": _exact, "assumption": _assumption, "apply": _apply,
    "constructor": _constructor, "left": _left_or_right("left"), "right": _left_or_right("right"),
    "cases": _cases, "rcases": _rcases, "obtain": _obtain, "rintro": _rintro, "exfalso": _exfalso,
    "contradiction": _contradiction, "trivial": _trivial, "rfl": _rfl, "by_cases": _by_cases,
    "have": _have, "simp_all": _simp_all,
}
_TACTIC_WORD = re.compile(r"[A-Za-z_][A-Za-z_0-9?!']*")


def run_tactic(goals: Sequence[Goal], tactic: str) -> Tuple[Goal, ...]:
    """The goals left after running ``tactic`` on the first of ``goals``."""
    text = tactic.strip()
    if not text:
        raise TacticFailure("empty tactic")
    if not goals:
        raise TacticFailure("no goals to be proved")
    if ";" in text or "\n" in text:
        raise TacticFailure("one tactic at a time: sequences (';', '<;>', new lines) are not supported here")
    match = _TACTIC_WORD.match(text)
    word = match.group(0) if match else text.split()[0]
    if word in ("sorry", "admit"):
        raise TacticFailure(f"'{word}' proves nothing and is not accepted")
    if word not in TACTICS:
        raise TacticFailure(f"unknown tactic '{word}' (known here: {', '.join(sorted(TACTICS))})")
    return tuple(TACTICS[word](goals[0], text[len(word):])) + tuple(goals[1:])
