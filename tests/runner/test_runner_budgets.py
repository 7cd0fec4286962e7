"""Budgets in tactic runs and generator calls, and the loop's settings, from the runner and the
command line down to each theorem's search."""

import json

import pytest

from tarnwick.cli import main
from tarnwick.runner import Output, Workers, parse_tasks, prove_many
from tarnwick.runner.worker import split_options

pytestmark = pytest.mark.our_base

HARD = "t : (p ∧ q → r) ∧ (r ∨ s → t) → p → q → t ∧ (s ∨ r)\nu : (p ∧ q → r) ↔ (p → q → r)\n"


def run(tmp_path, options):
    report = prove_many(parse_tasks(HARD, "t.txt", "text"), search_options=options,
                        output=Output(tmp_path / "r.jsonl", progress=False), workers=Workers("serial"))
    return {r["name"]: r for r in report.records}


@pytest.mark.parametrize("budget, field, outcome", [
    ("max_tactic_runs", "tactic_runs", "out_of_tactic_runs"),
    ("max_generator_calls", "generator_calls", "out_of_generator_calls")])
def test_the_runner_passes_the_budgets_to_each_search(tmp_path, budget, field, outcome):
    records = run(tmp_path, {budget: 5, "keep_rollout_proofs": False, "max_time": 0})
    for r in records.values():
        assert r["outcome"] == outcome and r["statistics"][field] == 5, r


def test_a_theorem_out_of_its_budget_is_finished_for_resume(tmp_path):
    from tarnwick.runner.results import summary_table
    options = {"max_tactic_runs": 5, "keep_rollout_proofs": False, "max_time": 0}
    run(tmp_path, options)
    again = prove_many(parse_tasks(HARD, "t.txt", "text"), search_options=options,
                       output=Output(tmp_path / "r.jsonl", mode="resume", progress=False), workers=Workers("serial"))
    assert again.records == [] and again.resumed == 2
    assert again.summary.counts["out_of_tactic_runs"] == 2
    assert "out_of_tactic_runs" in summary_table([again.summary], ["r"])


def test_the_cache_is_on_in_the_runner_and_changes_no_record(tmp_path):
    (tmp_path / "on").mkdir()
    (tmp_path / "off").mkdir()
    on = run(tmp_path / "on", {"max_time": 0})
    off = run(tmp_path / "off", {"max_time": 0, "tactic_cache": 0})
    for name in on:
        a, b = on[name], off[name]
        assert a["outcome"] == b["outcome"] == "proved" and a["proof"] == b["proof"]
        assert b["statistics"]["cache_hits"] == 0
        assert a["statistics"]["tactic_runs"] + a["statistics"]["cache_hits"] == b["statistics"]["tactic_runs"]
    assert sum(r["statistics"]["cache_hits"] for r in on.values()) > 0


@pytest.mark.parametrize("options, message", [
    ({"max_tactic_runs": -1}, "max_tactic_runs must be a whole number from 0 up"),
    ({"tactic_cache": 1.5}, "tactic_cache must be a whole number from 0 up"),
    ({"max_runs": 3}, "unknown search options: max_runs"),
])
def test_bad_options_are_refused_before_anything_runs(tmp_path, options, message):
    with pytest.raises(ValueError, match=message):
        run(tmp_path, options)
    assert not (tmp_path / "r.jsonl").exists()


class NoLoopSettings:
    """A search class whose search() takes the budgets but none of our loop's settings."""

    def search(self, initial_state, *, progress=None, progress_interval=0.1, resume=False, max_tactic_runs=0,
               max_generator_calls=0):
        raise NotImplementedError


def test_options_are_split_between_the_constructor_and_search():
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

    options = {"max_time": 5, "batch_size": 2, "max_tactic_runs": 9, "max_generator_calls": 0, "tactic_cache": 10,
               "shorten_runs": 3}
    assert split_options(MCTS_GuidedRollout, options) == (
        {"max_time": 5, "batch_size": 2},
        {"max_tactic_runs": 9, "max_generator_calls": 0, "tactic_cache": 10, "shorten_runs": 3})
    assert split_options(NoLoopSettings, options)[1] == {"max_tactic_runs": 9, "max_generator_calls": 0}


@pytest.mark.parametrize("command", [
    ["prove", "--file", "{file}", "--json", "--no-progress"],
    ["prove-many", "{file}", "-o", "{out}", "--backend", "serial", "--no-progress"]])
@pytest.mark.parametrize("flag, outcome", [("--tactic-runs", "out_of_tactic_runs"),
                                           ("--generator-calls", "out_of_generator_calls")])
def test_the_budget_options_of_both_commands(tmp_path, capsys, command, flag, outcome):
    theorems = tmp_path / "t.txt"
    theorems.write_text("t : (p ∧ q → r) ∧ (r ∨ s → t) → p → q → t ∧ (s ∨ r)\n", encoding="utf-8")
    out = tmp_path / "r.jsonl"
    argv = [a.format(file=theorems, out=out) for a in command] + [flag, "1"]
    assert main(argv) == 1
    if command[0] == "prove":
        record = json.loads(capsys.readouterr().out.splitlines()[0])
        assert "raise it with " + flag in record["reason"]
    else:
        record = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines()][-1]
    assert record["outcome"] == outcome
    assert main(argv[:-2] + [flag, "-1"]) == 2
    assert "must be 0 or more" in capsys.readouterr().err
