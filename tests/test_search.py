"""The base's search loop, end to end, driving the guided-rollout policy."""

import pickle
import time

import pytest
from lean_dojo import LeanError, ProofFinished, ProofGivenUp

from conftest import ScriptedEnv, ScriptedGen, ts

pytestmark = pytest.mark.our_base


def chain_problem():
    """start --a--> mid --b--> done; 'x' from start fails; 'loop' from mid goes back to start."""
    env = ScriptedEnv({
        ("start", "a"): ts("mid"),
        ("start", "x"): LeanError("x failed"),
        ("mid", "b"): ProofFinished(0),
        ("mid", "loop"): ts("start"),
        ("mid", "c"): ts("side"),
        ("side", "d"): ts("mid"),
    })
    gen = ScriptedGen(
        probs={"start": [("x", 0.6), ("a", 0.4)], "mid": [("loop", 0.3), ("c", 0.3), ("b", 0.4)],
               "side": [("d", 1.0)]},
        rollout={"start": ["a"], "mid": ["b"], "side": ["d"]},
    )
    return env, gen


@pytest.mark.parametrize("batch_size", [1, 4])
def test_finds_the_proof(Policy, batch_size):
    env, gen = chain_problem()
    m = Policy(env, gen, batch_size=batch_size, max_time=30)
    r = m.search(ts("start"), theorem="thm", theorem_pos=(1, 2))
    assert r.outcome == "proved" and r.proof == ["a", "b"]
    assert m.theorem == "thm" and m.theorem_pos == (1, 2)
    assert r.nodes == m.node_count == m._count_nodes(m.root) + 0
    assert r.tactic_runs == len(env.calls) and r.generator_calls == len(gen.calls)
    assert r.iterations >= 2 and r.elapsed >= 0
    # The collaborators are handed back and no virtual loss is left behind.
    assert m.env is env and m.transformer is gen and m.virtual_losses == {}
    # 'loop' led back to the root's state: dropped, so the root has no parent.
    assert m.root.parents == []
    assert set(m.seen_states) >= {"start", "mid"}


def test_repeated_state_is_merged(Policy):
    env = ScriptedEnv({
        ("s", "l"): ts("left"), ("s", "r"): ts("right"),
        ("left", "go"): ts("meet"), ("right", "go"): ts("meet"),
        ("meet", "done"): ProofFinished(0),
    })
    gen = ScriptedGen(probs={"s": [("l", 0.5), ("r", 0.5)], "left": [("go", 1.0)],
                             "right": [("go", 1.0)], "meet": [("fail", 1.0)]})
    m = Policy(env, gen, batch_size=1, max_time=30)
    r = m.search(ts("s"))
    assert r.outcome == "failed"  # 'done' is never proposed; everything gets exhausted
    meet = m.seen_states["meet"]
    assert len(meet.parents) == 2 and {p.state.pp for p, _ in meet.parents} == {"left", "right"}
    assert m.node_count == 5  # s, left, right, meet (once), and meet's failed child


@pytest.mark.parametrize("state, outcome, proof", [
    (ProofFinished(0), "proved", []),
    (LeanError("bad"), "failed", []),
    (ProofGivenUp(), "failed", []),
])
def test_terminal_initial_states(Policy, env, gen, state, outcome, proof):
    r = Policy(env, gen).search(state)
    assert (r.outcome, r.proof) == (outcome, proof)
    assert env.calls == [] and gen.calls == []


def test_node_budget(Policy):
    env = ScriptedEnv()
    env.table = {}
    counter = iter(range(10**6))

    class Grow(ScriptedGen):
        def generate_tactics_with_probs(self, state_str, n):
            return [(f"t{next(counter)}", 0.5) for _ in range(3)]

    class Fresh(ScriptedEnv):
        def run_tactic_stateless(self, state, tactic):
            self.calls.append((state, tactic))
            return ts(state.pp + "/" + tactic)

    m = Policy(Fresh(), Grow(), max_tree_nodes=20, max_rollout_depth=0, batch_size=1)
    r = m.search(ts("root"))
    assert r.outcome == "out_of_nodes" and 20 <= r.nodes < 20 + 3


def test_time_budget(Policy):
    class Slow(ScriptedEnv):
        def run_tactic_stateless(self, state, tactic):
            time.sleep(0.01)
            return ts(state.pp + tactic)

    gen = ScriptedGen(batch=lambda states, n: [[("a", 0.5), ("b", 0.5)] for _ in states])
    m = Policy(Slow(), gen, max_time=0.2, max_rollout_depth=0)
    t0 = time.monotonic()
    r = m.search(ts("r"))
    assert r.outcome == "timeout" and time.monotonic() - t0 < 5
    assert m._search_deadline > 0


def test_batched_rounds_expand_several_leaves(Policy):
    env = ScriptedEnv({("r", t): ts(t) for t in "abcd"})
    gen = ScriptedGen(probs={"r": [(t, 0.25) for t in "abcd"]})
    m = Policy(env, gen, batch_size=3, max_rollout_depth=0, max_tree_nodes=10)
    r = m.search(ts("r"))
    batches = [c for c in gen.calls if c[0] == "batch"]
    assert batches[0][1] == ["r"]
    assert len(batches[1][1]) == 3  # three distinct leaves, steered apart by virtual loss
    assert m.virtual_losses == {}
    assert r.outcome == "failed"


def test_collaborator_errors_propagate_with_the_tree_consistent(Policy):
    class Boom(Exception):
        pass

    env, gen = chain_problem()
    calls = {"n": 0}
    original = env.run_tactic_stateless

    def flaky(state, tactic):
        calls["n"] += 1
        if calls["n"] == 3:
            raise Boom("lean crashed")
        return original(state, tactic)

    env.run_tactic_stateless = flaky
    m = Policy(env, gen, batch_size=2)
    with pytest.raises(Boom, match="lean crashed"):
        m.search(ts("start"))
    assert m.env is env and m.transformer is gen and m.virtual_losses == {}
    assert m._count_nodes(m.root) >= 1


def test_python_overrides_are_used_by_the_loop(Policy):
    env, gen = chain_problem()
    seen = []

    class Sub(Policy):
        def _simulate(self, node):
            seen.append(node.state)
            return super()._simulate(node)

    r = Sub(env, gen, batch_size=1).search(ts("start"))
    assert r.outcome == "proved" and seen


def test_progress_reports(Policy):
    env, gen = chain_problem()
    reports = []
    r = Policy(env, gen, batch_size=1).search(ts("start"), progress=reports.append,
                                              progress_interval=0)
    assert r.outcome == "proved"
    assert reports and all(s.outcome == "running" for s in reports)
    assert [s.iterations for s in reports] == sorted(s.iterations for s in reports)

    def stop(stats):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Policy(*chain_problem(), batch_size=1).search(ts("start"), progress=stop,
                                                      progress_interval=0)
    with pytest.raises(TypeError, match="progress must be callable"):
        Policy(env, gen).search(ts("start"), progress=3)


def test_collaborators_look_like_themselves_during_a_search(Policy):
    env, gen = chain_problem()
    observed = []

    class Watch(Policy):
        def _simulate(self, node):
            observed.append((isinstance(self.env, ScriptedEnv), self.env.table is env.table,
                             type(self.transformer).__name__))
            return super()._simulate(node)

    Watch(env, gen, batch_size=1).search(ts("start"))
    assert observed and all(o[0] and o[1] for o in observed)


def test_result_and_restored_search(Policy):
    env, gen = chain_problem()
    m = Policy(env, gen, batch_size=1)
    r = m.search(ts("start"))
    assert pickle.loads(pickle.dumps(r)) == r
    restored = pickle.loads(pickle.dumps(m))
    again = restored.search(ts("start"))
    assert again.outcome == "proved" and again.proof == ["a", "b"]


def test_search_arguments(Policy, env, gen):
    m = Policy(env, gen)
    with pytest.raises(TypeError, match=r"search\(\) missing required argument 'initial_state'"):
        m.search()
    with pytest.raises(TypeError, match="by keyword only"):
        m.search(ts("a"), None, None, print)
