"""ReplEnv and ProofChecker over LeanInteract's real server classes, started on the fake REPL
(tarnwick.lean.fake_community) through a fake `lake`. Skipped without LeanInteract."""

import json
import pickle
import time

import pytest

lean_interact = pytest.importorskip("lean_interact")

import psutil  # noqa: E402  (a dependency of LeanInteract)
from lean_interact import LeanServer  # noqa: E402
from lean_interact.interface import CommandResponse, ProofStepResponse  # noqa: E402
from lean_interact.interface import LeanError as ReplError  # noqa: E402

import tarnwick  # noqa: E402,F401  (makes `import lean_dojo` work)
from lean_dojo import LeanError, ProofFinished, TacticState  # noqa: E402
from tarnwick.lean import (ProofChecker, ReplEnv, ReplEnvError, ReplInitError, ReplRestartLimitError,  # noqa: E402
                           error_kind)
from tarnwick.lean import repl as repl_module  # noqa: E402
from tarnwick.lean.fake_community import FakeREPL  # noqa: E402
from tarnwick.lean.repl import proof_source  # noqa: E402

HEADER = "import Mathlib\nimport Aesop\n\nset_option maxHeartbeats 400000\n\nopen BigOperators Real Nat Topology Rat\n"
AND_SWAP = "theorem and_swap (p q : Prop) : p ∧ q → q ∧ p := by"
OR_SWAP = "theorem or_swap (p q : Prop) : p ∨ q → q ∨ p := by"
AFTER_INTRO = "p q : Prop\nh : p ∧ q\n⊢ q ∧ p"
SPLIT = "p q : Prop\nh : p ∧ q\n⊢ q\n\np q : Prop\nh : p ∧ q\n⊢ p"


def fake_repls():
    found = []
    for proc in psutil.Process().children(recursive=True):
        try:
            if any("_fake_community_repl" in part for part in proc.cmdline()):
                found.append(proc)
        except psutil.Error:
            pass
    return found


@pytest.fixture
def rig(tmp_path):
    """A rig of the test's own; no REPL process is left behind."""
    yield FakeREPL(tmp_path / "rig")
    repl_module.stop_shared()
    deadline = time.monotonic() + 5
    while fake_repls() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert fake_repls() == []


def env_of(rig, statement=AND_SWAP, header=HEADER, **options):
    options.setdefault("tactic_timeout", 5)
    return ReplEnv(statement, header, repl=options.pop("config", None) or rig.config(), **options)


# ---------------------------------------------------------------------------- the rig's protocol

def test_the_rigs_answers_are_the_protocols(rig):
    """Each answer validates against LeanInteract's response model and has no field the model
    does not know, so the rig cannot drift from the protocol LeanInteract speaks."""
    def fields(model):
        return {f.alias or name for name, f in model.model_fields.items()} | set(model.model_fields)

    def raw(request, model):
        answer = server.run_dict(request)
        model.model_validate(answer)
        assert set(answer) <= fields(model), set(answer) - fields(model)
        return answer

    server = LeanServer(rig.config())
    try:
        header = raw({"cmd": HEADER}, CommandResponse)
        stated = raw({"cmd": AND_SWAP + "\n  sorry", "env": header["env"]}, CommandResponse)
        assert stated["messages"][0]["severity"] == "warning" and len(stated["sorries"]) == 1
        sid = stated["sorries"][0]["proofState"]
        step = raw({"tactic": "intro h", "proofState": sid}, ProofStepResponse)
        assert step["goals"] == [AFTER_INTRO] and step["proofStatus"].startswith("Incomplete")
        raw({"tactic": "trace \"hi\"", "proofState": sid}, ProofStepResponse)
        raw({"tactic": "bogus", "proofState": sid}, ProofStepResponse)
        done = raw({"tactic": "exact ⟨h.2, h.1⟩", "proofState": step["proofState"]}, ProofStepResponse)
        assert done["goals"] == [] and done["proofStatus"] == "Completed"
        raw({"tactic": "intro h", "proofState": 999}, ReplError)
        raw({"cmd": "theorem x : p := by\n  sorry", "env": 999}, ReplError)
        bad = raw({"cmd": AND_SWAP + "\n  intro h\n  exact h", "env": header["env"]}, CommandResponse)
        assert [m["severity"] for m in bad["messages"]] == ["error"]
    finally:
        server.kill()


# ---------------------------------------------------------------------------- ReplEnv

@pytest.mark.parametrize("server_class", ["LeanServer", "AutoLeanServer"])
def test_tactics_answer_leandojos_types(rig, server_class):
    with env_of(rig, server_class=server_class) as env:
        start = env.initial_state
        assert isinstance(start, TacticState) and start.pp == "p q : Prop\n⊢ p ∧ q → q ∧ p"
        intro = env.run_tactic_stateless(start, "intro h")
        assert isinstance(intro, TacticState) and intro.pp == AFTER_INTRO
        split = env.run_tactic_stateless(intro, "constructor")
        assert split.pp == SPLIT and len(split.goals) == 2
        assert isinstance(env.run_tactic_stateless(intro, "exact ⟨h.2, h.1⟩"), ProofFinished)
        wrong = env.run_tactic_stateless(intro, "bogus")
        assert isinstance(wrong, LeanError) and "unknown tactic 'bogus'" in wrong.error
        # no goal left but closed by sorry: never a finished proof
        sorry = env.run_tactic_stateless(intro, "sorry")
        assert isinstance(sorry, LeanError) and "sorry" in sorry.error
        assert env.run_tactic_stateless(start, 'trace "hello"').message == "hello"
        assert env.run_tactic_stateless(start, " ").error == "the tactic is empty"
        with pytest.raises(ValueError, match="never returned"):
            env.run_tactic_stateless(TacticState("p : Prop\n⊢ p", 0), "rfl")
        with pytest.raises(TypeError):
            env.run_tactic_stateless(start, 3)


@pytest.mark.parametrize("statement, header, error", [
    ("theorem bad (x : ℝ) : x = x := by", HEADER, "gives errors"),
    (AND_SWAP, "import NoSuchLibrary\n", "header gives errors: unknown module prefix 'NoSuchLibrary'"),
])
def test_statements_that_do_not_start(rig, statement, header, error):
    with pytest.raises(ReplInitError, match=error):
        assert env_of(rig, statement, header).initial_state


def test_the_header_is_imported_once_per_repl_and_cached_by_text(rig):
    other = "import Mathlib\n"
    for statement, header in [(AND_SWAP, HEADER), (OR_SWAP, HEADER), (AND_SWAP, other), (OR_SWAP, HEADER)]:
        with env_of(rig, statement, header, header_cache_size=2) as env:
            assert isinstance(env.run_tactic_stateless(env.initial_state, "intro h"), TacticState)
    assert rig.count("start") == 1 and rig.count("import") == 2
    # a cache of one header: the first is imported again after the second
    for header in (HEADER, other, HEADER):
        with env_of(rig, OR_SWAP, header, header_cache_size=1, config=rig.config(memory_hard_limit_mb=4000)) as env:
            assert env.initial_state
    assert rig.count("start") == 2 and rig.count("import") == 5
    # a REPL of its own for each: started and stopped with the environment
    for _ in range(2):
        with env_of(rig, reuse=False) as env:
            assert env.initial_state
    assert rig.count("start") == 4 and len(fake_repls()) == 2


@pytest.mark.parametrize("fault, message", [
    ("hang", "timeout: the tactic ran longer than 1 s"),
    ("exit 3", "crash: the REPL exited with status 3"),
    ("oom", "crash: the REPL ran out of memory"),
    ("garbage", "crash: the REPL gave an answer that is not the REPL's"),
])
def test_faults_restart_the_repl_and_replay_the_state(rig, fault, message):
    rig.set_plan(tactics={"split it": fault})
    with env_of(rig, tactic_timeout=1) as env:
        intro = env.run_tactic_stateless(env.initial_state, "intro h")
        failed = env.run_tactic_stateless(intro, "split it")
        assert isinstance(failed, LeanError) and failed.error.startswith(message)
        # the next tactic on the same state: a new REPL, the header imported again, the state replayed
        assert env.run_tactic_stateless(intro, "constructor").pp == SPLIT
        assert (env.starts, env.replayed) == (2, 1)
        assert (env.timeouts, env.crashes) == ((1, 0) if fault == "hang" else (0, 1))
    assert rig.count("start") == 2 and rig.count("import") == 2


def test_a_memory_limit_per_repl_process(rig):
    """The limit reaches the REPL (LeanInteract sets it on the process): the fake REPL's
    allocation fails there and it ends as Lean does, which reads as running out of memory."""
    with env_of(rig, memory_limit_mb=600) as env:
        failed = env.run_tactic_stateless(env.initial_state, "fake_oom")
        assert failed.error.startswith("crash: the REPL ran out of memory")
        assert env.run_tactic_stateless(env.initial_state, "intro h").pp == AFTER_INTRO
    # restarting above a resident size: not a crash, the states come back
    with env_of(rig, OR_SWAP, memory_restart_mb=1) as env:
        intro = env.run_tactic_stateless(env.initial_state, "intro h")
        assert isinstance(env.run_tactic_stateless(intro, "cases h"), TacticState)
        assert env.recycled == 2 and env.crashes == 0


def test_error_kind_tells_timeouts_crashes_and_lost_states_from_refused_tactics(rig):
    with env_of(rig, tactic_timeout=1, max_restarts=3) as env:
        intro = env.run_tactic_stateless(env.initial_state, "intro h")
        refused = env.run_tactic_stateless(intro, "exact h")
        timeout = env.run_tactic_stateless(intro, "fake_hang")
        crash = env.run_tactic_stateless(intro, "fake_oom")
        rig.set_plan(tactics={"intro h": "exit 1"})  # the way back to the state now ends the REPL
        lost = env.run_tactic_stateless(intro, "constructor")
    assert [type(r) for r in (refused, timeout, crash, lost)] == [LeanError] * 4
    assert [error_kind(r) for r in (intro, refused, timeout, crash, lost)] == [None, None, "timeout", "crash", "lost"]
    with ProofChecker(rig.config(), timeout=1) as checker:  # a check's result carries the kind too
        hung, wrong = (checker.check(proof_source(AND_SWAP, tactics)) for tactics in (["fake_hang"], ["exact h"]))
        assert (error_kind(hung), error_kind(wrong)) == ("timeout", None) and not wrong.ok


def test_the_restart_limit(rig):
    with env_of(rig, max_restarts=1) as env:
        assert env.run_tactic_stateless(env.initial_state, "fake_exit 1").error.startswith("crash:")
        with pytest.raises(ReplRestartLimitError, match="crashed 2 times on and_swap"):
            env.run_tactic_stateless(env.initial_state, "fake_exit 1")


def test_a_repl_that_ends_after_n_commands_is_restarted_between_tactics(rig):
    rig.set_plan(max_commands=4)  # header, statement and two tactics
    with env_of(rig) as env:
        intro = env.run_tactic_stateless(env.initial_state, "intro h")
        assert env.run_tactic_stateless(intro, "constructor").pp == SPLIT
        time.sleep(0.3)  # the process has ended by now: the next tactic is run, not blamed
        assert isinstance(env.run_tactic_stateless(intro, "exact ⟨h.2, h.1⟩"), ProofFinished)
        assert (env.starts, env.replayed, env.crashes) == (2, 1, 1)


@pytest.mark.parametrize("plan, error", [
    ({"startup": "hang"}, "did not answer within startup_timeout"),
    ({"import_seconds": 3}, "did not answer within startup_timeout"),
    ({"startup": "exit"}, "while starting and_swap"),
])
def test_starts_that_fail_or_take_too_long(rig, plan, error):
    rig.set_plan(**plan)
    started = time.monotonic()
    with pytest.raises(ReplInitError, match=error):
        assert env_of(rig, startup_timeout=1).initial_state
    assert time.monotonic() - started < 10


def test_an_import_that_takes_seconds_is_paid_once(rig):
    rig.set_plan(import_seconds=0.5)
    for statement in (AND_SWAP, OR_SWAP):
        with env_of(rig, statement, startup_timeout=5) as env:
            assert env.initial_state
    assert rig.count("import") == 1


def test_pickles_as_its_settings_and_comes_back(rig):
    with env_of(rig, tactic_timeout=7, max_restarts=2) as env:
        intro = env.run_tactic_stateless(env.initial_state, "intro h")
        split = env.run_tactic_stateless(intro, "constructor")
        copy = pickle.loads(pickle.dumps(env))
    assert (copy.tactic_timeout, copy.max_restarts, copy.header, copy.running) == (7.0, 2, HEADER, False)
    assert isinstance(copy.run_tactic_stateless(split, "exact h.2"), TacticState)
    assert copy.replayed == 2
    copy.close()


def test_a_restart_into_another_state_is_an_error(rig, tmp_path):
    env = env_of(rig, "theorem t (p : Prop) : p → p := by")
    intro = env.run_tactic_stateless(env.initial_state, "intro h")
    env.close()
    repl_module.stop_shared()
    env.statement = "theorem t (q : Prop) : q → q := by"
    with pytest.raises(ReplEnvError, match="another state"):
        env.run_tactic_stateless(intro, "exact h")


@pytest.mark.parametrize("options, error", [
    ({"tactic_timeout": 0}, "tactic_timeout"),
    ({"max_restarts": -1}, "max_restarts"),
    ({"memory_limit_mb": 1.5}, "memory_limit_mb"),
    ({"server_class": "Nope"}, "server_class"),
])
def test_bad_settings(rig, options, error):
    with pytest.raises(ValueError, match=error):
        env_of(rig, **options)
    with pytest.raises(ValueError, match="theorem or lemma"):
        ReplEnv("def x := 1", repl=rig.config())
    with pytest.raises(ValueError, match="must name its theorem"):
        ReplEnv("theorem : 1 = 1 := by", repl=rig.config())


# ---------------------------------------------------------------------------- proofs

def test_proof_source_indents_the_tactics():
    text = proof_source("theorem t (p : Prop) : p → p :=", ["intro h", "have g : p := by\n  exact h", "exact g"],
                        "import Mathlib\n\n")
    assert text == ("import Mathlib\n\ntheorem t (p : Prop) : p → p := by\n  intro h\n  have g : p := by\n"
                    "    exact h\n  exact g\n")


@pytest.mark.parametrize("tactics, ok, error", [
    (["intro h", "exact ⟨h.2, h.1⟩"], True, None),
    (["intro h", "constructor", "exact h.2", "exact h.1"], True, None),
    (["intro h", "sorry"], False, "the proof contains sorry"),
    (["intro h"], False, "unsolved goals"),
    (["intro h", "exact h"], False, "type mismatch"),
])
def test_the_checker_passes_only_complete_proofs(rig, tactics, ok, error):
    with ProofChecker(rig.config(), timeout=5) as checker:
        result = checker.check_source(proof_source(AND_SWAP, tactics, HEADER), HEADER)
        assert result.ok is ok
        if error:
            assert error in result.error
        assert checker.check(proof_source(OR_SWAP, ["intro h", "cases h", "right", "assumption", "left",
                                                    "assumption"])).ok


def test_the_checker_survives_a_hang(rig):
    with ProofChecker(rig.config(), timeout=1) as checker:
        hung = checker.check(proof_source(AND_SWAP, ["fake_hang"]))
        assert not hung.ok and hung.error.startswith("timeout:")
        assert checker.check(proof_source(AND_SWAP, ["intro h", "exact ⟨h.2, h.1⟩"])).ok


def test_rig_log_is_json_free_text(rig):
    assert env_of(rig).initial_state
    assert rig.log[:2] == ["start", "import Mathlib Aesop"]
    assert json.loads(rig.plan_path.read_text())["log"] == str(rig.log_path)
