"""Completeness and strength on classical tautologies: random ones of up to 5 propositions and
depth 6 (drawn from fixed seeds, kept when the SAT solver says they are tautologies) are proved
by the search, each proof replayed in the environment; and the steps the generator proposes
for expansions alone always suffice."""

import random

import pytest

import tarnwick  # noqa: F401
from lean_dojo import ProofFinished, TacticState

from tarnwick.prover import HeuristicTacticGenerator, PropositionalEnv, initial_state
from tarnwick.prover.goals import parse_goals, print_goals
from tarnwick.prover.logic import FALSE, TRUE, And, Iff, Imp, Not, Or, Var, depth
from tarnwick.prover.sat import decide

ENV = PropositionalEnv()
SEEDS = list(range(24))


def random_formula(rng, names, max_depth):
    if max_depth == 0 or rng.random() < 0.15:
        return Var(rng.choice(names)) if rng.random() < 0.98 else rng.choice([TRUE, FALSE])
    kind = rng.randrange(9)
    if kind == 0:
        return Not(random_formula(rng, names, max_depth - 1))
    cls = [And, Or, Imp, Iff][(kind - 1) % 4]
    return cls(random_formula(rng, names, max_depth - 1), random_formula(rng, names, max_depth - 1))


def random_tautology(seed):
    """The first tautology of depth 3 to 6 over up to 5 propositions drawn from ``seed``."""
    rng = random.Random(seed)
    names = ["p", "q", "r", "s", "t"][: rng.randint(2, 5)]
    while True:
        f = random_formula(rng, names, 6)
        if depth(f) >= 3 and decide(f).tautology:
            return f


def replays(formula, proof):
    state = initial_state(formula)
    for tactic in proof:
        assert isinstance(state, TacticState), f"'{tactic}' comes after the proof is finished"
        state = ENV.run_tactic_stateless(state, tactic)
    return isinstance(state, ProofFinished)


def _search_class():
    try:
        from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
    except ImportError:
        return None
    return MCTS_GuidedRollout


@pytest.mark.our_base  # the search loop is our base's
@pytest.mark.skipif(_search_class() is None, reason="the native search cannot be imported")
@pytest.mark.parametrize("seed", SEEDS)
def test_random_tautologies_are_proved_and_every_proof_checks(seed):
    f = random_tautology(seed)
    search = _search_class()(ENV, HeuristicTacticGenerator(seed=seed), max_tree_nodes=50000, max_time=120)
    result = search.search(initial_state(f))
    assert result.outcome == "proved", f"{f}: {result.outcome} after {result.nodes} nodes"
    assert replays(f, result.proof), f"the proof of {f} does not check: {result.proof}"


@pytest.mark.parametrize("seed", SEEDS)
def test_the_proposed_steps_alone_prove_every_tautology(seed):
    """Following, goal by goal, only the proposed step that closes the goal or splits on a
    proposition proves the formula: the proposals never lose what a proof needs."""
    f = random_tautology(seed)
    gen = HeuristicTacticGenerator(seed=seed)
    pending = [print_goals(parse_goals(initial_state(f).pp))]
    steps = 0
    while pending:
        pp = pending.pop()
        steps += 1
        assert steps < 2000, f"no end in sight for {f}"
        proposals = [t for t, _ in gen.generate_tactics_with_probs(pp, n=2)]
        result = None
        for tactic in proposals:  # a closing step first, else the case split
            attempt = ENV.run_tactic_stateless(TacticState(pp=pp, id=0), tactic)
            if isinstance(attempt, ProofFinished):
                result = attempt
                break
            if tactic.startswith("by_cases") and isinstance(attempt, TacticState):
                result = attempt
        assert result is not None, f"neither a closing step nor a split among {proposals} for\n{pp}"
        if isinstance(result, TacticState):
            pending.extend(print_goals([g]) for g in parse_goals(result.pp))
