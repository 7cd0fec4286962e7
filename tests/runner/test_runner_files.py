"""The runner's results file under misuse: files that are not results files, a second run on a
file in use, runs that recorded nothing, theorems changed since their records, and records of
the wrong shape."""

import json
import os
import subprocess
import sys

import pytest

import tarnwick
from tarnwick.cli import main
from tarnwick.runner import Output, ResultsFileError, Workers, parse_tasks, prove_many, read_results
from tarnwick.exits import EXIT_CANNOT_RUN

pytestmark = pytest.mark.our_base

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the tests' root
SRC = os.path.dirname(os.path.dirname(tarnwick.__file__))
ENV = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]))
BUDGET = {"max_tree_nodes": 600, "max_time": 120}
LEAN = {"url": "https://example.org/repo", "commit": "abc123", "file_path": "Foo/Bar.lean", "full_name": "Foo.bar"}


def tasks(text):
    return parse_tasks(text, "t.txt", "text")


def prove(todo, path, mode="new"):
    return prove_many(todo, search_options=BUDGET, output=Output(path, mode=mode, progress=False),
                      workers=Workers("serial"))


# ------------------------------------------------------------------------------ what a results file may be

@pytest.mark.parametrize("kind", ["fifo", "pipe", "directory", "device"])
def test_a_results_path_that_is_not_a_regular_file_is_refused_at_once(tmp_path, kind):
    target = {"fifo": tmp_path / "fifo", "pipe": "/dev/stdout", "directory": tmp_path, "device": os.devnull}[kind]
    if kind == "fifo":
        os.mkfifo(target)  # no program reads it: opening it to read or write would wait for good
    command = [sys.executable, "-m", "tarnwick", "prove-many", "--examples", "-o", str(target),
               "--backend", "serial", "--no-progress"]
    done = subprocess.run(command, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    assert done.returncode == 2, done.stderr
    assert "a results file must be a regular file" in done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("content", [
    "t1 : p → p\nt2 : p ∧ q → q\n",                                # the example prover's theorem list
    json.dumps(LEAN) + "\n",                                       # a JSON-lines theorem file
    '{"note": "unrelated"}\n{"note": "also"}\n',                   # someone's notes.jsonl
])
@pytest.mark.parametrize("mode", ["new", "resume"])
def test_a_file_that_is_not_a_results_file_is_left_untouched(tmp_path, content, mode):
    path = tmp_path / "other.jsonl"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ResultsFileError, match="is not a results file"):
        prove(tasks("a : p → p\n"), path, mode)
    assert path.read_text(encoding="utf-8") == content


@pytest.mark.parametrize("flag", [[], ["--resume"], ["--overwrite"]])
def test_the_theorem_file_is_never_the_results_file(tmp_path, capsys, flag):
    theorems = tmp_path / "th.txt"
    theorems.write_text("a : p → p\n", encoding="utf-8")
    assert main(["prove-many", str(theorems), "-o", str(theorems), "--backend", "serial", "--no-progress"] + flag) == 2
    assert "th.txt" in capsys.readouterr().err
    assert theorems.read_text(encoding="utf-8") == "a : p → p\n"


# ------------------------------------------------------------------------------ one run at a time

HOLDER = """
import sys, time
from tarnwick.runner import ResultsFile
held = ResultsFile(sys.argv[1], "resume")
print("holding", flush=True)
time.sleep(600)
"""


def test_a_file_in_use_by_a_live_run_is_refused_until_that_run_dies(tmp_path):
    path = tmp_path / "r.jsonl"
    prove(tasks("a : p → p\n"), path)
    before = path.read_bytes()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], env=ENV, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        for mode in ("resume", "overwrite"):
            with pytest.raises(ResultsFileError, match="in use by another run"):
                prove(tasks("a : p → p\nb : q → q\n"), path, mode)
        assert path.read_bytes() == before  # an overwrite that was refused truncated nothing
    finally:
        holder.kill()
        holder.wait()
    report = prove(tasks("a : p → p\nb : q → q\n"), path, "resume")  # the lock died with its holder
    assert [r["name"] for r in report.records] == ["b"] and report.resumed == 1


# ------------------------------------------------------------------------------ runs that recorded nothing

@pytest.mark.parametrize("again", [[], ["--resume"]])
def test_a_run_whose_workers_never_started_does_not_bind_the_file(tmp_path, capsys, again):
    path = tmp_path / "r.jsonl"
    run = ["prove-many", "--examples", "--only", "identity", "-o", str(path), "--backend", "serial", "--no-progress"]
    assert main(run + ["--generator", "runner_helpers:failing_generator"]) == EXIT_CANNOT_RUN
    assert "no model here" in capsys.readouterr().err
    read = read_results(path)
    assert len(read.runs) == 1 and read.records == []
    assert main(run + again) == 0, capsys.readouterr().err  # another generator, the same file
    read = read_results(path)
    assert len(read.runs) == 2 and [r["outcome"] for r in read.records] == ["proved"]


# ------------------------------------------------------------------------------ resume and changed theorems

def test_resume_runs_again_a_theorem_changed_since_its_record(tmp_path, capsys):
    theorems, path = tmp_path / "th.txt", tmp_path / "r.jsonl"
    run = ["prove-many", str(theorems), "-o", str(path), "--backend", "serial", "--no-progress", "--nodes", "600"]
    theorems.write_text("t0 : p ∧ q → p\nt1 : p → q\n", encoding="utf-8")
    assert main(run) == 1
    assert {r["name"]: r["outcome"] for r in read_results(path).records}["t1"] != "proved"
    theorems.write_text("t0 : p ∧ q → p\nt1 : p → p\n", encoding="utf-8")  # t1 corrected
    capsys.readouterr()
    assert main(run + ["--resume"]) == 0
    captured = capsys.readouterr()
    assert "1 theorem changed since its record" in captured.err and "(t1)" in captured.err
    assert "1 theorem finished by an earlier run" in captured.out  # t0 is kept
    last = read_results(path).records[-1]
    assert (last["name"], last["outcome"], last["theorem"]["formula"]) == ("t1", "proved", "p → p")
    assert main(run + ["--resume"]) == 0
    assert "changed" not in capsys.readouterr().err


# ------------------------------------------------------------------------------ reading records back

def test_records_of_the_wrong_shape_are_skipped_with_a_note(tmp_path, capsys):
    path = tmp_path / "r.jsonl"
    prove(tasks("a : p → p\nb : q → q\n"), path)
    good = read_results(path).records[0]
    with open(path, "a", encoding="utf-8") as f:
        for statistics in ([1, 2, 3], 7, "fast"):
            f.write(json.dumps(dict(good, name=f"odd_{statistics!r}", statistics=statistics)) + "\n")
    plot = tmp_path / "cactus.png"
    args = ["report", str(path)] + (["--plot", str(plot)] if _have_matplotlib() else [])
    assert main(args) == 0
    out = capsys.readouterr().out
    assert "pass rate 100.0% (2 of 2 proved)" in out
    assert "skipped 3 unreadable or malformed lines (4, 5, 6)" in out
    assert not _have_matplotlib() or plot.read_bytes()[:4] == b"\x89PNG"


def _have_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True
