"""Memory per node of a searched tree: the allocations traced while a search builds a
100,000-node tree, with the proof states made beforehand (so not counted), and where they go."""

import gc
import sys
import tracemalloc

import pytest

from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

from bench import synthetic as S
from bench.reference import PyGuidedRollout


def walk(root):
    seen, order = {id(root)}, [root]
    for n in order:
        for c in n.children:
            if id(c) not in seen:
                seen.add(id(c))
                order.append(c)
    return order


def breakdown(search):
    """Bytes per node by owner, from the sizes of the objects themselves."""
    nodes = walk(search.root)
    size = sys.getsizeof
    parts = {
        "Node": sum(size(n) for n in nodes),
        "parents list": sum(size(n.parents) for n in nodes),
        "(parent, action) links": sum(size(link) for n in nodes for link in n.parents),
        "children list": sum(size(n.children) for n in nodes),
        "untried_actions": sum(size(n.untried_actions) for n in nodes
                               if n.untried_actions is not None),
        "seen_states": size(search.seen_states),
    }
    return {k: v / len(nodes) for k, v in parts.items()}


@pytest.mark.parametrize("impl", ["native", "python"])
def bench_memory_per_node(impl, results, quick):
    nodes = 10_000 if quick else 100_000
    space = S.ProofSpace()
    env, gen = space.env(), space.generator()

    def make(cls):
        return cls(env, gen, max_tree_nodes=nodes, batch_size=1, max_time=0, max_rollout_depth=10)

    make(MCTS_GuidedRollout).search(space.root, **S.WHOLE_BUDGET)  # creates every state and cached result
    cls = MCTS_GuidedRollout if impl == "native" else PyGuidedRollout
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        search = make(cls)
        result = search.search(space.root, **S.WHOLE_BUDGET)
        search.virtual_losses = None
        del result
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    per_node = traced / search.node_count
    parts = breakdown(search)
    label = f"{impl}: {search.node_count:,}-node tree"
    results.memory.append((label, per_node, parts))
