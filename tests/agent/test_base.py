"""Our search base: Node, BaseMCTS and their operations (choices of our own C++ base)."""

import time

import pytest
from lean_dojo import LeanError, ProofFinished, ProofGivenUp

from conftest import make_child, ts

pytestmark = pytest.mark.our_base


@pytest.fixture
def base(mcts_modules):
    return mcts_modules[0]


@pytest.fixture
def mcts(base, env, gen):
    return base.BaseMCTS(env, gen)


# ---------------------------------------------------------------- Node

@pytest.mark.parametrize("state, terminal", [
    (ts("p"), False),
    (ProofFinished(1), True),
    (LeanError("no"), True),
    (ProofGivenUp(), True),
    (None, True),
])
def test_node_construction(Node, state, terminal):
    n = Node(state)
    assert n.state is state and n.is_terminal is terminal
    assert n.parents == [] and n.parent is None and n.children == []
    assert (n.visit_count, n.max_value, n.prior_p) == (0, 0.0, 0.0)
    assert n.untried_actions is None and n.encoder_features is None and n.action is None


def test_node_links(Node):
    root = Node(ts("r"))
    a = Node(ts("a"), parent=root, action="t1")
    assert a.parents == [(root, "t1")] and a.parent is root and a.action == "t1"
    other = Node(ts("o"))
    a.add_parent(other, "t2")
    a.add_parent(root)  # the same parent again, without an action: every link is recorded
    assert a.parents == [(root, "t1"), (other, "t2"), (root, None)]
    assert a.parent is root and a.get_parent() is root
    a.parents = None
    assert a.parent is None
    a.add_parent(other, "t3")
    assert a.parents == [(other, "t3")]
    with pytest.raises(TypeError, match="Argument 'parent' has incorrect type"):
        a.add_parent(None)
    with pytest.raises(TypeError, match="Argument 'parent' has incorrect type"):
        Node(ts("x"), parent="root")


def test_node_value_and_expansion_flag(Node):
    n = Node(ts("p"))
    n.max_value = 0.5
    assert n.value() == 0.0  # never visited
    n.visit_count = 2
    assert n.value() == 0.5
    assert not n.is_fully_expanded()  # never expanded: untried_actions is None
    n.untried_actions = ["intro"]
    assert not n.is_fully_expanded()
    n.untried_actions = []
    assert n.is_fully_expanded()


def test_malformed_parents_are_reported(Node):
    n = Node(ts("p"))
    n.parents = ["not a pair"]
    with pytest.raises(TypeError, match=r"\(parent, action\) pairs"):
        _ = n.parent


# ---------------------------------------------------------------- BaseMCTS

def test_base_initialiser(base, env, gen):
    m = base.BaseMCTS(env, gen)
    assert (m.max_tree_nodes, m.batch_size, m.num_tactics_to_expand, m.max_rollout_depth) == \
        (10000, 8, 8, 30)
    assert m.max_time == 300.0 and m.node_count == 0
    assert m.virtual_losses == {} and m.seen_states == {} and m.root is None
    m = base.BaseMCTS(env, gen, max_time=2.5, max_tree_nodes=7.9)
    assert m.max_time == 2.5 and m.max_tree_nodes == 7
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        base.BaseMCTS(env, gen, extra=1)


def test_timeout(mcts):
    assert not mcts._is_timeout()  # no deadline
    mcts._search_deadline = time.monotonic() - 1
    assert mcts._is_timeout()
    mcts._search_deadline = time.monotonic() + 60
    assert not mcts._is_timeout()


def test_virtual_losses(mcts, Node):
    a, b = Node(ts("a")), Node(ts("b"))
    assert mcts._get_virtual_loss(a) == 0
    mcts._add_virtual_loss(a)
    mcts._add_virtual_loss(a, 3)
    mcts._add_virtual_loss(node=b, loss=2)
    assert (mcts._get_virtual_loss(a), mcts._get_virtual_loss(b)) == (4, 2)
    mcts._remove_virtual_loss(a, 3)
    mcts._remove_virtual_loss(b, 5)  # below zero: the entry goes
    assert mcts.virtual_losses == {a: 1}
    mcts._remove_virtual_loss(a)
    assert mcts.virtual_losses == {}
    mcts.virtual_losses = None
    assert mcts._get_virtual_loss(a) == 0
    mcts._add_virtual_loss(a)
    assert mcts.virtual_losses == {a: 1}
    with pytest.raises(TypeError, match=r"takes at most 2 positional arguments \(3 given\)"):
        mcts._add_virtual_loss(a, 1, 2)
    with pytest.raises(TypeError, match="Argument 'node' has incorrect type"):
        mcts._add_virtual_loss(None)


@pytest.mark.parametrize("stored, change, loss, left", [
    (2**63 - 1, "_add_virtual_loss", 1, 2**63),        # past 64 bits: exact, never wrapped
    (2**70, "_add_virtual_loss", 5, 2**70 + 5),
    (-2**63, "_remove_virtual_loss", 5, None),         # at or below zero: the entry goes
    (-2**63, "_add_virtual_loss", -1, None),
    (2**64, "_remove_virtual_loss", 2**31 - 1, 2**64 - 2**31 + 1),
    (1, "_remove_virtual_loss", -2**31, 2**31 + 1),    # removing INT_MIN adds 2**31
    (3.9, "_add_virtual_loss", 1, 4),                  # the integer conversion, as for loss
])
def test_virtual_losses_keep_python_integer_semantics(mcts, Node, stored, change, loss, left):
    a = Node(ts("a"))
    mcts.virtual_losses = {a: stored}
    getattr(mcts, change)(a, loss)
    assert mcts.virtual_losses == ({} if left is None else {a: left})
    if left is not None and left > 2**31 - 1:
        with pytest.raises(OverflowError, match="value too large to convert to int"):
            mcts._get_virtual_loss(a)


def test_state_keys(mcts):
    assert mcts._get_state_key(ts("a ⊢ b")) == "a ⊢ b"
    for state in (ProofFinished(0), LeanError("x"), ProofGivenUp(), None, "text"):
        assert mcts._get_state_key(state) is None


@pytest.mark.parametrize("op", ["_get_best_child", "_expand", "_simulate"])
def test_policy_operations_are_left_to_subclasses(mcts, Node, op):
    with pytest.raises(NotImplementedError, match=op):
        getattr(mcts, op)(Node(ts("a")))


@pytest.mark.parametrize("op", ["_expand_batch", "_simulate_batch"])
def test_batched_policy_operations_are_left_to_subclasses(mcts, op):
    with pytest.raises(NotImplementedError, match=op):
        getattr(mcts, op)([])


# ---------------------------------------------------------------- traversals

@pytest.fixture
def diamond(Node):
    """root -> a, b; a -> c; b -> c (c merged, two parents); c -> d."""
    root = Node(ts("root"))
    a = make_child(Node, root, ts("a"))
    b = make_child(Node, root, ts("b"))
    c = make_child(Node, a, ts("c"))
    b.children.append(c)
    c.add_parent(b, "tb")
    d = make_child(Node, c, ts("d"))
    return root, a, b, c, d


def test_backpropagate_follows_first_parents_outside_a_search(mcts, diamond):
    root, a, b, c, d = diamond
    mcts._backpropagate(d, 0.5)
    # c was created below a: the chain of first parents is d, c, a, root; b is not on it.
    assert [n.visit_count for n in (root, a, b, c, d)] == [1, 1, 0, 1, 1]
    assert [n.max_value for n in (root, a, b, c, d)] == [0.5, 0.5, 0.0, 0.5, 0.5]
    mcts._backpropagate(c, -1.0)  # the best value stays; a first visit takes the value
    assert (c.visit_count, c.max_value, d.visit_count) == (2, 0.5, 1)
    e = make_child(type(root), b, ts("e"))
    mcts._backpropagate(e, -1.0)
    assert (e.max_value, b.max_value, b.visit_count, root.visit_count) == (-1.0, -1.0, 1, 3)


def test_count_and_reindex(mcts, diamond):
    root, a, b, c, d = diamond
    assert mcts._count_nodes(root) == 5
    assert mcts._count_nodes(c) == 2
    c.children.append("junk")  # elements that are not nodes are passed over
    assert mcts._count_nodes(root) == 5
    mcts.seen_states = {"stale": root}
    mcts._rebuild_seen_states(root)
    assert mcts.seen_states == {"root": root, "a": a, "b": b, "c": c, "d": d}


def test_select_follows_the_best_child(base, env, gen, diamond):
    root, a, b, c, d = diamond
    picks = []

    class Last(base.BaseMCTS):
        def _get_best_child(self, node):
            picks.append(node)
            return node.children[-1]

    assert Last(env, gen)._select(root) is d
    assert picks == [root, b, c]


def test_traversals_stop_on_cycles(base, env, gen, diamond):
    root, a, b, c, d = diamond
    d.children.append(root)  # a cycle made by other code
    root.add_parent(d, "back")
    d.children.append(d)

    class Last(base.BaseMCTS):
        def _get_best_child(self, node):
            return node.children[-1]

    m = Last(env, gen)
    assert m._select(root) is d
    assert m._count_nodes(root) == 5
    m._backpropagate(d, 1.0)  # the first parents lead round the cycle: each node once
    assert [n.visit_count for n in (root, a, b, c, d)] == [1, 1, 0, 1, 1]
    m._rebuild_seen_states(c)
    assert set(m.seen_states) == {"root", "a", "b", "c", "d"}


def test_rebuild_keeps_the_old_index_when_a_key_fails(base, env, gen, diamond):
    root = diamond[0]

    class Bad(base.BaseMCTS):
        def _get_state_key(self, state):
            if state.pp == "c":
                raise KeyError("c")
            return state.pp

    m = Bad(env, gen)
    m.seen_states = old = {"x": root}
    with pytest.raises(KeyError):
        m._rebuild_seen_states(root)
    assert m.seen_states is old


@pytest.mark.parametrize("op", ["_select", "_count_nodes", "_rebuild_seen_states"])
def test_traversals_refuse_none(mcts, op):
    with pytest.raises(TypeError, match="Argument 'node' has incorrect type"):
        getattr(mcts, op)(None)
