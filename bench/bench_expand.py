"""Expansion of leaves with k tactics, a share of whose outcomes merge into existing nodes:
native, the bit-exact and the plain Python policies, and the floor (from C: the collaborator
calls, state keys, lookups, `Node(...)` or `add_parent`, and the scoring of the children), on the
same trees."""

import pytest

from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

from bench.conftest import measure
from bench.floors import load as floors
from bench.plain import PlainGuidedRollout
from bench.reference import PyGuidedRollout
from bench.trees import ExpansionProblem

TACTICS_PER_ROUND = 4096

# (k tactics, share of outcomes merged, size of the subtree below each merge target)
CASES = [
    (1, 0.0, 0),
    (8, 0.0, 0),
    (8, 0.25, 0),
    (32, 0.25, 0),
    (8, 0.25, 1000),
    (8, 0.25, 10_000),
]


def case_id(case):
    k, share, subtree = case
    name = f"k{k}-{int(share * 100)}pct"
    return f"{name}-subtrees{subtree}" if subtree else name


def case_name(op, k, share, subtree):
    name = f"{op}, k={k}, {int(share * 100)}% merged"
    if subtree:
        name += f" into {subtree}-node subtrees"
    return name


_problems = {}


def problem(k, share, subtree, quick):
    key = (k, share, subtree, quick)
    if key not in _problems:
        per_round = TACTICS_PER_ROUND // (4 if quick else 1)
        if subtree >= 10_000:
            # A quarter of the leaves: the merge targets are a quarter of the leaves too, so each
            # still takes the same number of merges per round, and a round's tree stays at a few
            # hundred thousand nodes instead of 1.3 million.
            per_round //= 4
        _problems[key] = ExpansionProblem(max(8, per_round // k), k, share, subtree)
    return _problems[key]


IMPLS = ["native", "python", "plain", "floor"]


def make(impl, p):
    cls = {"python": PyGuidedRollout, "plain": PlainGuidedRollout}.get(impl, MCTS_GuidedRollout)
    return cls(p.env, p.gen, num_tactics_to_expand=p.k, max_time=0)


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("k, share, subtree", CASES, ids=[case_id(c) for c in CASES])
def bench_expand(benchmark, k, share, subtree, impl, results, quick):
    p = problem(k, share, subtree, quick)
    search = make(impl, p)
    if impl == "floor":
        expand_all = floors().expand

        def target(leaves):
            expand_all(search, leaves, k)
    else:
        expand = search._expand

        def target(leaves):
            for leaf in leaves:
                expand(leaf)

    def setup():
        leaves, _ = p.fresh(search)
        return (leaves,)

    rounds = 3 if quick else (5 if impl in ("python", "plain") else 15)
    per_tactic = measure(benchmark, target, units=p.leaves * k, setup=setup, rounds=rounds)
    results.add("expand", case_name("_expand", k, share, subtree), "tactic", impl, per_tactic)


BATCH = 8


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("k, share", [(8, 0.25)], ids=lambda v: str(v))
def bench_expand_batch(benchmark, k, share, impl, results, quick):
    p = problem(k, share, 0, quick)
    search = make(impl, p)
    if impl == "floor":
        expand_batch_all = floors().expand_batch

        def target(leaves):
            expand_batch_all(search, leaves, k, BATCH)
    else:
        expand_batch = search._expand_batch

        def target(groups):
            for group in groups:
                expand_batch(group)

    def setup():
        leaves, _ = p.fresh(search)
        if impl == "floor":
            return (leaves,)
        return ([leaves[i:i + BATCH] for i in range(0, len(leaves), BATCH)],)

    rounds = 3 if quick else (5 if impl in ("python", "plain") else 15)
    per_tactic = measure(benchmark, target, units=p.leaves * k, setup=setup, rounds=rounds)
    results.add("expand", f"_expand_batch, {BATCH} leaves x k={k}, {int(share * 100)}% merged",
                "tactic", impl, per_tactic)
