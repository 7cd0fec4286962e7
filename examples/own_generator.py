"""A tactic generator of your own, searched with both searches of the package.

A generator is any object with three methods: ``generate_tactics(text, n)`` (rollouts),
``generate_tactics_with_probs(text, n)`` and ``generate_tactics_with_probs_batch(texts, n)``
(expansion). This one proposes a fixed list of tactics, more likely first, whatever the state;
the example prover's environment checks them.

    python examples/own_generator.py
"""

from tarnwick import BestFirstSearch, MCTS_GuidedRollout
from tarnwick.prover import PropositionalEnv, initial_state

TACTICS = [("intro h", 0.3), ("constructor", 0.2), ("assumption", 0.2), ("exact h.1", 0.1),
           ("exact h.2", 0.1), ("left", 0.05), ("right", 0.05)]


class FixedListGenerator:
    def generate_tactics_with_probs(self, text, n=8):
        return TACTICS[:n]

    def generate_tactics_with_probs_batch(self, texts, n=8):
        return [self.generate_tactics_with_probs(text, n) for text in texts]

    def generate_tactics(self, text, n=1):
        return [tactic for tactic, _ in TACTICS[:n]]


def main():
    theorem = "p ∧ q → q ∧ p"
    for search_class in (MCTS_GuidedRollout, BestFirstSearch):
        search = search_class(PropositionalEnv(), FixedListGenerator(), batch_size=1, max_tree_nodes=500,
                              max_time=60)
        result = search.search(initial_state(theorem))
        print(f"{search_class.__name__}: {result.outcome} {result.proof}")


if __name__ == "__main__":
    main()
