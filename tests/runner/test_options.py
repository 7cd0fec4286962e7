"""prove_many's option groups, and the keywords of earlier versions that still reach them."""

import json
import pickle
import warnings

import pytest

from tarnwick.runner import Checkpoints, Evaluation, Output, Workers, example_tasks, prove_many

BUDGET = {"max_tree_nodes": 300, "max_time": 60}


def run_lines(path):
    """What a results file says of its runs and theorems, but for the times."""
    lines = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]
    for line in lines:
        line.get("run", {}).pop("started", None)
        for key in ("time", "statistics", "attempts"):
            line.pop(key, None)
    return lines


@pytest.mark.parametrize("earlier, groups", [
    ({"backend": "serial", "seed": 3, "attempts": 2, "kill_after": 50, "progress": False},
     {"workers": Workers("serial", kill_after=50), "evaluation": Evaluation(seed=3, attempts=2),
      "output": Output(progress=False)}),
    ({"workers": 2, "start_method": "spawn", "kill_after": None, "progress": False},
     {"workers": Workers(count=2, kill_after=None, options={"start_method": "spawn"}),
      "output": Output(progress=False)}),
    ({"backend": "serial", "checkpoint_dir": "ckpt", "checkpoint_every": 5, "progress": False, "overwrite": True},
     {"workers": Workers("serial"), "checkpoints": Checkpoints("ckpt", every=5),
      "output": Output(mode="overwrite", progress=False)}),
], ids=["serial", "process", "checkpoints"])
def test_the_keywords_of_earlier_versions_run_as_their_groups(tmp_path, monkeypatch, earlier, groups):
    monkeypatch.chdir(tmp_path)
    old, new = tmp_path / "old.jsonl", tmp_path / "new.jsonl"
    with pytest.warns(DeprecationWarning, match="prove_many's keywords .* are deprecated: give ") as caught:
        prove_many(example_tasks()[:3], search_options=BUDGET, results=old, **earlier)
    assert caught[0].filename == __file__  # the warning points at the call
    for name in {"workers", "evaluation", "output", "checkpoints"} & set(groups):
        assert f"{name}={type(groups[name]).__name__}(...)" in str(caught[0].message)
    output = groups.pop("output")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        prove_many(example_tasks()[:3], search_options=BUDGET,
                   output=Output(new, mode=output.mode, progress=output.progress), **groups)
    assert run_lines(old) == run_lines(new)


def test_resume_as_a_keyword_resumes(tmp_path):
    path = tmp_path / "r.jsonl"
    prove_many(example_tasks()[:2], search_options=BUDGET, output=Output(path, progress=False),
               workers=Workers("serial"))
    with pytest.warns(DeprecationWarning):
        again = prove_many(example_tasks()[:3], search_options=BUDGET, results=path, resume=True, backend="serial",
                           progress=False)
    assert again.resumed == 2 and [r["name"] for r in again.records] == [example_tasks()[2].name]


@pytest.mark.parametrize("arguments, error, message", [
    ({"results": "r.jsonl", "output": Output(progress=False)}, TypeError,
     r"results= and output= were both given; give results as Output's results"),
    ({"backend": "serial", "workers": Workers("serial")}, TypeError, "backend= and workers= were both given"),
    ({"seed": 1, "evaluation": Evaluation()}, TypeError, "seed= and evaluation= were both given"),
    ({"checkpoint_dir": "c", "checkpoints": Checkpoints("c")}, TypeError, "checkpoint_dir= and checkpoints="),
    ({"address": "auto", "workers": Workers("ray")}, TypeError,
     r"unknown keywords of prove_many: address \(the backend's options are Workers.options\)"),
    ({"resume": True, "overwrite": True, "results": "r.jsonl"}, ValueError, "resume and overwrite exclude each other"),
    ({"resume": "yes", "results": "r.jsonl"}, TypeError, "resume must be True or False"),
    ({"checkpoint_every": 0}, ValueError, "checkpoint_every must be"),
    ({"workers": 0}, ValueError, "Workers.count must be 1 or more"),
])
def test_earlier_keywords_that_clash_or_are_wrong_are_refused(tmp_path, monkeypatch, arguments, error, message):
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(error, match=message):
            prove_many(example_tasks()[:1], **arguments)
    assert list(tmp_path.iterdir()) == []


def test_groups_are_values_that_pickle():
    given = {"address": "auto"}
    groups = [Workers("ray", 4, options=given), Evaluation(attempts=3), Output("r.jsonl", mode="resume"),
              Checkpoints("ckpt", every=5)]
    given["address"] = "elsewhere"  # the group keeps what it was given
    assert groups[0] == Workers("ray", 4, options={"address": "auto"}) != Workers("ray", 4)
    assert [pickle.loads(pickle.dumps(g)) for g in groups] == groups and len(set(groups)) == 4
    with pytest.raises(AttributeError):
        groups[0].count = 5
