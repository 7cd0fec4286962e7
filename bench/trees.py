"""Trees and collaborators for the benchmarks of single operations.

Each builder makes the same tree for every implementation (a seeded generator drives every
choice), and hands back what both the native class and the pure-Python reference need.
"""

from __future__ import annotations

import operator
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


def best_child_floor(search, parents):
    """The Python-level work that scoring demands, driven from C: one `parent` lookup and one
    `_get_virtual_loss` call per child."""
    get_parent = operator.attrgetter("parent")
    get_loss = search._get_virtual_loss

    def floor():
        for p in parents:
            kids = p.children
            list(map(get_parent, kids))
            list(map(get_loss, kids))

    return floor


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

    def floor(self, search):
        """The Python-level work that expanding one leaf demands, with no bookkeeping around it:
        `pp`, one generator call, k environment calls, k state keys, one `Node(...)` per new
        child and one `add_parent` per merge, then the best-child floor over the children."""
        gen = self.gen.generate_tactics_with_probs
        run = self.env.run_tactic_stateless
        key = search._get_state_key
        get_parent = operator.attrgetter("parent")
        get_loss = search._get_virtual_loss
        n = self.k

        def expand_all(leaves):
            index = search.seen_states
            for leaf in leaves:
                state = leaf.state
                kids = []
                for tactic, _prob in gen(state.pp, n=n):
                    next_state = run(state, tactic)
                    k = key(next_state)
                    existing = index.get(k) if k is not None else None
                    if existing is not None:
                        existing.add_parent(leaf, tactic)
                        kids.append(existing)
                    else:
                        kids.append(Node(next_state, parent=leaf, action=tactic))
                list(map(get_parent, kids))
                list(map(get_loss, kids))

        return expand_all

    def batch_floor(self, search, batch: int):
        """The same for `_expand_batch` over groups of `batch` leaves: one generator call per
        group and the three deadline checks, the rest as for single expansions."""
        gen = self.gen.generate_tactics_with_probs_batch
        run = self.env.run_tactic_stateless
        key = search._get_state_key
        timeout = search._is_timeout
        get_parent = operator.attrgetter("parent")
        get_loss = search._get_virtual_loss
        n = self.k

        def expand_all(leaves):
            index = search.seen_states
            for g in range(0, len(leaves), batch):
                group = leaves[g:g + batch]
                timeout()
                answer = gen([leaf.state.pp for leaf in group], n=n)
                timeout()
                for leaf, pairs in zip(group, answer):
                    state = leaf.state
                    kids = []
                    for tactic, _prob in pairs:
                        timeout()
                        next_state = run(state, tactic)
                        k = key(next_state)
                        existing = index.get(k) if k is not None else None
                        if existing is not None:
                            existing.add_parent(leaf, tactic)
                            kids.append(existing)
                        else:
                            kids.append(Node(next_state, parent=leaf, action=tactic))
                    list(map(get_parent, kids))
                    list(map(get_loss, kids))

        return expand_all


# ---------------------------------------------------------------- rollouts


def rollout_floor(search, env, gen, start_states, depth: int):
    """The Python-level work of rollouts of `depth` steps: per rollout one deadline check, per
    step two checks, `pp`, one generator call and one environment call."""
    timeout = search._is_timeout
    run = env.run_tactic_stateless
    ask = gen.generate_tactics

    def floor():
        for state in start_states:
            timeout()
            for _ in range(depth):
                timeout()
                tactic = ask(state.pp, n=1)[0]
                timeout()
                state = run(state, tactic)

    return floor
