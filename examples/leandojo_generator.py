"""A generator written for LeanDojo's best-first prover, used by this package's searches.

Such a generator answers ``generate(state, file_path, theorem_full_name, theorem_pos,
num_samples)`` with (tactic, log-probability) pairs, from a plain or an ``async`` method, and wants
to know the theorem it is proving (a retrieval model looks premises up by file and position).
``LeanDojoGeneratorAdapter`` gives the search its three methods; the runner tells it each theorem
before its search (``bind``). This one is ``async``, proposes a fixed list of tactics, and prints
which theorem it was told the first time it hears of one.

    python examples/leandojo_generator.py
"""

import math

from tarnwick import LeanDojoGeneratorAdapter, Output, Workers, prove_many
from tarnwick.runner import Task

TACTICS = [("intro h", 0.4), ("constructor", 0.2), ("exact h.2", 0.1), ("exact h.1", 0.1), ("assumption", 0.1),
           ("left", 0.05), ("right", 0.05)]


class FixedListProver:
    """A stand-in for a retrieval-augmented model: it would look premises up by file and position."""

    def __init__(self):
        self.told = set()

    async def generate(self, state, file_path, theorem_full_name, theorem_pos, num_samples):
        if theorem_full_name not in self.told:
            self.told.add(theorem_full_name)
            # LeanDojo's Pos where LeanDojo is installed, a (line, column) pair on its stand-in
            line, column = getattr(theorem_pos, "line_nb", None), getattr(theorem_pos, "column_nb", None)
            if line is None:
                line, column = theorem_pos
            print(f"generating for {theorem_full_name} in {file_path}, line {line}, column {column}")
        return [(tactic, math.log(p)) for tactic, p in TACTICS[:num_samples]]


def generator_factory():
    return LeanDojoGeneratorAdapter(FixedListProver())


if __name__ == "__main__":
    # Theorems as a Lean runner knows them: a file, a full name and a position. Here they are
    # proved by the example prover's environment, which needs no Lean.
    theorems = [Task("Logic.and_swap", "propositional", formula="p ∧ q → q ∧ p", file_path="Logic.lean",
                     start=(3, 1)),
                Task("Logic.or_intro", "propositional", formula="p → p ∨ q", file_path="Logic.lean", start=(7, 1))]
    report = prove_many(theorems, generator_factory=generator_factory,
                        search_options={"num_tactics_to_expand": 8, "max_tree_nodes": 200, "max_time": 0},
                        output=Output(progress=False), workers=Workers("serial"))
    for record in report.records:
        print(f"{record['name']}: {record['outcome']} {record['proof']}")
