"""Searches that go on from an earlier search's graph, in the same process or after pickling."""

import pickle

import pytest
from lean_dojo import LeanError, ProofFinished

from conftest import ScriptedEnv, ScriptedGen, ts

pytestmark = pytest.mark.our_base


def ladder(depth=6):
    """s0 -up-> s1 -up-> ... -up-> s<depth> -done-> proof; 'bad' fails everywhere."""
    table = {(f"s{i}", "up"): ts(f"s{i + 1}") for i in range(depth)}
    table.update({(f"s{i}", "bad"): LeanError("no") for i in range(depth + 1)})
    table[(f"s{depth}", "done")] = ProofFinished(0)
    probs = {f"s{i}": [("bad", 0.5), ("up", 0.5)] for i in range(depth)}
    probs[f"s{depth}"] = [("done", 1.0)]
    return ScriptedEnv(table), ScriptedGen(probs=probs)


def replays(env, proof):
    state = ts("s0")
    for tactic in proof:
        state = env.run_tactic_stateless(state, tactic)
    return isinstance(state, ProofFinished)


@pytest.mark.parametrize("via_pickle", [False, True])
@pytest.mark.parametrize("batch_size", [1, 3])
def test_a_search_goes_on_from_its_graph(Policy, via_pickle, batch_size):
    env, gen = ladder()
    m = Policy(env, gen, batch_size=batch_size, max_rollout_depth=0, max_tree_nodes=5)
    first = m.search(ts("s0"), theorem="ladder")
    assert first.outcome == "out_of_nodes"
    root, nodes = m.root, m.node_count
    if via_pickle:
        m = pickle.loads(pickle.dumps(m))
        env, gen = ladder()
        m.env, m.transformer = env, gen
        root = m.root
    m.max_tree_nodes = 1000
    runs_before = len(env.calls)
    second = m.search(resume=first)
    runs = len(env.calls) - runs_before
    assert second.outcome == "proved" and replays(env, second.proof)
    assert m.root is root and m.theorem == "ladder"  # the graph grew from the saved one
    assert second.nodes > nodes
    assert second.iterations > first.iterations
    assert second.tactic_runs + second.shortening_runs == first.tactic_runs + runs
    assert second.generator_calls > first.generator_calls and second.elapsed >= first.elapsed
    assert m.virtual_losses == {} and m.env is env


def test_resume_true_keeps_the_graph_and_counts_afresh(Policy):
    env, gen = ladder()
    m = Policy(env, gen, batch_size=1, max_rollout_depth=0, max_tree_nodes=4)
    first = m.search(ts("s0"))
    m.max_tree_nodes = 1000
    second = m.search(ts("s0"), resume=True)  # the same initial state may be given
    assert second.outcome == "proved"
    assert second.tactic_runs + second.shortening_runs == len(env.calls) - first.tactic_runs


def test_a_graph_that_holds_the_proof_is_proved_at_once(Policy):
    env, gen = ladder(depth=2)
    m = Policy(env, gen, batch_size=1, max_rollout_depth=0)
    first = m.search(ts("s0"))
    assert first.outcome == "proved"
    calls = len(env.calls)
    again = m.search(resume=True)
    assert (again.outcome, again.proof) == ("proved", first.proof)
    # Only the proof's replay asks the environment, counted apart.
    assert len(env.calls) == calls + again.shortening_runs and again.tactic_runs == 0


def test_an_exhausted_graph_fails_without_asking_anyone(Policy):
    env = ScriptedEnv({("s", "a"): LeanError("no"), ("s", "b"): ts("t"), ("t", "c"): LeanError("no")})
    gen = ScriptedGen(probs={"s": [("a", 0.5), ("b", 0.5)], "t": [("c", 1.0)]})
    m = Policy(env, gen, batch_size=1, max_rollout_depth=0)
    assert m.search(ts("s")).outcome == "failed"
    restored = pickle.loads(pickle.dumps(m))
    restored.env, restored.transformer = ScriptedEnv(), ScriptedGen()
    r = restored.search(resume=True)
    assert r.outcome == "failed" and restored.env.calls == [] and restored.transformer.calls == []


def test_resume_rebuilds_a_missing_index(Policy):
    env, gen = ladder()
    m = Policy(env, gen, batch_size=1, max_rollout_depth=0, max_tree_nodes=4)
    m.search(ts("s0"))
    m.seen_states, m.node_count, m.max_tree_nodes = None, 0, 1000
    assert m.search(resume=True).outcome == "proved"
    assert {"s0", "s1", "s2"} <= set(m.seen_states)


@pytest.mark.parametrize("make, call, error, message", [
    (lambda m: None, lambda m: m.search(resume=True), ValueError, "no search graph"),
    (lambda m: m.search(ts("s0")), lambda m: m.search(ts("other"), resume=True), ValueError,
     "not the state at the root"),
    (lambda m: m.search(ts("s0")), lambda m: m.search(resume="yes"), TypeError,
     "resume takes True, False or a .*SearchResult, not str"),
    (lambda m: None, lambda m: m.search(), TypeError, "missing required argument 'initial_state'"),
])
def test_resume_refusals(Policy, make, call, error, message):
    env, gen = ladder()
    m = Policy(env, gen, batch_size=1, max_rollout_depth=0, max_tree_nodes=3)
    make(m)
    root = m.root
    with pytest.raises(error, match=message):
        call(m)
    assert m.root is root


def test_a_saved_result_is_a_valid_resume_point(mcts_modules, Policy):
    SearchResult = mcts_modules[0].SearchResult
    env, gen = ladder()
    m = Policy(env, gen, batch_size=1, max_rollout_depth=0, max_tree_nodes=4)
    first = m.search(ts("s0"))
    saved = SearchResult(tuple(first))  # as a checkpoint file would give it back
    m.max_tree_nodes = 1000
    r = m.search(resume=saved)
    assert r.outcome == "proved" and r.iterations > first.iterations
    with pytest.raises(ValueError, match="must not be negative"):
        m.search(resume=SearchResult(("x", [], -1, 0, 0, 0, 0.0)))
