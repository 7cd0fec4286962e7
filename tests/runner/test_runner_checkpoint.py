"""Checkpoints: what they record and refuse, atomic writes, and a search killed mid-way that
continues from its checkpoint."""

import json
import os
import pickle
import signal
import subprocess
import sys
import time

import pytest

import tarnwick
from lean_dojo import ProofFinished, TacticState
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
from tarnwick.prover import PropositionalEnv, initial_state
from tarnwick.runner import Task, Worker, WorkerSetup, checkpoint as ckpt, example_tasks
from tarnwick.runner.factories import HeuristicGeneratorFactory, PropositionalEnvFactory
from tarnwick.runner.worker import checkpoint_path

pytestmark = pytest.mark.our_base

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the tests' root
SRC = os.path.dirname(os.path.dirname(tarnwick.__file__))


# A theorem whose search takes a while (about 500 nodes and 1,300 generator calls).
LONG = Task("long_one", "propositional", formula="(p ∧ q → r) ∧ (r ∨ s → t) → p → q → t ∧ (s ∨ r)")


NODE_BUDGET = {"max_tree_nodes": 600, "max_time": 120}


def task(name):
    if name == LONG.name:
        return LONG
    return next(t for t in example_tasks() if t.name == name)


@pytest.fixture
def saved(tmp_path):
    t = task("modus_tollens")
    search = MCTS_GuidedRollout(PropositionalEnv(), HeuristicGeneratorFactory()(), max_tree_nodes=500, batch_size=2)
    result = search.search(initial_state(t.formula))
    path = tmp_path / "c.ckpt"
    ckpt.save(path, search, result, theorem=t.identity())
    return path, t, search, result


def test_a_checkpoint_keeps_the_graph_and_what_it_was_made_from(saved):
    path, t, search, result = saved
    loaded = ckpt.load(path, theorem=t.identity(), settings=ckpt.search_settings(search), env="E", transformer="G")
    assert loaded.header["tarnwick"] == tarnwick.__version__ and loaded.header["theorem"] == t.identity()
    assert loaded.header["settings"] == ckpt.search_settings(search)
    assert loaded.statistics == tuple(result) and tuple(loaded.search_result()) == tuple(result)
    s = loaded.search
    assert (s.env, s.transformer) == ("E", "G") and s.node_count == search.node_count
    assert s.root.state == search.root.state and len(s.seen_states) == len(search.seen_states)
    assert search.env is not None  # saving did not take the live search's collaborators


@pytest.mark.parametrize("change, message", [
    ("theorem", "is a checkpoint of another theorem .*formula: '\\(p → q\\) → ¬q → ¬p' in the checkpoint, 'p → p' now"),
    ("settings", "was made with other search settings .*batch_size: 2 in the checkpoint, 8 now"),
    ("magic", "is not a tarnwick checkpoint"),
    ("version", "was made by tarnwick 0.0.1, this is tarnwick"),
])
def test_a_checkpoint_refuses_to_resume_something_else(saved, change, message):
    path, t, search, _ = saved
    theorem, settings = t.identity(), ckpt.search_settings(search)
    if change == "theorem":
        theorem = dict(theorem, formula="p → p")
    elif change == "settings":
        settings = dict(settings, batch_size=8, max_tree_nodes=99)  # only the budget may change
    elif change == "magic":
        path.write_bytes(b"garbage" + path.read_bytes())
    elif change == "version":
        path.write_bytes(path.read_bytes().replace(f'"tarnwick": "{tarnwick.__version__}"'.encode(),
                                                   b'"tarnwick": "0.0.1"', 1))
    with pytest.raises(ckpt.CheckpointError, match=message):
        ckpt.load(path, theorem=theorem, settings=settings)


def test_budgets_may_change_on_resume(saved):
    path, t, search, _ = saved
    settings = dict(ckpt.search_settings(search), max_tree_nodes=7777, max_time=5.0)
    assert ckpt.load(path, theorem=t.identity(), settings=settings).search.max_tree_nodes == 7777


def test_a_failed_write_leaves_the_previous_checkpoint(saved):
    path, t, search, result = saved
    before = path.read_bytes()
    search.root.encoder_features = lambda: None  # cannot be pickled
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        ckpt.save(path, search, result, theorem=t.identity())
    assert path.read_bytes() == before
    assert os.listdir(path.parent) == [path.name]


CHILD = """
import sys
from runner_helpers import MisbehavingGenerator
from tarnwick.runner import Task, Worker, WorkerSetup
from tarnwick.runner.factories import PropositionalEnvFactory
setup = WorkerSetup(PropositionalEnvFactory(), MisbehavingGenerator, {"max_tree_nodes": 5000, "max_time": 600,
                  "batch_size": 1, "keep_rollout_proofs": False}, checkpoint_dir=sys.argv[1], checkpoint_every=0.2,
                  progress_interval=0.05)
task = Task("long_one", "propositional", formula=sys.argv[2])
print(Worker(setup).run(task))
"""


def test_a_search_killed_mid_way_continues_from_its_checkpoint(tmp_path):
    t = LONG
    path = checkpoint_path(str(tmp_path), t.name)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]), TARNWICK_TEST_SLOW="0.01")
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(tmp_path), t.formula], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and child.poll() is None:
        if os.path.exists(path) and ckpt.read_header(path)["statistics"]["nodes"] >= 20:
            break
        time.sleep(0.02)
    child.send_signal(signal.SIGKILL)
    _, err = child.communicate()
    assert child.returncode == -signal.SIGKILL, f"the search ended before it was killed\n{err.decode()}"
    header = ckpt.read_header(path)
    saved = header["statistics"]
    assert saved["outcome"] == "running" and saved["nodes"] >= 20
    assert [n for n in os.listdir(tmp_path) if n.startswith(".tmp")] == []

    setup = WorkerSetup(PropositionalEnvFactory(), HeuristicGeneratorFactory(),
                      {"max_tree_nodes": 5000, "max_time": 600, "batch_size": 1, "keep_rollout_proofs": False},
                      checkpoint_dir=str(tmp_path))
    record = Worker(setup).run(t)
    assert record["outcome"] == "proved", record
    assert record["resumed_from"] == saved
    stats = record["statistics"]
    assert stats["nodes"] > saved["nodes"] and stats["iterations"] > saved["iterations"]
    assert stats["tactic_runs"] > saved["tactic_runs"] and stats["elapsed"] > saved["elapsed"]
    state = initial_state(t.formula)
    env = PropositionalEnv()
    for tactic in record["proof"]:
        assert isinstance(state, TacticState)
        state = env.run_tactic_stateless(state, tactic)
    assert isinstance(state, ProofFinished)
    assert not os.path.exists(path)  # finished: the record says what the checkpoint would


def test_a_resumed_search_grows_the_saved_graph(saved):
    path, t, search, _ = saved
    first_search = MCTS_GuidedRollout(PropositionalEnv(), HeuristicGeneratorFactory()(), max_tree_nodes=5,
                                     batch_size=2)
    first = first_search.search(initial_state(LONG.formula), keep_rollout_proofs=False)
    assert first.outcome == "out_of_nodes"
    ckpt.save(path, first_search, first, theorem={"name": "x"})
    loaded = ckpt.load(path, theorem={"name": "x"}, env=PropositionalEnv(), transformer=HeuristicGeneratorFactory()())
    root = loaded.search.root
    loaded.search.max_tree_nodes = 5000
    again = loaded.search.search(resume=loaded.search_result())
    assert loaded.search.root is root
    assert again.outcome == "proved" and again.nodes > first.nodes
    assert again.iterations > first.iterations and again.tactic_runs > first.tactic_runs


def test_a_theorem_whose_worker_died_continues_from_its_checkpoint_on_resume(tmp_path, monkeypatch):
    from runner_helpers import misbehaving_generator
    from tarnwick.runner import Checkpoints, Output, Workers, prove_many, read_results
    monkeypatch.setenv("TARNWICK_TEST_DIE_ONCE", f"{tmp_path / 'died'}:60")
    monkeypatch.setenv("TARNWICK_TEST_SLOW", "0.005")
    todo = [LONG, task("identity")]
    # A search long enough to be killed: without its rollouts' proofs.
    options = {"max_tree_nodes": 5000, "max_time": 600, "batch_size": 1, "keep_rollout_proofs": False}
    run = dict(workers=Workers(count=1), checkpoints=Checkpoints(tmp_path / "ckpt", every=0.05))
    results = tmp_path / "r.jsonl"
    first = prove_many(todo, PropositionalEnvFactory(), misbehaving_generator, options,
                       output=Output(results, progress=False), **run)
    outcomes = {r["name"]: r["outcome"] for r in first.records}
    assert outcomes == {"long_one": "crashed", "identity": "proved"}
    assert len(os.listdir(tmp_path / "ckpt")) == 1
    monkeypatch.setenv("TARNWICK_TEST_SLOW", "0")
    second = prove_many(todo, PropositionalEnvFactory(), misbehaving_generator, options,
                        output=Output(results, mode="resume", progress=False), **run)
    (record,) = second.records
    assert record["outcome"] == "proved" and record["resumed_from"]["nodes"] > 1
    assert record["statistics"]["generator_calls"] > record["resumed_from"]["generator_calls"]
    assert os.listdir(tmp_path / "ckpt") == []
    assert sorted(r["outcome"] for r in read_results(tmp_path / "r.jsonl").records) == ["crashed", "proved", "proved"]


# ------------------------------------------------------------------------------ checkpoints under misuse

def _setup(directory, **options):
    return WorkerSetup(PropositionalEnvFactory(), HeuristicGeneratorFactory(),
                       dict({"max_tree_nodes": 5000, "max_time": 600, "batch_size": 2}, **options),
                       checkpoint_dir=str(directory))


def _replays(formula, proof):
    state, env = initial_state(formula), PropositionalEnv()
    for tactic in proof:
        state = env.run_tactic_stateless(state, tactic)
    return isinstance(state, ProofFinished)


def _long_checkpoint(directory, spent=None, theorem=None):
    """A checkpoint of LONG after a few nodes (``spent``: the seconds it says were spent on it)."""
    search = MCTS_GuidedRollout(PropositionalEnv(), HeuristicGeneratorFactory()(), max_tree_nodes=5, batch_size=2)
    first = search.search(initial_state(LONG.formula), keep_rollout_proofs=False)
    assert first.outcome == "out_of_nodes"
    so_far = ("running", []) + tuple(first)[2:6] + (first.elapsed if spent is None else spent,)
    path = checkpoint_path(str(directory), LONG.name)
    ckpt.save(path, search, so_far, theorem=theorem or LONG.identity())
    return path, first


@pytest.mark.parametrize("damage, reason", [
    ("empty", "is not a tarnwick checkpoint"),
    ("cut short", "the search graph cannot be read"),
    ("another theorem", "is a checkpoint of another theorem"),
    ("odd header", "the checkpoint's header is damaged"),
])
def test_an_unusable_checkpoint_is_set_aside_and_the_search_starts_afresh(tmp_path, damage, reason):
    theorem = dict(LONG.identity(), formula="p → p") if damage == "another theorem" else LONG.identity()
    target, _ = _long_checkpoint(tmp_path, theorem=theorem)
    data = open(target, "rb").read()
    magic, header, graph = data.split(b"\n", 2)
    odd = json.dumps(dict(json.loads(header), statistics=[1, 2])).encode()
    kept = {"empty": b"", "cut short": data[:len(data) // 2], "another theorem": data,
            "odd header": b"\n".join([magic, odd, graph])}[damage]
    with open(target, "wb") as f:
        f.write(kept)
    record = Worker(_setup(tmp_path)).run(LONG)
    assert record["outcome"] == "proved" and _replays(LONG.formula, record["proof"])
    assert "resumed_from" not in record
    note = record["checkpoint_set_aside"]
    assert reason in note and note.endswith(f"moved to {target}.unusable")
    assert open(f"{target}.unusable", "rb").read() == kept and not os.path.exists(target)
    assert Worker(_setup(tmp_path)).run(LONG)["outcome"] == "proved"  # and on the next run too


KILLED_MID_WRITE = """
import os, signal, sys
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
from tarnwick.prover import PropositionalEnv, initial_state
from tarnwick.runner import checkpoint as ckpt
from tarnwick.runner.factories import HeuristicGeneratorFactory

class DiesWhilePickled:
    def __reduce__(self):
        os.kill(os.getpid(), signal.SIGKILL)

search = MCTS_GuidedRollout(PropositionalEnv(), HeuristicGeneratorFactory()(), max_tree_nodes=50)
search.search(initial_state("p → p ∨ q"))
search.root.encoder_features = DiesWhilePickled()
ckpt.save(sys.argv[1], search, theorem={"name": "x"})
"""


def test_the_temporary_file_of_a_writer_killed_mid_write_is_removed_by_the_next_run(tmp_path):
    from tarnwick.runner import Checkpoints, Output, Workers, prove_many
    t = task("identity")
    child = subprocess.run([sys.executable, "-c", KILLED_MID_WRITE, checkpoint_path(str(tmp_path), t.name)],
                           env=dict(os.environ, PYTHONPATH=SRC), capture_output=True)
    assert child.returncode == -signal.SIGKILL, child.stderr.decode()
    (left,) = os.listdir(tmp_path)
    run = dict(search_options=NODE_BUDGET, workers=Workers("serial"), checkpoints=Checkpoints(tmp_path),
               output=Output(progress=False))
    prove_many([task("and_swap")], **run)  # another theorem's run leaves it alone
    assert os.listdir(tmp_path) == [left]
    prove_many([t], **run)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["ℝ" * 90, "a" * 300, "𝔽" * 70 + "/x\x00y"])
def test_checkpoint_names_are_bounded_in_bytes(saved, name):
    path, t, search, result = saved
    target = checkpoint_path(str(path.parent), name)
    assert len(os.path.basename(target).encode("utf-8")) <= 160
    assert target != checkpoint_path(str(path.parent), name + "!")  # names cut alike stay apart
    ckpt.save(target, search, result, theorem=t.identity())
    assert ckpt.load(target, theorem=t.identity()).statistics == tuple(result)


def test_a_proof_stays_proved_when_its_checkpoint_cannot_be_removed(tmp_path, monkeypatch):
    from runner_helpers import misbehaving_generator
    target = checkpoint_path(str(tmp_path), LONG.name)
    monkeypatch.setenv("TARNWICK_TEST_BLOCK", f"{target}:20")
    setup = WorkerSetup(PropositionalEnvFactory(), misbehaving_generator, {"max_tree_nodes": 5000, "max_time": 600,
                        "batch_size": 1, "keep_rollout_proofs": False}, checkpoint_dir=str(tmp_path),
                        checkpoint_every=0.0, progress_interval=0.0)
    record = Worker(setup).run(LONG)
    assert record["outcome"] == "proved" and _replays(LONG.formula, record["proof"])
    assert record["checkpoint_error"].startswith(f"cannot remove the checkpoint {target}")


@pytest.mark.parametrize("spent, max_time, outcome", [
    (1000.0, 30.0, "timeout"),    # the budget was used up by the runs before: nothing more is tried
    (1000.0, 0.0, "proved"),      # no time limit
    (5.0, 600.0, "proved"),
])
def test_the_time_budget_and_the_recorded_time_cover_every_run_of_a_theorem(tmp_path, spent, max_time, outcome):
    _, first = _long_checkpoint(tmp_path, spent)
    record = Worker(_setup(tmp_path, max_time=max_time)).run(LONG)
    stats = record["statistics"]
    assert record["outcome"] == outcome and stats["elapsed"] >= spent
    if outcome == "timeout":
        assert stats["elapsed"] == spent and stats["tactic_runs"] == first.tactic_runs
    assert os.listdir(tmp_path) == []
