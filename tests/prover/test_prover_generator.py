"""The heuristic tactic generator: the contract of its three methods, ranking, seeds, pickling."""

import math
import pickle

import pytest

import tarnwick  # noqa: F401
from lean_dojo import ProofFinished, TacticState

from tarnwick.prover import HeuristicTacticGenerator, PropositionalEnv, initial_state, load_examples
from tarnwick.prover.goals import parse_goals, print_goals

ENV = PropositionalEnv()
TEXTS = [
    initial_state("p ∧ q → q ∧ p").pp,
    "p q : Prop\nh : p ∧ q\n⊢ q ∧ p",
    "p q r : Prop\nh : p ∨ q\nhpr : p → r\nhqr : q → r\n⊢ r",
    "p : Prop\n⊢ p ∨ ¬p",
    "p q : Prop\nhp : p\nhnp : ¬p\n⊢ q",
    "p q : Prop\nhp : p\n⊢ p\n\np q : Prop\n⊢ q",
    "x : Nat\n⊢ x + 0 = x",  # not propositional: only tactics that need no reading
]


@pytest.mark.parametrize("n", [0, 1, 3, 50])
@pytest.mark.parametrize("text", TEXTS)
def test_each_method_keeps_its_contract(text, n):
    gen = HeuristicTacticGenerator(seed=7)
    tactics = gen.generate_tactics(text, n=n)
    assert isinstance(tactics, list) and all(isinstance(t, str) and t for t in tactics)
    assert len(tactics) <= n and len(set(tactics)) == len(tactics)
    assert (len(tactics) >= 1) == (n >= 1)

    pairs = gen.generate_tactics_with_probs(text, n=n)
    assert isinstance(pairs, list) and len(pairs) <= n
    assert all(isinstance(t, str) and isinstance(pr, float) and 0.0 <= pr <= 1.0 for t, pr in pairs)
    assert math.fsum(pr for _, pr in pairs) <= 1.0
    assert [pr for _, pr in pairs] == sorted((pr for _, pr in pairs), reverse=True)


def test_batch_answers_each_text_in_order_like_single_calls():
    batch = HeuristicTacticGenerator(seed=3).generate_tactics_with_probs_batch(TEXTS, n=4)
    single = HeuristicTacticGenerator(seed=3)
    assert isinstance(batch, list) and len(batch) == len(TEXTS)
    assert batch == [single.generate_tactics_with_probs(t, n=4) for t in TEXTS]
    assert HeuristicTacticGenerator().generate_tactics_with_probs_batch([], n=4) == []


def calls(gen):
    out = []
    for text in TEXTS * 3:
        out.append(gen.generate_tactics(text, n=2))
        out.append(gen.generate_tactics_with_probs(text, n=3))
    out.append(gen.generate_tactics_with_probs_batch(TEXTS, n=2))
    return out


def test_same_seed_same_answers_and_other_seeds_differ():
    assert calls(HeuristicTacticGenerator(seed=11)) == calls(HeuristicTacticGenerator(seed=11))
    assert calls(HeuristicTacticGenerator(seed=11)) != calls(HeuristicTacticGenerator(seed=12))


def test_pickled_generator_continues_exactly_where_the_original_is():
    gen = HeuristicTacticGenerator(seed=5)
    calls(gen)  # advance the random state
    copy = pickle.loads(pickle.dumps(gen))
    assert calls(copy) == calls(gen)


def test_rollout_choices_vary_but_follow_the_scores():
    gen = HeuristicTacticGenerator(seed=0)
    text = "p q r : Prop\nh : (p → q) ∧ r\n⊢ r ∧ (p → q)"
    firsts = [gen.generate_tactics(text, n=1)[0] for _ in range(300)]
    assert len(set(firsts)) > 1
    assert max(set(firsts), key=firsts.count) == "rcases h with ⟨hpq, hr⟩"


@pytest.mark.parametrize("text, best", [
    ("p q : Prop\n⊢ p → p ∨ q", "intro hp"),
    ("p q : Prop\nhq : q\n⊢ p → q", "simp_all"),  # the hypotheses decide the goal
    ("p q : Prop\nhp : p\nhq : q\n⊢ q", "exact hq"),
    ("p q : Prop\nhp : p\nhnp : ¬p\n⊢ q", "contradiction"),
    ("p q : Prop\nhp : p\n⊢ p ∧ (q → q)", "constructor"),
    ("p q : Prop\nh : p ↔ q\n⊢ q ↔ p", "by_cases hp : p"),  # one split serves both directions
    ("p q : Prop\nh : p → q\nhp : p\n⊢ q", "exact h hp"),
    # a goal as real Lean prints it: tag, inaccessible names, grouped hypotheses
    ("case inl\np q : Prop\nh✝ : p ∨ q\nhpq₁ hpq₂ : p → q\n⊢ (p → q) ∨ q", "left"),
])
def test_the_step_that_fits_the_goal_ranks_first(text, best):
    gen = HeuristicTacticGenerator(seed=0, noise=0.0)
    assert gen.generate_tactics_with_probs(text, n=1)[0][0] == best


def test_proposed_tactics_are_nearly_always_accepted():
    runs = refused = 0
    for theorem in load_examples():
        state = initial_state(theorem.formula)
        for _ in range(6):  # follow a few steps of each example
            pairs = HeuristicTacticGenerator(seed=1).generate_tactics_with_probs(state.pp, n=10)
            results = [ENV.run_tactic_stateless(state, t) for t, _ in pairs]
            runs, refused = runs + len(results), refused + sum(not isinstance(r, (TacticState, ProofFinished))
                                                              for r in results)
            nxt = [r for r in results if isinstance(r, TacticState)]
            if not nxt:
                break
            state = nxt[0]
    assert refused <= runs // 10


@pytest.mark.parametrize("theorem", load_examples(), ids=lambda t: t.name)
def test_every_bundled_example_is_provable_with_the_proposed_tactics(theorem):
    """A proof exists among the generator's proposals, found without the native search: goals
    are independent, so each is proved on its own (iterative deepening, memoised per goal)."""
    gen = HeuristicTacticGenerator(seed=0)
    proved, failed_at = set(), {}

    def provable(pp, depth):
        if pp in proved:
            return True
        if depth == 0 or failed_at.get(pp, -1) >= depth:
            return False
        for tactic, _ in gen.generate_tactics_with_probs(pp, n=8):
            result = ENV.run_tactic_stateless(TacticState(pp=pp, id=0), tactic)
            if isinstance(result, ProofFinished) or isinstance(result, TacticState) and all(
                    provable(print_goals([g]), depth - 1) for g in parse_goals(result.pp)):
                proved.add(pp)
                return True
        failed_at[pp] = depth
        return False

    start = initial_state(theorem.formula).pp
    assert any(provable(start, depth) for depth in range(1, 12)), f"no proof of {theorem.statement}"


@pytest.mark.parametrize("bad", [dict(n=-1), dict(n=1.5)])
def test_bad_n_is_rejected(bad):
    with pytest.raises(ValueError):
        HeuristicTacticGenerator().generate_tactics(TEXTS[0], **bad)
