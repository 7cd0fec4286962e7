"""The declared types of the runner's records and of what the search is given, held against real
runs and the package's own environments and generators."""

import json
import typing

import pytest

import tarnwick
from runner_helpers import PickyEnvFactory, misbehaving_generator
from tarnwick.protocols import Bindable, ProofEnvironment, Reseedable, TacticGenerator
from tarnwick.runner import Checkpoints, Evaluation, Output, Workers, parse_tasks, prove_many
from tarnwick.runner.records import STATISTICS, Attempt, Outcome, Record, Statistics

pytestmark = pytest.mark.our_base

THEOREMS = """\
fine_1 : p → p
fine_2 : p ∧ q → q ∧ p
hard : (p ↔ q) ↔ (q ↔ p) ∧ (p ∨ ¬p)
bad_start : p → p
raises : oops → oops
"""


def keys(typed_dict):
    return typed_dict.__required_keys__ | typed_dict.__optional_keys__


@pytest.mark.parametrize("attempts", [1, 2])
def test_records_of_a_run_hold_only_the_declared_keys_and_outcomes(tmp_path, attempts):
    todo = parse_tasks(THEOREMS, "t.txt", "text")
    results = tmp_path / "r.jsonl"
    report = prove_many(todo, PickyEnvFactory(), misbehaving_generator, {"max_tree_nodes": 40, "max_time": 60},
                        evaluation=Evaluation(attempts=attempts), output=Output(results, progress=False),
                        workers=Workers("serial"), checkpoints=Checkpoints(tmp_path / "ckpt"))
    written = [json.loads(line) for line in results.read_text().splitlines()][1:]  # after the run's line
    assert [r["name"] for r in written] == [r["name"] for r in report.records]
    outcomes = set(typing.get_args(Outcome))
    seen = set()
    for record in written:
        assert set(record) <= keys(Record), record["name"]
        assert record["outcome"] in outcomes
        seen.add(record["outcome"])
        assert set(record.get("statistics") or {}) <= keys(Statistics)
        for attempt in record.get("attempts", []):
            assert set(attempt) <= keys(Attempt)
            assert set(attempt.get("statistics") or {}) <= keys(Statistics)
    assert {"proved", "init_error", "error"} <= seen
    proved = next(r for r in written if r["outcome"] == "proved")
    # A search's statistics come in the order the records declare.
    assert [k for k in STATISTICS if k in proved["statistics"]] == list(proved["statistics"])


def test_the_package_s_environment_and_generators_meet_the_protocols():
    from runner_helpers import MisbehavingGenerator
    from tarnwick.generators import LeanDojoGeneratorAdapter

    env = tarnwick.PropositionalEnv()
    assert isinstance(env, ProofEnvironment) and not isinstance(env, TacticGenerator)
    for generator in (tarnwick.HeuristicTacticGenerator(), MisbehavingGenerator()):
        assert isinstance(generator, TacticGenerator) and isinstance(generator, Reseedable)
    assert isinstance(LeanDojoGeneratorAdapter, type) and issubclass(LeanDojoGeneratorAdapter, Bindable)
    assert not isinstance(object(), TacticGenerator)
    assert tarnwick.ProofEnvironment is ProofEnvironment and tarnwick.Record is Record
