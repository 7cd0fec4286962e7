"""DojoEnv over LeanDojo's real Dojo class, run against the fake Lean REPL (tarnwick.lean.fake).

Everything between DojoEnv and the fake `lake` program is LeanDojo's own code: the modified
file, pexpect, the JSON exchanges, its errors. Skipped where LeanDojo cannot be imported.
"""

import os
import pickle
import shutil
import signal
import subprocess
import sys

import pytest

import tarnwick

if tarnwick.lean_dojo_problem() is not None:
    pytest.skip(tarnwick.lean_dojo_problem(), allow_module_level=True)

import lean_dojo  # noqa: E402
import psutil  # noqa: E402  (a dependency of LeanDojo)
from lean_dojo import (DojoInitError, LeanError, ProofFinished, ProofGivenUp,  # noqa: E402
                       TacticState)

import tarnwick.lean  # noqa: E402
from tarnwick.lean import DojoEnv, DojoEnvError, RestartLimitError, error_kind  # noqa: E402
from tarnwick.lean.fake import FakeLean  # noqa: E402

AND_SWAP_1 = "p q : Prop\nh : p ∧ q\n⊢ q ∧ p"
SPLIT = "p q : Prop\nh : p ∧ q\n⊢ q\n\np q : Prop\nh : p ∧ q\n⊢ p"


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    with FakeLean(tmp_path_factory.mktemp("lean")) as rig:
        yield rig


@pytest.fixture(autouse=True)
def behaving(rig):
    """Every test starts with a well-behaved REPL and leaves no Lean process or file behind."""
    rig.set_plan()
    yield
    assert lean_processes() == []
    for traced in (rig.root / "traced").glob("*"):
        assert sorted(p.name for p in traced.iterdir()) == [
            "Example.lean", "Lean4Repl.lean", "lakefile.lean", "lean-toolchain"]


def lean_processes():
    """Our child processes that are the fake Lean (GitPython keeps `git cat-file` ones)."""
    found = []
    for proc in psutil.Process().children(recursive=True):
        try:
            if any("_fake_repl" in part for part in proc.cmdline()):
                found.append(proc)
        except psutil.Error:
            pass
    return found


def make_env(rig, name="and_swap", **kw):
    kw.setdefault("tactic_timeout", 1.0)
    kw.setdefault("startup_timeout", 20.0)
    return DojoEnv(rig.theorem(name), **kw)


@pytest.fixture
def env(rig):
    with make_env(rig) as env:
        yield env


def test_a_proof_runs_through_the_real_dojo(rig, env):
    s0 = env.initial_state
    assert (s0.pp, s0.id) == ("p q : Prop\n⊢ p ∧ q → q ∧ p", 0)
    assert isinstance(env._dojo, lean_dojo.Dojo) and rig.starts[-1] == "and_swap"
    s1 = env.run_tactic_stateless(s0, "intro h")
    assert type(s1) is TacticState and s1.pp == AND_SWAP_1 and s1.id == 1
    assert [(g.conclusion, [(d.ident, d.lean_type) for d in g.assumptions]) for g in s1.goals] == [
        ("q ∧ p", [("p", "Prop"), ("q", "Prop"), ("h", "p ∧ q")])]
    done = env.run_tactic_stateless(s1, "exact ⟨h.2, h.1⟩")
    assert type(done) is ProofFinished and done.tactic_state_id == 2
    assert (env.starts, env.crashes, env.timeouts, env.replayed) == (1, 0, 0, 0)


@pytest.mark.parametrize("maxread", [4096, 1], ids=["chunked-reads", "bytewise-reads"])
@pytest.mark.parametrize("tactic, kind, check", [
    ("intro h", TacticState, lambda r: r.pp == AND_SWAP_1 and r.message == ""),
    ("exact fun h => ⟨h.2, h.1⟩", ProofFinished, lambda r: r.tactic_state_id == 1),
    ("exact h", LeanError, lambda r: "unknown identifier 'h'" in r.error),
    ("frobnicate", LeanError, lambda r: r.error),
    ("sorry", ProofGivenUp, lambda r: True),
    ('trace "hello there"', TacticState, lambda r: r.message == "hello there" and r.id == 1),
])
def test_result_kinds(rig, maxread, tactic, kind, check):
    with make_env(rig, pexpect_maxread=maxread) as env:
        result = env.run_tactic_stateless(env.initial_state, tactic)
        assert type(result) is kind and check(result), result
        # Lean keeps every state: the initial one still runs after any answer.
        assert env.run_tactic_stateless(env.initial_state, "intro h").pp == AND_SWAP_1


@pytest.mark.parametrize("delays, before_send, after_read, maxread",
                         [(False, None, None, 4096), (True, 0.05, 0.0001, 4096)])
def test_pexpect_delays_are_removed_unless_asked_for(rig, delays, before_send, after_read, maxread):
    with make_env(rig, pexpect_delays=delays) as env:
        proc = env._dojo.proc
        assert (proc.delaybeforesend, proc.delayafterread, proc.maxread, proc.timeout) == (
            before_send, after_read, maxread, 1.0)


def test_a_timeout_is_a_lean_error_then_lean_restarts_and_states_are_replayed(rig, env):
    s0 = env.initial_state
    for _ in range(3):  # ids 1, 2, 3 in this process; a fresh one numbers from 1 again
        s1 = env.run_tactic_stateless(s0, "intro h")
    assert s1.id == 3
    result = env.run_tactic_stateless(s1, "fake_hang")
    assert type(result) is LeanError and result.error.startswith("timeout:") and "1 s" in result.error
    assert not env.running and env.timeouts == 1
    # The old process's id 3 means nothing now: the environment replays `intro h` first.
    split = env.run_tactic_stateless(s1, "constructor")
    assert type(split) is TacticState and split.pp == SPLIT
    assert (env.starts, env.replayed, env.crashes) == (2, 1, 0)
    assert rig.starts[-2:] == ["and_swap", "and_swap"]
    # States of both processes go on working, each brought back at most once per process.
    assert env.run_tactic_stateless(split, "exact h.2").pp == "p q : Prop\nh : p ∧ q\n⊢ p"
    assert type(env.run_tactic_stateless(s1, "exact ⟨h.2, h.1⟩")) is ProofFinished
    assert env.replayed == 1 and env.initial_state is s0


def test_a_timeout_of_a_real_tactic_from_the_plan(rig):
    rig.set_plan(tactics={"constructor": "hang"})  # read by the REPL at each start
    with make_env(rig, tactic_timeout=0.3) as env:
        s1 = env.run_tactic_stateless(env.initial_state, "intro h")
        assert env.run_tactic_stateless(s1, "constructor").error.startswith("timeout:")
        assert type(env.run_tactic_stateless(s1, "exact ⟨h.2, h.1⟩")) is ProofFinished


@pytest.mark.parametrize("fault, says", [
    ("fake_oom", "ran out of memory"),
    ("fake_exit 3", "exited with status 3 (Unexpected EOF)"),
    ("fake_exit 0", "exited with status 0 (Unexpected EOF)"),
    ("fake_garbage", "Invalid JSON: this is not JSON {"),
])
def test_a_crash_is_a_lean_error_then_lean_restarts(rig, env, fault, says):
    s1 = env.run_tactic_stateless(env.initial_state, "intro h")
    result = env.run_tactic_stateless(s1, fault)
    assert type(result) is LeanError and result.error.startswith("crash:") and says in result.error
    assert not env.running and env.crashes == 1
    assert env.run_tactic_stateless(s1, "constructor").pp == SPLIT
    assert (env.starts, env.replayed) == (2, 1)


def test_error_kind_tells_timeouts_crashes_and_lost_states_from_refused_tactics(rig):
    with make_env(rig, max_restarts=3) as env:
        s1 = env.run_tactic_stateless(env.initial_state, "intro h")
        refused = env.run_tactic_stateless(s1, "exact h")
        timeout = env.run_tactic_stateless(s1, "fake_hang")
        crash = env.run_tactic_stateless(s1, "fake_oom")
        rig.set_plan(tactics={"intro h": "exit 1"})  # the way back to s1 now ends Lean
        lost = env.run_tactic_stateless(s1, "constructor")
    assert [type(r) for r in (refused, timeout, crash, lost)] == [LeanError] * 4
    assert [error_kind(r) for r in (s1, refused, timeout, crash, lost)] == [None, None, "timeout", "crash", "lost"]
    assert error_kind(timeout.error) == "timeout"  # the text alone tells it too


@pytest.mark.parametrize("maxread", [4096, 1], ids=["chunked-reads", "bytewise-reads"])
def test_tactics_reach_lean_byte_for_byte(rig, maxread):
    """The fake prints what `trace "..."` holds: Lean got each request exactly as sent."""
    texts = ["x" * 5000, "y" * 5000, "z" * 5000,     # each over a terminal line's 4,095 bytes
             "intro hx\x7f\x7fab",                  # DEL, which JSON leaves as it is
             "é∧" * 4000,                            # long in bytes rather than characters
             "\x03\x04\x15\x17\x1a\x1c\r|"]            # controls JSON escapes anyway
    with make_env(rig, pexpect_maxread=maxread, max_restarts=0, tactic_timeout=60.0) as env:  # byte-wise is slow
        s0 = env.initial_state
        for text in texts:
            result = env.run_tactic_stateless(s0, f'trace "{text}"')
            assert type(result) is TacticState and result.message == text
        assert "unexpected token '\x7f'" in env.run_tactic_stateless(s0, "intro hx\x7f\x7fab").error
        assert env.run_tactic_stateless(s0, "intro h" + " " * 20000).pp == AND_SWAP_1
        # Text that cannot be sent at all fails as a tactic, at no restart.
        unsendable = env.run_tactic_stateless(s0, "intro \ud800")
        assert type(unsendable) is LeanError and "not valid text" in unsendable.error
        assert (env.starts, env.crashes, env.running) == (1, 0, True)


def test_lean_found_dead_between_tactics_is_restarted_without_blaming_the_next_tactic(rig, env):
    s1 = env.run_tactic_stateless(env.initial_state, "intro h")
    # The fake answers this tactic (an error: it knows no such tactic), then exits with 137.
    assert "fake_crash_after" in env.run_tactic_stateless(s1, "fake_crash_after").error
    env._dojo.proc.wait()
    assert env.run_tactic_stateless(s1, "constructor").pp == SPLIT
    assert (env.crashes, env.starts, env.replayed) == (1, 2, 1)


def test_an_interrupted_tactic_leaves_no_lean_that_could_answer_out_of_turn(rig):
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    with make_env(rig, tactic_timeout=30) as env:
        s1 = env.run_tactic_stateless(env.initial_state, "intro h")
        old = signal.signal(signal.SIGALRM, interrupt)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            with pytest.raises(KeyboardInterrupt):
                env.run_tactic_stateless(s1, "fake_hang")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
        assert not env.running and (env.crashes, env.timeouts) == (0, 0)
        assert env.run_tactic_stateless(s1, "constructor").pp == SPLIT and env.replayed == 1


@pytest.mark.parametrize("max_restarts", [0, 2])
def test_crashes_beyond_max_restarts_raise(rig, max_restarts):
    with make_env(rig, max_restarts=max_restarts) as env:
        s1 = env.run_tactic_stateless(env.initial_state, "intro h")
        for _ in range(max_restarts):
            assert env.run_tactic_stateless(s1, "fake_oom").error.startswith("crash:")
        with pytest.raises(RestartLimitError, match=rf"crashed {max_restarts + 1} times on and_swap "
                           rf"\(the last time it ran out of memory\); max_restarts={max_restarts}"):
            env.run_tactic_stateless(s1, "fake_oom")
        assert not env.running and env.starts == max_restarts + 1


def test_a_failed_restart_is_an_error_of_its_own(rig, env):
    s1 = env.run_tactic_stateless(env.initial_state, "intro h")
    rig.set_plan(startup="exit")
    assert env.run_tactic_stateless(s1, "fake_oom").error.startswith("crash:")
    with pytest.raises(DojoEnvError, match="could not be restarted for and_swap") as info:
        env.run_tactic_stateless(s1, "constructor")
    assert isinstance(info.value.__cause__, DojoInitError)


@pytest.mark.parametrize("plan, theorem, kw, match, cause", [
    ({"startup": "exit"}, "and_swap", {}, "Unexpected EOF", None),
    ({"startup": "oom"}, "and_swap", {}, "Unexpected EOF", None),
    ({"startup": "garbage"}, "and_swap", {}, "JSONDecodeError", ValueError),
    ({"startup": "hang"}, "and_swap", {"startup_timeout": 0.5}, "Timeout during initialization", None),
    ({}, "no_such_theorem", {}, "Failed to locate the theorem with `no_such_theorem`", None),
    ({}, "and_swap", {"additional_imports": ["NoSuchModule"]}, "Unexpected EOF", None),
], ids=["exit", "oom", "garbage", "hang", "unknown-theorem", "unknown-import"])
def test_a_failed_start_raises_dojo_init_error(rig, plan, theorem, kw, match, cause):
    rig.set_plan(**plan)
    env = make_env(rig, theorem, **kw)
    assert tarnwick.lean.DojoInitError is DojoInitError
    with pytest.raises(DojoInitError, match=match) as info:
        env.__enter__()
    assert cause is None or isinstance(info.value.__cause__, cause)
    assert not env.running
    rig.set_plan()
    if theorem == "and_swap" and not kw:  # the same environment starts once Lean does
        with env:
            assert env.initial_state.pp == "p q : Prop\n⊢ p ∧ q → q ∧ p"


def test_additional_imports_reach_the_file_lean_runs(rig):
    with make_env(rig, additional_imports=("Mathlib", "Aesop")) as env:
        code = open(env._dojo.modified_file.name, encoding="utf-8").read()
        assert code.startswith("import Lean4Repl\nimport Mathlib\nimport Aesop\n")


def test_pickling_keeps_the_theorem_and_the_replay_record_never_the_process(rig, env):
    s1 = env.run_tactic_stateless(env.initial_state, "intro h")
    copy = pickle.loads(pickle.dumps(env))
    assert env.running and not copy.running and copy.theorem == env.theorem
    assert (copy.tactic_timeout, copy.initial_state) == (1.0, env.initial_state)
    assert copy.run_tactic_stateless(s1, "constructor").pp == SPLIT  # starts its own Lean
    assert copy.running and copy.replayed == 1 and env.run_tactic_stateless(s1, "constructor").pp == SPLIT
    copy.close()
    assert not copy.running


def test_refused_input(rig, env):
    s0 = env.initial_state
    for state in (ProofFinished(0), "p → p", None):
        with pytest.raises(TypeError, match="needs a TacticState, not"):
            env.run_tactic_stateless(state, "intro h")
    with pytest.raises(TypeError, match="a tactic must be a string, not int"):
        env.run_tactic_stateless(s0, 3)
    with pytest.raises(ValueError, match="never returned by this environment"):
        env.run_tactic_stateless(TacticState("p : Prop\n⊢ p", 0), "assumption")


@pytest.mark.parametrize("kw, error, match", [
    ({"tactic_timeout": 0}, ValueError, "tactic_timeout must be a positive number"),
    ({"tactic_timeout": float("nan")}, ValueError, "tactic_timeout"),
    ({"startup_timeout": -1}, ValueError, "startup_timeout"),
    ({"startup_timeout": 1e12}, ValueError, "startup_timeout must be .* at most 1e"),
    ({"tactic_timeout": 1e10}, ValueError, "tactic_timeout must be .* at most 1e"),
    ({"pexpect_maxread": 10**12}, ValueError, "pexpect_maxread must be .* from 1 to 1048576"),
    ({"tactic_timeout": True}, ValueError, "tactic_timeout"),
    ({"max_restarts": -1}, ValueError, "max_restarts"),
    ({"max_restarts": 1.5}, ValueError, "max_restarts"),
    ({"pexpect_maxread": 0}, ValueError, "pexpect_maxread"),
    ({"additional_imports": "Mathlib"}, TypeError, "not one string"),
    ({"additional_imports": [3]}, TypeError, "module names"),
])
def test_refused_settings(rig, kw, error, match):
    with pytest.raises(error, match=match):
        make_env(rig, **kw)
    with pytest.raises(TypeError, match="needs a lean_dojo.Theorem, not str"):
        DojoEnv("and_swap")


def test_the_largest_settings_taken_work(rig):
    with make_env(rig, startup_timeout=1e9, tactic_timeout=1e9, pexpect_maxread=1 << 20) as env:
        assert env.run_tactic_stateless(env.initial_state, "intro h").pp == AND_SWAP_1


@pytest.mark.our_base  # the search loop is our base's
def test_a_search_proves_a_theorem_over_dojo_and_pickles_while_lean_runs(rig):
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
    from tarnwick.prover import HeuristicTacticGenerator

    with make_env(rig, "and_or_distrib", tactic_timeout=5.0) as env:
        search = MCTS_GuidedRollout(env, HeuristicTacticGenerator(seed=0), max_tree_nodes=500,
                                    batch_size=1, max_time=60)
        # the former loop, which grows the graph until a node holds the proof: deep states to replay
        result = search.search(env.initial_state, keep_rollout_proofs=False)
        assert result.outcome == "proved", result
        assert env.running and env.crashes == env.timeouts == 0
        restored = pickle.loads(pickle.dumps(search))
        assert type(restored.env) is DojoEnv and not restored.env.running
        assert restored.root.state == env.initial_state and restored.root.children
        deepest = max((n for n in _nodes(restored.root) if isinstance(n.state, TacticState)),
                      key=_depth)
        assert _depth(deepest) >= 2
        # A state of the pickled search runs in the restored environment's own Lean.
        tactic = HeuristicTacticGenerator(seed=0).generate_tactics(deepest.state.pp, n=1)[0]
        assert type(restored.env.run_tactic_stateless(deepest.state, tactic)) in (
            TacticState, ProofFinished, LeanError)
        assert restored.env.starts == 2 and restored.env.replayed >= 2
        restored.env.close()
    # The proof checks out in a fresh Lean.
    with make_env(rig, "and_or_distrib") as fresh:
        state = fresh.initial_state
        for tactic in result.proof:
            state = fresh.run_tactic_stateless(state, tactic)
        assert type(state) is ProofFinished


def _nodes(root):
    seen, todo = {}, [root]
    while todo:
        node = todo.pop()
        if id(node) not in seen:
            seen[id(node)] = node
            todo.extend(node.children)
    return seen.values()


def _depth(node):
    depth = 0
    while node.parent is not None:
        node, depth = node.parent, depth + 1
    return depth


def test_the_rig_needs_no_network_and_leaves_lean_dojo_as_it_was(tmp_path):
    from lean_dojo.interaction import dojo as dojo_module

    before = (dojo_module.get_traced_repo_path, dojo_module.Dojo._locate_traced_file, os.environ["PATH"])
    with FakeLean(tmp_path, {"id": "p → p"}) as rig:
        assert shutil.which("lake").startswith(str(tmp_path))
        assert os.environ["DISABLE_REMOTE_CACHE"] == "1"
        with DojoEnv(rig.theorem("id"), tactic_timeout=5) as env:
            assert env.run_tactic_stateless(env.initial_state, "intro hp") == TacticState(
                "p : Prop\nhp : p\n⊢ p", 0)
    assert (dojo_module.get_traced_repo_path, dojo_module.Dojo._locate_traced_file,
            os.environ["PATH"]) == before


_STARTER = """
import os, sys, time
root, go, name = sys.argv[1:]
from tarnwick.lean import DojoEnv
from tarnwick.lean.fake import FakeLean
while not os.path.exists(go):
    time.sleep(0.005)
with FakeLean(root) as rig, DojoEnv(rig.theorem(name), startup_timeout=60) as env:
    print(env.initial_state.pp.replace(chr(10), "|"))
"""


@pytest.mark.parametrize("made_before", [False, True], ids=["fresh-folder", "repository-made"])
def test_many_processes_start_the_rig_on_one_folder_at_once(tmp_path, made_before):
    """Workers of a run each start the rig on the run's folder, all at the same moment."""
    root, go = tmp_path / "rig", tmp_path / "go"
    if made_before:
        FakeLean(root).start().stop()
    src = os.path.dirname(os.path.dirname(tarnwick.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([src, os.environ.get("PYTHONPATH", "")]))
    names = ["and_swap", "or_swap"] * 6
    procs = [subprocess.Popen([sys.executable, "-c", _STARTER, str(root), str(go), name], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for name in names]
    go.touch()
    outs = [p.communicate(timeout=120) for p in procs]
    failed = [err.strip().splitlines()[-1] for p, (_, err) in zip(procs, outs) if p.returncode]
    assert failed == []
    assert {out.strip() for _, (out, _) in zip(procs, outs)} == {
        "p q : Prop|⊢ p ∧ q → q ∧ p", "p q : Prop|⊢ p ∨ q → q ∨ p"}
    assert sorted(FakeLean(root).starts) == sorted(names)
    # One repository, one traced copy, nothing half-made left beside them.
    assert len(list((root / "traced").iterdir())) == 1
    assert not [p for p in root.iterdir() if p.name.endswith(".tmp")]
