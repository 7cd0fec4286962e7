"""The term language of the example prover's tactics, and the lexer all of them share.

Terms, as used by ``exact``, ``apply``, ``have`` and ``rcases``, are a small fragment of Lean's:
hypothesis names, application ``h a b``, projections ``h.1 h.2 h.left h.right h.mp h.mpr``,
anonymous constructors ``⟨a, b⟩``, ``fun h => t``, parentheses, and the constants ``Or.inl``,
``Or.inr``, ``And.intro``, ``Iff.intro``, ``And.left``, ``And.right``, ``Iff.mp``, ``Iff.mpr``,
``False.elim``, ``absurd``, ``trivial``, ``True.intro`` and ``Iff.rfl``. A tactic may have at
most :data:`MAX_TACTIC_TOKENS` tokens and nest brackets at most :data:`MAX_TERM_NESTING` deep.
:func:`infer` gives a term's proposition in a goal's context, :func:`check` checks it against an
expected one.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple, Union, cast

from tarnwick.errors import TacticError, TacticFailure  # noqa: F401  (TacticError: its earlier name)

from .goals import Goal, Hyp
from .logic import FALSE, TRUE, And, Formula, Iff, Imp, Not, Or, Top, defeq, is_identifier, to_lean

MAX_TACTIC_TOKENS = 256
MAX_TERM_NESTING = 32


def unfold_top(f: Formula) -> Formula:
    """``¬a`` as the implication ``a → False`` it abbreviates; other formulas unchanged."""
    return Imp(f.arg, FALSE) if isinstance(f, Not) else f


# -------------------------------------------------------------------------------------- lexer

_PUNCTUATION = ("=>", ":=", "↦", "⟨", "⟩", "(", ")", ",", "|", "-", ":")


def lex(text: str) -> List[str]:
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
                raise TacticFailure(f"unexpected token '{c}'")
        if len(tokens) > MAX_TACTIC_TOKENS:
            raise TacticFailure(f"the tactic is too long for this environment (more than {MAX_TACTIC_TOKENS} tokens)")
    nesting = deepest = 0
    for tok in tokens:
        if tok in ("(", "⟨", "fun", "λ"):
            nesting += 1
            deepest = max(deepest, nesting)
        elif tok in (")", "⟩"):
            nesting -= 1
    if deepest > MAX_TERM_NESTING:
        raise TacticFailure(f"the tactic nests too deeply for this environment (more than {MAX_TERM_NESTING} levels)")
    return tokens


class Tokens:
    def __init__(self, tokens: Sequence[str]):
        self.tokens = list(tokens)
        self.pos = 0

    def peek(self) -> Optional[str]:
        return self.tokens[self.pos] if self.pos < len(self.tokens) else None

    def take(self) -> str:
        tok = self.peek()
        if tok is None:
            raise TacticFailure("unexpected end of input")
        self.pos += 1
        return tok

    def expect(self, tok: str) -> None:
        got = self.peek()
        if got != tok:
            raise TacticFailure(f"expected '{tok}'" + (f", found '{got}'" if got else " at end of input"))
        self.pos += 1

    def done(self) -> None:
        if self.peek() is not None:
            raise TacticFailure(f"unexpected token '{self.peek()}'")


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


def parse_term_tokens(ts: Tokens) -> Term:
    if ts.peek() in ("fun", "λ"):
        ts.take()
        names = []
        while ts.peek() not in ("=>", "↦", None):
            names.append(binder_name(ts.take()))
        if not names:
            raise TacticFailure("expected a name after 'fun'")
        if ts.peek() is None:
            ts.expect("=>")
        ts.take()
        return Fun(tuple(names), parse_term_tokens(ts))
    head = _parse_arg(ts)
    args = []
    while (tok := ts.peek()) is not None and (tok in ("(", "⟨", "fun", "λ") or _is_name_token(tok)):
        args.append(parse_term_tokens(ts) if ts.peek() in ("fun", "λ") else _parse_arg(ts))
    return App(head, tuple(args)) if args else head


def _is_name_token(tok: str) -> bool:
    return (tok[0].isalpha() or tok[0] == "_") and tok not in ("with", "at", "fun", "λ")


def _parse_arg(ts: Tokens) -> Term:
    tok = ts.take()
    if tok == "(":
        term = parse_term_tokens(ts)
        ts.expect(")")
    elif tok == "⟨":
        items = []
        if ts.peek() != "⟩":
            items.append(parse_term_tokens(ts))
            while ts.peek() == ",":
                ts.take()
                items.append(parse_term_tokens(ts))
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
        raise TacticFailure(f"unexpected token '{tok}'; expected a term")
    while (after := ts.peek()) is not None and after.startswith("."):
        term = Proj(term, ts.take()[1:])
    return term


def parse_term(text: str) -> Term:
    ts = Tokens(lex(text))
    if ts.peek() is None:
        raise TacticFailure("expected a term")
    term = parse_term_tokens(ts)
    ts.done()
    return term


# ----------------------------------------------------------------------------- type checking

PROP = "Prop"  # what infer() gives for the name of a proposition, which is no proof of anything


def _typed(t: Union[Formula, str]) -> str:
    return "Prop : Type" if t == PROP else f"{to_lean(cast(Formula, t))} : Prop"


def _mismatch(term: Term, actual, expected: Formula, app: Optional[Term] = None) -> TacticFailure:
    head = f"application type mismatch\n  {app}\nargument\n  {term}" if app else f"type mismatch\n  {term}"
    return TacticFailure(f"{head}\nhas type\n  {_typed(actual)}\nbut is expected to have type\n  {_typed(expected)}")


def _project(t_type, field: str, term: Term) -> Formula:
    if isinstance(t_type, And) and field in ("1", "left", "2", "right"):
        return t_type.left if field in ("1", "left") else t_type.right
    if isinstance(t_type, Iff) and field in ("1", "mp", "2", "mpr"):
        return Imp(t_type.left, t_type.right) if field in ("1", "mp") else Imp(t_type.right, t_type.left)
    if isinstance(t_type, (And, Iff)):
        kind = "And" if isinstance(t_type, And) else "Iff"
        raise TacticFailure(f"invalid field '{field}', the environment does not contain '{kind}.{field}'")
    raise TacticFailure(
        f"invalid field notation, type is not of the form (C ...) where C is a constant\n  {term}\n"
        f"has type\n  {_typed(t_type)}")


def not_a_proof(term: Term) -> TacticFailure:
    return TacticFailure(f"'{term}' is a proposition, not a proof of one")


def _needs_expected(name: str) -> TacticFailure:
    return TacticFailure(f"don't know how to synthesize implicit arguments of '{name}' "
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
        raise TacticFailure(f"unknown identifier '{term.name}'")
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
                raise not_a_proof(args[parts.index(PROP)])
            return And(parts[0], parts[1])
        elif isinstance(fn, Name) and fn.name in _CONSTANTS:
            raise _needs_expected(fn.name)
        f_type = infer(fn, goal)
        for i, arg in enumerate(args):
            unfolded = unfold_top(f_type) if f_type != PROP else f_type
            if not isinstance(unfolded, Imp):
                shown = App(fn, args[:i]) if i else fn
                raise TacticFailure(f"function expected\n  {shown}\nterm has type\n  "
                                  + ("Prop" if f_type == PROP else to_lean(f_type)))
            check(arg, unfolded.left, goal, app=term)
            f_type = unfolded.right
        return f_type
    if isinstance(term, Anon):
        raise TacticFailure(f"invalid constructor {term}, expected type must be known")
    raise TacticFailure(f"failed to infer binder type in\n  {term}")


def check(term: Term, expected: Formula, goal: Goal, app: Optional[Term] = None) -> None:
    """Raises TacticFailure unless ``term`` proves ``expected`` in ``goal``."""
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
            raise TacticFailure(f"invalid constructor {term}, wrong number of fields for\n  {to_lean(expected)}")
        raise TacticFailure(f"invalid constructor {term}, expected type must be an inductive type with "
                          f"only one constructor\n  {to_lean(expected)}")
    if isinstance(term, Fun):
        inner = goal
        for name in term.names:
            arrow = unfold_top(target)
            if not isinstance(arrow, Imp):
                raise TacticFailure(f"type mismatch\n  {term}\nis a function, but is expected to have type\n"
                                  f"  {_typed(expected)}")
            inner = inner.add(new_hyp(inner, name, arrow.left))
            target = arrow.right
        check(term.body, target, inner)
        return
    fn, args = (term.fn, term.args) if isinstance(term, App) else (term, ())
    name = fn.name if isinstance(fn, Name) else None
    if name in _CONSTANTS and name not in _PROJECTION_CONSTANTS:
        if len(args) != _CONSTANTS[name]:
            raise TacticFailure(f"'{name}' takes {_CONSTANTS[name]} explicit argument(s) here, "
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
                raise not_a_proof(args[0])
            check(args[1], Not(premise), goal, app=term)
            return
        if name in ("trivial", "True.intro") and isinstance(target, Top):
            return
        if name == "Iff.rfl" and isinstance(target, Iff) and defeq(target.left, target.right):
            return
        raise TacticFailure(f"type mismatch\n  {term}\ncannot prove\n  {_typed(expected)}")
    actual = infer(term, goal)
    if actual == PROP or not defeq(actual, expected):
        raise _mismatch(term, actual, expected, app)


# ------------------------------------------------------------------------------ hypothesis names

def binder_name(tok: str) -> Optional[str]:
    if tok == "_":
        return None
    if not is_identifier(tok) or "." in tok:
        raise TacticFailure(f"invalid name '{tok}'")
    return tok


def new_hyp(goal: Goal, name: Optional[str], formula: Formula, default: str = "a") -> Hyp:
    """A hypothesis to add to ``goal``; None makes an inaccessible one named after ``default``."""
    if name is None:
        return Hyp(default, formula, False)
    if name in goal.props:
        raise TacticFailure(f"the name '{name}' already names a proposition; use another name")
    return Hyp(name, formula)
