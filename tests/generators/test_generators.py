"""Tactic generators for trained models: what needs neither torch nor a model.

The package imports without torch and transformers, a missing extra is reported with the way
to install it, bad model names fail before anything is loaded, beams are filtered into distinct
tactics best first, and LeanDojo-style generators (sync and async) are adapted to the search.
"""

import asyncio
import math
import pickle
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from tarnwick.generators import HFTacticGenerator, LeanDojoGeneratorAdapter, ModelLoadError
from tarnwick.generators.hf import distinct_best


def test_importing_the_package_loads_neither_torch_nor_transformers():
    code = ("import sys, tarnwick.generators, tarnwick.generators.hf, tarnwick.generators.tiny;"
            "heavy = [m for m in ('torch', 'transformers') if m in sys.modules];"
            "assert not heavy, heavy")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_a_missing_extra_says_how_to_install_it(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "transformers", None)  # `import transformers` now fails
    with pytest.raises(ImportError, match=r"pip install 'tarnwick\[hf\]'"):
        HFTacticGenerator(tmp_path)


@pytest.mark.parametrize("name, error, message", [
    ("./no/such/model", ModelLoadError, "no model directory"),
    ("/no/such/model", ModelLoadError, "no model directory"),
    ("~/no/such/model", ModelLoadError, "no model directory"),
    ("a/b/c", ModelLoadError, "no model directory"),
    ("", TypeError, "directory or a hub name"),
    (None, TypeError, "directory or a hub name"),
])
def test_names_that_lead_nowhere_fail_before_loading(name, error, message, monkeypatch):
    monkeypatch.setitem(sys.modules, "transformers", None)  # loading would fail differently
    with pytest.raises(error, match=message):
        HFTacticGenerator(name)


def test_a_file_is_no_model_directory(tmp_path):
    weights = tmp_path / "model.safetensors"
    weights.write_bytes(b"")
    with pytest.raises(ModelLoadError, match="is a file"):
        HFTacticGenerator(weights)


@pytest.mark.parametrize("kwargs", [
    {"num_beams": 0}, {"num_beams": 2.0}, {"max_input_len": 0}, {"max_output_len": -1},
    {"rollout": "beam"}, {"temperature": 0.0}, {"temperature": float("nan")},
    {"truncation_side": "middle"},
])
def test_bad_settings_are_refused(tmp_path, kwargs):
    with pytest.raises(ValueError):
        HFTacticGenerator(tmp_path, **kwargs)


@pytest.mark.parametrize("texts, scores, n, expected", [
    # best first, whatever order the beams came in; probability exp(score)
    (["b", "a", "c"], [-2.0, -1.0, -3.0], 3, [("a", -1.0), ("b", -2.0), ("c", -3.0)]),
    # stripped; empty and blank tactics dropped
    ([" a ", "", "  ", "b"], [-1.0, -0.5, -0.1, -2.0], 3, [("a", -1.0), ("b", -2.0)]),
    # of equal tactics the best-scored one stays, wherever it is
    (["a", "b", "a "], [-3.0, -2.0, -1.0], 3, [("a", -1.0), ("b", -2.0)]),
    # at most n, counted after filtering
    (["a", "a", "b", "c"], [-1.0, -1.5, -2.0, -3.0], 2, [("a", -1.0), ("b", -2.0)]),
    # equal scores keep the beam order
    (["x", "y"], [-1.0, -1.0], 2, [("x", -1.0), ("y", -1.0)]),
    ([], [], 4, []),
])
def test_beams_become_distinct_tactics_best_first(texts, scores, n, expected):
    assert distinct_best(texts, scores, n) == [(t, pytest.approx(math.exp(s))) for t, s in expected]


# ---------------------------------------------------------------- LeanDojo-style generators

THEOREM_POS = (12, 3)


class Theorem:
    """The two attributes of LeanDojo's Theorem that a generator is given."""

    def __init__(self, file_path, full_name):
        self.file_path, self.full_name = Path(file_path), full_name


class SyncGen:
    """A generator as written for LeanDojo's prover: (tactic, log-probability) pairs."""

    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    def generate(self, state, file_path, theorem_full_name, theorem_pos, num_samples):
        self.calls.append((state, file_path, theorem_full_name, theorem_pos, num_samples))
        return list(self.answers[state])[:num_samples]


class AsyncGen(SyncGen):
    """The same, async; records how many calls were in flight at once."""

    def __init__(self, answers):
        super().__init__(answers)
        self.in_flight = self.most_in_flight = 0
        self.threads = set()

    async def generate(self, state, file_path, theorem_full_name, theorem_pos, num_samples):
        self.in_flight += 1
        self.most_in_flight = max(self.most_in_flight, self.in_flight)
        self.threads.add(threading.get_ident())
        await asyncio.sleep(0.01)
        self.in_flight -= 1
        return SyncGen.generate(self, state, file_path, theorem_full_name, theorem_pos, num_samples)


ANSWERS = {
    "s1": [("intro h", -0.5), ("exact h", -0.1), ("simp", -2.0)],
    "s2": [("rfl", math.log(0.25))],
    "s3": [],
}


@pytest.fixture(params=[SyncGen, AsyncGen], ids=["sync", "async"])
def wrapped(request):
    return request.param(ANSWERS)


@pytest.fixture
def adapter(wrapped):
    return LeanDojoGeneratorAdapter(wrapped, Theorem("Foo/Bar.lean", "Foo.bar_baz"), THEOREM_POS)


def test_adapter_turns_log_probabilities_into_probabilities_best_first(adapter, wrapped):
    assert adapter.generate_tactics_with_probs("s1", n=3) == [
        ("exact h", pytest.approx(math.exp(-0.1))), ("intro h", pytest.approx(math.exp(-0.5))),
        ("simp", pytest.approx(math.exp(-2.0)))]
    assert adapter.generate_tactics_with_probs("s2", n=8) == [("rfl", pytest.approx(0.25))]
    assert adapter.generate_tactics("s1", n=2) == ["exact h", "intro h"]
    # the bound theorem goes with every call, and n becomes num_samples
    assert wrapped.calls == [("s1", Path("Foo/Bar.lean"), "Foo.bar_baz", THEOREM_POS, 3),
                             ("s2", Path("Foo/Bar.lean"), "Foo.bar_baz", THEOREM_POS, 8),
                             ("s1", Path("Foo/Bar.lean"), "Foo.bar_baz", THEOREM_POS, 2)]


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("pairs, order, probs", [
    # NaN ranks after every number, even -inf, and counts as probability 0.
    ([("a", NAN), ("b", -3.0), ("c", -0.1)], ["c", "b", "a"], [math.exp(-0.1), math.exp(-3.0), 0.0]),
    ([("a", NAN), ("b", -INF), ("c", NAN)], ["b", "a", "c"], [0.0, 0.0, 0.0]),
    # Above 0 (which exp overflows from 710 on) counts as probability 1 and keeps its place.
    ([("a", -0.5), ("b", 1000.0), ("c", 2.0), ("d", INF)], ["d", "b", "c", "a"], [1.0, 1.0, 1.0, math.exp(-0.5)]),
], ids=["nan-among-numbers", "nan-and-minus-infinity", "above-zero"])
def test_adapter_ranks_nan_last_and_never_overflows(wrapped, pairs, order, probs):
    adapter = LeanDojoGeneratorAdapter(type(wrapped)({"s": pairs}))
    got = adapter.generate_tactics_with_probs("s", n=8)
    assert [t for t, _ in got] == order and [p for _, p in got] == pytest.approx(probs)
    assert adapter.generate_tactics_with_probs_batch(["s"], n=8) == [got]
    assert adapter.generate_tactics("s", n=8) == order  # what a rollout runs first


def test_adapter_batch_answers_each_state_in_order(adapter, wrapped):
    answer = adapter.generate_tactics_with_probs_batch(["s2", "s3", "s1", "s2"], n=1)
    assert answer == [[("rfl", pytest.approx(0.25))], [], [("intro h", pytest.approx(math.exp(-0.5)))],
                      [("rfl", pytest.approx(0.25))]]
    assert [c[0] for c in wrapped.calls] == ["s2", "s3", "s1", "s2"]
    assert adapter.generate_tactics_with_probs_batch([], n=4) == []


def test_async_generator_runs_a_batch_concurrently_on_one_loop():
    gen = AsyncGen(ANSWERS)
    adapter = LeanDojoGeneratorAdapter(gen, theorem_full_name="t")
    adapter.generate_tactics_with_probs_batch(["s1", "s2", "s3"], n=2)
    adapter.for_theorem(theorem_full_name="u").generate_tactics("s1", n=1)
    assert gen.most_in_flight == 3
    assert len(gen.threads) == 1 and threading.get_ident() not in gen.threads


def test_async_generator_works_from_inside_a_running_loop():
    adapter = LeanDojoGeneratorAdapter(AsyncGen(ANSWERS))

    async def caller():  # e.g. a search started from async code, blocking its own loop
        return adapter.generate_tactics("s2", n=1)

    assert asyncio.run(caller()) == ["rfl"]


def test_adapter_binding():
    gen = SyncGen(ANSWERS)
    first = LeanDojoGeneratorAdapter(gen, Theorem("A.lean", "A.a"), (1, 1))
    renamed = LeanDojoGeneratorAdapter(gen, Theorem("A.lean", "A.a"), theorem_full_name="A.other")
    plain = LeanDojoGeneratorAdapter(gen)
    second = first.for_theorem(Theorem("B.lean", "B.b"), (2, 2))
    for a in (first, renamed, plain, second):
        a.generate_tactics("s2", n=1)
    assert [c[1:4] for c in gen.calls] == [(Path("A.lean"), "A.a", (1, 1)), (Path("A.lean"), "A.other", None),
                                           (None, None, None), (Path("B.lean"), "B.b", (2, 2))]
    assert second.generator is gen


@pytest.mark.our_base  # the search loop is our base's
def test_the_runner_binds_the_adapter_to_each_theorem(tmp_path):
    from leandojo_generator_helpers import AdaptedGeneratorFactory

    from tarnwick.runner import Output, Task, Workers, prove_many

    generators = AdaptedGeneratorFactory(tmp_path / "told.jsonl")
    tasks = [Task("t1", "propositional", formula="p → p"), Task("t2", "propositional", formula="p ∧ q → q")]
    report = prove_many(tasks, None, generators, {"max_time": 30}, output=Output(tmp_path / "r.jsonl", progress=False),
                        workers=Workers("serial"))
    assert [r["outcome"] for r in report.records] == ["proved", "proved"]
    assert generators.seen() == [(None, "t1", "None"), (None, "t2", "None")]


def test_bind_takes_a_lean_theorems_file_name_and_position():
    import tarnwick
    from tarnwick.runner import Task

    gen = SyncGen(ANSWERS)
    adapter = LeanDojoGeneratorAdapter(gen, Theorem("A.lean", "A.a"), (1, 1))
    lean = {"kind": "lean", "url": "u", "commit": "c", "file_path": "Foo/Bar.lean"}
    for name, start in [("Foo.bar", (3, 4)), ("Foo.baz", None)]:
        adapter.bind(Task(name, full_name=name, start=start, **lean))
        adapter.generate_tactics("s2", n=1)
    if tarnwick.USING_LEAN_DOJO_STANDIN:
        pos = (3, 4)
    else:
        from lean_dojo import Pos
        pos = Pos(3, 4)
    assert [c[1:4] for c in gen.calls] == [(Path("Foo/Bar.lean"), "Foo.bar", pos),
                                           (Path("Foo/Bar.lean"), "Foo.baz", None)]


@pytest.mark.parametrize("given, name", [
    (("lean", "Foo.and_swap"), "Foo.and_swap"),       # a Lean theorem: its full name
    (("propositional", None), "and_swap"),             # anything else: its name
    ("Nat.add_comm", "Nat.add_comm"),
])
def test_a_served_model_is_bound_to_the_theorem_the_runner_gives(given, name):
    pytest.importorskip("httpx")
    from tarnwick.generators import ServedTacticGenerator
    from tarnwick.runner import Task

    if isinstance(given, tuple):
        given = Task("and_swap", given[0], formula="p ∧ q → q ∧ p", full_name=given[1])
    gen = ServedTacticGenerator("http://127.0.0.1:9/v1", model="m", template="{name}: {state}")
    gen.bind(given)  # what the runner's workers call before each theorem
    assert gen.theorem_name == name and gen.format.render("⊢ p", gen.theorem_name) == f"{name}: ⊢ p"


def test_adapter_pickles_with_its_binding():
    adapter = LeanDojoGeneratorAdapter(AsyncGen(ANSWERS), Theorem("A.lean", "A.a"), (1, 1))
    adapter.generate_tactics("s1", n=1)  # the loop thread exists by now and must not be pickled
    copy = pickle.loads(pickle.dumps(adapter))
    assert copy.generate_tactics_with_probs("s2", n=1) == [("rfl", pytest.approx(0.25))]
    assert copy.generator.calls[-1][1:4] == (Path("A.lean"), "A.a", (1, 1))


def test_adapter_refuses_bad_input_and_passes_errors_through():
    with pytest.raises(TypeError, match="no generate"):
        LeanDojoGeneratorAdapter(object())
    adapter = LeanDojoGeneratorAdapter(SyncGen(ANSWERS))
    with pytest.raises(TypeError, match="its text"):
        adapter.generate_tactics_with_probs(None, n=1)
    with pytest.raises(ValueError, match="non-negative"):
        adapter.generate_tactics("s1", n=-1)
    with pytest.raises(KeyError):  # the generator's own failure, unchanged
        adapter.generate_tactics("unknown", n=1)
    with pytest.raises(KeyError):
        LeanDojoGeneratorAdapter(AsyncGen(ANSWERS)).generate_tactics_with_probs_batch(["s1", "unknown"], n=1)


@pytest.mark.our_base  # the search loop is our base's
def test_adapter_drives_a_search(Policy):
    from tarnwick.prover import PropositionalEnv, initial_state

    start = initial_state("p → p")
    after_intro = PropositionalEnv().run_tactic_stateless(start, "intro hp")
    gen = AsyncGen({start.pp: [("exact hp", -3.0), ("intro hp", -0.2)],
                    after_intro.pp: [("intro h", -1.0), ("exact hp", -0.1)]})
    result = Policy(PropositionalEnv(), LeanDojoGeneratorAdapter(gen, theorem_full_name="id"),
                    batch_size=1, max_time=30).search(start)
    assert (result.outcome, result.proof) == ("proved", ["intro hp", "exact hp"])
