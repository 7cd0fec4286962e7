"""The guided-rollout policy as plain, idiomatic Python: what a Python developer writes who wants
the behaviour but not its 32-bit arithmetic.

`PlainGuidedRollout` overrides the six operations like bench/reference.py does, but computes in
Python floats and ints (no rounding to 32 bits, no wrapping counts), picks the best child with
`max`, and checks merges for cycles by walking the expanded node's ancestors. Its choices can
differ from the native ones where 32-bit rounding decides a tie, so it is timed, not checked bit
for bit; on the benchmarks' trees it does the same work.
"""

from __future__ import annotations

import math

import tarnwick  # noqa: F401  (provides lean_dojo where LeanDojo is not installed)
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState

from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import Node
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout


def is_ancestor(candidate, node) -> bool:
    """Whether `candidate` is `node` or one of its ancestors (through every parent link)."""
    if candidate is node:
        return True
    seen = set()
    stack = [node]
    while stack:
        for parent, _action in stack.pop().parents:
            if parent is candidate:
                return True
            if id(parent) not in seen:
                seen.add(id(parent))
                stack.append(parent)
    return False


class PlainGuidedRollout(MCTS_GuidedRollout):
    """`MCTS_GuidedRollout` with all six operations in plain Python."""

    def _puct_score(self, node):
        parent = node.parent
        if parent is None:
            return 0.0
        v_loss = self._get_virtual_loss(node)
        visits = node.visit_count + v_loss
        q = node.max_value - v_loss / visits if visits else 0.0
        u = self.exploration_weight * node.prior_p * math.sqrt(parent.visit_count) / (visits + 1)
        return q + u

    def _get_best_child(self, node):
        if not node.children:
            raise ValueError("Node has no children")
        return max(node.children, key=self._puct_score)

    def _attach(self, node, tactic, prob, next_state):
        key = self._get_state_key(next_state)
        existing = self.seen_states.get(key) if key is not None else None
        if existing is not None:
            if not is_ancestor(existing, node):
                existing.add_parent(node, tactic)
                if existing not in node.children:
                    node.children.append(existing)
            return
        child = Node(next_state, parent=node, action=tactic)
        child.prior_p = prob
        node.children.append(child)
        self.node_count += 1
        if key is not None:
            self.seen_states[key] = child

    def _expand(self, node):
        state = node.state
        if not isinstance(state, TacticState):
            raise TypeError("Cannot expand a node without a TacticState.")
        for tactic, prob in self.transformer.generate_tactics_with_probs(
                state.pp, n=self.num_tactics_to_expand):
            self._attach(node, tactic, prob, self.env.run_tactic_stateless(state, tactic))
        node.untried_actions = []
        return self._get_best_child(node) if node.children else node

    def _expand_batch(self, nodes):
        selected = [n for n in nodes if isinstance(n.state, TacticState)]
        if not selected or self._is_timeout():
            return nodes
        answer = self.transformer.generate_tactics_with_probs_batch(
            [n.state.pp for n in selected], n=self.num_tactics_to_expand)
        if self._is_timeout():
            return nodes
        tasks = [(node, tactic, prob) for node, pairs in zip(selected, answer) for tactic, prob in pairs]
        outcomes = []
        for node, tactic, prob in tasks:
            if self._is_timeout():
                break
            outcomes.append((node, tactic, prob, self.env.run_tactic_stateless(node.state, tactic)))
        for node, tactic, prob, next_state in outcomes:
            self._attach(node, tactic, prob, next_state)
        for node in selected:
            node.untried_actions = []
        return [self._get_best_child(n) if n.children else n for n in nodes]

    def _simulate(self, node):
        if self._is_timeout():
            return 0.0
        state = node.state
        if isinstance(state, ProofFinished):
            return 1.0
        if not isinstance(state, TacticState):
            return -1.0
        for step in range(self.max_rollout_depth):
            if self._is_timeout():
                return 0.0
            tactic = self.transformer.generate_tactics(state.pp, n=1)[0]
            if self._is_timeout():
                return 0.0
            state = self.env.run_tactic_stateless(state, tactic)
            if isinstance(state, ProofFinished):
                return max(1.0 - 0.01 * (step + 1), 0.01)
            if isinstance(state, (LeanError, ProofGivenUp)) or not isinstance(state, TacticState):
                return -1.0
        return 0.0

    def _simulate_batch(self, nodes):
        return [self._simulate(n) for n in nodes]
