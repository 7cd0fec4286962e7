"""The LeanDojo stand-in: when it is loaded, and that code cannot tell it from the real package.

The parity tests run against whichever `lean_dojo` this process has; CI runs the suite once with
the stand-in and once with the real package, and both must meet the same expectations (which
were taken from lean-dojo 4.20.0). Fallback cases run in subprocesses.
"""

import dataclasses
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tarnwick
import lean_dojo
from lean_dojo import Goal, LeanError, ProofFinished, ProofGivenUp, TacticState

REAL = not tarnwick.USING_LEAN_DOJO_STANDIN
REAL_INSTALLED = REAL or tarnwick.LEAN_DOJO_IMPORT_ERROR is not None
needs_real = pytest.mark.skipif(not REAL, reason="needs the real lean_dojo (pip install 'tarnwick[lean]')")

PACKAGE_ROOT = str(Path(tarnwick.__file__).resolve().parents[1])

# Loads as if lean_dojo were not installed; the stand-in is loaded from its file all the same.
HIDE_LEAN_DOJO = """
import sys
class _Hide:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "lean_dojo" and path is None:
            raise ModuleNotFoundError("No module named 'lean_dojo'", name="lean_dojo")
sys.meta_path.insert(0, _Hide)
"""


def run_python(code, *, hide=False, path_first=(), env=None):
    """Run ``code`` in a fresh interpreter that finds this tarnwick; returns the completed process."""
    environ = dict(os.environ, **(env or {}))
    environ["PYTHONPATH"] = os.pathsep.join([*map(str, path_first), PACKAGE_ROOT,
                                             environ.get("PYTHONPATH", "")])
    source = (HIDE_LEAN_DOJO if hide else "") + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", source], env=environ, capture_output=True,
                          text=True, timeout=120)


# ------------------------------------------------------------------ the same types

TWO_CASES = "case inl\np : Prop\nh : p\n⊢ p\n\ncase inr\nq : Prop\nh : q\n⊢ q"


@pytest.mark.parametrize("pp, goals", [
    ("p q : Prop\nh : p ∧ q\n⊢ q ∧ p", [("q ∧ p", [("p", "Prop"), ("q", "Prop"), ("h", "p ∧ q")])]),
    (TWO_CASES, [("p", [("p", "Prop"), ("h", "p")]), ("q", [("q", "Prop"), ("h", "q")])]),
    ("h : p ∧\n  q\nh₂ : r,\n⊢ p", [("p", [("h", "p ∧\n  q"), ("h₂", "r")])]),
    ("⊢ True", [("True", [])]),
    ("", []),
    ("no goal here", []),
], ids=["one-goal", "two-cases", "continued-type", "no-context", "empty", "no-turnstile"])
def test_goals_are_parsed_from_the_text(pp, goals):
    state = TacticState(pp, 3)
    assert all(type(g) is Goal for g in state.goals) and state.num_goals == len(goals)
    assert [(g.conclusion, [(d.ident, d.lean_type) for d in g.assumptions]) for g in state.goals] == goals
    assert state.goals == lean_dojo.parse_goals(pp)


@pytest.mark.parametrize("pp, error", [(None, AttributeError), (5, AttributeError),
                                       (b"p", TypeError), ("⊢ a ⊢ b", AssertionError)])
def test_a_text_that_is_no_goal_list_is_refused(pp, error):
    with pytest.raises(error):
        TacticState(pp, 0)


def test_fields_equality_and_module_paths():
    assert [f.name for f in dataclasses.fields(TacticState)] == ["pp", "id", "message", "goals"]
    a, b = TacticState("⊢ p", 1), TacticState("⊢ p", 2, "note")
    assert a == b and hash(a) == hash(b) and repr(a) == "TacticState(pp='⊢ p', id=1, message=None)"
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.pp = "⊢ q"
    assert ProofFinished(1, "m") == ProofFinished(1) != ProofFinished(2)
    assert LeanError("e") == LeanError("e") and ProofGivenUp() == ProofGivenUp()
    for cls in (TacticState, ProofFinished, LeanError, ProofGivenUp):
        assert cls.__module__ == "lean_dojo.interaction.dojo" and getattr(lean_dojo, cls.__name__) is cls
    assert Goal.__module__ == "lean_dojo.interaction.parse_goals"


# ------------------------------------------------------------------ pickles

# [TacticState(<two goals>, 7, "msg"), ProofFinished(3), LeanError("bad"), ProofGivenUp()] pickled
# with protocol 4 by lean-dojo 4.20.0.
REAL_PICKLE = bytes.fromhex(
    "8004953c020000000000005d94288c1a6c65616e5f646f6a6f2e696e746572616374696f6e2e646f6a6f948c0b54"
    "616374696353746174659493942981947d94288c027070948c49702071203a2050726f700a68203a207020e288a7"
    "20710ae28aa2207120e288a720700a0a6361736520696e720a70203a2050726f700a68e282812068e28282203a20"
    "700ae28aa22070948c026964944b078c076d657373616765948c036d7367948c05676f616c73945d94288c216c65"
    "616e5f646f6a6f2e696e746572616374696f6e2e70617273655f676f616c73948c04476f616c9493942981947d94"
    "288c0b617373756d7074696f6e73945d9428680d8c0b4465636c61726174696f6e9493942981947d94288c056964"
    "656e74948c0170948c096c65616e5f74797065948c0450726f7094756268152981947d942868188c017194681a68"
    "1b756268152981947d942868188c016894681a8c077020e288a72071947562658c0a636f6e636c7573696f6e948c"
    "077120e288a72070947562680f2981947d942868125d942868152981947d942868186819681a8c0450726f709475"
    "6268152981947d942868188c0468e2828194681a6819756268152981947d942868188c0468e2828294681a681975"
    "626568236819756265756268018c0d50726f6f6646696e69736865649493942981947d94288c0f7461637469635f"
    "73746174655f6964944b0368094e756268018c094c65616e4572726f729493942981947d948c056572726f72948c"
    "0362616494736268018c0c50726f6f66476976656e5570949394298194652e")
REAL_OBJECTS = [TacticState("p q : Prop\nh : p ∧ q\n⊢ q ∧ p\n\ncase inr\np : Prop\nh₁ h₂ : p\n⊢ p", 7, "msg"),
                ProofFinished(3), LeanError("bad"), ProofGivenUp()]
# [TacticState("p : Prop\nh : p\n⊢ p", 5)] pickled by the stand-in of tarnwick 0.1.0 (no goals).
OLD_STANDIN_PICKLE = bytes.fromhex(
    "80049556000000000000005d948c096c65616e5f646f6a6f948c0b54616374696353746174659493942981947d94"
    "288c027070948c1470203a2050726f700a68203a20700ae28aa22070948c026964944b058c076d65737361676594"
    "4e7562612e")


def test_pickles_are_the_bytes_lean_dojo_writes_and_load_as_it_does():
    assert pickle.dumps(REAL_OBJECTS, protocol=4) == REAL_PICKLE
    loaded = pickle.loads(REAL_PICKLE)
    assert loaded == REAL_OBJECTS and [type(x) for x in loaded] == [type(x) for x in REAL_OBJECTS]
    assert loaded[0].goals == REAL_OBJECTS[0].goals and loaded[0].message == "msg"
    assert [d.ident for d in loaded[0].goals[1].assumptions] == ["p", "h₁", "h₂"]


@pytest.mark.skipif(REAL, reason="the real TacticState cannot mend a pickle that lacks its goals")
def test_pickles_of_the_earlier_stand_in_get_their_goals():
    (state,) = pickle.loads(OLD_STANDIN_PICKLE)
    assert state == TacticState("p : Prop\nh : p\n⊢ p", 5) and state.goals[0].conclusion == "p"


SEARCH_AND_PICKLE = """
import pickle, sys, tarnwick
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
from tarnwick.prover import HeuristicTacticGenerator, PropositionalEnv, initial_state
assert tarnwick.USING_LEAN_DOJO_STANDIN is {standin}
if {load}:
    search = pickle.load(open(sys.argv[1] if len(sys.argv) > 1 else {path!r}, "rb"))
    nodes, todo = [], [search.root]
    while todo:
        node = todo.pop()
        nodes.append(node)
        todo.extend(node.children or [])
    states = [n.state for n in nodes if type(n.state).__name__ == "TacticState"]
    assert len(states) > 3 and all(s.goals and s.num_goals == s.pp.count("⊢") for s in states)
    print(len(nodes), type(states[0]).__module__)
else:
    search = MCTS_GuidedRollout(PropositionalEnv(), HeuristicTacticGenerator(seed=1), batch_size=1)
    assert search.search(initial_state("(p → q) → ¬q → ¬p")).outcome == "proved"
    pickle.dump(search, open({path!r}, "wb"))
"""


@needs_real
@pytest.mark.parametrize("writer_standin", [True, False], ids=["stand-in-to-real", "real-to-stand-in"])
def test_a_search_pickled_with_one_loads_with_the_other(tmp_path, writer_standin):
    path = str(tmp_path / "search.pickle")
    for standin, load in ((writer_standin, False), (not writer_standin, True)):
        done = run_python(SEARCH_AND_PICKLE.format(standin=standin, load=load, path=path), hide=standin)
        assert done.returncode == 0, done.stderr
    assert done.stdout.split()[1] == "lean_dojo.interaction.dojo"


# ------------------------------------------------------------------ when the stand-in is loaded

REPORT = """
import sys, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import tarnwick
    assert "lean_dojo" not in sys.modules and not caught  # nothing is tried before it is needed
    import lean_dojo
from tarnwick.prover import PropositionalEnv, initial_state
state = PropositionalEnv().run_tactic_stateless(initial_state("p → p"), "intro hp")
print(tarnwick.USING_LEAN_DOJO_STANDIN, getattr(lean_dojo, "IS_TARNWICK_STANDIN", False),
      type(tarnwick.LEAN_DOJO_IMPORT_ERROR).__name__, state.goals[0].conclusion)
for w in caught:
    print(w.category.__name__, w.message)
import tarnwick.lean
try:
    tarnwick.lean.DojoEnv(None)
except tarnwick.lean.LeanDojoUnavailable as e:
    print("DojoEnv:", e)
"""


def broken_package(tmp_path, source):
    (tmp_path / "lean_dojo").mkdir()
    (tmp_path / "lean_dojo" / "__init__.py").write_text(source)
    return [tmp_path]


@pytest.mark.parametrize("case, says", [
    ("absent", "lean_dojo is not installed (pip install 'tarnwick[lean]')"),
    ("raises", "fails to import: RuntimeError: no Lean here (at lean_dojo/__init__.py:2: "
               "raise RuntimeError('no Lean here'))"),
    ("missing-dependency", "fails to import: ModuleNotFoundError: No module named 'not_a_module_xyz'"),
    ("real-without-git", "CalledProcessError: Command 'git --version' returned non-zero exit status 127 "
                         "(at lean_dojo/constants.py"),
    ("real-bad-memory-limit", "TACTIC_MEMORY_LIMIT='12' must be a whole number of gigabytes such as '32g'"),
])
def test_the_stand_in_is_loaded_only_when_lean_dojo_is_absent_or_broken(tmp_path, case, says):
    kw = {}
    if case == "absent":
        kw["hide"] = True
    elif case == "raises":
        kw["path_first"] = broken_package(tmp_path, "import os\nraise RuntimeError('no Lean here')\n")
    elif case == "missing-dependency":
        kw["path_first"] = broken_package(tmp_path, "import not_a_module_xyz\n")
    elif not REAL_INSTALLED:
        pytest.skip("needs the real lean_dojo installed")
    elif case == "real-without-git":
        kw["env"] = {"PATH": str(tmp_path)}  # the interpreter runs by its full path
    else:
        kw["env"] = {"TACTIC_MEMORY_LIMIT": "12"}
    done = run_python(REPORT, **kw)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    lines = done.stdout.splitlines()
    broken = case != "absent"
    standin, loaded, error, conclusion = lines[0].split()
    assert (standin, loaded, error == "NoneType", conclusion) == ("True", "True", not broken, "p")
    warnings = [line for line in lines[1:] if not line.startswith("DojoEnv:")]
    if broken:  # one warning that names the cause; the example prover still runs
        assert len(warnings) == 1 and warnings[0].startswith("LeanDojoImportWarning ") and says in warnings[0]
        assert "example prover runs on tarnwick's stand-in" in warnings[0]
    else:
        assert warnings == []
    assert lines[-1].startswith("DojoEnv: proving in Lean needs LeanDojo: ") and says in lines[-1]


def test_the_command_line_runs_with_a_broken_lean_dojo_and_says_why_once(tmp_path):
    environ = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(p) for p in broken_package(tmp_path, "raise ImportError('half installed')\n")] + [PACKAGE_ROOT]))
    done = subprocess.run([sys.executable, "-m", "tarnwick", "prove", "--no-progress", "p → p"],
                          env=environ, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "intro" in done.stdout
    assert "Traceback" not in done.stderr and done.stderr.count("ImportError: half installed") == 1


def test_import_tarnwick_imports_no_collaborator_and_its_names_load_on_first_use():
    done = run_python("""
import sys, tarnwick
heavy = ("lean_dojo", "torch", "transformers", "ray")
assert not [m for m in heavy if m in sys.modules], [m for m in heavy if m in sys.modules]
assert set(tarnwick.__all__) <= set(dir(tarnwick))
from tarnwick import BestFirstSearch, MCTS_GuidedRollout, prove_many
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout as policy
assert MCTS_GuidedRollout is policy and callable(prove_many) and BestFirstSearch.__name__ == "BestFirstSearch"
assert not [m for m in ("torch", "transformers") if m in sys.modules]  # (LeanDojo itself loads Ray)
try:
    tarnwick.no_such_name
except AttributeError as e:
    print(e)
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "module 'tarnwick' has no attribute 'no_such_name'"
