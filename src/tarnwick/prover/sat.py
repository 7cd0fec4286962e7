"""Is a formula a classical tautology? A SAT solver decides, on a Tseitin encoding.

The negation of the formula is written as clauses with one extra variable per connective
(:func:`tseitin`), so the encoding grows linearly with the formula and a satisfying assignment
of the clauses, restricted to the formula's own propositions, is an assignment that falsifies
the formula. No satisfying assignment means the formula is a tautology.

Two solvers can do the work:

- ``pysat``: Glucose 4 from the PySAT library (``pip install "tarnwick[sat]"``), used when it
  can be imported;
- ``builtin``: a small conflict-driven clause-learning solver in pure Python (watched literals,
  first-UIP learning, activity-ordered decisions, phase saving, Luby restarts), used otherwise.
  It settles the formulas people write by hand, hundreds of propositions included, in
  milliseconds; PySAT's is far faster on hard instances.

Both run in slices, so a deadline and a progress callback are honoured while they work, and
Ctrl-C stops them.
"""

from __future__ import annotations

import heapq
import time
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from .logic import And, Bot, Formula, Iff, Imp, Not, Or, Top, Var, iter_nodes, variables

__all__ = ["Decision", "decide", "countermodel", "tseitin", "solvers", "solve_cnf"]

Clause = List[int]


@dataclass(frozen=True)
class Decision:
    """What the solver found: ``tautology`` is True, False, or None when time ran out first;
    ``countermodel`` maps each proposition of the formula to a value that makes it false."""

    tautology: Optional[bool]
    countermodel: Optional[Dict[str, bool]]
    solver: str
    seconds: float
    variables: int
    clauses: int


def tseitin(f: Formula) -> Tuple[List[Clause], Dict[str, int], int]:
    """Clauses (DIMACS-style literals) satisfiable exactly when ``f`` can be false, the
    variable number of each proposition (1, 2, … in order of first occurrence) and the number
    of variables used."""
    names = variables(f)
    atom = {name: i + 1 for i, name in enumerate(names)}
    count = len(names)
    clauses: List[Clause] = []
    lit: Dict[int, int] = {}
    true_var = 0

    for node in iter_nodes(f):
        if isinstance(node, Var):
            lit[id(node)] = atom[node.name]
            continue
        if isinstance(node, (Top, Bot)):
            if not true_var:
                count += 1
                true_var = count
                clauses.append([true_var])
            lit[id(node)] = true_var if isinstance(node, Top) else -true_var
            continue
        if isinstance(node, Not):
            lit[id(node)] = -lit[id(node.arg)]
            continue
        assert isinstance(node, (And, Or, Imp, Iff))
        a, b = lit[id(node.left)], lit[id(node.right)]
        count += 1
        x = count
        lit[id(node)] = x
        if isinstance(node, And):
            clauses += [[-x, a], [-x, b], [x, -a, -b]]
        elif isinstance(node, Or):
            clauses += [[-x, a, b], [x, -a], [x, -b]]
        elif isinstance(node, Imp):
            clauses += [[-x, -a, b], [x, a], [x, -b]]
        else:
            clauses += [[-x, -a, b], [-x, a, -b], [x, a, b], [x, -a, -b]]
    clauses.append([-lit[id(f)]])
    return clauses, atom, count


# ------------------------------------------------------------------------------ built-in CDCL

def _luby(i: int) -> int:
    """The i-th term (1-based) of the Luby sequence 1 1 2 1 1 2 4 1 1 2 …"""
    k = 1
    while (1 << k) - 1 < i:
        k += 1
    while (1 << k) - 1 != i:
        i -= (1 << (k - 1)) - 1
        k = 1
        while (1 << k) - 1 < i:
            k += 1
    return 1 << (k - 1)


class _CDCL:
    """Literals are 2v (v true) and 2v+1 (v false) for variables 1..n."""

    def __init__(self, clauses: Sequence[Sequence[int]], n: int):
        self.n = n
        self.value = [-1] * (n + 1)  # -1 unassigned, 1 true, 0 false
        self.level = [0] * (n + 1)
        self.reason: List[Optional[List[int]]] = [None] * (n + 1)
        self.phase = [0] * (n + 1)  # last value, tried first (false at the start)
        self.activity = [0.0] * (n + 1)
        self.bump = 1.0
        self.heap = [(0.0, v) for v in range(1, n + 1)]
        self.trail: List[int] = []
        self.limits: List[int] = []  # trail length at the start of each decision level
        self.qhead = 0
        self.watches: List[List[List[int]]] = [[] for _ in range(2 * n + 2)]
        self.conflict = False
        self.units: List[int] = []
        for clause in clauses:
            lits = sorted({2 * abs(x) + (x < 0) for x in clause})
            if any(lits[i] ^ 1 == lits[i + 1] for i in range(len(lits) - 1)):
                continue  # contains x and ¬x
            if not lits:
                self.conflict = True
            elif len(lits) == 1:
                self.units.append(lits[0])
            else:
                self.watches[lits[0] ^ 1].append(lits)
                self.watches[lits[1] ^ 1].append(lits)

    def lit_value(self, lit: int) -> int:
        v = self.value[lit >> 1]
        return -1 if v < 0 else v ^ (lit & 1)

    def assign(self, lit: int, reason) -> None:
        var = lit >> 1
        self.value[var] = 1 - (lit & 1)
        self.level[var] = len(self.limits)
        self.reason[var] = reason
        self.trail.append(lit)

    def propagate(self) -> Optional[List[int]]:
        """Unit propagation; returns a conflicting clause, or None."""
        value, watches, trail = self.value, self.watches, self.trail
        while self.qhead < len(trail):
            false_lit = trail[self.qhead] ^ 1  # this literal just became false
            self.qhead += 1
            watching = watches[trail[self.qhead - 1]]
            i = j = 0
            end = len(watching)
            while i < end:
                clause = watching[i]
                i += 1
                if clause[0] == false_lit:
                    clause[0], clause[1] = clause[1], false_lit
                first = clause[0]
                fv = value[first >> 1]
                if fv >= 0 and fv ^ (first & 1) == 1:
                    watching[j] = clause
                    j += 1
                    continue
                for k in range(2, len(clause)):
                    other = clause[k]
                    ov = value[other >> 1]
                    if ov < 0 or ov ^ (other & 1) == 1:
                        clause[1], clause[k] = other, false_lit
                        watches[other ^ 1].append(clause)
                        break
                else:
                    watching[j] = clause
                    j += 1
                    if fv < 0:
                        self.assign(first, clause)
                    else:  # both watched literals false: conflict
                        while i < end:
                            watching[j] = watching[i]
                            i += 1
                            j += 1
                        del watching[j:]
                        return clause
            del watching[j:]
        return None

    def analyze(self, conflict: List[int]) -> Tuple[List[int], int]:
        """First-UIP learning: the learnt clause (asserting literal first) and the level to
        jump back to."""
        current = len(self.limits)
        seen = [False] * (self.n + 1)
        learnt = [0]
        pending = 0
        index = len(self.trail) - 1
        clause = conflict
        lit = -1
        while True:
            for q in clause:
                if q == lit:
                    continue
                var = q >> 1
                if not seen[var] and self.level[var] > 0:
                    seen[var] = True
                    self.bump_var(var)
                    if self.level[var] >= current:
                        pending += 1
                    else:
                        learnt.append(q)
            while not seen[self.trail[index] >> 1]:
                index -= 1
            lit = self.trail[index]
            index -= 1
            seen[lit >> 1] = False
            pending -= 1
            if pending == 0:
                break
            reason = self.reason[lit >> 1]
            assert reason is not None  # every literal of the conflict's level after the first was implied
            clause = reason
        learnt[0] = lit ^ 1
        if len(learnt) == 1:
            return learnt, 0
        best = max(range(1, len(learnt)), key=lambda i: self.level[learnt[i] >> 1])
        learnt[1], learnt[best] = learnt[best], learnt[1]
        return learnt, self.level[learnt[1] >> 1]

    def bump_var(self, var: int) -> None:
        self.activity[var] += self.bump
        if self.activity[var] > 1e100:
            self.activity = [a * 1e-100 for a in self.activity]
            self.bump *= 1e-100
            self.heap = [(-self.activity[v], v) for v in range(1, self.n + 1) if self.value[v] < 0]
            heapq.heapify(self.heap)
        else:
            heapq.heappush(self.heap, (-self.activity[var], var))

    def backjump(self, level: int) -> None:
        if len(self.limits) <= level:
            return
        start = self.limits[level]
        for lit in self.trail[start:]:
            var = lit >> 1
            self.phase[var] = self.value[var]
            self.value[var] = -1
            self.reason[var] = None
            heapq.heappush(self.heap, (-self.activity[var], var))
        del self.trail[start:]
        del self.limits[level:]
        self.qhead = start

    def decide_var(self) -> int:
        heap, value, activity = self.heap, self.value, self.activity
        while heap:
            neg, var = heapq.heappop(heap)
            if value[var] < 0 and -neg == activity[var]:
                return var
        for var in range(1, self.n + 1):  # entries were stale; fall back to a scan
            if value[var] < 0:
                return var
        return 0

    def solve(self, deadline: Optional[float], tick: Callable[[], None]) -> Optional[bool]:
        """True (satisfiable), False, or None when ``deadline`` passed."""
        if self.conflict:
            return False
        for lit in self.units:
            v = self.lit_value(lit)
            if v == 0:
                return False
            if v < 0:
                self.assign(lit, None)
        conflicts, restart_at, restarts, steps = 0, 100, 1, 0
        while True:
            conflict = self.propagate()
            steps += 1
            if steps % 256 == 0:
                tick()
                if deadline is not None and time.monotonic() >= deadline:
                    return None
            if conflict is not None:
                if not self.limits:
                    return False
                conflicts += 1
                learnt, level = self.analyze(conflict)
                self.backjump(level)
                self.bump *= 1.05
                if len(learnt) == 1:
                    self.assign(learnt[0], None)
                else:
                    self.watches[learnt[0] ^ 1].append(learnt)
                    self.watches[learnt[1] ^ 1].append(learnt)
                    self.assign(learnt[0], learnt)
                continue
            if conflicts >= restart_at:
                restarts += 1
                restart_at = conflicts + 100 * _luby(restarts)
                self.backjump(0)
                continue
            var = self.decide_var()
            if var == 0:
                return True
            self.limits.append(len(self.trail))
            self.assign(2 * var + (0 if self.phase[var] else 1), None)

    def model(self) -> List[int]:
        return [v if self.value[v] == 1 else -v for v in range(1, self.n + 1)]


def _solve_builtin(clauses, n, deadline, tick) -> Tuple[Optional[bool], Optional[List[int]]]:
    solver = _CDCL(clauses, n)
    sat = solver.solve(deadline, tick)
    return sat, (solver.model() if sat else None)


# ------------------------------------------------------------------------------------ PySAT

def _pysat():
    try:
        from pysat.solvers import Solver
    except Exception:  # not installed, or a broken installation: the built-in solver does it
        return None
    return Solver


_SLICE_CONFLICTS = 2000


def _solve_pysat(clauses, n, deadline, tick) -> Tuple[Optional[bool], Optional[List[int]]]:
    Solver = _pysat()
    with Solver(name="glucose4", bootstrap_with=clauses) as solver:
        while True:
            solver.conf_budget(_SLICE_CONFLICTS)
            status = solver.solve_limited()
            if status is not None:
                return status, (solver.get_model() if status else None)
            tick()
            if deadline is not None and time.monotonic() >= deadline:
                return None, None


def solvers() -> List[str]:
    """The solvers that can run here, the preferred first."""
    return (["pysat"] if _pysat() is not None else []) + ["builtin"]


def solve_cnf(clauses: Sequence[Sequence[int]], n: int, *, solver: Optional[str] = None,
              deadline: Optional[float] = None, tick: Callable[[], None] = lambda: None):
    """(satisfiable: True/False/None, model as signed literals or None) for DIMACS-style clauses
    over variables 1..n."""
    name = solver or solvers()[0]
    if name == "pysat":
        if _pysat() is None:
            raise ValueError("the PySAT solver is not installed (pip install \"tarnwick[sat]\")")
        return _solve_pysat(clauses, n, deadline, tick)
    if name == "builtin":
        return _solve_builtin(clauses, n, deadline, tick)
    raise ValueError(f"unknown SAT solver {name!r} (known: pysat, builtin)")


def decide(f: Formula, *, deadline: Optional[float] = None, solver: Optional[str] = None,
           progress: Optional[Callable[[float], None]] = None, progress_interval: float = 0.1) -> Decision:
    """Whether ``f`` is a classical tautology and, if not, an assignment that falsifies it.

    ``deadline`` is a ``time.monotonic()`` value (None: no limit); ``progress`` is called with
    the seconds spent so far, at most every ``progress_interval`` seconds while the solver works.
    """
    started = time.monotonic()
    last = [started]

    def tick() -> None:
        now = time.monotonic()
        if progress is not None and now - last[0] >= progress_interval:
            last[0] = now
            progress(now - started)

    clauses, atoms, n = tseitin(f)
    name = solver or solvers()[0]
    sat, model = solve_cnf(clauses, n, solver=name, deadline=deadline, tick=tick)
    elapsed = time.monotonic() - started
    if sat is None:
        return Decision(None, None, name, elapsed, n, len(clauses))
    if not sat:
        return Decision(True, None, name, elapsed, n, len(clauses))
    true_vars = {lit for lit in model if lit > 0}
    countermodel = {name_: index in true_vars for name_, index in atoms.items()}
    return Decision(False, countermodel, name, elapsed, n, len(clauses))


def countermodel(f: Formula, deadline: Optional[float] = None) -> Optional[Dict[str, bool]]:
    """An assignment that makes ``f`` false, or None when ``f`` is a classical tautology.

    Decided by :func:`decide`; raises TimeoutError when ``deadline`` (a ``time.monotonic()``
    value) passes first.
    """
    decision = decide(f, deadline=deadline)
    if decision.tautology is None:
        raise TimeoutError("the SAT solver ran out of time")
    return decision.countermodel
