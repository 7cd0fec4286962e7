"""A run over a theorem set that stops and goes on: the results file resumes, and a search that
ran out of its budget of tactic runs continues from its checkpoint.

    python examples/resume_run.py
"""

import os
import tempfile

from tarnwick import MCTS_GuidedRollout, Output, Workers, prove_many
from tarnwick.prover import HeuristicTacticGenerator, PropositionalEnv, initial_state
from tarnwick.runner import checkpoint, example_tasks


class StopAfter:
    """Stands for Ctrl-C: interrupts the run once it has recorded ``count`` theorems."""

    def __init__(self, count):
        self.count = count

    def __call__(self, record):
        self.count -= 1
        if self.count == 0:
            raise KeyboardInterrupt


def results_file_resumed(folder):
    results = os.path.join(folder, "results.jsonl")
    options = {"max_tree_nodes": 2000, "batch_size": 1, "max_time": 0}
    tasks = example_tasks()[:6]
    first = prove_many(tasks, search_options=options, output=Output(results, progress=False, on_record=StopAfter(4)),
                       workers=Workers("serial"))
    print(f"first run: {len(first.records)} recorded, interrupted={first.interrupted}")
    second = prove_many(tasks, search_options=options, output=Output(results, mode="resume", progress=False),
                        workers=Workers("serial"))
    print(f"resumed: {second.resumed} kept, {len(second.records)} proved now, "
          f"{second.summary.proved} of {len(tasks)} proved in all")


def search_continued(folder):
    theorem = {"name": "de_morgan", "formula": "¬(p ∨ q) ↔ ¬p ∧ ¬q"}
    path = os.path.join(folder, "de_morgan.ckpt")
    search = MCTS_GuidedRollout(PropositionalEnv(), HeuristicTacticGenerator(seed=0), batch_size=1, max_time=0)
    result = search.search(initial_state(theorem["formula"]), max_tactic_runs=4)
    print(f"first search: {result.outcome} after {result.tactic_runs} tactic runs, {result.nodes} nodes")
    checkpoint.save(path, search, result, theorem=theorem)

    saved = checkpoint.load(path, theorem=theorem, env=PropositionalEnv(),
                            transformer=HeuristicTacticGenerator(seed=0))
    result = saved.search.search(resume=saved.search_result(), max_tactic_runs=1000)
    print(f"continued: {result.outcome} after {result.tactic_runs} tactic runs in all, proof {result.proof}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        results_file_resumed(folder)
        search_continued(folder)
