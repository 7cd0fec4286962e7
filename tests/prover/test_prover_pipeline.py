"""Proving from Python: tarnwick.prover.pipeline.prove decides, searches and replays."""

import pytest

from tarnwick.prover.pipeline import Outcome, prove, replay
from tarnwick.prover.theorems import Theorem
from tarnwick.prover.logic import parse_formula


def _search_missing():
    try:
        from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout  # noqa: F401
    except ImportError as e:
        return str(e)
    return None


needs_search = pytest.mark.skipif(_search_missing() is not None, reason=_search_missing() or "")


@needs_search
@pytest.mark.parametrize("search", [pytest.param("mcts", marks=pytest.mark.our_base), "best-first"])
def test_a_tautology_is_proved_and_the_proof_replays(search):
    outcome = prove("p ∧ q → q ∧ p", name="and_swap", nodes=2000, search=search, graph=search == "mcts")
    assert isinstance(outcome, Outcome) and outcome.proved and outcome.theorem.name == "and_swap"
    assert replay(outcome.theorem, outcome.proof) is None
    assert outcome.stats["nodes"] >= 1 and outcome.decision["tautology"] is True
    assert (outcome.graph is not None) == (search == "mcts")
    if outcome.graph is not None:
        assert outcome.graph.startswith("digraph ")


def test_a_false_formula_is_refuted_without_searching():
    # an unknown search name would fail if a search were made
    outcome = prove(parse_formula("p → q"), search="no-such-search")
    assert outcome.outcome == "refuted" and not outcome.proved and outcome.proof == []
    assert outcome.countermodel == {"p": True, "q": False}
    with pytest.raises(ValueError, match="no search is named"):
        prove("p → q", search="no-such-search", search_anyway=True)


@pytest.mark.parametrize("proof, note", [
    (["intro hp"], "goals remain at the end of the proof"),
    (["intro hp", "exact hp", "exact hp"], "step 3 comes after the proof is finished"),
    (["intro hp", "exact hq"], "step 2 (exact hq) fails: "),
])
def test_replay_says_what_goes_wrong(proof, note):
    assert replay(Theorem("t", parse_formula("p → p")), ["intro hp", "exact hp"]) is None
    assert replay(Theorem("t", parse_formula("p → p")), proof).startswith(note)
