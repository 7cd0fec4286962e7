"""The best-first search: the order it expands states in, merged states, budgets, the cache,
resuming, and its use through the runner and the command line."""

import json
import pickle

import pytest
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState

from conftest import ScriptedEnv, ScriptedGen, ts
from tarnwick.cli import main
from tarnwick.prover import PropositionalEnv, initial_state
from tarnwick.prover.generator import HeuristicTacticGenerator
from tarnwick.prover.theorems import load_examples
from tarnwick.runner import Checkpoints, Output, Task, Workers, example_tasks, prove_many, read_results
from tarnwick.runner.factories import PropositionalEnvFactory
from tarnwick.search import BestFirstSearch
from tarnwick.search.best_first import result_type

SearchResult = result_type()  # the base's, or a plain one on a base without it

# About 830 expansions for the best-first search with the heuristic generator.
LONG = "(p ∧ q → r) ∧ (r ∨ s → t) → p → q → t ∧ (s ∨ r)"


def replays(formula, proof):
    env, state = PropositionalEnv(), initial_state(formula)
    for tactic in proof:
        if not isinstance(state, TacticState):
            return False
        state = env.run_tactic_stateless(state, tactic)
    return isinstance(state, ProofFinished)


class CountingEnv(PropositionalEnv):
    def __init__(self):
        self.runs = 0

    def run_tactic_stateless(self, state, tactic):
        self.runs += 1
        return super().run_tactic_stateless(state, tactic)


class EndlessEnv:
    """Every tactic leads to a new state: a search here never ends by itself."""

    def run_tactic_stateless(self, state, tactic):
        return ts(f"{state.pp}/{tactic}")


class EndlessGen:
    def generate_tactics_with_probs(self, state_str, n):
        return [("a", 0.6), ("b", 0.4)][:n]

    def generate_tactics_with_probs_batch(self, state_strs, n):
        return [self.generate_tactics_with_probs(s, n) for s in state_strs]


@pytest.mark.parametrize("options", [{}, {"batch_size": 4}, {"length_normalization": 1.0},
                                     {"num_tactics_to_expand": 3}])
def test_proves_the_examples_with_proofs_that_replay(options):
    for theorem in load_examples():
        env = CountingEnv()
        search = BestFirstSearch(env, HeuristicTacticGenerator(seed=1), max_time=60, **options)
        r = search.search(initial_state(theorem.formula))
        assert type(r) is SearchResult
        assert r.outcome == "proved" and replays(theorem.formula, r.proof), (theorem.name, r)
        assert r.tactic_runs == env.runs and r.nodes == search.node_count
        assert 1 <= r.generator_calls <= r.iterations


@pytest.mark.parametrize("alpha, proof, asked", [
    # cumulative: Y (0.3) before X2 (0.5 * 0.5 = 0.25)
    (0.0, ["y", "done"], ["s", "X", "Y"]),
    # mean per tactic: X2 (log 0.25 / 2 = log 0.5) before Y (log 0.3)
    (1.0, ["x", "x2", "done"], ["s", "X", "X2"]),
])
def test_expands_the_best_state_by_log_probability(alpha, proof, asked):
    env = ScriptedEnv({("s", "x"): ts("X"), ("s", "y"): ts("Y"), ("X", "x2"): ts("X2"),
                       ("X2", "done"): ProofFinished(0), ("Y", "done"): ProofFinished(0)})
    gen = ScriptedGen({"s": [("x", 0.5), ("y", 0.3)], "X": [("x2", 0.5)], "X2": [("done", 1.0)],
                       "Y": [("done", 1.0)]})
    r = BestFirstSearch(env, gen, length_normalization=alpha).search(ts("s"))
    assert r.outcome == "proved" and r.proof == proof
    assert [c[1] for c in gen.calls] == asked and all(c[2] == 8 for c in gen.calls)


def test_equal_states_are_merged_and_take_the_better_path():
    env = ScriptedEnv({("s", "b"): ts("M"), ("s", "a"): ts("A"), ("A", "m"): ts("M"), ("A", "back"): ts("s"),
                       ("A", "again"): ts("M"), ("M", "fin"): ProofFinished(0)})
    # M is met first by 'b' (0.1), then by 'a', 'm' (0.9 * 0.5), before it is expanded.
    gen = ScriptedGen({"s": [("b", 0.1), ("a", 0.9)], "A": [("m", 0.5), ("back", 0.4), ("again", 0.1)],
                       "M": [("fin", 1.0)]})
    search = BestFirstSearch(env, gen)
    r = search.search(ts("s"))
    assert r.outcome == "proved" and r.proof == ["a", "m", "fin"]
    assert [c[1] for c in gen.calls] == ["s", "A", "M"]  # each state once; the way back to s is no new state
    assert r.nodes == 4 and sorted(search.seen_states) == ["A", "M", "s"]  # s, M, A, and the finished proof


@pytest.mark.parametrize("initial, outcome", [
    (ts("s"), "failed"),             # every tactic fails
    (ProofFinished(0), "proved"),
    (LeanError("bad"), "failed"),
    (ProofGivenUp(), "failed"),
])
def test_fails_when_nothing_is_left_to_expand(initial, outcome):
    env = ScriptedEnv({("s", "give up"): ProofGivenUp(), ("s", "go"): ts("t")})
    gen = ScriptedGen({"s": [("oops", 0.5), ("give up", 0.3), ("go", 0.2)], "t": []})
    r = BestFirstSearch(env, gen).search(initial)
    assert (r.outcome, r.proof) == (outcome, [])


@pytest.mark.parametrize("bad, error", [
    (dict(initial="p → p"), "needs a LeanDojo TacticState"),
    (dict(initial=None), "missing required argument 'initial_state'"),
    (dict(resume=True), "nothing to resume"),
    (dict(max_tactic_runs=-1), "max_tactic_runs must be 0"),
    (dict(progress=3), "progress must be callable"),
])
def test_bad_arguments_are_refused(bad, error):
    initial = bad.pop("initial", ts("s"))
    with pytest.raises((TypeError, ValueError), match=error):
        BestFirstSearch(EndlessEnv(), EndlessGen()).search(initial, **bad)


@pytest.mark.parametrize("setting, value", [("batch_size", 0), ("max_time", -1), ("length_normalization", -1),
                                            ("max_tree_nodes", 0), ("cache_size", -2)])
def test_bad_settings_are_refused(setting, value):
    with pytest.raises(ValueError, match=setting):
        BestFirstSearch(EndlessEnv(), EndlessGen(), **{setting: value})


@pytest.mark.parametrize("settings, budgets, outcome, spent", [
    ({"max_tree_nodes": 20}, {}, "out_of_nodes", ("nodes", 21)),  # checked between rounds: 19 + 2
    ({}, {"max_tactic_runs": 7}, "out_of_tactic_runs", ("tactic_runs", 7)),
    ({}, {"max_generator_calls": 3}, "out_of_generator_calls", ("generator_calls", 3)),
    ({"batch_size": 4}, {"max_generator_calls": 3}, "out_of_generator_calls", ("generator_calls", 3)),
    ({"max_time": 0.05, "max_tree_nodes": 10**9}, {}, "timeout", None),
])
def test_each_budget_ends_the_search_with_its_outcome(settings, budgets, outcome, spent):
    r = BestFirstSearch(EndlessEnv(), EndlessGen(), **settings).search(ts("s"), **budgets)
    assert r.outcome == outcome and r.proof == []
    if spent is not None:
        assert getattr(r, spent[0]) == spent[1]
    else:
        assert r.elapsed >= 0.05


def test_the_batched_call_expands_several_states_at_once():
    gen = ScriptedGen({"s": [("a", 0.5), ("b", 0.5)], "A": [("c", 1.0)], "B": [("d", 1.0)], "C": [("fin", 1.0)]})
    env = ScriptedEnv({("s", "a"): ts("A"), ("s", "b"): ts("B"), ("A", "c"): ts("C"), ("B", "d"): ts("D"),
                       ("C", "fin"): ProofFinished(0)})
    r = BestFirstSearch(env, gen, batch_size=2).search(ts("s"))
    assert r.outcome == "proved" and r.proof == ["a", "c", "fin"]
    assert gen.calls == [("probs", "s", 8), ("batch", ["A", "B"], 8), ("batch", ["C", "D"], 8)]
    assert r.generator_calls == 3 and r.iterations == 3


@pytest.mark.parametrize("batch", [
    lambda texts, n: [[("a", 0.5)]],   # one answer for two states
    lambda texts, n: [[("a",)], []],    # not a pair
])
def test_a_bad_batched_answer_is_refused(batch):
    gen = ScriptedGen({"s": [("a", 0.5), ("b", 0.5)]}, batch=batch)
    env = ScriptedEnv({("s", "a"): ts("A"), ("s", "b"): ts("B")})
    with pytest.raises(ValueError, match="generate_tactics_with_probs_batch returned 1 lists|pair"):
        BestFirstSearch(env, gen, batch_size=2).search(ts("s"))


@pytest.mark.parametrize("cache_size, runs, hits", [(100, 2, 2), (0, 4, 0)])
def test_a_pair_run_before_is_answered_by_the_cache(cache_size, runs, hits):
    env = ScriptedEnv({("s", "a"): ts("A"), ("s", "b"): LeanError("no"), ("A", "fin"): ProofFinished(0)})
    gen = ScriptedGen({"s": [("a", 0.4), ("b", 0.3), ("a", 0.2), ("b", 0.1)], "A": [("fin", 1.0)]})
    search = BestFirstSearch(env, gen, cache_size=cache_size)
    r = search.search(ts("s"))
    assert r.outcome == "proved" and r.proof == ["a", "fin"]
    assert len([c for c in env.calls if c[0].pp == "s"]) == runs and search.cache_hits == hits
    assert r.tactic_runs == runs + 1


def test_the_cache_stays_within_its_size():
    search = BestFirstSearch(EndlessEnv(), EndlessGen(), cache_size=5)
    assert search.search(ts("s"), max_tactic_runs=40).tactic_runs == 40
    assert len(search.cache) == 5


@pytest.mark.parametrize("via_pickle, step", [(False, 101), (True, 401)])
def test_a_search_resumed_in_steps_finds_what_one_search_finds(via_pickle, step):
    whole = BestFirstSearch(PropositionalEnv(), HeuristicTacticGenerator(), max_time=0).search(initial_state(LONG))
    gen = HeuristicTacticGenerator()  # the same random stream as the whole search's
    search = BestFirstSearch(PropositionalEnv(), gen, max_time=0)
    r = search.search(initial_state(LONG), max_tactic_runs=step)
    steps = 1
    while r.outcome == "out_of_tactic_runs":
        if via_pickle:
            search.env = search.transformer = None
            search = pickle.loads(pickle.dumps(search))
            search.env, search.transformer = PropositionalEnv(), gen
        r = search.search(resume=r, max_tactic_runs=step)
        steps += 1
    assert steps > 5 and r.outcome == "proved" and r.proof == whole.proof
    # a round cut short goes on with the generator's answer and the cache: nothing is asked twice
    assert (r.tactic_runs, r.generator_calls, r.nodes) == (whole.tactic_runs, whole.generator_calls, whole.nodes)
    assert r.iterations == whole.iterations + steps - 1


def test_progress_reports_the_statistics_so_far():
    seen = []
    r = BestFirstSearch(EndlessEnv(), EndlessGen()).search(ts("s"), progress=seen.append, progress_interval=0,
                                                           max_tactic_runs=10)
    assert [s.outcome for s in seen] == ["running"] * 5 and [s.tactic_runs for s in seen] == [2, 4, 6, 8, 10]
    assert all(type(s) is SearchResult for s in seen) and r.tactic_runs == 10


# ------------------------------------------------------------------------------ runner and cli

def test_the_runner_proves_with_it_in_worker_processes(tmp_path):
    report = prove_many(example_tasks(), search_class=BestFirstSearch,
                        search_options={"max_time": 60, "length_normalization": 0.5},
                        output=Output(tmp_path / "r.jsonl", progress=False), workers=Workers(count=2))
    assert report.summary.proved == len(example_tasks())
    for record in report.records:
        assert replays(record["theorem"]["formula"], record["proof"])
    header = read_results(tmp_path / "r.jsonl").runs[0]
    assert header["search_class"] == "tarnwick.search.best_first.BestFirstSearch"
    assert header["search"]["length_normalization"] == 0.5
    # the guided-rollout search's default settings are not given to another class
    assert not {"batch_size", "num_tactics_to_expand", "max_rollout_depth", "exploration_weight"} & set(
        header["search"])
    with pytest.raises(Exception, match="search_class: 'tarnwick.search.best_first.BestFirstSearch' before"):
        prove_many(example_tasks(), output=Output(tmp_path / "r.jsonl", mode="resume", progress=False),
                   workers=Workers("serial"))


@pytest.mark.our_base  # the default search runs through our base's loop
def test_a_results_file_resumes_with_the_default_search_named_or_not(tmp_path):
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
    results, serial = tmp_path / "r.jsonl", Workers("serial")
    prove_many(example_tasks()[:1], output=Output(results, progress=False), workers=serial)
    again = prove_many(example_tasks()[:2], search_class=MCTS_GuidedRollout,
                       output=Output(results, mode="resume", progress=False), workers=serial)
    assert again.resumed == 1 and len(again.records) == 1


def test_a_worker_killed_mid_search_continues_from_the_checkpoint(tmp_path, monkeypatch):
    from runner_helpers import misbehaving_generator
    monkeypatch.setenv("TARNWICK_TEST_DIE_ONCE", f"{tmp_path / 'died'}:300")
    monkeypatch.setenv("TARNWICK_TEST_SLOW", "0.001")
    todo = [Task("long_one", "propositional", formula=LONG)]
    options = {"max_time": 600, "batch_size": 1}
    run = dict(workers=Workers(count=1), checkpoints=Checkpoints(tmp_path / "ckpt", every=0.05),
               search_class=BestFirstSearch)
    results = tmp_path / "r.jsonl"
    first = prove_many(todo, PropositionalEnvFactory(), misbehaving_generator, options,
                       output=Output(results, progress=False), **run)
    assert [r["outcome"] for r in first.records] == ["crashed"]
    monkeypatch.setenv("TARNWICK_TEST_SLOW", "0")
    (record,) = prove_many(todo, PropositionalEnvFactory(), misbehaving_generator, options,
                           output=Output(results, mode="resume", progress=False), **run).records
    assert record["outcome"] == "proved" and replays(LONG, record["proof"])
    assert 0 < record["resumed_from"]["generator_calls"] < record["statistics"]["generator_calls"]
    assert record["resumed_from"]["nodes"] > 1


def test_prove_and_prove_many_take_search_best_first(tmp_path, capsys):
    assert main(["prove", "--search", "best-first", "--batch-size", "1", "--json", "p ∧ q → q ∧ p"]) == 0
    out = json.loads(capsys.readouterr().out)
    assert out["proved"] and replays("p ∧ q → q ∧ p", out["proof"])
    results = tmp_path / "r.jsonl"
    assert main(["prove-many", "--examples", "--search", "best-first", "--length-normalization", "1",
                 "--backend", "serial", "-o", str(results), "--no-progress"]) == 0
    header = read_results(results).runs[0]
    assert header["search_class"].endswith("BestFirstSearch") and header["search"]["length_normalization"] == 1.0


@pytest.mark.parametrize("args, message", [
    (["prove", "--length-normalization", "1", "p → p"], "applies to --search best-first only"),
    (["prove-many", "--examples", "--length-normalization", "1"], "applies to --search best-first only"),
    (["prove", "--search", "best-first", "--graph", "g.dot", "p → p"], "--graph draws the graph of the mcts search"),
    (["prove", "--search", "dfs", "p → p"], "invalid choice: 'dfs'"),
    (["prove-many", "--examples", "--search", "best-first", "--length-normalization", "-1"], "between 0 and 100"),
])
def test_bad_search_options_are_usage_errors(args, message, capsys):
    assert main(args) == 2
    assert message in capsys.readouterr().err
