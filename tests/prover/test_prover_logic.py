"""Formulas and goal text: parsing, printing, round trips, precedence and bad input."""

import pytest
from hypothesis import given, strategies as st

import tarnwick  # noqa: F401
from lean_dojo import TacticState

from tarnwick.prover.goals import GoalTextError, Hyp, make_goal, parse_goals, print_goals
from tarnwick.prover.logic import FALSE, TRUE, And, FormulaError, Iff, Imp, Not, Or, Var, parse_formula
from tarnwick.prover.sat import countermodel

p, q, r, s = Var("p"), Var("q"), Var("r"), Var("s")


@pytest.mark.parametrize("text, tree", [
    ("¬p ∧ q", And(Not(p), q)),
    ("¬p → q", Imp(Not(p), q)),
    ("p ∧ q ∨ r", Or(And(p, q), r)),
    ("p ∨ q ∧ r", Or(p, And(q, r))),
    ("p ∧ q ∧ r", And(p, And(q, r))),
    ("p ∨ q ∨ r", Or(p, Or(q, r))),
    ("p → q → r", Imp(p, Imp(q, r))),
    ("p ∨ q → r", Imp(Or(p, q), r)),
    ("p → q ↔ r", Iff(Imp(p, q), r)),
    ("p ↔ q → r", Iff(p, Imp(q, r))),
    ("¬¬p", Not(Not(p))),
    ("¬ (p ∨ q)", Not(Or(p, q))),
    ("((p))", p),
    ("True → False", Imp(TRUE, FALSE)),
    ("~p /\\ q -> r \\/ s <-> p", Iff(Imp(And(Not(p), q), Or(r, s)), p)),
    ("p₁ ∧ q' ∧ h_2", And(Var("p₁"), And(Var("q'"), Var("h_2")))),
])
def test_parse_follows_lean_precedence_and_associativity(text, tree):
    assert parse_formula(text) == tree


@pytest.mark.parametrize("tree, text", [
    (And(And(p, q), r), "(p ∧ q) ∧ r"),
    (Imp(Imp(p, q), r), "(p → q) → r"),
    (Or(And(p, q), And(q, p)), "p ∧ q ∨ q ∧ p"),
    (And(Or(p, q), r), "(p ∨ q) ∧ r"),
    (Not(And(p, q)), "¬(p ∧ q)"),
    (Not(Not(p)), "¬¬p"),
    (Iff(Iff(p, q), r), "(p ↔ q) ↔ r"),
    (Iff(p, Iff(q, r)), "p ↔ (q ↔ r)"),
    (Iff(Imp(p, q), Not(q)), "p → q ↔ ¬q"),
    (Imp(Iff(p, q), r), "(p ↔ q) → r"),
])
def test_printing_uses_the_fewest_parentheses(tree, text):
    assert str(tree) == text


def formulas():
    atoms = st.sampled_from([p, q, Var("r₁"), TRUE, FALSE])
    return st.recursive(atoms, lambda sub: st.one_of(
        st.builds(Not, sub), st.builds(And, sub, sub), st.builds(Or, sub, sub),
        st.builds(Imp, sub, sub), st.builds(Iff, sub, sub)), max_leaves=12)


@given(formulas())
def test_printing_and_parsing_round_trip(f):
    assert parse_formula(str(f)) == f


@pytest.mark.parametrize("text, reason, column", [
    ("", "empty formula", None),
    ("   ", "empty formula", None),
    ("p ∧", "expected a proposition", None),
    ("p q", "unexpected 'q'", 3),
    ("(p ∨ q", "expected ')'", None),
    ("p)", "unexpected ')'", 2),
    ("→ p", "expected a proposition, found '→'", 1),
    ("p ↔ q ↔ r", "not associative", 7),
    ("p $ q", "unexpected character '$'", 3),
    ("fun → p", "'fun' cannot be used as a proposition", 1),
    ("Prop", "'Prop' cannot be used as a proposition", 1),
])
def test_bad_formulas_get_a_clear_one_line_error(text, reason, column):
    with pytest.raises(FormulaError) as err:
        parse_formula(text)
    assert reason in str(err.value) and "\n" not in str(err.value)
    assert err.value.column == column
    if text.strip() and column is None:
        assert str(err.value).endswith("at end of input")


@pytest.mark.parametrize("text, falsified", [
    ("p ∨ ¬p", False), ("((p → q) → p) → p", False), ("¬(p ∧ q) ↔ ¬p ∨ ¬q", False), ("True", False),
    ("p → q", True), ("p ∨ q", True), ("(p → q) → q → p", True), ("False", True), ("p ↔ ¬p", True),
])
def test_countermodel_falsifies_exactly_the_non_tautologies(text, falsified):
    from tarnwick.prover.logic import evaluate
    f = parse_formula(text)
    model = countermodel(f)
    assert (model is not None) == falsified
    if model is not None:
        assert evaluate(f, model) is False


# ------------------------------------------------------------------------------------- goals

def test_goal_text_is_printed_as_lean_prints_it():
    goal = make_goal(["p", "q"], [Hyp("h", And(p, q)), Hyp("h₁", p), Hyp("h₂", p)], Or(q, p))
    assert print_goals([goal, make_goal(["p", "q"], [], q)]) == (
        "p q : Prop\nh : p ∧ q\nh₁ h₂ : p\n⊢ q ∨ p\n\np q : Prop\n⊢ q")


def test_shadowed_and_anonymous_hypotheses_get_daggers_newest_first():
    goal = make_goal(["p"], [Hyp("h", p), Hyp("a", p, False), Hyp("a", q, False), Hyp("h", q)], p)
    text = print_goals([goal])
    assert text == "p q : Prop\nh✝ a✝¹ : p\na✝ h : q\n⊢ p"
    assert parse_goals(text) == (goal,)
    assert goal.find("h").formula == q  # the newest h is the one a tactic names


def test_reads_goal_text_from_lean_with_tags_wrapped_lines_and_grouped_names():
    text = ("case inl\np q : Prop\nh₁ h₂ : p ∧\n  q\n⊢ q\n\ncase inr\np q : Prop\nleft✝ : q\n⊢ q")
    first, second = parse_goals(text)
    assert [h.name for h in first.hyps] == ["h₁", "h₂"] and first.hyps[0].formula == And(p, q)
    assert second.hyps == (Hyp("left", q, False),) and second.find("left") is None


def hyps():
    return st.builds(Hyp, st.sampled_from(["h", "hp", "a", "left"]), formulas(), st.booleans())


@given(st.lists(st.tuples(st.lists(hyps(), max_size=5), formulas()), min_size=1, max_size=3))
def test_goal_lists_round_trip_through_their_text(specs):
    goals = [make_goal(["p", "q"], hs, target) for hs, target in specs]
    text = print_goals(goals)
    assert parse_goals(text) == tuple(goals)
    # LeanDojo's TacticState splits the text into the same goals
    assert TacticState(pp=text, id=0).num_goals == len(goals)


@pytest.mark.parametrize("text", ["p : Prop", "h p\n⊢ p", "h : p ∧\n⊢ p", "h✝x : p\n⊢ p"])
def test_unreadable_goal_text_is_rejected(text):
    with pytest.raises(GoalTextError):
        parse_goals(text)
