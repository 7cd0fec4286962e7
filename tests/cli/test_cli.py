"""The tarnwick command line, end to end through main() and `python -m tarnwick`.

Tests marked ``needs_search`` run the native guided-rollout search and are skipped until it can
be imported; the others check what the command does before and around the search.
"""

import io
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import tarnwick
from lean_dojo import ProofFinished, TacticState

from tarnwick import cli
from tarnwick.cli import main
from tarnwick.prover import PropositionalEnv, initial_state, load_examples
from tarnwick.prover.graph import search_graph_dot
from tarnwick.prover.logic import MAX_DEPTH


def _search_missing():
    try:
        from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
    except ImportError as e:
        return f"the native search tarnwick.agent.mcts.mcts_cy.guidedrollout_cy cannot be imported ({e})"
    if not hasattr(MCTS_GuidedRollout, "search"):
        return "MCTS_GuidedRollout has no search attribute yet"
    return None


needs_search = pytest.mark.skipif(_search_missing() is not None, reason=_search_missing() or "")


def run_module(*args):
    """`python -m tarnwick ARGS` in a subprocess that imports this same tarnwick."""
    src = os.path.dirname(os.path.dirname(tarnwick.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [src, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-m", "tarnwick", *args], env=env, capture_output=True,
                          text=True, encoding="utf-8", timeout=300)


def replays(formula, proof):
    env, state = PropositionalEnv(), initial_state(formula)
    for tactic in proof:
        assert isinstance(state, TacticState)
        state = env.run_tactic_stateless(state, tactic)
    return isinstance(state, ProofFinished)


DOT_NODE = re.compile(r'^  (\w+) \[label="((?:[^"\\]|\\.)*)"(.*)\];$', re.M)
DOT_EDGE = re.compile(r'^  (\w+) -> (\w+) \[label="((?:[^"\\]|\\.)*)"(.*)\];$', re.M)


def read_dot(text):
    """(labels by node, edges as (tail, head, label, highlighted)) of DOT text, checking its form."""
    assert text.startswith("digraph ") and text.rstrip().endswith("}")
    assert text.count("{") == text.count("}") == 1
    nodes = {name: label for name, label, _ in DOT_NODE.findall(text)}
    edges = [(a, b, label, "#d62728" in rest) for a, b, label, rest in DOT_EDGE.findall(text)]
    assert all(a in nodes and b in nodes for a, b, _, _ in edges)
    if shutil.which("dot"):
        check = subprocess.run(["dot", "-Tcanon"], input=text, capture_output=True, text=True)
        assert check.returncode == 0, check.stderr
    return nodes, edges


# ------------------------------------------------------------------------- with the search

@needs_search
@pytest.mark.parametrize("batch_size", ["1", "8"])
def test_proves_a_theorem_and_prints_the_lean_script(capsys, batch_size):
    assert main(["prove", "p ∧ q → q ∧ p", "--name", "and_swap", "--batch-size", batch_size]) == 0
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "theorem and_swap : p ∧ q → q ∧ p := by"
    steps = [line[2:] for line in out[1:] if line.startswith("  ")]
    assert steps and replays("p ∧ q → q ∧ p", steps)


@needs_search
def test_a_non_theorem_is_not_proved(capsys):
    assert main(["prove", "p → q", "--nodes", "300", "--time", "20"]) == 1
    out = capsys.readouterr().out
    assert "not proved" in out and "false when p = True, q = False" in out and ":= by" not in out


@needs_search
def test_every_bundled_example_is_proved_with_default_settings_as_json(capsys):
    assert main(["prove", "--examples", "--json"]) == 0
    records = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [r["name"] for r in records] == [t.name for t in load_examples()]
    for r in records:
        assert r["outcome"] == "proved" and replays(r["formula"], r["proof"]), r
        assert set(r["statistics"]) == {"iterations", "nodes", "tactic_runs", "generator_calls", "elapsed"}


@needs_search
def test_a_theorem_file_gets_a_summary_table(tmp_path, capsys):
    theorems = tmp_path / "theorems.txt"
    theorems.write_text("# two theorems\n\nswap : p ∨ q → q ∨ p\n\np → q   # not a theorem\n", encoding="utf-8")
    assert main(["prove", "--file", str(theorems), "--nodes", "300", "--graph", str(tmp_path / "g.dot")]) == 1
    out = capsys.readouterr().out
    assert sorted(p.name for p in tmp_path.glob("*.dot")) == ["g-swap.dot"]  # line 5 needs no search
    assert "theorem swap : p ∨ q → q ∨ p := by" in out
    table = out[out.index("name "):].splitlines()
    assert table[0].split() == ["name", "outcome", "steps", "nodes", "time"]
    assert table[2].split()[:2] == ["swap", "proved"] and table[3].split()[:2] == ["line_5", "refuted"]
    assert table[-1].startswith("1 of 2 proved")


@needs_search
def test_a_theorem_file_may_begin_with_a_byte_order_mark(tmp_path, capsys):
    theorems = tmp_path / "theorems.txt"
    theorems.write_text("swap : p ∨ q → q ∨ p\n", encoding="utf-8-sig")
    assert main(["prove", "--file", str(theorems)]) == 0
    assert "theorem swap : p ∨ q → q ∨ p := by" in capsys.readouterr().out


@needs_search
def test_the_search_graph_is_written_as_dot_with_the_proof_in_red(tmp_path, capsys):
    path = tmp_path / "graph.dot"
    assert main(["prove", "(p ↔ q) → (q ↔ p)", "--graph", str(path), "--json"]) == 0
    proof = json.loads(capsys.readouterr().out)["proof"]
    nodes, edges = read_dot(path.read_text(encoding="utf-8"))
    assert nodes["n0"] == "⊢ (p ↔ q) → (q ↔ p)"
    red = [label for _, _, label, highlighted in edges if highlighted]
    assert red and red[0] == proof[0]


@needs_search
def test_graph_dash_writes_dot_to_stdout_and_the_script_to_stderr(capsys):
    assert main(["prove", "p ∧ q → q ∧ p", "--graph", "-"]) == 0
    captured = capsys.readouterr()
    nodes, edges = read_dot(captured.out)
    assert nodes["n0"] == "⊢ p ∧ q → q ∧ p" and any(red for *_, red in edges)
    assert captured.err.startswith("theorem my_theorem : p ∧ q → q ∧ p := by\n")
    assert not list(Path(".").glob("-"))


def chain(op, parts):
    return f" {op} ".join(parts)


@needs_search
@pytest.mark.parametrize("formula, status, expected", [
    ("(" * 2000 + "p" + ")" * 2000 + " → p", 0, "theorem"),
    (chain("→", [f"p{i}" for i in range(1250)]), 1, "false when p0 = True"),
    ("¬" * 3000 + "p → " + "¬" * 3000 + "p", 0, "theorem"),
    (chain("∧", [f"p{i}" for i in range(450)]) + " → p7", 0, "theorem"),
    (chain("∨", [f"p{i}" for i in range(900)]), 1, "false when p0 = False"),
    (chain("∨", [f"p{i}" for i in range(200)] + [f"¬p{i}" for i in range(200)]), 0, "theorem"),
], ids=["2000 parentheses", "1250 arrows", "3000 negations", "450 conjuncts", "900 variables",
        "400 disjuncts"])
def test_deep_and_long_formulas_are_decided_or_searched(capsys, formula, status, expected):
    assert main(["prove", formula, "--time", "60"]) == status
    captured = capsys.readouterr()
    assert expected in captured.out and captured.err == ""


@needs_search
def test_python_dash_m_proves_and_prints_only_the_script_when_not_on_a_terminal():
    done = run_module("prove", "p ∨ q → q ∨ p")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("theorem my_theorem : p ∨ q → q ∨ p := by\n")
    assert "\r" not in done.stderr and "Traceback" not in done.stderr


# --------------------------------------------------------------------- without the search

@pytest.mark.parametrize("args, message", [
    (["prove", "p ∧"], "bad formula 'p ∧': expected a proposition at end of input"),
    (["prove", "(p → q"], "bad formula"),
    (["prove"], "give a formula"),
    (["prove", "--file", "/nonexistent/theorems.txt"], "cannot read /nonexistent/theorems.txt"),
    (["prove", "--example", "no_such_example"], "no bundled example is named 'no_such_example'"),
    (["prove", "p", "--nodes", "0"], "must be positive"),
    (["prove", "p", "--time", "soon"], "is not a number"),
    (["prove", "p", "--name", "two words"], "not a valid theorem name"),
    (["prove", "p", "--graph", "/nonexistent/dir/g.dot"], "no directory"),
    (["prove", "--example", "identity", "--examples"], "not allowed with"),
    (["frobnicate"], "invalid choice"),
    # words of an unquoted formula are separate formulas
    (["prove", "p", "→", "q"],
     "bad formula '→': expected a proposition, found '→' at column 1 (each argument is one formula: quote"),
    # nesting past the documented bound, also where the old parser recursed
    (["prove", "¬" * (MAX_DEPTH + 1) + "p"], f"nested too deeply (more than {MAX_DEPTH} levels) at column"),
    (["prove", "(" * (MAX_DEPTH + 1) + "p" + ")" * (MAX_DEPTH + 1)], "nested too deeply"),
    (["prove", " → ".join(["p"] * (MAX_DEPTH + 2))], "nested too deeply"),
    # values the search cannot hold
    (["prove", "p", "--nodes", str(2**31)], "--nodes: must be at most 2147483647, not 2147483648"),
    (["prove", "p", "--depth", "99999999999999999999"], "--depth: must be at most 2147483647"),
    (["prove", "p", "--batch-size", "1.5"], "'1.5' is not a whole number"),
    (["prove", "p", "--time", "inf"], "--time: must be a finite number, not inf"),
    (["prove", "p", "--time", "1e10"], "--time: must be at most 1e+09"),
    (["prove", "p", "--time", "-1"], "must be 0 or more"),
    (["prove", "p", "--exploration", "nan"], "must be a finite number"),
    (["prove", "p", "--exploration", "1e39"], "--exploration: must be at most 3.40282e+38"),
    (["prove", "p", "--graph", "-", "--json"], "--graph - and --json both write to standard output"),
])
def test_usage_errors_exit_2_with_one_line(capsys, args, message):
    assert main(args) == 2
    err = capsys.readouterr().err
    assert err.startswith("tarnwick: error: ") and err.count("\n") == 1 and message in err


def test_a_bad_line_in_a_theorem_file_is_named(tmp_path, capsys):
    path = tmp_path / "t.txt"
    path.write_text("ok : p → p\nbroken : p ∧ ∧ q\n", encoding="utf-8")
    assert main(["prove", "--file", str(path)]) == 2
    assert f"{path}:2: bad formula 'p ∧ ∧ q'" in capsys.readouterr().err


def test_python_dash_m_reports_a_bad_formula_in_one_line():
    done = run_module("prove", "p → → q")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr and "bad formula" in done.stderr


def test_examples_lists_every_bundled_theorem(capsys):
    assert main(["examples"]) == 0
    lines = capsys.readouterr().out.splitlines()
    examples = load_examples()
    assert 10 <= len(examples) <= 20
    assert [line.split()[0] for line in lines] == [t.name for t in examples]
    assert lines[0].endswith("p → p")


class FakeSearch:
    """Stands in for the native search where only the command's own behaviour is tested."""

    outcome, proof, created, elapsed = "proved", [], [], 0.5

    def __init__(self, env, generator, **options):
        self.options = options
        FakeSearch.created.append(self)
        self.root = None

    def search(self, initial_state, theorem=None, theorem_pos=None, progress=None, progress_interval=0.1):
        self.progress_given = progress is not None
        stats = dict(iterations=3, nodes=12, tactic_runs=30, generator_calls=4, elapsed=self.elapsed)
        if progress is not None:
            progress(type("Snapshot", (), dict(stats, outcome="running", proof=[]))())
        return type("Result", (), dict(stats, outcome=self.outcome, proof=list(self.proof)))()


@pytest.fixture
def fake_search(monkeypatch):
    monkeypatch.setattr(cli.prove, "_load_search", lambda name="mcts": FakeSearch)
    monkeypatch.setattr(FakeSearch, "created", [])
    return FakeSearch


@pytest.mark.parametrize("outcome, proof, reason", [
    ("timeout", [], "time ran out after 0.50 s"),
    ("out_of_nodes", [], "no proof within the budget of 10000 nodes"),
    ("failed", [], "not provable with the tactics tried"),
    ("proved", ["intro h", "exact h.2"], "does not check: step 2 (exact h.2) fails: type mismatch"),
    ("proved", ["intro h"], "does not check: goals remain"),
])
def test_why_the_search_stopped_is_explained(capsys, monkeypatch, fake_search, outcome, proof, reason):
    monkeypatch.setattr(fake_search, "outcome", outcome)
    monkeypatch.setattr(fake_search, "proof", proof)
    assert main(["prove", "p ∧ q → p"]) == 1
    out = capsys.readouterr().out
    assert reason in out and ":= by" not in out


def test_small_counts_and_times_read_right(capsys, monkeypatch, fake_search):
    monkeypatch.setattr(fake_search, "outcome", "out_of_nodes")
    assert main(["prove", "p ∧ q → p", "--nodes", "1"]) == 1
    assert "within the budget of 1 node (raise" in capsys.readouterr().out
    monkeypatch.setattr(fake_search, "outcome", "timeout")
    monkeypatch.setattr(FakeSearch, "elapsed", 0.001)
    assert main(["prove", "p ∧ q → p"]) == 1
    assert "time ran out after less than 0.01 s" in capsys.readouterr().out


def test_budget_options_reach_the_search(capsys, fake_search, monkeypatch):
    monkeypatch.setattr(fake_search, "proof", ["intro hp", "exact hp"])
    args = ["prove", "p → p", "--time", "0", "--nodes", "77", "--depth", "9", "--batch-size", "3",
            "--tactics", "4", "--seed", "2", "--exploration", "0.5"]
    assert main(args) == 0
    (search,) = fake_search.created
    assert search.options == dict(exploration_weight=0.5, max_tree_nodes=77, batch_size=3,
                                  num_tactics_to_expand=4, max_rollout_depth=9, max_time=0)
    # a time limit covers the SAT check too: the search gets what is left
    assert main(["prove", "p → p", "--time", "5"]) == 0
    assert 4.0 < fake_search.created[-1].options["max_time"] <= 5.0


@pytest.mark.parametrize("extra, settings", [
    ([], dict(batch_size=1, num_tactics_to_expand=4, max_rollout_depth=100, exploration_weight=0.5)),
    (["--search", "best-first"], dict(batch_size=8, num_tactics_to_expand=8)),
    (["--search", "best-first", "--tactics", "3"], dict(batch_size=8, num_tactics_to_expand=3)),
])
def test_each_search_has_its_default_settings(capsys, monkeypatch, fake_search, extra, settings):
    monkeypatch.setattr(fake_search, "proof", ["intro hp", "exact hp"])
    assert main(["prove", "p → p", *extra]) == 0
    options = fake_search.created[-1].options
    assert {k: options[k] for k in settings} == settings and options["max_tree_nodes"] == 10000


@pytest.mark.parametrize("extra, searched", [([], False), (["--search-anyway"], True)])
def test_a_false_formula_is_refuted_at_once_unless_asked(capsys, fake_search, extra, searched):
    assert main(["prove", "((p → q) → r) → (p → r)", *extra]) == 1
    out = capsys.readouterr().out
    assert "false when p = True, q = False, r = False" in out or "false when p = True" in out
    assert bool(fake_search.created) == searched


def test_each_argument_is_a_theorem_and_examples_repeat(capsys, fake_search, monkeypatch):
    monkeypatch.setattr(fake_search, "proof", ["intro hp", "exact hp"])
    assert main(["prove", "p → p", "q ∧ ¬q", "--name", "t"]) == 1
    out = capsys.readouterr().out
    assert "theorem t_1 : p → p := by" in out and "-- t_2 : q ∧ ¬q" in out and "1 of 2 proved" in out
    assert main(["prove", "--example", "peirce", "--example", "identity", "--example", "peirce", "--json"]) == 1
    assert [json.loads(line)["name"] for line in capsys.readouterr().out.splitlines()] == ["peirce", "identity"]


def test_help_describes_the_whole_tool(capsys):
    assert main(["--help"]) == 0
    text = " ".join(capsys.readouterr().out.split())
    for part in ("example prover", "no Lean needed (prove, examples)", "Lean ones through LeanDojo",
                 "(prove-many, report)"):
        assert part in text


@pytest.mark.parametrize("command", [[], ["prove"], ["prove-many"]])
def test_help_lists_the_exit_statuses(capsys, command):
    assert main(command + ["--help"]) == 0
    text = " ".join(capsys.readouterr().out.split())
    assert re.search(r"exit status: 0 every theorem proved, 1 .+, 2 a usage .+, 3 the command could not run.*, "
                     r"130 interrupted", text)


@pytest.mark.parametrize("raised, status, said", [
    (RuntimeError("the generator broke\n  at depth 3"), 3, "tarnwick: error: RuntimeError: the generator broke\n"),
    (KeyboardInterrupt(), 130, "tarnwick: interrupted\n"),
])
def test_a_search_that_raises_ends_the_command_with_its_status(capsys, fake_search, monkeypatch, raised, status, said):
    def search(self, *args, **kwargs):
        raise raised
    monkeypatch.setattr(fake_search, "search", search)
    assert main(["prove", "p → p", "--no-progress"]) == status
    assert capsys.readouterr().err == said


def test_version(capsys):
    assert main(["--version"]) == 0
    assert capsys.readouterr().out == f"tarnwick {tarnwick.__version__}\n"


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, extra, shown", [
    (Terminal, [], True), (io.StringIO, [], False), (Terminal, ["--no-progress"], False)])
def test_progress_is_shown_in_place_only_on_a_terminal(monkeypatch, fake_search, stream, extra, shown):
    monkeypatch.setattr(fake_search, "proof", ["intro hp", "exact hp"])
    err = stream()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    assert main(["prove", "p → p", *extra]) == 0
    assert fake_search.created[0].progress_given == shown
    if shown:
        assert err.getvalue() == "\r\x1b[2Kmy_theorem: 12 nodes, 3 iterations, 0.5 s\r\x1b[2K"
    else:
        assert err.getvalue() == ""


# -------------------------------------------------------------------------------- the graph

class Node:
    def __init__(self, state, *parents):
        self.state, self.parents, self.children = state, list(parents), []
        self.visit_count, self.max_value = 1, 0.0
        for parent, _ in parents:
            parent.children.append(self)


def test_dot_shows_merged_states_and_the_proof_path():
    env = PropositionalEnv()
    start = initial_state("p ∧ q → q ∧ p")
    root = Node(start)
    opened = Node(env.run_tactic_stateless(start, "intro h"), (root, "intro h"))
    split = env.run_tactic_stateless(opened.state, "rcases h with ⟨hp, hq⟩")
    # the same state reached a second way is the same node, with two parents
    merged = Node(split, (opened, "rcases h with ⟨hp, hq⟩"), (root, 'rintro ⟨hp, hq⟩ -- "quoted" \\'))
    done = Node(env.run_tactic_stateless(split, "exact ⟨hq, hp⟩"), (merged, "exact ⟨hq, hp⟩"))
    Node(env.run_tactic_stateless(split, "exact hp"), (merged, "exact hp"))  # an error leaf
    assert isinstance(done.state, ProofFinished)

    nodes, edges = read_dot(search_graph_dot(root, ["intro h", "rcases h with ⟨hp, hq⟩", "exact ⟨hq, hp⟩"]))
    assert len(nodes) == 5 and len(edges) == 5
    by_label = {label: name for name, label in nodes.items()}
    into_merged = [e for e in edges if e[1] == by_label["hp : p, hq : q ⊢ q ∧ p"]]
    assert len(into_merged) == 2
    assert [label for _, _, label, red in edges if red] == ["intro h", "rcases h with ⟨hp, hq⟩", "exact ⟨hq, hp⟩"]
    assert 'rintro ⟨hp, hq⟩ -- \\"quoted\\" \\\\' in [label for _, _, label, _ in edges]
    assert "no goals" in nodes.values() and any(label.startswith("error: type mismatch") for label in nodes.values())


def test_dot_marks_proof_steps_beyond_the_stored_graph_as_one_rollout_edge():
    root = Node(initial_state("p → p"))
    text = search_graph_dot(root, ["intro hp", "exact hp"])
    nodes, edges = read_dot(text)
    assert edges == [("n0", "rollout", "intro hp … (2 steps)", True)] and "style=dashed" in text
