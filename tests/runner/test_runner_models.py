"""A trained model through the runner: the tiny T5 of tarnwick.generators.tiny, made once per
worker and reseeded per theorem, gives each theorem the same record whatever the worker ran
before, sampled rollouts included. (The same in worker processes; here in this process, since
importing torch and transformers in a fresh worker takes longer than the whole test.) Skipped
without torch and transformers."""

import os

import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

from tarnwick.generators.tiny import THEOREMS, train_tiny_t5  # noqa: E402
from tarnwick.runner import HFGeneratorFactory, Output, Task, Workers, prove_many  # noqa: E402

pytestmark = pytest.mark.our_base


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    saved_env, saved_threads = os.environ.get("HF_HUB_OFFLINE"), torch.get_num_threads()
    os.environ["HF_HUB_OFFLINE"] = "1"
    torch.set_num_threads(1)  # as in a worker process
    try:
        yield train_tiny_t5(tmp_path_factory.mktemp("tiny-t5"), steps=40)
    finally:
        torch.set_num_threads(saved_threads)
        if saved_env is None:
            os.environ.pop("HF_HUB_OFFLINE", None)
        else:
            os.environ["HF_HUB_OFFLINE"] = saved_env


def test_a_model_gives_each_theorem_the_same_record_whatever_ran_before(model_dir):
    tasks = [Task(f"t{i}", "propositional", formula=f) for i, f in enumerate(THEOREMS)]
    generator = HFGeneratorFactory(model_dir, (("rollout", "sample"), ("device", "cpu"), ("max_output_len", 24)))
    options = {"max_tree_nodes": 60, "max_time": 300, "batch_size": 2, "num_tactics_to_expand": 3,
               "max_rollout_depth": 4}
    runs = [prove_many(order, generator_factory=generator, search_options=options, output=Output(progress=False),
                       workers=Workers("serial")) for order in (tasks, tasks[::-1])]
    first, second = ({r["name"]: (r["outcome"], r["proof"], r["statistics"]["nodes"],
                                  r["statistics"]["generator_calls"]) for r in run.records} for run in runs)
    assert first == second
    assert sum(outcome == "proved" for outcome, *_ in first.values()) >= 2
