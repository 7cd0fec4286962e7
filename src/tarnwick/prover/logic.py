"""Propositional formulas written in Lean syntax: parsing, printing and truth tables.

Formulas are small immutable trees (``Var``, ``TRUE``, ``FALSE``, ``Not``, ``And``, ``Or``,
``Imp``, ``Iff``). The parser accepts Lean's notation and its ASCII spellings and uses Lean's
precedences: ``¬`` takes its argument at level 40 (so it binds tighter than every connective),
``∧`` is right-associative at 35, ``∨`` at 30, ``→`` at 25, and ``↔`` is non-associative at 20.
The printer writes the same text Lean's pretty printer would, with the fewest parentheses, so
``parse_formula(str(f)) == f`` for every formula ``f``.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass
from functools import lru_cache
from typing import Dict, Iterator, List, Optional, Union

__all__ = [
    "FormulaError", "Formula", "Var", "Top", "Bot", "TRUE", "FALSE", "Not", "And", "Or", "Imp",
    "Iff", "parse_formula", "variables", "unfold_not", "defeq", "evaluate", "countermodel",
    "is_identifier", "RESERVED_WORDS",
]


class FormulaError(ValueError):
    """A formula could not be parsed; ``column`` is 1-based, or None at the end of the input."""

    def __init__(self, reason: str, text: str = "", column: Optional[int] = None):
        self.reason = reason
        self.text = text
        self.column = column
        where = f" at column {column}" if column is not None else (" at end of input" if text.strip() else "")
        super().__init__(f"{reason}{where}")


@dataclass(frozen=True)
class Var:
    name: str

    def __str__(self) -> str:
        return self.name


@dataclass(frozen=True)
class Top:
    def __str__(self) -> str:
        return "True"


@dataclass(frozen=True)
class Bot:
    def __str__(self) -> str:
        return "False"


TRUE = Top()
FALSE = Bot()


@dataclass(frozen=True)
class Not:
    arg: "Formula"

    def __str__(self) -> str:
        return to_lean(self)


@dataclass(frozen=True)
class And:
    left: "Formula"
    right: "Formula"

    def __str__(self) -> str:
        return to_lean(self)


@dataclass(frozen=True)
class Or:
    left: "Formula"
    right: "Formula"

    def __str__(self) -> str:
        return to_lean(self)


@dataclass(frozen=True)
class Imp:
    left: "Formula"
    right: "Formula"

    def __str__(self) -> str:
        return to_lean(self)


@dataclass(frozen=True)
class Iff:
    left: "Formula"
    right: "Formula"

    def __str__(self) -> str:
        return to_lean(self)


Formula = Union[Var, Top, Bot, Not, And, Or, Imp, Iff]

# symbol, precedence, right-associative?  (Lean: infixr:35 ∧, infixr:30 ∨, infixr:25 →, infix:20 ↔)
_BINARY = {And: ("∧", 35, True), Or: ("∨", 30, True), Imp: ("→", 25, True), Iff: ("↔", 20, False)}
_NOT_ARG_PREC = 40  # notation:max "¬" p:40
_MAX_PREC = 1024

# Words that cannot name a proposition or a hypothesis (they mean something else in Lean).
RESERVED_WORDS = frozenset(
    "True False Prop Type Sort fun λ by at with have show from let in if then else do match "
    "theorem lemma example def".split()
)


def to_lean(f: Formula, prec: int = 0) -> str:
    """Lean's text for ``f``, parenthesised for a context that needs precedence ``prec``."""
    if isinstance(f, (Var, Top, Bot)):
        return str(f)
    if isinstance(f, Not):
        return "¬" + to_lean(f.arg, _NOT_ARG_PREC)
    symbol, p, right_assoc = _BINARY[type(f)]
    text = f"{to_lean(f.left, p + 1)} {symbol} {to_lean(f.right, p if right_assoc else p + 1)}"
    return f"({text})" if p < prec else text


# ----------------------------------------------------------------------------------- parsing

_OPERATORS = [  # longest spellings first, so "<->" is not read as "<" "->"
    ("<->", "↔"), ("->", "→"), ("/\\", "∧"), ("\\/", "∨"),
    ("↔", "↔"), ("→", "→"), ("∧", "∧"), ("∨", "∨"), ("¬", "¬"), ("~", "¬"), ("(", "("), (")", ")"),
]
_SYMBOL_CLASS = {"∧": And, "∨": Or, "→": Imp, "↔": Iff}
_SUBSCRIPTS = "₀₁₂₃₄₅₆₇₈₉ₐₑₒₓₕₖₗₘₙₚₛₜ"


def _is_ident_start(c: str) -> bool:
    return (c.isalpha() and c not in "λΠΣ") or c == "_"


def _is_ident_rest(c: str) -> bool:
    return _is_ident_start(c) or c.isdigit() or c in "'!?" or c in _SUBSCRIPTS


def is_identifier(name: str) -> bool:
    """True when ``name`` is a plain Lean identifier usable for a proposition or hypothesis."""
    return (
        bool(name) and name != "_" and _is_ident_start(name[0])
        and all(_is_ident_rest(c) for c in name[1:]) and name not in RESERVED_WORDS
    )


def _tokens(text: str) -> Iterator[tuple]:
    """Yields (kind, value, column) with kind "op", "name" or "end"."""
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
            continue
        for spelling, symbol in _OPERATORS:
            if text.startswith(spelling, i):
                yield ("op", symbol, i + 1)
                i += len(spelling)
                break
        else:
            if not _is_ident_start(c):
                raise FormulaError(f"unexpected character {c!r}", text, i + 1)
            j = i + 1
            while j < n and _is_ident_rest(text[j]):
                j += 1
            yield ("name", text[i:j], i + 1)
            i = j
    yield ("end", None, None)


class _Parser:
    def __init__(self, text: str):
        self.text = text
        self.tokens = list(_tokens(text))
        self.pos = 0

    def peek(self) -> tuple:
        return self.tokens[self.pos]

    def take(self) -> tuple:
        tok = self.tokens[self.pos]
        self.pos += 1
        return tok

    def fail(self, reason: str, tok: tuple):
        raise FormulaError(reason, self.text, tok[2])

    def formula(self, min_prec: int = 0) -> Formula:
        left = self.prefix()
        left_prec = _MAX_PREC
        while True:
            kind, value, _ = tok = self.peek()
            if kind != "op" or value not in _SYMBOL_CLASS:
                return left
            cls = _SYMBOL_CLASS[value]
            _, prec, right_assoc = _BINARY[cls]
            if prec < min_prec:
                return left
            if left_prec <= prec:  # only a chain of the non-associative ↔ gets here
                self.fail("'↔' is not associative: add parentheses, as in (p ↔ q) ↔ r", tok)
            self.take()
            right = self.formula(prec if right_assoc else prec + 1)
            left, left_prec = cls(left, right), prec

    def prefix(self) -> Formula:
        kind, value, _ = tok = self.take()
        if kind == "name":
            if value == "True":
                return TRUE
            if value == "False":
                return FALSE
            if value in RESERVED_WORDS or value == "_":
                self.fail(f"'{value}' cannot be used as a proposition", tok)
            return Var(value)
        if value == "¬":
            return Not(self.formula(_NOT_ARG_PREC))
        if value == "(":
            inner = self.formula(0)
            kind, value, _ = tok = self.take()
            if kind == "end":
                self.end_error("expected ')'")
            if value != ")":
                self.fail(f"expected ')', found '{value}'", tok)
            return inner
        if kind == "end":
            self.end_error("expected a proposition")
        self.fail(f"expected a proposition, found '{value}'", tok)

    def end_error(self, reason: str):
        raise FormulaError(reason, self.text, None)


def parse_formula(text: str) -> Formula:
    """Parses a formula in Lean syntax; raises :class:`FormulaError` with a readable reason."""
    if not isinstance(text, str):
        raise TypeError(f"a formula must be given as text, not {type(text).__name__}")
    if not text.strip():
        raise FormulaError("empty formula")
    parser = _Parser(text)
    result = parser.formula(0)
    kind, value, _ = tok = parser.peek()
    if kind != "end":
        parser.fail(f"unexpected '{value}'", tok)
    return result


# ----------------------------------------------------------------------------------- meaning

def variables(f: Formula) -> List[str]:
    """The proposition names of ``f``, in order of first occurrence."""
    seen: Dict[str, None] = {}

    def walk(g: Formula) -> None:
        if isinstance(g, Var):
            seen.setdefault(g.name)
        elif isinstance(g, Not):
            walk(g.arg)
        elif not isinstance(g, (Top, Bot)):
            walk(g.left)
            walk(g.right)

    walk(f)
    return list(seen)


@lru_cache(maxsize=65536)
def unfold_not(f: Formula) -> Formula:
    """``f`` with every ``¬a`` replaced by ``a → False``, which is what ``¬a`` means in Lean."""
    if isinstance(f, Not):
        return Imp(unfold_not(f.arg), FALSE)
    if isinstance(f, (Var, Top, Bot)):
        return f
    return type(f)(unfold_not(f.left), unfold_not(f.right))


def defeq(a: Formula, b: Formula) -> bool:
    """Definitional equality as Lean sees it here: equal once negations are unfolded."""
    return a == b or unfold_not(a) == unfold_not(b)


def evaluate(f: Formula, model: Dict[str, bool]) -> bool:
    """The classical truth value of ``f`` when each proposition has the value ``model`` gives."""
    if isinstance(f, Var):
        return model[f.name]
    if isinstance(f, Top):
        return True
    if isinstance(f, Bot):
        return False
    if isinstance(f, Not):
        return not evaluate(f.arg, model)
    a, b = evaluate(f.left, model), evaluate(f.right, model)
    if isinstance(f, And):
        return a and b
    if isinstance(f, Or):
        return a or b
    if isinstance(f, Imp):
        return (not a) or b
    return a == b


def countermodel(f: Formula) -> Optional[Dict[str, bool]]:
    """An assignment that makes ``f`` false, or None when ``f`` is a classical tautology."""
    names = variables(f)
    for values in itertools.product((True, False), repeat=len(names)):
        model = dict(zip(names, values))
        if not evaluate(f, model):
            return model
    return None
