"""Standalone statements through the runner: theorem files of statements, prove-many on the REPL
environment (LeanInteract's real server on the fake REPL), proofs written out and checked, and
the --env choice of the command line."""

import json
import sys

import pytest

from tarnwick.cli import main
from tarnwick.runner import Evaluation, Output, TaskFileError, Workers, parse_tasks, prove_many, read_tasks
from tarnwick.runner.factories import FakeReplEnvFactory

pytestmark = pytest.mark.our_base  # theorems run through our base's search loop

HEADER = ("import Mathlib\nimport Aesop\n\nset_option maxHeartbeats 400000\n\n"
          "open BigOperators Real Nat Topology Rat\n\n")


def minif2f_line(name, formula, header=HEADER, **extra):
    from tarnwick.runner.factories import statement_of
    from tarnwick.runner.tasks import Task
    statement, _ = statement_of(Task(name, "propositional", formula=formula))
    return json.dumps({"name": name, "split": "test", "informal_prefix": f"/-- {name} -/\n",
                       "formal_statement": statement + "\n", "header": header, **extra}, ensure_ascii=False)


@pytest.fixture(autouse=True)
def no_repl_left():
    """Runs in this process (the serial backend, a worker made here) leave no REPL behind."""
    yield
    if "tarnwick.lean.repl" in sys.modules:
        sys.modules["tarnwick.lean.repl"].stop_shared()


LEAN_FILE = """import Mathlib
import Aesop

set_option maxHeartbeats 400000

/-- The first one. -/
theorem and_swap (p q : Prop) : p ∧ q → q ∧ p := by
  sorry

lemma helper (p : Prop) : p → p := by
  intro h
  exact h

-- on two lines, `by sorry` on one
theorem or_swap (p q : Prop) :
    p ∨ q → q ∨ p := by sorry

theorem not_a_theorem (p q : Prop) : p → q := sorry
"""


# ---------------------------------------------------------------------------- theorem files

def test_statements_from_json_lines():
    text = "\n".join([minif2f_line("and_swap", "p ∧ q → q ∧ p"), "",
                      json.dumps({"name": "bare", "formal_statement": "theorem bare : True := by"})])
    a, b = parse_tasks(text, "m.jsonl")
    assert (a.kind, a.name, a.split, a.informal, a.header) == ("statement", "and_swap", "test", "/-- and_swap -/\n",
                                                              HEADER)
    assert a.statement == "theorem and_swap (p q : Prop) : p ∧ q → q ∧ p := by" and a.source == "m.jsonl:1"
    assert a.identity() == {"kind": "statement", "name": "and_swap", "statement": a.statement, "header": HEADER,
                            "split": "test"}
    assert b.header == "" and b.split is None
    # a JSON list of them, as some copies of the benchmarks come
    assert [t.name for t in parse_tasks(json.dumps([json.loads(minif2f_line("x", "p → p"))]))] == ["x"]


@pytest.mark.parametrize("line, message", [
    ({"name": "x"}, "m.jsonl:1: missing or empty formal_statement"),
    ({"name": "", "formal_statement": "theorem x : True := by"}, "missing or empty name"),
    ({"name": "x", "formal_statement": "def x := 1"}, "not a theorem or lemma"),
    ({"name": "x", "formal_statement": "theorem x : True := by", "header": 3}, "'header' must be a string"),
])
def test_bad_statements_are_refused_with_the_place(line, message):
    with pytest.raises(TaskFileError, match=message):
        parse_tasks(json.dumps(line), "m.jsonl")


def test_a_lean_file_of_sorry_theorems(tmp_path):
    path = tmp_path / "Problems.lean"
    path.write_text(LEAN_FILE, encoding="utf-8")
    tasks = read_tasks(path)
    assert [(t.name, t.source.rsplit(":", 1)[1]) for t in tasks] == [
        ("and_swap", "7"), ("or_swap", "15"), ("not_a_theorem", "18")]
    first, second, third = tasks
    assert first.statement == "theorem and_swap (p q : Prop) : p ∧ q → q ∧ p := by"
    assert first.header == "import Mathlib\nimport Aesop\n\nset_option maxHeartbeats 400000"
    # a proved lemma is part of what later theorems see; theorems to prove are not
    assert second.statement == "theorem or_swap (p q : Prop) :\n    p ∨ q → q ∨ p := by"
    assert second.header.endswith("lemma helper (p : Prop) : p → p := by\n  intro h\n  exact h")
    assert "and_swap" not in second.header and third.header == second.header
    with pytest.raises(TaskFileError, match="no theorem proved by sorry"):
        parse_tasks("import Mathlib\ntheorem t : True := trivial\n", "x.lean", "lean")


# ---------------------------------------------------------------------------- prove-many

@pytest.fixture
def statements(tmp_path):
    path = tmp_path / "minif2f.jsonl"
    path.write_text("\n".join([minif2f_line("and_swap", "p ∧ q → q ∧ p"),
                               minif2f_line("modus_tollens", "(p → q) → ¬q → ¬p"),
                               minif2f_line("or_swap", "p ∨ q → q ∨ p"),
                               minif2f_line("not_a_theorem", "p → q"),
                               minif2f_line("no_import", "p → p", header="import NoSuchLibrary\n")]),
                    encoding="utf-8")
    return path


def test_workers_keep_their_repl_and_its_header_across_theorems(statements, tmp_path):
    from tarnwick.lean.fake_community import FakeREPL
    pytest.importorskip("lean_interact")
    rig = FakeREPL(tmp_path / "rig")
    report = prove_many(statements, FakeReplEnvFactory(root=str(rig.root), tactic_timeout=10), None,
                        {"max_tree_nodes": 300, "max_time": 60}, evaluation=Evaluation(check_proofs=True),
                        output=Output(tmp_path / "r.jsonl", progress=False), workers=Workers(count=2))
    got = {r["name"]: r for r in report.records}
    assert {n: r["outcome"] for n, r in got.items()} == {
        "and_swap": "proved", "modus_tollens": "proved", "or_swap": "proved", "not_a_theorem": "failed",
        "no_import": "init_error"}
    record = got["and_swap"]
    assert record["checked"] is True and record["theorem"]["kind"] == "statement"
    assert record["lean"].startswith(HEADER.strip() + "\n\ntheorem and_swap (p q : Prop) : p ∧ q → q ∧ p := by\n  ")
    assert record["lean"].count("\n  ") == len(record["proof"])
    # per worker: one search REPL (one import of the header) and one checking REPL
    assert rig.count("start") <= 4 and rig.count("import") <= 4
    assert "unknown module prefix 'NoSuchLibrary'" in got["no_import"]["error"]
    # one worker, no check: one REPL and one import for all five theorems
    before = rig.count("start"), rig.count("import")
    again = prove_many(statements, FakeReplEnvFactory(root=str(rig.root)), None, {"max_tree_nodes": 300},
                       output=Output(progress=False), workers=Workers("serial"))
    assert again.summary.proved == 3 and "checked" not in again.records[0]
    assert (rig.count("start") - before[0], rig.count("import") - before[1]) == (1, 1)


def test_a_proof_that_does_not_check_is_never_proved(tmp_path):
    """A search environment that believes a wrong proof: the check catches it."""
    from tarnwick.runner.worker import Worker, WorkerSetup
    from tarnwick.runner.tasks import Task
    pytest.importorskip("lean_interact")
    setup = WorkerSetup(_GullibleFactory(root=str(tmp_path / "rig")), _OneTactic(), {"max_tree_nodes": 50},
                        check=True)
    worker = Worker(setup)
    record = worker.run(Task("t", "statement", statement="theorem t (p q : Prop) : p → q := by", header=""))
    worker._checker.close()
    assert record["outcome"] == "check_failed" and record["search_outcome"] == "proved"
    assert record["checked"] is False and "unsolved goals" in record["check_error"]


class _OneTactic:
    def generate_tactics_with_probs(self, state, n=8):
        return [("intro h", 1.0)]

    def generate_tactics_with_probs_batch(self, states, n=8):
        return [self.generate_tactics_with_probs(s, n) for s in states]

    def generate_tactics(self, state, n=1):
        return ["intro h"]

    def __call__(self):
        return self


class _GullibleFactory(FakeReplEnvFactory):
    """The REPL environment, except that any state after a tactic counts as the end of the proof."""

    def __call__(self, task):
        from lean_dojo import ProofFinished, TacticState
        env = super().__call__(task)
        real = env.run_tactic_stateless

        def run(state, tactic):
            result = real(state, tactic)
            return ProofFinished(0) if isinstance(result, TacticState) else result
        env.run_tactic_stateless = run
        return env


# ---------------------------------------------------------------------------- the command line

def test_cli_statements_on_the_fake_repl_written_out_checked_and_rechecked(tmp_path, capsys):
    pytest.importorskip("lean_interact")
    path = tmp_path / "Problems.lean"
    path.write_text(LEAN_FILE, encoding="utf-8")
    out, proofs = tmp_path / "r.jsonl", tmp_path / "proofs"
    status = main(["prove-many", str(path), "--env", "fake-repl", "-o", str(out), "--check", "--proof-dir",
                   str(proofs), "--workers", "2", "--no-progress", "--time", "30", "--tactic-timeout", "10"])
    assert status == 1  # not_a_theorem is not proved
    written = sorted(p.name for p in proofs.iterdir())
    assert written == ["and_swap.lean", "or_swap.lean"]
    source = (proofs / "or_swap.lean").read_text(encoding="utf-8")
    assert source.startswith("import Mathlib\nimport Aesop\n") and "lemma helper" in source
    records = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
    assert all(r["checked"] for r in records if r.get("outcome") == "proved")
    # tarnwick check: a proof spoiled by hand is marked, and no longer proved
    spoiled = tmp_path / "spoiled.jsonl"
    lines = []
    for r in records:
        if r.get("name") == "and_swap":
            r["lean"] = r["lean"].rsplit("\n  ", 1)[0] + "\n  sorry\n"
        lines.append(json.dumps(r, ensure_ascii=False))
    spoiled.write_text("\n".join(lines) + "\n", encoding="utf-8")
    capsys.readouterr()
    assert main(["check", str(spoiled), "--env", "fake-repl", "--timeout", "10"]) == 1
    text = capsys.readouterr().out
    assert "1 proof checked, 1 did not check" in text and "and_swap: the proof contains sorry" in text
    marked = {r["name"]: r for r in map(json.loads, spoiled.read_text(encoding="utf-8").splitlines()) if "name" in r}
    assert marked["and_swap"]["outcome"] == "check_failed" and marked["or_swap"]["checked"] is True


@pytest.mark.parametrize("env", ["fake-repl", "propositional"])
def test_cli_examples_through_a_chosen_env(tmp_path, env):
    if env == "fake-repl":
        pytest.importorskip("lean_interact")
    out = tmp_path / "r.jsonl"
    assert main(["prove-many", "--examples", "--only", "and_swap", "--only", "modus_tollens", "--env", env,
                 "-o", str(out), "--backend", "serial", "--no-progress"]) == 0
    records = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
    assert [r["outcome"] for r in records if "name" in r] == ["proved", "proved"]
    assert all(("lean" in r) == (env == "fake-repl") for r in records if "name" in r)


def test_cli_examples_on_leandojos_dojo_and_the_fake_lean(tmp_path):
    import tarnwick
    if tarnwick.lean_dojo_problem() is not None:
        pytest.skip(tarnwick.lean_dojo_problem())
    out = tmp_path / "r.jsonl"
    assert main(["prove-many", "--examples", "--only", "and_swap", "--only", "or_swap", "--env", "fake-dojo",
                 "-o", str(out), "--workers", "2", "--no-progress", "--tactic-timeout", "10"]) == 0
    records = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()]
    assert [r["outcome"] for r in records if "name" in r] == ["proved", "proved"]


@pytest.mark.parametrize("args, message", [
    (["--env", "dojo"], "--env dojo cannot prove statement theorems (they run in: repl, fake-repl)"),
    (["--env", "propositional"], "--env propositional cannot prove statement"),
    (["--env", "fake-repl", "--mathlib", "v4.19.0"], "--mathlib is for --env repl"),
    (["--env", "repl", "--mathlib", "v4.19.0", "--lean-version", "v4.19.0"], "give one of"),
])
def test_cli_refuses_envs_that_cannot_prove_the_theorems(statements, tmp_path, capsys, args, message):
    assert main(["prove-many", str(statements), "-o", str(tmp_path / "r.jsonl"), *args]) == 2
    assert message in capsys.readouterr().err


def test_cli_check_needs_a_proof_writing_env(tmp_path, capsys):
    assert main(["prove-many", "--examples", "--env", "propositional", "--check",
                 "-o", str(tmp_path / "r.jsonl")]) == 2
    assert "--check checks proofs of statements" in capsys.readouterr().err


def test_cli_check_of_a_missing_file(tmp_path, capsys):
    pytest.importorskip("lean_interact")
    assert main(["check", str(tmp_path / "missing.jsonl"), "--env", "fake-repl"]) == 2
    assert "cannot read" in capsys.readouterr().err
