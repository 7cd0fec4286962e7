"""The base's search loop, end to end, driving the guided-rollout policy."""

import copy
import pickle
import sys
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
    assert r.tactic_runs + r.shortening_runs == len(env.calls) and r.generator_calls == len(gen.calls)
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


# ---------------------------------------------------------------- refused use

@pytest.mark.parametrize("state, given", [("p → q", "str"), (None, "NoneType"), (3, "int")])
def test_an_initial_state_must_be_a_proof_state(Policy, env, gen, state, given):
    with pytest.raises(TypeError, match=f"TacticState as initial_state .*, not {given}$"):
        Policy(env, gen).search(state)
    assert env.calls == [] and gen.calls == []


@pytest.mark.parametrize("settings, message", [
    ({"batch_size": 0}, "batch_size must be at least 1, not 0"),
    ({"batch_size": -3}, "batch_size must be at least 1, not -3"),
    ({"max_tree_nodes": 0}, "max_tree_nodes must be at least 1, not 0"),
    ({"max_time": -1}, r"max_time must be 0 \(no limit\) or a number of seconds, not -1.0"),
    ({"max_time": float("nan")}, "max_time must be 0 .*, not nan"),
])
def test_budgets_that_make_no_sense_are_refused(Policy, env, gen, settings, message):
    m = Policy(env, gen, **settings)  # the constructor converts them as it always has
    with pytest.raises(ValueError, match=message):
        m.search(ts("start"))
    assert m.root is None and env.calls == []


def test_a_search_cannot_be_started_again_from_inside_itself(Policy):
    env, gen = chain_problem()
    m = Policy(env, gen, batch_size=1)
    original = env.run_tactic_stateless
    inner = []

    def reenter(state, tactic):
        try:
            m.search(ts("elsewhere"))
        except RuntimeError as e:
            inner.append(str(e))
        return original(state, tactic)

    env.run_tactic_stateless = reenter
    r = m.search(ts("start"))
    assert inner and all("already running on this search object" in e for e in inner)
    assert r.outcome == "proved" and r.proof == ["a", "b"]
    assert m.root.state.pp == "start" and "elsewhere" not in m.seen_states
    assert m.env is env and m.transformer is gen and m.virtual_losses == {}


def test_one_search_at_a_time_per_object_across_threads(Policy):
    import threading

    entered, release = threading.Event(), threading.Event()

    class Waiting(ScriptedEnv):
        def run_tactic_stateless(self, state, tactic):
            entered.set()
            release.wait(10)
            return super().run_tactic_stateless(state, tactic)

    env, gen = Waiting(chain_problem()[0].table), chain_problem()[1]
    m = Policy(env, gen, batch_size=1)
    results = {}
    first = threading.Thread(target=lambda: results.setdefault("first", m.search(ts("start"))))
    first.start()
    assert entered.wait(10)
    with pytest.raises(RuntimeError, match="already running"):
        m.search(ts("start"))
    # Another object searches in another thread meanwhile.
    other_env, other_gen = chain_problem()
    other = Policy(other_env, other_gen, batch_size=1)
    second = threading.Thread(target=lambda: results.setdefault("other", other.search(ts("start"))))
    second.start()
    second.join(10)
    release.set()
    first.join(10)
    assert results["first"].outcome == results["other"].outcome == "proved"
    assert m.env is env and m.transformer is gen
    assert other.env is other_env and other.transformer is other_gen


class CopyingEnv(ScriptedEnv):
    """Takes a shallow copy of `self.search` at every tactic run."""

    search = None
    copies: list = []

    def run_tactic_stateless(self, state, tactic):
        CopyingEnv.copies.append(copy.copy(CopyingEnv.search))
        return super().run_tactic_stateless(state, tactic)


def test_copies_and_pickles_taken_while_searching_hold_the_collaborators(Policy):
    env, gen = CopyingEnv(chain_problem()[0].table), chain_problem()[1]
    m = Policy(env, gen, batch_size=2)
    CopyingEnv.search, CopyingEnv.copies = m, []
    taken = []

    def progress(stats):
        taken.append(("copy", copy.copy(m)))
        taken.append(("pickle", pickle.loads(pickle.dumps(m))))

    try:
        m.search(ts("start"), progress=progress, progress_interval=0)
        taken += [("inside", c) for c in CopyingEnv.copies]
    finally:
        CopyingEnv.search, CopyingEnv.copies = None, []
    assert {kind for kind, _ in taken} == {"copy", "pickle", "inside"}
    for kind, c in taken:
        assert type(c.env) is CopyingEnv and type(c.transformer) is ScriptedGen, kind
        if kind != "pickle":
            assert c.env is env and c.transformer is gen


# ---------------------------------------------------------------- the collector's thresholds

def test_thresholds_are_given_back_and_a_failure_to_do_so_surfaces(Policy, monkeypatch):
    import gc

    original = gc.get_threshold()
    real = gc.set_threshold
    calls = []

    def failing_second_time(*args):
        calls.append(args)
        if len(calls) == 2:
            raise MemoryError
        real(*args)

    monkeypatch.setattr(gc, "set_threshold", failing_second_time)
    with pytest.raises(MemoryError):
        Policy(*chain_problem(), batch_size=1).search(ts("start"))
    monkeypatch.setattr(gc, "set_threshold", real)
    real(*original)
    r = Policy(*chain_problem(), batch_size=1).search(ts("start"))
    assert r.outcome == "proved" and gc.get_threshold() == original


SINGLE_FAILURES = """
import gc, sys, _testcapi
sys.path[:0] = sys.argv[1:]
from conftest import ts
from test_search import chain_problem
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

original = gc.get_threshold()
failed = 0
for batch in (1, 2):
    streak = 0  # searches in a row that completed: the failing allocation came after the last
    for k in range(1, 100000):
        env, gen = chain_problem()
        m = MCTS_GuidedRollout(env, gen, batch_size=batch, max_time=30)
        _testcapi.set_nomemory(k, k + 1)
        try:
            m.search(ts("start"))
            done = True
        except MemoryError:
            done = False
        finally:
            _testcapi.remove_mem_hooks()
        assert gc.get_threshold() == original, (batch, k, gc.get_threshold())
        assert m.env is env and m.transformer is gen, (batch, k)
        assert not m.virtual_losses, (batch, k)
        streak = streak + 1 if done else 0
        failed += not done
        if streak > 300:
            break
print("failures tried:", failed)
"""


def test_every_single_allocation_failure_gives_everything_back(tmp_path):
    """Each allocation of a small search failed in turn: the search raises MemoryError or
    completes, and the collector's thresholds, the collaborators and the virtual losses are
    always given back."""
    import os
    import subprocess

    pytest.importorskip("_testcapi")
    here = os.path.dirname(os.path.abspath(__file__))
    script = tmp_path / "single_failures.py"
    script.write_text(SINGLE_FAILURES)
    done = subprocess.run([sys.executable, str(script), here, os.path.dirname(here)], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "failures tried:" in done.stdout


# ---------------------------------------------------------------- backing values up

def test_a_merged_state_is_backed_up_along_the_descent_and_its_proof_found(Policy):
    """s -l-> left -go-> meet, s -r-> right -go-> meet (merged), meet -done-> proof. The descent
    that reaches meet through right backs its value up through right, not through left (the
    parent that created meet), and the proof found below meet is reported and replays."""
    env = ScriptedEnv({
        ("s", "l"): ts("left"), ("s", "r"): ts("right"),
        ("left", "go"): ts("meet"), ("right", "go"): ts("meet"),
        ("meet", "done"): ProofFinished(0),
    })
    gen = ScriptedGen(probs={"s": [("l", 0.5), ("r", 0.5)], "left": [("go", 1.0)],
                             "right": [("go", 1.0)], "meet": [("done", 1.0)]})

    class LeftThenRight(Policy):
        """At the root: left until it has children, then right; elsewhere: the first child."""

        def _get_best_child(self, node):
            if node.state.pp == "s":
                left, right = node.children
                return right if left.children else left
            return node.children[0]

    visits = []

    class Recording(LeftThenRight):
        def _backpropagate(self, node, value):
            super()._backpropagate(node, value)
            left, right = self.root.children
            visits.append((left.visit_count, right.visit_count))

    m = Recording(env, gen, batch_size=1, max_rollout_depth=0)
    r = m.search(ts("s"))
    meet = m.seen_states["meet"]
    assert [p.state.pp for p, _ in meet.parents] == ["left", "right"]
    # left valued, meet valued through left, meet valued through right, the proof through right.
    assert visits == [(1, 0), (2, 0), (2, 1), (2, 2)]
    assert m.root.visit_count == 4 and meet.visit_count == 3
    assert r.outcome == "proved" and r.proof == ["l", "go", "done"]
    state = ts("s")
    for tactic in r.proof:
        state = env.run_tactic_stateless(state, tactic)
    assert isinstance(state, ProofFinished)
