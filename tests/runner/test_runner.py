"""The runner: theorem files, backends that agree, crashes, the results file and its resume,
Ctrl-C, and the report."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import tarnwick
from runner_helpers import PickyEnvFactory, failing_generator, misbehaving_generator
from tarnwick.runner import (Output, ResultsFileError, Task, TaskFileError, WorkerStartError, Workers,
                             example_tasks, parse_tasks, prove_many, read_results, read_tasks)
from tarnwick.runner.report import cactus_points, report_text

# The runner drives the search loop of our own base.
pytestmark = pytest.mark.our_base

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the tests' root
SRC = os.path.dirname(os.path.dirname(tarnwick.__file__))
NODE_BUDGET = {"max_tree_nodes": 600, "max_time": 120}   # results that do not depend on speed
TIMES = ("env_time", "generator_time", "elapsed", "env_start")

LEAN = {"url": "https://example.org/repo", "commit": "abc123", "file_path": "Foo/Bar.lean", "full_name": "Foo.bar"}


def comparable(record):
    """A record without what depends on the machine's speed."""
    r = dict(record)
    r["statistics"] = {k: v for k, v in (r.get("statistics") or {}).items() if k not in TIMES}
    r.pop("traceback", None)
    return r


def tasks(text):
    return parse_tasks(text, "t.txt", "text")


# ------------------------------------------------------------------------------ theorem files

@pytest.mark.parametrize("text, fmt, expected", [
    ("a : p → p\nb : p ∧ q → q ∧ p  # swap\n\np ∨ ¬p\n", "text",
     [("a", "propositional", "p → p"), ("b", "propositional", "p ∧ q → q ∧ p"), ("line_4", "propositional", "p ∨ ¬p")]),
    (json.dumps(LEAN) + "\n\n# a comment\n" + json.dumps(dict(LEAN, full_name="Foo.baz", start=[3, 0])) + "\n", "jsonl",
     [("Foo.bar", "lean", None), ("Foo.baz", "lean", None)]),
    (json.dumps([dict(LEAN, start=[10, 2], end=[12, 5], traced_tactics=[])]), "leandojo", [("Foo.bar", "lean", None)]),
])
def test_theorem_files_are_read_in_each_format(text, fmt, expected, tmp_path):
    for given in ("auto", fmt):
        got = parse_tasks(text, "f", given)
        assert [(t.name, t.kind, t.formula) for t in got] == expected
    path = tmp_path / "theorems"
    path.write_text(text, encoding="utf-8-sig")  # begins with a byte-order mark
    assert read_tasks(path) == parse_tasks(text, str(path)) == parse_tasks(path.read_text("utf-8"), str(path))
    if fmt == "leandojo":
        (t,) = got
        assert t.start == (10, 2) and t.identity() == dict(LEAN, kind="lean", name="Foo.bar", start=[10, 2])


@pytest.mark.parametrize("text, message", [
    ('{"url": "u", "commit": "c", "file_path": "f"}\n', "f:1: missing or empty full_name"),
    (json.dumps(LEAN) + "\n{oops\n", "f:2: not JSON"),
    (json.dumps(LEAN) + "\n" + json.dumps(LEAN) + "\n", "already listed at f:1"),
    (json.dumps(dict(LEAN, start=[1])) + "\n", r"f:1: 'start' must be \[line, column\]"),
    ("[1, 2]", r"f\[0\]: a theorem must be a JSON object"),
    ("a : p → \n", "f:1: bad formula"),
])
def test_bad_theorem_files_are_refused_with_the_place(text, message):
    with pytest.raises(TaskFileError, match=message):
        parse_tasks(text, "f")


# ------------------------------------------------------------------------------ backends

@pytest.fixture(scope="module")
def serial_records():
    report = prove_many(example_tasks(), search_options=NODE_BUDGET, output=Output(progress=False),
                        workers=Workers("serial"))
    return {r["name"]: r for r in report.records}


@pytest.mark.parametrize("backend, workers, reverse", [("process", 3, False), ("process", 2, True)])
def test_backends_give_the_same_records(serial_records, backend, workers, reverse):
    todo = example_tasks()[::-1] if reverse else example_tasks()
    report = prove_many(todo, search_options=NODE_BUDGET, output=Output(progress=False),
                        workers=Workers(backend, count=workers))
    got = {r["name"]: r for r in report.records}
    assert sorted(got) == sorted(serial_records)
    for name, record in got.items():
        assert comparable(record) == comparable(serial_records[name]), name
    assert report.summary.proved == len(got) and report.pass_rate == 1.0


@pytest.mark.parametrize("backend", ["serial", "process"])
def test_the_generator_is_made_once_per_worker(tmp_path, backend):
    from runner_helpers import CountingGeneratorFactory
    log = tmp_path / "made"
    report = prove_many(example_tasks()[:8], generator_factory=CountingGeneratorFactory(log),
                        search_options=NODE_BUDGET, output=Output(progress=False), workers=Workers(backend, count=2))
    assert report.summary.proved == 8
    makers = log.read_text().split()
    assert len(makers) == (1 if backend == "serial" else 2) and len(set(makers)) == len(makers)


def test_a_record_says_what_was_found(serial_records):
    r = serial_records["modus_tollens"]
    assert r["outcome"] == "proved" and r["error"] is None
    assert r["theorem"] == {"kind": "propositional", "name": "modus_tollens", "formula": "(p → q) → ¬q → ¬p"}
    from tarnwick.prover import PropositionalEnv, initial_state
    from lean_dojo import ProofFinished
    env, state = PropositionalEnv(), initial_state(r["theorem"]["formula"])
    for tactic in r["proof"]:
        state = env.run_tactic_stateless(state, tactic)
    assert isinstance(state, ProofFinished)
    stats = r["statistics"]
    assert set(stats) == {"iterations", "nodes", "tactic_runs", "generator_calls", "env_time", "generator_time",
                          "elapsed", "env_start", "cache_hits", "shortening_runs"}
    assert stats["tactic_runs"] > 0 and stats["generator_calls"] > 0
    assert 0 < stats["env_time"] + stats["generator_time"] <= stats["elapsed"]


BROKEN = """\
fine_1 : p → p
boom : crash → crash
fine_2 : p ∧ q → q ∧ p
killed : killme → killme
bad_start : p → p
raises : oops → oops
fine_3 : (p → q) → ¬q → ¬p
"""


@pytest.mark.parametrize("backend", ["process", "serial"])
def test_workers_that_die_or_fail_are_recorded_and_the_run_goes_on(tmp_path, backend):
    todo = tasks(BROKEN)
    if backend == "serial":  # a dying worker would end the test process itself
        todo = [t for t in todo if t.name not in ("boom", "killed")]
    report = prove_many(todo, PickyEnvFactory(), misbehaving_generator, NODE_BUDGET,
                        output=Output(tmp_path / "r.jsonl", progress=False), workers=Workers(backend, count=2))
    got = {r["name"]: r for r in report.records}
    assert sorted(got) == sorted(t.name for t in todo)
    expected = {"fine_1": "proved", "fine_2": "proved", "fine_3": "proved", "boom": "crashed", "killed": "crashed",
                "bad_start": "init_error", "raises": "error"}
    assert {n: r["outcome"] for n, r in got.items()} == {n: expected[n] for n in got}
    if backend == "process":
        assert got["boom"]["error"] == "the worker exited with status 3"
        assert got["killed"]["error"] == "the worker died (signal SIGKILL)"
    assert got["bad_start"]["error"] == "ConnectionError: cannot start bad_start"
    assert got["raises"]["error"].startswith("TypeError: the generator cannot read this state")
    assert "Traceback" in got["raises"]["traceback"]
    s = report.summary
    assert s.attempted == len(todo) - 1 and s.pass_rate == pytest.approx(3 / (len(todo) - 1))
    on_disk = read_results(tmp_path / "r.jsonl")
    assert not on_disk.skipped and [r["name"] for r in on_disk.records] == [r["name"] for r in report.records]


def test_a_worker_that_does_not_answer_is_killed(tmp_path):
    report = prove_many(tasks("stuck : hang → hang\nfine : p → p\n"), generator_factory=misbehaving_generator,
                        search_options=NODE_BUDGET, output=Output(progress=False),
                        workers=Workers(count=1, kill_after=1.5))
    got = {r["name"]: r for r in report.records}
    assert got["fine"]["outcome"] == "proved"
    assert got["stuck"]["outcome"] == "crashed"
    assert got["stuck"]["error"].startswith("the worker was killed: no answer 2 s after")


@pytest.mark.parametrize("backend", ["serial", "process"])
def test_a_generator_that_cannot_be_made_stops_the_run(backend):
    with pytest.raises(WorkerStartError, match="no model here"):
        prove_many(tasks("a : p → p\n"), generator_factory=failing_generator, output=Output(progress=False),
                   workers=Workers(backend, count=1))


def test_lean_theorems_where_leandojo_cannot_run_are_refused_before_the_run():
    import lean_dojo
    if hasattr(lean_dojo, "Dojo"):
        pytest.skip("LeanDojo is installed")
    lean = parse_tasks(json.dumps(LEAN) + "\n", "f")
    with pytest.raises(WorkerStartError, match="Lean theorems need"):
        prove_many(example_tasks() + lean, output=Output(progress=False), workers=Workers("serial"))


def test_bad_options_are_refused():
    with pytest.raises(ValueError, match="unknown search options: max_nodes"):
        prove_many(example_tasks(), search_options={"max_nodes": 3}, workers=Workers("serial"))
    with pytest.raises(ValueError, match="unknown backend"):
        prove_many(example_tasks(), workers=Workers("cluster"))
    with pytest.raises(ValueError, match="used twice"):
        prove_many([Task("a", "propositional", "p → p")] * 2, workers=Workers("serial"))


# ------------------------------------------------------------------------------ the results file

def test_resume_skips_finished_theorems_and_reruns_the_others(tmp_path):
    path = tmp_path / "r.jsonl"
    todo = tasks(BROKEN)
    first = prove_many(todo, PickyEnvFactory(), misbehaving_generator, NODE_BUDGET, output=Output(path, progress=False),
                       workers=Workers(count=3))
    assert len(first.records) == len(todo)
    with pytest.raises(ResultsFileError, match="already holds results"):
        prove_many(todo, PickyEnvFactory(), misbehaving_generator, NODE_BUDGET, output=Output(path, progress=False))
    with open(path, "ab") as f:  # the last line of a killed run, cut short
        f.write(b'{"name": "fine_3", "outc')
    second = prove_many(todo, PickyEnvFactory(), misbehaving_generator, NODE_BUDGET,
                        output=Output(path, mode="resume", progress=False), workers=Workers(count=3))
    assert sorted(r["name"] for r in second.records) == ["boom", "killed", "raises"]
    assert second.resumed == len(todo) - 3
    assert second.summary.total == len(todo) and second.summary.proved == 3
    read = read_results(path)
    assert len(read.runs) == 2 and len(read.skipped) == 1
    assert len(read.records) == len(todo) + 3

    header = read.runs[0]
    assert header["generator"] == "runner_helpers.misbehaving_generator"
    assert header["env"] == "PickyEnvFactory()" and header["search"] == dict(
        NODE_BUDGET, tactic_cache=100_000, max_rollout_depth=100, batch_size=1, num_tactics_to_expand=4,
        exploration_weight=0.5)
    with pytest.raises(ResultsFileError, match=r"other settings \(search: "):
        prove_many(todo, PickyEnvFactory(), misbehaving_generator, {"max_tree_nodes": 50},
                   output=Output(path, mode="resume", progress=False))
    again = prove_many(todo[:1], search_options=NODE_BUDGET, output=Output(path, mode="overwrite", progress=False),
                       workers=Workers("serial"))
    assert len(again.records) == 1 and len(read_results(path).records) == 1


def test_ctrl_c_leaves_a_results_file_that_resume_finishes(tmp_path):
    theorems = tmp_path / "t.txt"
    theorems.write_text("".join(f"t{i} : p ∧ q{i} → q{i} ∧ p\n" for i in range(8)), encoding="utf-8")
    results = tmp_path / "r.jsonl"
    command = [sys.executable, "-m", "tarnwick", "prove-many", str(theorems), "-o", str(results), "--workers", "2",
               "--nodes", "600", "--time", "120", "--generator", "runner_helpers:misbehaving_generator"]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]), TARNWICK_TEST_SLOW="0.1")
    # Run from a background job of a shell without job control, this process ignores SIGINT and
    # the command would inherit that: it gets the handling it has on a terminal.
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (results.exists() and len(read_results(results).records) >= 1):
        time.sleep(0.05)
    os.killpg(proc.pid, signal.SIGINT)  # what Ctrl-C on the terminal does
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert "interrupted" in err and "--resume" in err
    assert "pass rate" in out
    read = read_results(results)
    assert not read.skipped and 1 <= len(read.records) < 8
    assert all(r["outcome"] == "proved" for r in read.records)

    env["TARNWICK_TEST_SLOW"] = "0"
    done = subprocess.run(command + ["--resume"], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    names = [r["name"] for r in read_results(results).records]
    assert sorted(names) == [f"t{i}" for i in range(8)]


# ------------------------------------------------------------------------------ report

def test_report_lays_results_side_by_side(tmp_path):
    a, b = tmp_path / "a.jsonl", tmp_path / "b.jsonl"
    prove_many(tasks(BROKEN), PickyEnvFactory(), misbehaving_generator, NODE_BUDGET, output=Output(a, progress=False),
               workers=Workers(count=3))
    prove_many(tasks("x : p → p\ny : p ∨ ¬p\n"), search_options=NODE_BUDGET, output=Output(b, progress=False),
               workers=Workers("serial"))
    text = report_text([a, b])
    lines = {line.split("  ")[0]: line.split() for line in text.splitlines() if "  " in line}
    assert lines["proved"][-2:] == ["3", "2"]
    assert lines["crashed"][-2:] == ["2", "0"]
    assert "init_error (not in the pass rate)" in text
    assert "a: pass rate 50.0% (3 of 6 proved); 1 init error not counted" in text
    assert "b: pass rate 100.0% (2 of 2 proved)" in text
    costs = cactus_points({r["name"]: r for r in read_results(a).records}, "tactic_runs")
    assert len(costs) == 3 and costs == sorted(costs)


def test_cli_prove_many_and_report(tmp_path, capsys):
    from tarnwick.cli import main
    out_file = tmp_path / "r.jsonl"
    assert main(["prove-many", "--examples", "--only", "and_swap", "--only", "identity", "-o", str(out_file),
                 "--nodes", "500", "--backend", "serial"]) == 0
    out = capsys.readouterr().out
    assert "pass rate 100.0% (2 of 2 proved)" in out
    assert main(["prove-many", "--examples", "-o", str(out_file), "--backend", "serial"]) == 2
    assert "already holds results" in capsys.readouterr().err
    assert main(["prove-many", "--examples", "--only", "nope", "-o", str(tmp_path / "x.jsonl")]) == 2
    assert "no theorem named 'nope'" in capsys.readouterr().err
    assert main(["report", str(out_file)]) == 0
    assert "pass rate 100.0%" in capsys.readouterr().out
    assert main(["report", str(tmp_path / "missing.jsonl")]) == 2
    assert "cannot read" in capsys.readouterr().err


def test_cactus_plot(tmp_path):
    pytest.importorskip("matplotlib")
    from tarnwick.cli import main
    a = tmp_path / "a.jsonl"
    prove_many(example_tasks()[:6], search_options=NODE_BUDGET, output=Output(a, progress=False),
               workers=Workers("serial"))
    png = tmp_path / "cactus.png"
    for by in ("time", "tactic_runs"):
        assert main(["report", str(a), str(a), "--plot", str(png), "--by", by]) == 0
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_progress_bar_on_a_terminal_only(tmp_path):
    import io

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    for stream, shown in ((Terminal(), True), (io.StringIO(), False)):
        report = prove_many(example_tasks()[:3], search_options=NODE_BUDGET,
                            output=Output(progress=stream if shown else None), workers=Workers("serial"))
        text = stream.getvalue()
        if shown:
            assert "3/3 proved 3 failed 0 crashed 0" in text and text.endswith("\r\x1b[2K")
        else:
            assert text == ""
        assert report.summary.proved == 3
