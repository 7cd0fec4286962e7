"""Pickling and deep-copying graphs too deep for the default recursion limit."""

import io
import pickle
import sys

import pytest

from conftest import ts
from tarnwick.agent.mcts import pickling


@pytest.fixture
def deep(Policy, Node):
    """A search whose tree is one chain of 20,000 nodes, with a merged link every 100 nodes."""
    m = Policy(None, None)
    m.root = cur = Node(ts("0"))
    chain = [cur]
    for i in range(1, 20_000):
        child = Node(ts(str(i)), parent=cur, action=f"t{i}")
        cur.children.append(child)
        if i % 100 == 0:
            child.add_parent(chain[i - 50], "back")
            chain[i - 50].children.append(child)
        chain.append(child)
        cur = child
    m.node_count = len(chain)
    m.seen_states = {n.state.pp: n for n in chain}
    return m


def shape(m):
    n, depth, merged = m.root, 0, 0
    while n.children:
        n = n.children[0]
        depth += 1
        merged += len(n.parents) > 1
    return depth, merged, m.node_count, m.seen_states["19999"] is n


def test_plain_pickle_fails_cleanly_and_the_helpers_succeed(deep):
    with pytest.raises(RecursionError):
        pickle.dumps(deep)
    limit = sys.getrecursionlimit()
    restored = pickle.loads(pickling.dumps(deep, 5))
    assert shape(restored) == shape(deep) == (19_999, 199, 20_000, True)
    buffer = io.BytesIO()
    pickling.dump(deep, buffer, nodes=deep.node_count)
    assert shape(pickle.loads(buffer.getvalue())) == shape(deep)
    assert shape(pickling.deepcopy(deep)) == shape(deep)
    assert sys.getrecursionlimit() == limit


def test_errors_reach_the_caller():
    class Unpicklable:
        def __reduce__(self):
            raise ValueError("not today")

    with pytest.raises(ValueError, match="not today"):
        pickling.dumps(Unpicklable(), nodes=10)
