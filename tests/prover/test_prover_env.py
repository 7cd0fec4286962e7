"""The propositional proof environment: tactics, error texts, soundness and statelessness."""

import os
import pickle
import subprocess
import sys
from collections import deque

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import tarnwick
from lean_dojo import LeanError, ProofFinished, TacticState

from tarnwick.prover.env import PropositionalEnv, initial_state
from tarnwick.prover.generator import _candidates
from tarnwick.prover.goals import parse_goals
from tarnwick.prover.logic import And, Imp, Not, Or, Var
from tarnwick.prover.sat import countermodel

DONE = "no goals"


def run(formula, *tactics):
    """The result of running ``tactics`` one after another from the start of ``formula``."""
    env, state = PropositionalEnv(), initial_state(formula)
    for tactic in tactics:
        assert isinstance(state, TacticState), f"{tactic!r} came after {state}"
        state = env.run_tactic_stateless(state, tactic)
    return state


def shown(result):
    """The state text without the proposition declarations, or DONE, or the error text."""
    if isinstance(result, ProofFinished):
        return DONE
    if isinstance(result, LeanError):
        return "error: " + result.error
    return "\n".join(ln for ln in result.pp.split("\n") if not ln.endswith(" : Prop"))


@pytest.mark.parametrize("formula, setup, tactic, expected", [
    ("p → q → p", [], "intro hp hq", "hp : p\nhq : q\n⊢ p"),
    ("¬p", [], "intro hp", "hp : p\n⊢ False"),
    ("p → ¬q", [], "intros", "a✝ : p\n⊢ ¬q"),
    ("p → p", [], "intro", "a✝ : p\n⊢ p"),
    ("p → p → p", ["intro h"], "intro h", "h✝ h : p\n⊢ p"),
    ("p → p", ["intro h"], "exact h", DONE),
    ("p → p", ["intro"], "assumption", DONE),
    ("(p → q) → p → q", ["intro h hp"], "apply h", "h : p → q\nhp : p\n⊢ p"),
    ("¬p → p → False", ["intro hn hp"], "apply hn", "hn : ¬p\nhp : p\n⊢ p"),
    ("(p → q → r) → q → r", ["intro h"], "apply h", "h : p → q → r\n⊢ p"),
    ("p ∧ q", [], "constructor", "⊢ p\n\n⊢ q"),
    ("p ↔ q", [], "constructor", "⊢ p → q\n\n⊢ q → p"),
    ("p ∨ q", [], "left", "⊢ p"),
    ("p ∨ q", [], "right", "⊢ q"),
    ("p ∧ q → r", ["intro h"], "cases h", "left✝ : p\nright✝ : q\n⊢ r"),
    ("p ∨ q → r", ["intro h"], "cases h", "h✝ : p\n⊢ r\n\nh✝ : q\n⊢ r"),
    ("False → p", ["intro h"], "cases h", DONE),
    ("p ∧ (q ∨ r) → s", ["intro h"], "rcases h with ⟨hp, hq | hr⟩", "hp : p\nhq : q\n⊢ s\n\nhp : p\nhr : r\n⊢ s"),
    ("(p ↔ q) → r", ["intro h"], "obtain ⟨hpq, -⟩ := h", "hpq : p → q\n⊢ r"),
    ("p ∧ q → q", [], "rintro ⟨-, hq⟩", "hq : q\n⊢ q"),
    ("p", [], "exfalso", "⊢ False"),
    ("p → ¬p → q", ["intro hp hn"], "contradiction", DONE),
    ("p → (p → False) → q", ["intro hp hn"], "contradiction", DONE),
    ("p → True ∧ p", ["intro hp"], "trivial", DONE),
    ("p ↔ p", [], "rfl", DONE),
    ("p ∨ ¬p", [], "by_cases hp : p", "hp : p\n⊢ p ∨ ¬p\n\nhp : ¬p\n⊢ p ∨ ¬p"),
    ("p ∨ ¬p", [], "by_cases p", "h : p\n⊢ p ∨ ¬p\n\nh : ¬p\n⊢ p ∨ ¬p"),
    ("p → q → p ∧ q", ["intro hp hq"], "exact ⟨hp, hq⟩", DONE),
    ("(p → q) → (q → r) → p → r", [], "exact fun f g x => g (f x)", DONE),
    ("(p ↔ q) → q → p", ["intro h hq"], "exact h.mpr hq", DONE),
    ("p → q ∨ p", ["intro hp"], "exact Or.inr hp", DONE),
    ("p ∧ ¬p → q", ["intro h"], "exact absurd h.1 h.2", DONE),
    ("(p → q) → p → q", ["intro h hp"], "have hq := h hp", "h : p → q\nhp : p\nhq : q\n⊢ q"),
    ("p ∧ q → q ∧ p", ["intro h", "constructor"], "exact h.2", "h : p ∧ q\n⊢ p"),
])
def test_tactic_results(formula, setup, tactic, expected):
    assert shown(run(formula, *setup, tactic)) == expected


@pytest.mark.parametrize("formula, setup, tactic, message", [
    ("p → q", ["intro hp"], "exact hp",
     "type mismatch\n  hp\nhas type\n  p : Prop\nbut is expected to have type\n  q : Prop"),
    ("(p → q) → r → q", ["intro h hr"], "exact h hr",
     "application type mismatch\n  h hr\nargument\n  hr\nhas type\n  r : Prop\n"
     "but is expected to have type\n  p : Prop"),
    ("p → p", [], "exact p", "type mismatch\n  p\nhas type\n  Prop : Type"),
    ("p → q", ["intro hp"], "exact hx", "unknown identifier 'hx'"),
    ("p → q → r", ["intro hp hq"], "exact hp hq", "function expected"),
    ("p → q", ["intro hp"], "exact ⟨hp, hp⟩", "invalid constructor ⟨hp, hp⟩"),
    ("p", [], "intro h", "tactic 'introN' failed, insufficient number of binders"),
    ("p → q", [], "intro p", "the name 'p' already names a proposition"),
    ("(p → q) → r", ["intro h"], "apply h", "tactic 'apply' failed to unify\n  q\nwith\n  r"),
    ("p → q", [], "constructor", "tactic 'constructor' failed, target is not an inductive datatype"),
    ("p ∧ q", [], "left", "left tactic works for inductive types with exactly 2 constructors"),
    ("(p → q) → r", ["intro h"], "cases h", "tactic 'induction' failed, major premise type is not an inductive type"),
    ("p ∧ q → r", ["intro h"], "rcases h with hp | hq", "not a disjunction"),
    ("p → q", ["intro hp"], "assumption", "tactic 'assumption' failed\n"),
    ("p → q", ["intro hp"], "contradiction", "tactic 'contradiction' failed\n"),
    ("p", [], "by_cases h : r", "unknown identifier 'r'"),
    ("p", [], "by_cases h : p ∧", "cannot read the proposition"),
    ("p", [], "simp", "unknown tactic 'simp'"),
    ("p", [], "sorry", "'sorry' proves nothing"),
    ("p", [], "   ", "empty tactic"),
    ("p → p", [], "intro h; exact h", "one tactic at a time"),
])
def test_refused_tactics_get_lean_like_errors(formula, setup, tactic, message):
    result = run(formula, *setup, tactic)
    assert isinstance(result, LeanError)
    assert result.error.startswith(message) or message in result.error


# --------------------------------------------------------------------------------- soundness

def goal_formula(goal):
    """The goal as one formula: its hypotheses imply its target."""
    f = goal.target
    for hyp in reversed(goal.hyps):
        f = Imp(hyp.formula, f)
    return f


def probe_tactics(state):
    """Tactics to try on a state: the generator's and a wide set of plain ones."""
    goal = parse_goals(state.pp)[0]
    tactics = {t for t, _ in _candidates(state.pp)}
    tactics |= {"intro x", "intros", "constructor", "left", "right", "exfalso", "contradiction",
                "assumption", "trivial", "rfl"}
    for h in goal.hyps:
        if h.accessible:
            tactics |= {f"exact {h.name}", f"apply {h.name}", f"cases {h.name}", f"exact {h.name}.1",
                        f"rcases {h.name} with ⟨x, y⟩", f"rcases {h.name} with x | y"}
    tactics |= {f"by_cases hv : {v}" for v in goal.props}
    return sorted(tactics)


def transitions(formula, max_states=400, max_depth=4):
    """(state, tactic, result) for the states reachable from ``formula`` (breadth first)."""
    env, start = PropositionalEnv(), initial_state(formula)
    seen, queue = {start}, deque([(start, 0)])
    while queue:
        state, depth = queue.popleft()
        for tactic in probe_tactics(state):
            result = env.run_tactic_stateless(state, tactic)
            yield state, tactic, result
            if isinstance(result, TacticState) and result not in seen and depth < max_depth and len(seen) < max_states:
                seen.add(result)
                queue.append((result, depth + 1))


def check_step_is_sound(state, tactic, result):
    """A step may only replace a goal by goals that are, together, at least as hard."""
    if isinstance(result, LeanError):
        return
    first = goal_formula(parse_goals(state.pp)[0])
    if countermodel(first) is None:
        return  # a valid goal may be replaced by anything
    new = [] if isinstance(result, ProofFinished) else parse_goals(result.pp)
    assert any(countermodel(goal_formula(g)) is not None for g in new), (
        f"'{tactic}' turned a false goal into true ones:\n{state.pp}\n->\n{getattr(result, 'pp', result)}")


@pytest.mark.parametrize("formula", [
    "p → q", "p ∨ q", "(p → q) → q → p", "p ↔ ¬p", "(p ∨ q) → p ∧ q", "¬(p → q) ∨ False", "(p → q) → ¬p",
])
def test_non_theorems_are_never_finished(formula):
    for state, tactic, result in transitions(formula):
        assert not isinstance(result, ProofFinished), f"'{tactic}' finished a proof of {formula} from\n{state.pp}"
        check_step_is_sound(state, tactic, result)


def random_formulas():
    atoms = st.sampled_from([Var("p"), Var("q"), Var("r")])
    return st.recursive(atoms, lambda sub: st.one_of(
        st.builds(Not, sub), st.builds(And, sub, sub), st.builds(Or, sub, sub), st.builds(Imp, sub, sub)),
        max_leaves=6)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(random_formulas())
def test_every_step_on_random_formulas_is_sound(f):
    for step in transitions(f, max_states=60, max_depth=3):
        check_step_is_sound(*step)


# --------------------------------------------------------------------------- statelessness

def test_a_state_gives_the_same_result_again_in_any_order_and_after_pickling():
    env = PropositionalEnv()
    start = initial_state("p ∧ q → q ∧ p")
    opened = env.run_tactic_stateless(start, "intro h")
    split = env.run_tactic_stateless(opened, "constructor")
    calls = [(split, "exact h.2"), (start, "intro h"), (opened, "rcases h with ⟨hp, hq⟩"), (split, "exact h.1")]
    forward = [env.run_tactic_stateless(s, t) for s, t in calls]
    fresh = PropositionalEnv()
    backward = [fresh.run_tactic_stateless(pickle.loads(pickle.dumps(s)), t) for s, t in reversed(calls)]
    assert forward == backward[::-1]
    assert [r.id for r in forward if isinstance(r, TacticState)] == [
        r.id for r in backward[::-1] if isinstance(r, TacticState)]
    # only the text matters: a state rebuilt from it with another id behaves the same
    assert env.run_tactic_stateless(TacticState(pp=split.pp, id=0), "exact h.2") == forward[0]


def test_equal_states_reached_along_different_paths_are_equal_objects():
    a = run("p ∧ q → q ∧ p", "intro h", "rcases h with ⟨hp, hq⟩")
    b = run("p ∧ q → q ∧ p", "rintro ⟨hp, hq⟩")
    assert a == b and a.id == b.id and hash(a) == hash(b)


def test_state_ids_are_the_same_in_another_process():
    code = "from tarnwick.prover import initial_state; print(initial_state('p ∧ q → q ∧ p').id)"
    env = dict(os.environ, PYTHONHASHSEED="12345",
               PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.dirname(tarnwick.__file__)),
                                           os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert int(out.stdout) == initial_state("p ∧ q → q ∧ p").id


def test_only_unfinished_states_can_be_run():
    env = PropositionalEnv()
    with pytest.raises(TypeError):
        env.run_tactic_stateless(ProofFinished(tactic_state_id=1), "intro h")
    with pytest.raises(TypeError):
        env.run_tactic_stateless("p q : Prop\n⊢ p", "intro h")
