"""Lean tactics over propositional goals.

:func:`run_tactic` applies one tactic to the first goal of a goal list and returns the new goal
list, or raises :class:`TacticError` with a message worded like Lean's. Every tactic is a valid
inference rule of classical propositional logic (``by_cases`` is the only classical one), so a
run that ends with no goals is a proof.

Terms, as used by ``exact``, ``apply``, ``have`` and ``rcases``, are a small fragment of Lean's:
hypothesis names, application ``h a b``, projections ``h.1 h.2 h.left h.right h.mp h.mpr``,
anonymous constructors ``⟨a, b⟩``, ``fun h => t``, parentheses, and the constants ``Or.inl``,
``Or.inr``, ``And.intro``, ``Iff.intro``, ``And.left``, ``And.right``, ``Iff.mp``, ``Iff.mpr``,
``False.elim``, ``absurd``, ``trivial``, ``True.intro`` and ``Iff.rfl``. A tactic may have at
most :data:`MAX_TACTIC_TOKENS` tokens and nest brackets at most :data:`MAX_TERM_NESTING` deep.

``simp_all`` is accepted only as a closing step, where it surely closes the goal in Lean too:
when the hypotheses that are propositions or their negations (``hp : p``, ``hq : ¬q``, also as
parts of a conjunction) already
decide the target to be true or some hypothesis to be false, evaluating each connective only as
far as those values reach (``True ∨ x`` is true, ``p ↔ x`` stays open while ``x`` is unknown).
No tactic here decides a propositional goal by itself: the case splits are the prover's to find.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

from .goals import Goal, Hyp
from .logic import (
    FALSE, TRUE, And, Bot, Formula, FormulaError, Iff, Imp, Not, Or, Top, Var, defeq,
    is_identifier, parse_formula, partial_value, to_lean, variables,
)

__all__ = ["TacticError", "run_tactic", "TACTICS", "decided_atoms", "simp_all_closes",
           "MAX_TACTIC_TOKENS", "MAX_TERM_NESTING"]

MAX_TACTIC_TOKENS = 256
MAX_TERM_NESTING = 32


class TacticError(Exception):
    """Lean refused the tactic; the message is what the user is shown."""


def unfold_top(f: Formula) -> Formula:
    """``¬a`` as the implication ``a → False`` it abbreviates; other formulas unchanged."""
    return Imp(f.arg, FALSE) if isinstance(f, Not) else f


# -------------------------------------------------------------------------------------- lexer

_PUNCTUATION = ("=>", ":=", "↦", "⟨", "⟩", "(", ")", ",", "|", "-", ":")


def _lex(text: str) -> List[str]:
    tokens, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
        elif c == "." and i + 1 < n and (text[i + 1].isalnum() or text[i + 1] == "_"):
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in "_'"):
                j += 1
            tokens.append(text[i:j])  # a projection written after ')' or '⟩', as in (h a).1
            i = j
        elif c.isalpha() or c == "_":
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in "_'!?" or (
                    text[j] == "." and j + 1 < n and (text[j + 1].isalnum() or text[j + 1] == "_"))):
                j += 1
            tokens.append(text[i:j])
            i = j
        else:
            for p in _PUNCTUATION:
                if text.startswith(p, i):
                    tokens.append(p)
                    i += len(p)
                    break
            else:
                raise TacticError(f"unexpected token '{c}'")
        if len(tokens) > MAX_TACTIC_TOKENS:
            raise TacticError(f"the tactic is too long for this environment (more than {MAX_TACTIC_TOKENS} tokens)")
    nesting = deepest = 0
    for tok in tokens:
        if tok in ("(", "⟨", "fun", "λ"):
            nesting += 1
            deepest = max(deepest, nesting)
        elif tok in (")", "⟩"):
            nesting -= 1
    if deepest > MAX_TERM_NESTING:
        raise TacticError(f"the tactic nests too deeply for this environment (more than {MAX_TERM_NESTING} levels)")
    return tokens


class _Tokens:
    def __init__(self, tokens: Sequence[str]):
        self.tokens = list(tokens)
        self.pos = 0

    def peek(self) -> Optional[str]:
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def take(self) -> str:
        tok = self.peek()
        if tok is None:
            raise TacticError("unexpected end of input")
        self.pos += 1
        return tok

    def expect(self, tok: str) -> None:
        got = self.peek()
        if got != tok:
            raise TacticError(f"expected '{tok}'" + (f", found '{got}'" if got else " at end of input"))
        self.pos += 1

    def done(self) -> None:
        if self.peek() is not None:
            raise TacticError(f"unexpected token '{self.peek()}'")


# -------------------------------------------------------------------------------------- terms

@dataclass(frozen=True)
class Name:
    name: str

    def __str__(self) -> str:
        return self.name


@dataclass(frozen=True)
class App:
    fn: "Term"
    args: Tuple["Term", ...]

    def __str__(self) -> str:
        return " ".join(_atom_text(t) for t in (self.fn,) + self.args)


@dataclass(frozen=True)
class Proj:
    term: "Term"
    field: str

    def __str__(self) -> str:
        return f"{_atom_text(self.term)}.{self.field}"


@dataclass(frozen=True)
class Anon:
    items: Tuple["Term", ...]

    def __str__(self) -> str:
        return "⟨" + ", ".join(map(str, self.items)) + "⟩"


@dataclass(frozen=True)
class Fun:
    names: Tuple[Optional[str], ...]
    body: "Term"

    def __str__(self) -> str:
        return "fun " + " ".join(n or "_" for n in self.names) + " => " + str(self.body)


Term = Union[Name, App, Proj, Anon, Fun]


def _atom_text(t: Term) -> str:
    return f"({t})" if isinstance(t, (App, Fun)) else str(t)


# Constants a term may name, with the number of explicit arguments each takes.
_CONSTANTS = {
    "Or.inl": 1, "Or.inr": 1, "And.intro": 2, "Iff.intro": 2, "False.elim": 1, "absurd": 2,
    "And.left": 1, "And.right": 1, "Iff.mp": 1, "Iff.mpr": 1,
    "trivial": 0, "True.intro": 0, "Iff.rfl": 0,
}
_PROJECTION_CONSTANTS = {"And.left": "left", "And.right": "right", "Iff.mp": "mp", "Iff.mpr": "mpr"}


def _parse_term(ts: _Tokens) -> Term:
    if ts.peek() in ("fun", "λ"):
        ts.take()
        names = []
        while ts.peek() not in ("=>", "↦", None):
            names.append(_binder_name(ts.take()))
        if not names:
            raise TacticError("expected a name after 'fun'")
        if ts.peek() is None:
            ts.expect("=>")
        ts.take()
        return Fun(tuple(names), _parse_term(ts))
    head = _parse_arg(ts)
    args = []
    while ts.peek() is not None and (ts.peek() in ("(", "⟨", "fun", "λ") or _is_name_token(ts.peek())):
        args.append(_parse_term(ts) if ts.peek() in ("fun", "λ") else _parse_arg(ts))
    return App(head, tuple(args)) if args else head


def _is_name_token(tok: str) -> bool:
    return (tok[0].isalpha() or tok[0] == "_") and tok not in ("with", "at", "fun", "λ")


def _parse_arg(ts: _Tokens) -> Term:
    tok = ts.take()
    if tok == "(":
        term = _parse_term(ts)
        ts.expect(")")
    elif tok == "⟨":
        items = []
        if ts.peek() != "⟩":
            items.append(_parse_term(ts))
            while ts.peek() == ",":
                ts.take()
                items.append(_parse_term(ts))
        ts.expect("⟩")
        term = Anon(tuple(items))
    elif _is_name_token(tok):
        if tok in _CONSTANTS:
            term = Name(tok)
        else:
            first, *fields = tok.split(".")
            term = Name(first)
            for field in fields:
                term = Proj(term, field)
    else:
        raise TacticError(f"unexpected token '{tok}'; expected a term")
    while ts.peek() is not None and ts.peek().startswith("."):
        term = Proj(term, ts.take()[1:])
    return term


def parse_term(text: str) -> Term:
    ts = _Tokens(_lex(text))
    if ts.peek() is None:
        raise TacticError("expected a term")
    term = _parse_term(ts)
    ts.done()
    return term


# ----------------------------------------------------------------------------- type checking

PROP = "Prop"  # what infer() gives for the name of a proposition, which is no proof of anything


def _typed(t: Union[Formula, str]) -> str:
    return "Prop : Type" if t == PROP else f"{to_lean(t)} : Prop"


def _mismatch(term: Term, actual, expected: Formula, app: Optional[App] = None) -> TacticError:
    head = f"application type mismatch\n  {app}\nargument\n  {term}" if app else f"type mismatch\n  {term}"
    return TacticError(f"{head}\nhas type\n  {_typed(actual)}\nbut is expected to have type\n  {_typed(expected)}")


def _project(t_type, field: str, term: Term) -> Formula:
    if isinstance(t_type, And) and field in ("1", "left", "2", "right"):
        return t_type.left if field in ("1", "left") else t_type.right
    if isinstance(t_type, Iff) and field in ("1", "mp", "2", "mpr"):
        return Imp(t_type.left, t_type.right) if field in ("1", "mp") else Imp(t_type.right, t_type.left)
    if isinstance(t_type, (And, Iff)):
        kind = "And" if isinstance(t_type, And) else "Iff"
        raise TacticError(f"invalid field '{field}', the environment does not contain '{kind}.{field}'")
    raise TacticError(
        f"invalid field notation, type is not of the form (C ...) where C is a constant\n  {term}\n"
        f"has type\n  {_typed(t_type)}")


def _not_a_proof(term: Term) -> TacticError:
    return TacticError(f"'{term}' is a proposition, not a proof of one")


def _needs_expected(name: str) -> TacticError:
    return TacticError(f"don't know how to synthesize implicit arguments of '{name}' "
                       "(the expected type is not known here)")


def infer(term: Term, goal: Goal):
    """The proposition ``term`` proves in ``goal`` (or PROP for a proposition's own name)."""
    if isinstance(term, Name):
        if term.name in ("trivial", "True.intro"):
            return TRUE
        if term.name in _CONSTANTS:
            raise _needs_expected(term.name)
        hyp = goal.find(term.name)
        if hyp is not None:
            return hyp.formula
        if term.name in goal.props:
            return PROP
        raise TacticError(f"unknown identifier '{term.name}'")
    if isinstance(term, Proj):
        return _project(infer(term.term, goal), term.field, term.term)
    if isinstance(term, App):
        fn, args = term.fn, term.args
        if isinstance(fn, Name) and fn.name in _PROJECTION_CONSTANTS:
            fn, args = Proj(args[0], _PROJECTION_CONSTANTS[fn.name]), args[1:]
            if not args:
                return infer(fn, goal)
        elif isinstance(fn, Name) and fn.name == "And.intro" and len(args) == 2:
            parts = [infer(a, goal) for a in args]
            if PROP in parts:
                raise _not_a_proof(args[parts.index(PROP)])
            return And(parts[0], parts[1])
        elif isinstance(fn, Name) and fn.name in _CONSTANTS:
            raise _needs_expected(fn.name)
        f_type = infer(fn, goal)
        for i, arg in enumerate(args):
            unfolded = unfold_top(f_type) if f_type != PROP else f_type
            if not isinstance(unfolded, Imp):
                shown = App(fn, args[:i]) if i else fn
                raise TacticError(f"function expected\n  {shown}\nterm has type\n  "
                                  + ("Prop" if f_type == PROP else to_lean(f_type)))
            check(arg, unfolded.left, goal, app=term)
            f_type = unfolded.right
        return f_type
    if isinstance(term, Anon):
        raise TacticError(f"invalid constructor {term}, expected type must be known")
    raise TacticError(f"failed to infer binder type in\n  {term}")


def check(term: Term, expected: Formula, goal: Goal, app: Optional[App] = None) -> None:
    """Raises TacticError unless ``term`` proves ``expected`` in ``goal``."""
    target = unfold_top(expected)
    if isinstance(term, Anon):
        items = term.items
        if isinstance(target, Top) and not items:
            return
        if isinstance(target, And) and len(items) >= 2:
            check(items[0], target.left, goal)
            check(items[1] if len(items) == 2 else Anon(items[1:]), target.right, goal)
            return
        if isinstance(target, Iff) and len(items) == 2:
            check(items[0], Imp(target.left, target.right), goal)
            check(items[1], Imp(target.right, target.left), goal)
            return
        if isinstance(target, (And, Iff, Top)):
            raise TacticError(f"invalid constructor {term}, wrong number of fields for\n  {to_lean(expected)}")
        raise TacticError(f"invalid constructor {term}, expected type must be an inductive type with "
                          f"only one constructor\n  {to_lean(expected)}")
    if isinstance(term, Fun):
        inner = goal
        for name in term.names:
            arrow = unfold_top(target)
            if not isinstance(arrow, Imp):
                raise TacticError(f"type mismatch\n  {term}\nis a function, but is expected to have type\n"
                                  f"  {_typed(expected)}")
            inner = inner.add(_new_hyp(inner, name, arrow.left))
            target = arrow.right
        check(term.body, target, inner)
        return
    fn, args = (term.fn, term.args) if isinstance(term, App) else (term, ())
    name = fn.name if isinstance(fn, Name) else None
    if name in _CONSTANTS and name not in _PROJECTION_CONSTANTS:
        if len(args) != _CONSTANTS[name]:
            raise TacticError(f"'{name}' takes {_CONSTANTS[name]} explicit argument(s) here, "
                              f"but {len(args)} were given")
        if name in ("Or.inl", "Or.inr") and isinstance(target, Or):
            check(args[0], target.left if name == "Or.inl" else target.right, goal)
            return
        if (name, type(target)) in (("And.intro", And), ("Iff.intro", Iff)):
            check(Anon(args), expected, goal)
            return
        if name == "False.elim":
            check(args[0], FALSE, goal)
            return
        if name == "absurd":
            premise = infer(args[0], goal)
            if premise == PROP:
                raise _not_a_proof(args[0])
            check(args[1], Not(premise), goal, app=term)
            return
        if name in ("trivial", "True.intro") and isinstance(target, Top):
            return
        if name == "Iff.rfl" and isinstance(target, Iff) and defeq(target.left, target.right):
            return
        raise TacticError(f"type mismatch\n  {term}\ncannot prove\n  {_typed(expected)}")
    actual = infer(term, goal)
    if actual == PROP or not defeq(actual, expected):
        raise _mismatch(term, actual, expected, app)


# ------------------------------------------------------------------------------ hypothesis names

def _binder_name(tok: str) -> Optional[str]:
    if tok == "_":
        return None
    if not is_identifier(tok) or "." in tok:
        raise TacticError(f"invalid name '{tok}'")
    return tok


def _new_hyp(goal: Goal, name: Optional[str], formula: Formula, default: str = "a") -> Hyp:
    """A hypothesis to add to ``goal``; None makes an inaccessible one named after ``default``."""
    if name is None:
        return Hyp(default, formula, False)
    if name in goal.props:
        raise TacticError(f"the name '{name}' already names a proposition; use another name")
    return Hyp(name, formula)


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
_WILD = PName(None)


def _parse_pattern(ts: _Tokens) -> Pattern:
    alts = [_parse_pattern_atom(ts)]
    while ts.peek() == "|":
        ts.take()
        alts.append(_parse_pattern_atom(ts))
    return alts[0] if len(alts) == 1 else PAlts(tuple(alts))


def _parse_pattern_atom(ts: _Tokens) -> Pattern:
    tok = ts.take()
    if tok == "-":
        return PClear()
    if tok == "(":
        inner = _parse_pattern(ts)
        ts.expect(")")
        return inner
    if tok == "⟨":
        items = []
        if ts.peek() != "⟩":
            items.append(_parse_pattern(ts))
            while ts.peek() == ",":
                ts.take()
                items.append(_parse_pattern(ts))
        ts.expect("⟩")
        return PTuple(tuple(items))
    return PName(_binder_name(tok))


def destruct(goal: Goal, formula: Formula, pat: Pattern, default: str = "h") -> List[Goal]:
    """The goals left after taking a proof of ``formula`` apart along ``pat`` (rcases)."""
    if isinstance(pat, PName):
        return [goal.add(_new_hyp(goal, pat.name, formula, default))]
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
        first = items[0] if items else _WILD
        rest = items[1:] or (_WILD,)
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


# ------------------------------------------------------------------------------------ tactics

def _intro1(goal: Goal, name: Optional[str]) -> Goal:
    arrow = unfold_top(goal.target)
    if not isinstance(arrow, Imp):
        raise TacticError("tactic 'introN' failed, insufficient number of binders")
    return goal.add(_new_hyp(goal, name, arrow.left), target=arrow.right)


def _intro(goal: Goal, args: str) -> List[Goal]:
    if "⟨" in args:
        raise TacticError("intro takes names here; to take a hypothesis apart, write rintro ⟨a, b⟩")
    names = [_binder_name(t) for t in _lex(args)] or [None]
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
    raise TacticError(f"tactic 'assumption' failed\n{goal}")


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
            raise TacticError(f"tactic 'apply' failed, '{term.name}' does not fit the goal\n{goal}")
        return [goal.with_hyps(goal.hyps, p) for p in premises]
    f_type = infer(term, goal)
    if f_type == PROP:
        raise _not_a_proof(term)
    # f_type = A₁ → … → Aₙ → C; try the conclusions after k premises as Lean does, starting
    # from the k that leaves as many arrows as the target has.
    stages = [([], f_type)]
    while isinstance(unfold_top(stages[-1][1]), Imp):
        arrow = unfold_top(stages[-1][1])
        stages.append((stages[-1][0] + [arrow.left], arrow.right))
    target_arity, t = 0, goal.target
    while isinstance(unfold_top(t), Imp):
        target_arity, t = target_arity + 1, unfold_top(t).right
    n = len(stages) - 1
    for k in range(max(n - target_arity, 0), n + 1):
        premises, conclusion = stages[k]
        if defeq(conclusion, goal.target):
            return [goal.with_hyps(goal.hyps, p) for p in premises]
    raise TacticError(f"tactic 'apply' failed to unify\n  {to_lean(stages[-1][1])}\nwith\n  {to_lean(goal.target)}")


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
        raise TacticError("tactic 'constructor' failed, no applicable constructor found")
    raise TacticError(f"tactic 'constructor' failed, target is not an inductive datatype\n{goal}")


def _left_or_right(side: str) -> Callable[[Goal, str], List[Goal]]:
    def tactic(goal: Goal, args: str) -> List[Goal]:
        _no_args(side, args)
        if not isinstance(goal.target, Or):
            raise TacticError(f"{side} tactic works for inductive types with exactly 2 constructors\n{goal}")
        return [goal.with_hyps(goal.hyps, goal.target.left if side == "left" else goal.target.right)]
    return tactic


def _hyp_named(goal: Goal, name: str) -> Hyp:
    hyp = goal.find(name)
    if hyp is None:
        raise TacticError(f"unknown identifier '{name}'")
    return hyp


def _cases(goal: Goal, args: str) -> List[Goal]:
    tokens = _lex(args)
    if "with" in tokens:
        raise TacticError("'cases ... with' is not supported here; write rcases h with ⟨a, b⟩ or rcases h with a | b")
    if len(tokens) != 1:
        raise TacticError("cases expects one hypothesis name")
    hyp = _hyp_named(goal, tokens[0])
    f = hyp.formula
    if not isinstance(f, (And, Or, Iff, Top, Bot)):
        raise TacticError(f"tactic 'induction' failed, major premise type is not an inductive type\n  {to_lean(f)}")
    pattern = PAlts((_WILD, _WILD)) if isinstance(f, Or) else PTuple(())
    return destruct(goal.remove(hyp), f, pattern)


def _destruct_term(goal: Goal, term_tokens: Sequence[str], pattern: Pattern) -> List[Goal]:
    ts = _Tokens(term_tokens)
    if ts.peek() is None:
        raise TacticError("expected a term to take apart")
    term = _parse_term(ts)
    ts.done()
    if isinstance(term, Name) and goal.find(term.name) is not None:
        hyp = goal.find(term.name)
        return destruct(goal.remove(hyp), hyp.formula, pattern)
    f = infer(term, goal)
    if f == PROP:
        raise _not_a_proof(term)
    return destruct(goal, f, pattern)


def _parse_full_pattern(tokens: Sequence[str]) -> Pattern:
    ts = _Tokens(tokens)
    if ts.peek() is None:
        raise TacticError("expected a pattern")
    pat = _parse_pattern(ts)
    ts.done()
    return pat


def _rcases(goal: Goal, args: str) -> List[Goal]:
    tokens = _lex(args)
    if "with" not in tokens:
        raise TacticError("rcases expects 'with' and a pattern, as in rcases h with ⟨a, b⟩")
    at = tokens.index("with")
    return _destruct_term(goal, tokens[:at], _parse_full_pattern(tokens[at + 1:]))


def _obtain(goal: Goal, args: str) -> List[Goal]:
    tokens = _lex(args)
    if ":=" not in tokens:
        raise TacticError("obtain expects a pattern, ':=' and a term, as in obtain ⟨a, b⟩ := h")
    at = tokens.index(":=")
    return _destruct_term(goal, tokens[at + 1:], _parse_full_pattern(tokens[:at]))


def _rintro(goal: Goal, args: str) -> List[Goal]:
    ts = _Tokens(_lex(args))
    if ts.peek() is None:
        raise TacticError("rintro expects at least one pattern")
    goals = [goal]
    while ts.peek() is not None:
        pat = _parse_pattern_atom(ts)
        step = []
        for g in goals:
            arrow = unfold_top(g.target)
            if not isinstance(arrow, Imp):
                raise TacticError("rintro: no more binders to introduce")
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
    raise TacticError(f"tactic 'contradiction' failed\n{goal}")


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
    raise TacticError(f"tactic 'trivial' failed\n{goal}")


def _rfl(goal: Goal, args: str) -> List[Goal]:
    _no_args("rfl", args)
    t = goal.target
    if isinstance(t, Iff) and defeq(t.left, t.right):
        return []
    raise TacticError(f"The rfl tactic failed: the goal is not of the form a ↔ a\n{goal}")


def decided_atoms(goal: Goal) -> dict:
    """The propositions that hypotheses state or deny (``hp : p``, ``hnp : ¬p``, also as parts
    of a conjunction, which simp takes apart too), with their values; None when two disagree."""
    known = {}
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


def simp_all_closes(goal: Goal, known: dict = None) -> bool:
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
    raise TacticError("simp_all did not close the goal: here it closes only goals that the "
                      f"hypotheses about single propositions already decide\n{goal}")


def _proposition(goal: Goal, text: str) -> Formula:
    try:
        f = parse_formula(text)
    except FormulaError as e:
        raise TacticError(f"cannot read the proposition '{text.strip()}': {e}") from None
    for name in variables(f):
        if name not in goal.props:
            raise TacticError(f"unknown identifier '{name}'")
    return f


def _by_cases(goal: Goal, args: str) -> List[Goal]:
    name_text, colon, formula_text = args.partition(":")
    if not colon:
        name_text, formula_text = "h", args
    name = _binder_name(name_text.strip()) if name_text.strip() else "h"
    f = _proposition(goal, formula_text)
    return [goal.add(_new_hyp(goal, name, f)), goal.add(_new_hyp(goal, name, Not(f)))]


def _have(goal: Goal, args: str) -> List[Goal]:
    head, assign, term_text = args.partition(":=")
    if not assign:
        raise TacticError("have expects ':=' and a term, as in have h : p := hp")
    name_text, colon, formula_text = head.partition(":")
    name = _binder_name(name_text.strip()) if name_text.strip() else "this"
    term = parse_term(term_text)
    if colon:
        f = _proposition(goal, formula_text)
        check(term, f, goal)
    else:
        f = infer(term, goal)
        if f == PROP:
            raise _not_a_proof(term)
    return [goal.add(_new_hyp(goal, name, f))]


def _no_args(tactic: str, args: str) -> None:
    if args.strip():
        raise TacticError(f"unexpected '{args.strip()}' after '{tactic}'")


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
        raise TacticError("empty tactic")
    if not goals:
        raise TacticError("no goals to be proved")
    if ";" in text or "\n" in text:
        raise TacticError("one tactic at a time: sequences (';', '<;>', new lines) are not supported here")
    match = _TACTIC_WORD.match(text)
    word = match.group(0) if match else text.split()[0]
    if word in ("sorry", "admit"):
        raise TacticError(f"'{word}' proves nothing and is not accepted")
    if word not in TACTICS:
        raise TacticError(f"unknown tactic '{word}' (known here: {', '.join(sorted(TACTICS))})")
    return tuple(TACTICS[word](goals[0], text[len(word):])) + tuple(goals[1:])
