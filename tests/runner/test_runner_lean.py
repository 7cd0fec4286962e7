"""Lean theorems through the runner: the real ``Dojo`` of LeanDojo on the fake Lean REPL
(tarnwick.lean.fake), in this process and in worker processes. Skipped without LeanDojo."""

import json

import pytest

import tarnwick

_problem = getattr(tarnwick, "lean_dojo_problem", lambda: "tarnwick.lean is not there yet")()
if _problem is not None:
    pytest.skip(_problem, allow_module_level=True)

from leandojo_generator_helpers import AdaptedGeneratorFactory  # noqa: E402
from runner_helpers import RigLeanEnvFactory  # noqa: E402
from tarnwick.runner import Output, Workers, prove_many, read_tasks  # noqa: E402

pytestmark = pytest.mark.our_base


@pytest.fixture(scope="module")
def benchmark_file(tmp_path_factory):
    """A LeanDojo benchmark file of the rig's repository, with one theorem that is not there."""
    from tarnwick.lean.fake import FakeLean
    root = tmp_path_factory.mktemp("lean")
    with FakeLean(root) as rig:
        repo = rig.repo
        theorems = [{"url": repo.url, "commit": repo.commit, "file_path": "Example.lean", "full_name": name,
                     "start": [1, 0], "end": [1, 0], "traced_tactics": []}
                    for name in ("and_swap", "modus_tollens", "no_such_theorem")]
    path = root / "test.json"
    path.write_text(json.dumps(theorems), encoding="utf-8")
    return root, path


@pytest.mark.parametrize("backend", ["serial", "process"])
def test_lean_theorems_through_the_runner(benchmark_file, backend, tmp_path):
    root, path = benchmark_file
    tasks = read_tasks(path)
    assert [t.kind for t in tasks] == ["lean"] * 3
    report = prove_many(tasks, RigLeanEnvFactory(root, tactic_timeout=10), None,
                        {"max_tree_nodes": 300, "max_time": 120}, output=Output(tmp_path / "r.jsonl", progress=False),
                        workers=Workers(backend, count=2))
    got = {r["name"]: r for r in report.records}
    assert got["and_swap"]["outcome"] == "proved" and got["modus_tollens"]["outcome"] == "proved"
    assert got["and_swap"]["proof"] and got["and_swap"]["statistics"]["env_time"] > 0
    bad = got["no_such_theorem"]
    assert bad["outcome"] == "init_error"
    assert bad["error"].startswith("DojoInitError: Failed to locate the theorem")
    assert report.summary.attempted == 2 and report.pass_rate == 1.0


@pytest.mark.parametrize("backend", ["serial", "process"])
def test_a_leandojo_generator_is_told_each_theorem_it_proves(benchmark_file, backend, tmp_path):
    from lean_dojo import Pos

    root, _ = benchmark_file
    with open(root / "test.json", encoding="utf-8") as f:
        theorems = json.load(f)[:2]
    theorems[0]["start"], theorems[1]["start"] = [1, 0], [7, 2]
    path = tmp_path / "two.json"
    path.write_text(json.dumps(theorems), encoding="utf-8")
    generators = AdaptedGeneratorFactory(tmp_path / "told.jsonl")
    report = prove_many(path, RigLeanEnvFactory(root, tactic_timeout=10), generators,
                        {"max_tree_nodes": 300, "max_time": 120}, output=Output(tmp_path / "r.jsonl", progress=False),
                        workers=Workers(backend, count=2))
    assert sorted(r["outcome"] for r in report.records) == ["proved", "proved"]
    assert sorted(generators.seen()) == [("Example.lean", "and_swap", repr(Pos(1, 0))),
                                         ("Example.lean", "modus_tollens", repr(Pos(7, 2)))]
