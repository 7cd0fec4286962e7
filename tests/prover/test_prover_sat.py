"""Deciding tautologies with a SAT solver: agreement with truth tables, countermodels, large
formulas that no truth table could finish, deadlines. Each test runs on every solver present
(the built-in one always; PySAT when the `sat` extra is installed)."""

import itertools
import time

import pytest
from hypothesis import given, settings, strategies as st

from tarnwick.cli import main
from tarnwick.prover.logic import FALSE, TRUE, And, Iff, Imp, Not, Or, Var, evaluate, parse_formula, variables
from tarnwick.prover.sat import decide, solvers, tseitin

SOLVERS = [pytest.param("builtin"),
           pytest.param("pysat", marks=pytest.mark.skipif("pysat" not in solvers(), reason="PySAT is not installed"))]


def formulas():
    atoms = st.sampled_from([Var("p"), Var("q"), Var("r"), Var("s"), TRUE, FALSE])
    return st.recursive(atoms, lambda sub: st.one_of(
        st.builds(Not, sub), st.builds(And, sub, sub), st.builds(Or, sub, sub),
        st.builds(Imp, sub, sub), st.builds(Iff, sub, sub)), max_leaves=14)


def truth_table_countermodel(f):
    names = variables(f)
    for values in itertools.product((True, False), repeat=len(names)):
        if not evaluate(f, dict(zip(names, values))):
            return dict(zip(names, values))
    return None


@pytest.mark.parametrize("solver", SOLVERS)
@settings(max_examples=150, deadline=None)
@given(f=formulas())
def test_the_solver_agrees_with_the_truth_table(solver, f):
    decision = decide(f, solver=solver)
    assert decision.tautology == (truth_table_countermodel(f) is None)
    if not decision.tautology:
        assert set(decision.countermodel) == set(variables(f))
        assert evaluate(f, decision.countermodel) is False


def alternating(n):
    """p1 ∧ (p1 ↔ ¬p2) ∧ … ∧ (p{n-1} ↔ ¬pn) → False: false only when p1, p3, … are true and
    p2, p4, … false; a truth table tries about 2^(n-1) rows before reaching that one."""
    parts = ["p1"] + [f"(p{i} ↔ ¬p{i + 1})" for i in range(1, n)]
    return " ∧ ".join(parts) + " → False"


@pytest.mark.parametrize("solver", SOLVERS)
def test_a_200_variable_non_theorem_is_refuted(solver):
    f = parse_formula(alternating(200))
    clauses, atoms, n = tseitin(f)
    assert len(atoms) == 200 and n < 1000  # linear in the formula
    decision = decide(f, solver=solver)
    assert decision.tautology is False
    assert decision.countermodel == {f"p{i}": i % 2 == 1 for i in range(1, 201)}


def test_the_command_reports_the_refutation_at_once(capsys):
    assert main(["prove", alternating(200), "--time", "30"]) == 1
    out = capsys.readouterr().out
    assert "the formula is false when p1 = True, p2 = False, p3 = True" in out and "p200 = False" in out


def pigeons(n):
    """n + 1 pigeons in n holes, one per hole: a tautology that is hard for every resolution
    solver, stated as the negation of the placement."""
    def x(i, j):
        return f"x{i}_{j}"

    placed = [" ∨ ".join(x(i, j) for j in range(n)) for i in range(n + 1)]
    apart = [f"¬({x(i, j)} ∧ {x(k, j)})" for j in range(n) for i in range(n + 1) for k in range(i + 1, n + 1)]
    return "¬(" + " ∧ ".join(f"({c})" for c in placed + apart) + ")"


def test_a_deadline_stops_the_built_in_solver_and_progress_is_reported():
    f = parse_formula(pigeons(9))
    seen = []
    decision = decide(f, solver="builtin", deadline=time.monotonic() + 0.3, progress=seen.append,
                      progress_interval=0.0)
    assert decision.tautology is None and decision.countermodel is None
    assert seen and all(b >= a for a, b in zip(seen, seen[1:]))
    assert decide(parse_formula(pigeons(4)), solver="builtin").tautology is True


def test_an_unknown_solver_is_refused():
    with pytest.raises(ValueError, match="unknown SAT solver"):
        decide(Var("p"), solver="minisat")
