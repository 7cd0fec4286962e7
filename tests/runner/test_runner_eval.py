"""Runs graded like published evaluations (attempts per theorem, pass@1 and pass@k, init errors
in the denominator on request, no rollouts), and theorems handed out longest first."""

import json

import pytest

from runner_helpers import PickyEnvFactory
from tarnwick.runner import Evaluation, Output, Task, Workers, example_tasks, prove_many, read_results, theorem_seed
from tarnwick.runner.order import expected_seconds, longest_first
from tarnwick.runner.report import report_text

pytestmark = pytest.mark.our_base

# Small enough that some examples fail at their first seed and are proved at a later one (with the
# proofs that rollouts find, every example is proved at once).
TIGHT = {"max_tree_nodes": 20, "batch_size": 1, "max_time": 120, "keep_rollout_proofs": False}
TIMES = ("env_time", "generator_time", "elapsed", "env_start")


def comparable(record):
    """A record without what depends on the machine's speed, its attempts too."""
    r = {k: v for k, v in record.items() if k != "traceback"}
    r["statistics"] = {k: v for k, v in (r.get("statistics") or {}).items() if k not in TIMES}
    if "attempts" in r:
        r["attempts"] = [comparable(a) for a in r["attempts"]]
    return r


def by_name(records):
    return {r["name"]: r for r in records}


@pytest.fixture(scope="module")
def single():
    return by_name(prove_many(example_tasks(), search_options=TIGHT, output=Output(progress=False),
                              workers=Workers("serial")).records)


@pytest.fixture(scope="module")
def four():
    return prove_many(example_tasks(), search_options=TIGHT, evaluation=Evaluation(attempts=4),
                      output=Output(progress=False), workers=Workers("serial"))


def test_attempts_stop_at_the_first_proof_and_each_is_in_the_record(single, four):
    records = by_name(four.records)
    later = 0
    for name, record in records.items():
        attempts = record["attempts"]
        assert [a["attempt"] for a in attempts] == list(range(len(attempts)))
        outcomes = [a["outcome"] for a in attempts]
        assert "proved" not in outcomes[:-1]
        assert outcomes[-1] == "proved" or len(attempts) == 4
        assert record["outcome"] == outcomes[-1] and record["proof"] == attempts[-1]["proof"]
        assert len({a["seed"] for a in attempts}) == len(attempts)
        # the first attempt is the search a run of one attempt makes
        assert attempts[0]["seed"] == record["seed"] == theorem_seed(name)
        first = comparable(attempts[0])
        assert {k: first[k] for k in ("outcome", "proof", "statistics")} == \
            {k: comparable(single[name])[k] for k in ("outcome", "proof", "statistics")}
        # the record's statistics are the sums over its attempts
        assert record["statistics"]["tactic_runs"] == sum(a["statistics"]["tactic_runs"] for a in attempts)
        later += outcomes[-1] == "proved" and len(attempts) > 1
    assert later >= 1
    s = four.summary
    assert s.attempts == 4 and s.proved_first == sum(r["outcome"] == "proved" for r in single.values())
    assert s.proved_first + later == s.proved


def test_attempts_agree_across_backends(four):
    records = prove_many(example_tasks(), search_options=TIGHT, evaluation=Evaluation(attempts=4),
                         output=Output(progress=False), workers=Workers(count=3)).records
    assert {n: comparable(r) for n, r in by_name(records).items()} == \
        {n: comparable(r) for n, r in by_name(four.records).items()}


@pytest.mark.parametrize("before", [1, 2])
def test_resume_makes_the_attempts_left(tmp_path, four, before):
    path = tmp_path / "r.jsonl"
    prove_many(example_tasks(), search_options=TIGHT, evaluation=Evaluation(attempts=before),
               output=Output(path, progress=False), workers=Workers("serial"))
    not_proved = {n for n, r in by_name(read_results(path).records).items() if r["outcome"] != "proved"}
    again = prove_many(example_tasks(), search_options=TIGHT, evaluation=Evaluation(attempts=4),
                       output=Output(path, mode="resume", progress=False), workers=Workers("serial"))
    expected = by_name(four.records)
    ran = {r["name"] for r in again.records}
    # proved theorems are finished; the others continue where the earlier run stopped
    assert ran == not_proved == {n for n, r in expected.items() if len(r["attempts"]) > before}
    assert {n: comparable(r) for n, r in by_name(again.records).items()} == \
        {n: comparable(expected[n]) for n in ran}
    assert again.summary.proved == four.summary.proved
    assert again.summary.proved_first == four.summary.proved_first
    # a further resume with as many attempts has nothing left to do
    done = prove_many(example_tasks(), search_options=TIGHT, evaluation=Evaluation(attempts=4),
                      output=Output(path, mode="resume", progress=False), workers=Workers("serial"))
    assert done.records == [] and done.resumed == len(expected)


def test_an_attempt_that_raises_ends_the_attempts_and_resume_runs_it_again(tmp_path):
    from runner_helpers import misbehaving_generator
    path = tmp_path / "r.jsonl"
    todo = [Task("raises", "propositional", formula="oops → oops")]
    (r,) = prove_many(todo, generator_factory=misbehaving_generator, search_options=TIGHT,
                      evaluation=Evaluation(attempts=3), output=Output(path, progress=False),
                      workers=Workers("serial")).records
    assert r["outcome"] == "error" and "cannot read this state" in r["error"] and "Traceback" in r["traceback"]
    assert [a["outcome"] for a in r["attempts"]] == ["error"]
    again = prove_many(todo, generator_factory=misbehaving_generator, search_options=TIGHT,
                       evaluation=Evaluation(attempts=3), output=Output(path, mode="resume", progress=False),
                       workers=Workers("serial"))
    assert again.resumed == 0 and [a["attempt"] for a in again.records[0]["attempts"]] == [0]


@pytest.mark.parametrize("attempts", [0, -1, 1.5, True, "2"])
def test_attempts_must_be_a_positive_whole_number(attempts):
    with pytest.raises(ValueError, match="attempts must be a whole number of at least 1"):
        prove_many(example_tasks()[:1], evaluation=Evaluation(attempts=attempts), output=Output(progress=False),
                   workers=Workers("serial"))


# ------------------------------------------------------------------------------ report

@pytest.fixture(scope="module")
def graded(tmp_path_factory):
    """A results file of two attempts per theorem, one theorem of which cannot start."""
    path = tmp_path_factory.mktemp("graded") / "g.jsonl"
    todo = example_tasks() + [Task("bad_env", "propositional", formula="p → p")]
    report = prove_many(todo, PickyEnvFactory(), search_options=TIGHT, evaluation=Evaluation(attempts=2),
                        output=Output(path, progress=False), workers=Workers("serial"))
    return path, report.summary


@pytest.mark.parametrize("count_init_errors, denominator, note", [
    (False, 18, "1 init error not counted (init errors are excluded from the denominator)"),
    (True, 19, "1 init error counted as not proved (init errors are counted in the denominator)"),
])
def test_report_gives_pass_at_1_and_pass_at_k(graded, count_init_errors, denominator, note):
    path, s = graded
    assert s.counts["init_error"] == 1 and s.proved_first < s.proved
    text = report_text([path], count_init_errors=count_init_errors)
    assert (f"pass@1 {100 * s.proved_first / denominator:.1f}% ({s.proved_first} of {denominator}), "
            f"pass@2 {100 * s.proved / denominator:.1f}% ({s.proved} of {denominator}); {note}") in text
    rows = {line.split("  ")[0]: line.split()[-1] for line in text.splitlines() if "  " in line}
    assert rows["pass@1"] == f"{100 * s.proved_first / denominator:.1f}%"
    assert rows["pass@2"] == f"{100 * s.proved / denominator:.1f}%"


def test_report_of_files_with_different_attempts(graded, tmp_path):
    path, s = graded
    one = tmp_path / "one.jsonl"
    prove_many(example_tasks(), search_options=TIGHT, output=Output(one, progress=False), workers=Workers("serial"))
    rows = {line.split("  ")[0]: line.split()[1:] for line in report_text([path, one]).splitlines() if "  " in line}
    # a run of one attempt: pass@k is pass@1; the k of each file is shown by its figure
    assert rows["pass@1"][0] == rows["pass@1"][1] == f"{100 * s.proved_first / 18:.1f}%"
    assert rows["pass@k"] == [f"{100 * s.proved / 18:.1f}%", "(k=2)", rows["pass@1"][1], "(k=1)"]


def test_cli_attempts_report_and_no_rollouts(tmp_path, capsys, graded):
    from tarnwick.cli import main
    out_file = tmp_path / "r.jsonl"
    assert main(["prove-many", "--examples", "--only", "and_swap", "--only", "identity", "-o", str(out_file),
                 "--nodes", "500", "--backend", "serial", "--attempts", "3", "--depth", "0"]) == 0
    assert "pass@1 100.0% (2 of 2), pass@3 100.0% (2 of 2)" in capsys.readouterr().out
    records = read_results(out_file).records
    assert all(len(r["attempts"]) == 1 for r in records)
    assert read_results(out_file).runs[0]["search"]["max_rollout_depth"] == 0
    assert main(["prove", "--depth", "0", "--no-progress", "(p → q) → ¬q → ¬p"]) == 0
    assert ":= by" in capsys.readouterr().out
    assert main(["report", "--count-init-errors", str(graded[0])]) == 0
    assert "init errors are counted in the denominator" in capsys.readouterr().out
    for args in (["prove-many", "--examples", "--attempts", "0"], ["prove", "p → p", "--depth", "-1"]):
        assert main(args) == 2
        assert "must be" in capsys.readouterr().err


# ------------------------------------------------------------------------------ order

T = [Task(n, "propositional", formula="p → p") for n in "abcdef"]


def record(name, elapsed, env_start=0.0, attempts=None):
    r = {"name": name, "outcome": "failed", "statistics": {"elapsed": elapsed, "env_start": env_start}}
    if attempts is not None:
        r["attempts"] = [{"outcome": "failed"}] * attempts
    return r


@pytest.mark.parametrize("records, left, order", [
    ({}, None, "abcdef"),
    # unknown ones first in the order given, then the known ones longest first
    ({"a": record("a", 1), "c": record("c", 5), "e": record("e", 3, 1.5)}, None, "bdfcea"),
    # equal times keep the order given; a record without a time is no record
    ({"b": record("b", 2), "d": record("d", 2), "f": {"name": "f", "statistics": None}}, None, "acefbd"),
    # a theorem with attempts left is expected to take its mean attempt times the attempts left
    ({"a": record("a", 4, attempts=2), "b": record("b", 3)}, {"a": 2}, "cdefab"),
    ({"a": record("a", 4, attempts=2), "b": record("b", 3)}, {"a": 1}, "cdefba"),
])
def test_longest_first(records, left, order):
    assert "".join(t.name for t in longest_first(T, expected_seconds(records, left))) == order


def test_theorems_are_handed_out_longest_first(tmp_path):
    earlier = tmp_path / "earlier.jsonl"
    tasks = example_tasks()[:6]
    times = {t.name: float(i) for i, t in enumerate(tasks) if i != 2}  # the third one is unknown
    earlier.write_text("".join(json.dumps(record(n, s)) + "\n" for n, s in times.items()), encoding="utf-8")
    expected = [tasks[2].name] + sorted(times, key=lambda n: -times[n])
    got = prove_many(tasks, search_options=TIGHT, output=Output(progress=False),
                     workers=Workers("serial", order_by=earlier))
    assert [r["name"] for r in got.records] == expected

    # resumed: the file's own records order the theorems it did not finish
    path = tmp_path / "r.jsonl"
    lines = [record(tasks[0].name, 1.0), record(tasks[1].name, 9.0)]
    for r in lines:
        r["outcome"] = "crashed"
    path.write_text("".join(json.dumps(r) + "\n" for r in lines), encoding="utf-8")
    got = prove_many(tasks, search_options=TIGHT, output=Output(path, mode="resume", progress=False),
                     workers=Workers("serial"))
    assert [r["name"] for r in got.records] == [t.name for t in tasks[2:]] + [tasks[1].name, tasks[0].name]
