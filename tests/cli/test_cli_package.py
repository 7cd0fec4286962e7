"""The command line's package around the commands: one range per kind of number for the options
and for prove_many's Python arguments, the program's entry point, and which way cli and runner
import each other."""

import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

import tarnwick
from tarnwick.cli import main
from tarnwick.durations import format_duration
from tarnwick.runner.arguments import check_search_options

# (option of prove-many, prove_many's search option, a value, whether it is in range)
EDGES = [
    ("--nodes", "max_tree_nodes", 1, True), ("--nodes", "max_tree_nodes", 0, False),
    ("--nodes", "max_tree_nodes", 2**31 - 1, True), ("--nodes", "max_tree_nodes", 2**31, False),
    ("--depth", "max_rollout_depth", 0, True), ("--depth", "max_rollout_depth", 2**31, False),
    ("--time", "max_time", 0.0, True), ("--time", "max_time", 1e9, True), ("--time", "max_time", 1.5e9, False),
    ("--exploration", "exploration_weight", 3.4e38, True), ("--exploration", "exploration_weight", 1e39, False),
    ("--exploration", "exploration_weight", 0.0, False),
]


@pytest.mark.parametrize("option, key, value, allowed", EDGES)
def test_options_and_python_arguments_take_the_same_ranges(tmp_path, capsys, option, key, value, allowed):
    theorems = tmp_path / "t.txt"
    theorems.write_text("t : p → p\n", encoding="utf-8")
    # --only names no theorem: a value in range gets past the options to that usage error
    status = main(["prove-many", str(theorems), "-o", str(tmp_path / "r.jsonl"), "--only", "none",
                   option, repr(value)])
    err = capsys.readouterr().err
    assert status == 2
    assert ("no theorem named 'none'" in err) == allowed, err
    if allowed:
        check_search_options({key: value})
    else:
        with pytest.raises(ValueError, match=key):
            check_search_options({key: value})


@pytest.mark.parametrize("seconds, clock, precise", [
    (0.001, "0s", "less than 0.01 s"), (0.25, "0s", "0.25 s"), (12.34, "12s", "12.3 s"),
    (110, "1m50s", "110.0 s"), (7500, "2h05m", "7500.0 s"), (None, "?", "?"), (float("nan"), "?", "?"),
])
def test_durations(seconds, clock, precise):
    assert format_duration(seconds) == clock
    assert format_duration(seconds, "precise") == precise


def _program(code, *args):
    src = os.path.dirname(os.path.dirname(tarnwick.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [src, os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=120)


@pytest.mark.parametrize("args, status", [(["examples"], 0), (["prove", "p ∧"], 2), (["--bogus"], 2)])
def test_the_entry_point_exits_with_the_status_after_atexit_handlers(args, status):
    code = ("import atexit, sys\n"
            "atexit.register(lambda: print('handler ran', file=sys.stderr))\n"
            "sys.argv[0] = 'tarnwick'\n"
            "from tarnwick.cli import run\n"
            "run()\n")
    done = _program(code, *args)
    assert done.returncode == status, done.stderr
    assert done.stderr.endswith("handler ran\n")
    assert (done.stdout.count("\n") > 3) == (status == 0)


def test_main_returns_and_writes_to_the_streams_given(capsys):
    import io
    out, err = io.StringIO(), io.StringIO()
    assert main(["examples"], out=out, err=err) == 0
    assert main(["prove"], out=out, err=err) == 2
    assert out.getvalue().count("\n") > 3 and err.getvalue().startswith("tarnwick: error: give a formula")
    assert capsys.readouterr() == ("", "")


def _imported(path: Path):
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            yield node.module
        elif isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names)


@pytest.mark.parametrize("package", ["runner", "prover", "search"])
def test_lower_layers_do_not_import_the_command_line(package):
    root = Path(tarnwick.__file__).parent / package
    offending = [(p.name, m) for p in root.rglob("*.py") for m in _imported(p)
                 if m == "tarnwick.cli" or m.startswith("tarnwick.cli.")]
    assert offending == []


def test_no_argparse_is_left_in_the_runner():
    root = Path(tarnwick.__file__).parent / "runner"
    assert [p.name for p in root.rglob("*.py") if "argparse" in set(_imported(p))] == []
