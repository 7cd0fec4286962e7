"""Propositional formulas written in Lean syntax: parsing, printing and evaluation.

Formulas are small immutable trees (``Var``, ``TRUE``, ``FALSE``, ``Not``, ``And``, ``Or``,
``Imp``, ``Iff``). The parser accepts Lean's notation and its ASCII spellings and uses Lean's
precedences: ``¬`` takes its argument at level 40 (so it binds tighter than every connective),
``∧`` is right-associative at 35, ``∨`` at 30, ``→`` at 25, and ``↔`` is non-associative at 20.
The printer writes the same text Lean's pretty printer would, with the fewest parentheses, so
``parse_formula(str(f)) == f`` for every formula ``f``.

Nothing here recurses along a formula: parsing, printing, comparing, hashing, pickling and
evaluating all walk the tree with explicit stacks, so the only limit on nesting is
:data:`MAX_DEPTH`, which the parser enforces with a clear message. Equal formulas built while
the intern table holds them are the same object, so comparing them usually costs one identity
test; the hash of each node is computed once, from its children's.
"""

from __future__ import annotations

import re
from functools import lru_cache
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union, cast

from tarnwick.errors import FormulaError

__all__ = [
    "FormulaError", "Formula", "Var", "Top", "Bot", "TRUE", "FALSE", "Not", "And", "Or", "Imp",
    "Iff", "parse_formula", "variables", "unfold_not", "defeq", "evaluate", "partial_value",
    "depth", "is_identifier", "to_lean", "RESERVED_WORDS", "MAX_DEPTH",
]

#: The deepest formula the parser accepts: connectives nested inside one another, counting each
#: step of a chain such as ``p ∧ q ∧ r`` (which nests to the right) and each ``¬`` and ``( )``
#: that adds a level. Everything else is iterative; the bound keeps per-state work sane.
MAX_DEPTH = 100_000


# ------------------------------------------------------------------------------------ nodes

# Interning: (class, children's ids or the name) -> node. A key holds its children alive
# through the node it maps to, so an id in a live key always means the same object. The table
# is bounded; once cleared, equal formulas may be distinct objects, which equality handles.
_TABLE: Dict[tuple, "Formula"] = {}
_TABLE_LIMIT = 1 << 18


class Formula:
    """Base class of formula nodes. Nodes are immutable, hashable and compare structurally."""

    __slots__ = ("_hash", "_unfolded", "_vars", "_order", "_text")
    _hash: int
    _unfolded: Optional[Formula]
    _vars: Optional[Tuple[str, ...]]
    _order: Optional[List[Formula]]
    _text: Optional[str]
    _kind = -1  # 0 Var, 1 True, 2 False, 3 Not, 4 And, 5 Or, 6 Imp, 7 Iff

    def __setattr__(self, name, value):
        raise AttributeError(f"{type(self).__name__} formulas are immutable")

    def __delattr__(self, name):
        raise AttributeError(f"{type(self).__name__} formulas are immutable")

    def __hash__(self) -> int:
        return self._hash

    def __eq__(self, other) -> bool:
        if self is other:
            return True
        if not isinstance(other, Formula):
            return NotImplemented
        if self._hash != other._hash or type(self) is not type(other):
            return False
        return _same_structure(self, other)

    def __str__(self) -> str:
        return to_lean(self)

    def __repr__(self) -> str:
        return _repr(self)

    def __reduce__(self):
        return (_rebuild, (_postorder_code(self),))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self


def _init(node: Formula, hash_value: int) -> None:
    object.__setattr__(node, "_hash", hash_value)
    object.__setattr__(node, "_unfolded", None)
    object.__setattr__(node, "_vars", None)
    object.__setattr__(node, "_order", None)
    object.__setattr__(node, "_text", None)


def _interned(key: tuple, make: Callable[[], Formula]) -> Formula:
    node = _TABLE.get(key)
    if node is None:
        if len(_TABLE) >= _TABLE_LIMIT:
            _TABLE.clear()
        node = _TABLE[key] = make()
    return node


class Var(Formula):
    _kind = 0
    __slots__ = ("name",)
    name: str

    def __new__(cls, name: str):
        def make():
            node = object.__new__(cls)
            object.__setattr__(node, "name", name)
            _init(node, hash(("Var", name)))
            return node
        if not isinstance(name, str):
            raise TypeError(f"a proposition's name must be a string, not {type(name).__name__}")
        return _interned((cls, name), make)


class Top(Formula):
    _kind = 1
    __slots__ = ()

    def __new__(cls):
        return _TRUE


class Bot(Formula):
    _kind = 2
    __slots__ = ()

    def __new__(cls):
        return _FALSE


def _constant(cls, tag: str) -> Formula:
    node = object.__new__(cls)
    _init(node, hash((tag,)))
    return node


_TRUE = _constant(Top, "True")
_FALSE = _constant(Bot, "False")
TRUE = _TRUE
FALSE = _FALSE


def _check_formula(value, cls) -> None:
    if not isinstance(value, Formula):
        raise TypeError(f"{cls.__name__} takes formulas, not {type(value).__name__}")


class Not(Formula):
    _kind = 3
    __slots__ = ("arg",)
    arg: Formula

    def __new__(cls, arg: Formula):
        def make():
            node = object.__new__(cls)
            object.__setattr__(node, "arg", arg)
            _init(node, hash(("Not", arg._hash)))
            return node
        _check_formula(arg, cls)
        return _interned((cls, id(arg)), make)


class _Binary(Formula):
    __slots__ = ("left", "right")
    left: Formula
    right: Formula

    def __new__(cls, left: Formula, right: Formula):
        def make():
            node = object.__new__(cls)
            object.__setattr__(node, "left", left)
            object.__setattr__(node, "right", right)
            _init(node, hash((cls.__name__, left._hash, right._hash)))
            return node
        _check_formula(left, cls)
        _check_formula(right, cls)
        return _interned((cls, id(left), id(right)), make)


class And(_Binary):
    __slots__ = ()
    _kind = 4


class Or(_Binary):
    __slots__ = ()
    _kind = 5


class Imp(_Binary):
    __slots__ = ()
    _kind = 6


class Iff(_Binary):
    __slots__ = ()
    _kind = 7


def _children(f: Formula) -> Tuple[Formula, ...]:
    if isinstance(f, _Binary):
        return (f.left, f.right)
    if isinstance(f, Not):
        return (f.arg,)
    return ()


def _same_structure(a: Formula, b: Formula) -> bool:
    stack = [(a, b)]
    while stack:
        x, y = stack.pop()
        if x is y:
            continue
        if type(x) is not type(y) or x._hash != y._hash:
            return False
        if isinstance(x, Var):
            if x.name != cast(Var, y).name:  # y is of x's type, checked above
                return False
        else:
            stack.extend(zip(_children(x), _children(y)))
    return True


_ORDER_CACHE_LIMIT = 512  # nodes: longer orders are rebuilt each time, keeping memory linear


def _postorder(f: Formula) -> List[Formula]:
    """Every distinct node of ``f`` (by identity), each after its children."""
    if f._order is not None:
        return f._order
    order = _build_postorder(f)
    if len(order) <= _ORDER_CACHE_LIMIT:
        object.__setattr__(f, "_order", order)
    return order


def _build_postorder(f: Formula) -> List[Formula]:
    order: List[Formula] = []
    done = set()
    stack = [(f, False)]
    while stack:
        node, expanded = stack.pop()
        if id(node) in done:
            continue
        if expanded:
            done.add(id(node))
            order.append(node)
            continue
        stack.append((node, True))
        children = _children(node)
        for i in range(len(children) - 1, -1, -1):  # the left child comes out first
            if id(children[i]) not in done:
                stack.append((children[i], False))
    return order


_CODES = {"Var": 0, "Top": 1, "Bot": 2, "Not": 3, "And": 4, "Or": 5, "Imp": 6, "Iff": 7}


def _postorder_code(f: Formula) -> tuple:
    """A flat description of ``f`` that :func:`_rebuild` turns back into it (for pickling)."""
    order = _postorder(f)
    index = {id(node): i for i, node in enumerate(order)}
    code: List[tuple] = []
    for node in order:
        kind = _CODES[type(node).__name__]
        if isinstance(node, Var):
            code.append((0, node.name))
        else:
            code.append((kind,) + tuple(index[id(c)] for c in _children(node)))
    return tuple(code)


def _rebuild(code: tuple) -> Formula:
    built: List[Formula] = []
    classes = [Var, Top, Bot, Not, And, Or, Imp, Iff]
    for item in code:
        kind = item[0]
        if kind == 0:
            built.append(Var(item[1]))
        elif kind in (1, 2):
            built.append(TRUE if kind == 1 else FALSE)
        else:
            built.append(classes[kind](*(built[i] for i in item[1:])))
    return built[-1]


def _repr(f: Formula) -> str:
    parts: List[str] = []
    stack: List[Union[str, Formula]] = [f]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            parts.append(item)
        elif isinstance(item, Var):
            parts.append(f"Var({item.name!r})")
        elif isinstance(item, (Top, Bot)):
            parts.append("TRUE" if isinstance(item, Top) else "FALSE")
        else:
            children = _children(item)
            stack.append(")")
            for i in range(len(children) - 1, -1, -1):
                stack.append(children[i])
                if i:
                    stack.append(", ")
            parts.append(type(item).__name__ + "(")
    return "".join(parts)


def depth(f: Formula) -> int:
    """The number of connectives on the longest path from the root of ``f`` to an atom."""
    depths: Dict[int, int] = {}
    for node in _postorder(f):
        children = _children(node)
        depths[id(node)] = 1 + max(depths[id(c)] for c in children) if children else 0
    return depths[id(f)]


# -------------------------------------------------------------------------------- printing

# symbol, precedence, right-associative?  (Lean: infixr:35 ∧, infixr:30 ∨, infixr:25 →, infix:20 ↔)
_BINARY = {And: ("∧", 35, True), Or: ("∨", 30, True), Imp: ("→", 25, True), Iff: ("↔", 20, False)}
_NOT_ARG_PREC = 40  # notation:max "¬" p:40

# Words that cannot name a proposition or a hypothesis (they mean something else in Lean).
RESERVED_WORDS = frozenset(
    "True False Prop Type Sort fun λ by at with have show from let in if then else do match "
    "theorem lemma example def".split()
)


def to_lean(f: Formula, prec: int = 0) -> str:
    """Lean's text for ``f``, parenthesised for a context that needs precedence ``prec``."""
    if prec == 0:
        text = f._text
        if text is None:
            text = _print(f, 0)
            if len(text) <= 2000:  # kept for small formulas only, so memory stays linear
                object.__setattr__(f, "_text", text)
        return text
    return _print(f, prec)


def _print(f: Formula, prec: int) -> str:
    parts: List[str] = []
    stack: List[Union[str, Tuple[Formula, int]]] = [(f, prec)]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            parts.append(item)
            continue
        node, context = item
        if isinstance(node, Var):
            parts.append(node.name)
        elif isinstance(node, Top):
            parts.append("True")
        elif isinstance(node, Bot):
            parts.append("False")
        elif isinstance(node, Not):
            parts.append("¬")
            stack.append((node.arg, _NOT_ARG_PREC))
        else:
            assert isinstance(node, _Binary)
            symbol, p, right_assoc = _BINARY[type(node)]
            wrap = p < context
            if wrap:
                parts.append("(")
                stack.append(")")
            stack.append((node.right, p if right_assoc else p + 1))
            stack.append(f" {symbol} ")
            stack.append((node.left, p + 1))
    return "".join(parts)


# ----------------------------------------------------------------------------------- parsing

_OPERATOR_SPELLINGS = {"<->": "↔", "->": "→", "/\\": "∧", "\\/": "∨", "~": "¬"}
_SYMBOL_CLASS = {"∧": And, "∨": Or, "→": Imp, "↔": Iff}
_SUBSCRIPTS = "₀₁₂₃₄₅₆₇₈₉ₐₑₒₓₕₖₗₘₙₚₛₜ"
# Longest spellings first, so "<->" is not read as "<" "->". The name pattern is exact for
# ASCII; other names are checked character by character below.
_TOKEN = re.compile(r"\s*(?:(<->|->|/\\|\\/|[↔→∧∨¬~()])|([^\W\d][\w'!?]*))")
_SPACE = re.compile(r"\s*")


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


def _tokens(text: str) -> List[Tuple[str, Optional[str], Optional[int]]]:
    """(kind, value, column) with kind "op", "name" or "end"."""
    out: List[Tuple[str, Optional[str], Optional[int]]] = []
    i, n = 0, len(text)
    match = _TOKEN.match
    while True:
        m = match(text, i)
        if m is None:
            space = _SPACE.match(text, i)
            assert space is not None  # it matches the empty text too
            i = space.end()
            if i >= n:
                break
            raise FormulaError(f"unexpected character {text[i]!r}", text, i + 1)
        op, name = m.group(1), m.group(2)
        if op is not None:
            out.append(("op", _OPERATOR_SPELLINGS.get(op, op), m.start(1) + 1))
            i = m.end()
            continue
        start = m.start(2)
        if not name.isascii():  # the pattern is looser than Lean's rule outside ASCII
            if not _is_ident_start(name[0]):
                raise FormulaError(f"unexpected character {name[0]!r}", text, start + 1)
            k = 1
            while k < len(name) and _is_ident_rest(name[k]):
                k += 1
            name = name[:k]
        out.append(("name", name, start + 1))
        i = start + len(name)
    out.append(("end", None, None))
    return out


def _fail(text: str, reason: str, tok: tuple):
    raise FormulaError(reason, text, tok[2])


def _parse(text: str) -> Formula:
    """Operator precedence parsing with explicit stacks.

    ``ops`` holds pending operators: ("(", col), ("¬",) and (cls, prec, right_assoc, col);
    ``vals`` holds (formula, depth) pairs.
    """
    tokens = _tokens(text)
    ops: List[tuple] = []
    vals: List[Tuple[Formula, int]] = []
    opens = 0  # parentheses open

    def too_deep(tok: tuple):
        _fail(text, f"the formula is nested too deeply (more than {MAX_DEPTH} levels)", tok)

    def push(f: Formula, d: int, tok: tuple) -> None:
        while ops and ops[-1][0] == "¬":  # ¬ applies to the prefix just completed
            ops.pop()
            f, d = Not(f), d + 1
        if d > MAX_DEPTH:
            too_deep(tok)
        vals.append((f, d))

    def reduce_binary(tok: tuple) -> None:
        cls = ops.pop()[0]
        right, dr = vals.pop()
        left, dl = vals.pop()
        d = 1 + max(dl, dr)
        if d > MAX_DEPTH:
            too_deep(tok)
        vals.append((cls(left, right), d))

    pos = 0
    expect_operand = True
    while True:
        kind, value, _ = tok = tokens[pos]
        pos += 1
        if expect_operand:
            if kind == "name":
                if value == "True":
                    push(TRUE, 0, tok)
                elif value == "False":
                    push(FALSE, 0, tok)
                elif value in RESERVED_WORDS or value == "_":
                    _fail(text, f"'{value}' cannot be used as a proposition", tok)
                else:
                    push(Var(cast(str, value)), 0, tok)  # a name token holds its text
                expect_operand = False
            elif value == "¬":
                if len(ops) >= MAX_DEPTH:
                    too_deep(tok)
                ops.append(("¬",))
            elif value == "(":
                if len(ops) >= MAX_DEPTH:
                    too_deep(tok)
                ops.append(("(", tok[2]))
                opens += 1
            elif kind == "end":
                raise FormulaError("expected a proposition", text, None)
            else:
                _fail(text, f"expected a proposition, found '{value}'", tok)
            continue
        # After an operand: a connective, ')' or the end.
        if kind == "op" and value in _SYMBOL_CLASS:
            cls = _SYMBOL_CLASS[value]
            _, prec, right_assoc = _BINARY[cls]
            while ops and ops[-1][0] != "(" and (ops[-1][1] > prec or (ops[-1][1] == prec and not right_assoc)):
                if ops[-1][1] == prec:  # only the non-associative ↔ gets here
                    _fail(text, "'↔' is not associative: add parentheses, as in (p ↔ q) ↔ r", tok)
                reduce_binary(tok)
            ops.append((cls, prec, right_assoc, tok[2]))
            expect_operand = True
            continue
        if value == ")" and opens:
            while ops[-1][0] != "(":
                reduce_binary(tok)
            ops.pop()
            opens -= 1
            f, d = vals.pop()
            push(f, d, tok)
            continue
        if kind == "end":
            if opens:
                raise FormulaError("expected ')'", text, None)
            while ops:
                reduce_binary(tok)
            return vals[0][0]
        if opens:
            _fail(text, f"expected ')', found '{value}'", tok)
        _fail(text, f"unexpected '{value}'", tok)


def parse_formula(text: str) -> Formula:
    """Parses a formula in Lean syntax; raises :class:`FormulaError` with a readable reason."""
    if not isinstance(text, str):
        raise TypeError(f"a formula must be given as text, not {type(text).__name__}")
    if not text.strip():
        raise FormulaError("empty formula")
    return _parse_cached(text) if len(text) <= 2000 else _parse(text)


@lru_cache(maxsize=1 << 14)
def _parse_cached(text: str) -> Formula:
    return _parse(text)


# ----------------------------------------------------------------------------------- meaning

def variables(f: Formula) -> Tuple[str, ...]:
    """The proposition names of ``f``, in order of first occurrence (left to right)."""
    cached = f._vars
    if cached is not None:
        return cached
    seen: Dict[str, None] = {}
    visited = set()
    stack = [f]
    while stack:
        g = stack.pop()
        if g._vars is not None:
            for name in g._vars:
                seen.setdefault(name)
            continue
        if id(g) in visited:
            continue
        visited.add(id(g))
        if isinstance(g, Var):
            seen.setdefault(g.name)
        elif isinstance(g, Not):
            stack.append(g.arg)
        elif isinstance(g, _Binary):
            stack.append(g.right)
            stack.append(g.left)
    result = tuple(seen)
    object.__setattr__(f, "_vars", result)
    return result


def unfold_not(f: Formula) -> Formula:
    """``f`` with every ``¬a`` replaced by ``a → False``, which is what ``¬a`` means in Lean."""
    if f._unfolded is not None:
        return f._unfolded
    # After its children (post-order), so each child's _unfolded is set when a node reads it.
    for node in _postorder(f):
        if node._unfolded is not None:
            continue
        unfolded: Formula
        if isinstance(node, Not):
            unfolded = Imp(cast(Formula, node.arg._unfolded), FALSE)
        elif isinstance(node, _Binary):
            left, right = cast(Formula, node.left._unfolded), cast(Formula, node.right._unfolded)
            unfolded = node if (left is node.left and right is node.right) else type(node)(left, right)
        else:
            unfolded = node
        object.__setattr__(node, "_unfolded", unfolded)
    return cast(Formula, f._unfolded)  # set in the loop: f comes last


def defeq(a: Formula, b: Formula) -> bool:
    """Definitional equality as Lean sees it here: equal once negations are unfolded."""
    if a is b:
        return True
    ua = a._unfolded or unfold_not(a)
    ub = b._unfolded or unfold_not(b)
    if ua is ub:
        return True
    if a._hash != b._hash and ua._hash != ub._hash:
        return False
    return a == b or ua == ub


def partial_value(f: Formula, known: Dict[str, bool]) -> Optional[bool]:
    """The truth value of ``f`` when only the propositions in ``known`` have values, where that
    already decides it (as ``True ∨ x`` is true whatever ``x`` is), else None."""
    values: Dict[int, Optional[bool]] = {}
    nodes: List[Any] = _postorder(f)  # dispatched on _kind, which a type checker cannot narrow on
    for node in nodes:
        kind = node._kind
        if kind == 0:
            v = known.get(node.name)
        elif kind == 1:
            v = True
        elif kind == 2:
            v = False
        elif kind == 3:
            a = values[id(node.arg)]
            v = None if a is None else not a
        else:
            a, b = values[id(node.left)], values[id(node.right)]
            if kind == 4:
                v = False if (a is False or b is False) else (True if (a and b) else None)
            elif kind == 5:
                v = True if (a is True or b is True) else (False if (a is False and b is False) else None)
            elif kind == 6:
                v = True if (a is False or b is True) else (False if (a is True and b is False) else None)
            else:
                v = None if (a is None or b is None) else a == b
        values[id(node)] = v
    return values[id(f)]


def evaluate(f: Formula, model: Dict[str, bool]) -> bool:
    """The classical truth value of ``f`` when each proposition has the value ``model`` gives."""
    missing = [name for name in variables(f) if name not in model]
    if missing:
        raise KeyError(missing[0])
    return bool(partial_value(f, model))


def iter_nodes(f: Formula) -> Iterator[Formula]:
    """The distinct subformulas of ``f`` (itself included), each after its own subformulas."""
    return iter(_postorder(f))
