"""Trees and collaborators for the benchmarks of single operations.

Each builder makes the same tree for every implementation (a seeded generator drives every
choice), and hands back what both the native class and the pure-Python reference need.
"""

from __future__ import annotations

import random

import tarnwick  # noqa: F401
from lean_dojo import TacticState
from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import Node

from .synthetic import FAILED

SEED = 20240611


def share_search_state(native, *others):
    """Makes the other search objects use the native one's virtual losses and state index, so
    that every implementation reads the same bookkeeping."""
    for o in others:
        o.virtual_losses = native.virtual_losses
        o.seen_states = native.seen_states
        o.exploration_weight = native.exploration_weight


# ---------------------------------------------------------------- tree policy


def scored_parents(search, children: int, parents: int, seed=SEED):
    """`parents` visited nodes with `children` children each, as a search leaves them: priors
    summing to one, a few visits and values per child, the parent's visits their sum plus one,
    and a virtual loss (1 to 3) on one child in eight, as on the paths of a batched search."""
    rng = random.Random(seed + children)
    out = []
    for p in range(parents):
        parent = Node(TacticState(f"p{p}", p))
        w = [rng.random() + 0.05 for _ in range(children)]
        total = sum(w)
        visits = 0
        for i in range(children):
            c = Node(TacticState(f"p{p}c{i}", i), parent=parent, action=f"t{i}")
            c.prior_p = w[i] / total
            c.visit_count = rng.randrange(0, 12)
            c.max_value = rng.uniform(-1.0, 1.0) if c.visit_count else 0.0
            visits += c.visit_count
            parent.children.append(c)
            if rng.randrange(8) == 0:
                search._add_virtual_loss(c, rng.randrange(1, 4))
        parent.visit_count = visits + 1
        out.append(parent)
    return out


# ---------------------------------------------------------------- expansion


class TableEnv:
    """Runs tactics from a table {tactic: result}; tactics are unique, so one lookup."""

    def __init__(self):
        self.table = {}

    def run_tactic_stateless(self, state, tactic):
        return self.table[tactic]


class TableGenerator:
    """Proposes tactics from a table {state text: [(tactic, prob), ...]}."""

    def __init__(self):
        self.probs = {}

    def generate_tactics_with_probs(self, state_str, n):
        return self.probs[state_str]

    def generate_tactics_with_probs_batch(self, state_strs, n):
        probs = self.probs
        return [probs[s] for s in state_strs]


class ExpansionProblem:
    """Leaves to expand, each with k tactics. A share of the outcomes of each leaf are states
    already held by other nodes (merged into them); one outcome in ten is a failure, the rest new
    states. The targets of merges are siblings of the leaves, each with a subtree of
    `target_subtree` nodes below it (what a merge has to be checked against)."""

    def __init__(self, leaves: int, k: int, merge_share: float, target_subtree: int = 0,
                 seed=SEED):
        rng = random.Random(seed + 31 * k + int(merge_share * 100) + target_subtree)
        self.leaves, self.k = leaves, k
        self.env, self.gen = TableEnv(), TableGenerator()
        self.leaf_states = [TacticState(f"leaf{i}", i) for i in range(leaves)]
        self.pool_states = [TacticState(f"pool{j}", j) for j in range(max(4, leaves // 4))]
        merges = round(k * merge_share)
        self.merged = self.created = 0
        for i, s in enumerate(self.leaf_states):
            w = [rng.random() + 0.05 for _ in range(k)]
            total = sum(w)
            pairs = []
            kinds = ["merge"] * merges + ["new"] * (k - merges)
            rng.shuffle(kinds)
            for j in range(k):
                tactic = f"L{i}t{j}"
                pairs.append((tactic, w[j] / total))
                if kinds[j] == "merge":
                    pool = self.pool_states[rng.randrange(len(self.pool_states))]
                    result = TacticState(pool.pp, -1)  # an equal state, as Lean returns it
                    self.merged += 1
                elif rng.randrange(10) == 0:
                    result = FAILED
                    self.created += 1
                else:
                    result = TacticState(f"L{i}s{j}", j)
                    self.created += 1
                self.env.table[tactic] = result
            self.gen.probs[s.pp] = pairs
        self.target_subtree = target_subtree
        self._subtree_states = [TacticState(f"sub{j}", j) for j in range(target_subtree)]

    def fresh(self, *searches):
        """A fresh tree for one round: the leaves and the merge targets under one visited root,
        the targets registered in a new state index shared by all `searches`. Returns the
        leaves."""
        root = Node(TacticState("root", 0))
        root.visit_count = self.leaves + 1
        leaves = []
        index = {}
        for s in self.pool_states:
            target = Node(s, parent=root, action="m")
            target.prior_p = 0.01
            root.children.append(target)
            index[s.pp] = target
            # A chain below the target: the size of the subtree that a merge is checked against.
            node = target
            for st in self._subtree_states:
                child = Node(st, parent=node, action="x")
                node.children.append(child)
                node = child
        for s in self.leaf_states:
            leaf = Node(s, parent=root, action="l")
            leaf.visit_count = 1
            root.children.append(leaf)
            index[s.pp] = leaf
            leaves.append(leaf)
        for search in searches:
            search.seen_states = index
            search.node_count = len(index)
        return leaves, root
