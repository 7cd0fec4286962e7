"""An evaluation on the offline rig: miniF2F-style statements, proved through LeanInteract's real
server on a fake Lean REPL, each proof written out as Lean source and checked in a fresh REPL,
graded as pass@1 and pass@2. Needs ``pip install 'tarnwick[repl]'``, not Lean.

    python examples/offline_evaluation.py
"""

import json
import os
import tempfile

from tarnwick import Evaluation, Output, Workers, prove_many
from tarnwick.runner import read_tasks
from tarnwick.runner.factories import FakeReplEnvFactory

HEADER = "import Mathlib\nimport Aesop\n\nset_option maxHeartbeats 400000\n\n"
STATEMENTS = [
    ("and_swap", "theorem and_swap (p q : Prop) : p ∧ q → q ∧ p := by\n"),
    ("modus_tollens", "theorem modus_tollens (p q : Prop) : (p → q) → ¬q → ¬p := by\n"),
    ("or_swap", "theorem or_swap (p q : Prop) : p ∨ q → q ∨ p := by\n"),
    ("not_a_theorem", "theorem not_a_theorem (p q : Prop) : p ∨ q → p := by\n"),
]


def main(folder):
    statements = os.path.join(folder, "statements.jsonl")
    with open(statements, "w", encoding="utf-8") as f:
        for name, statement in STATEMENTS:
            f.write(json.dumps({"name": name, "split": "test", "header": HEADER, "formal_statement": statement}) + "\n")

    report = prove_many(read_tasks(statements), FakeReplEnvFactory(root=os.path.join(folder, "rig")),
                        search_options={"max_tree_nodes": 300, "batch_size": 1, "max_time": 0},
                        evaluation=Evaluation(attempts=2, check_proofs=True),
                        output=Output(os.path.join(folder, "results.jsonl"), progress=False),
                        workers=Workers(count=2))
    for record in sorted(report.records, key=lambda r: r["name"]):
        print(f"{record['name']}: {record['outcome']}, checked={record.get('checked')}, "
              f"{len(record['attempts'])} attempt(s)")
    proved = next(r for r in report.records if r["name"] == "and_swap")
    print(proved["lean"], end="")
    s = report.summary
    print(f"pass@1 {s.pass_at(1):.2f}, pass@2 {s.pass_at(2):.2f}")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        main(folder)
