"""A subclass compiled by Cython runs on our C++ base.

tests/cython_base/native_subclass.pyx cimports the base's declarations and replaces two entries
of its table natively (`_get_state_key`, `_simulate`). Loaded on top of our base, it must find
our type, our size and our capsule, copy our table, and have our native loops call its entries.

The module is built into a temporary directory (needs Cython >= 3 and a C compiler), or taken
from ``TARNWICK_CYTHON_SUBCLASS=/path/to/native_subclass.<abi>.so``.
"""

import ctypes
import gc
import importlib
import importlib.util
import os
import pickle
import sys
import weakref

import pytest

from conftest import BASE_NAME, build_cython_fixture, table_of, ts

# A Cython base loaded through TARNWICK_TEST_BASE is the one these modules were built from: the
# point here is that our own base holds up, so the whole file is skipped there.
pytestmark = pytest.mark.our_base

FIXED_VALUE = 0.25


@pytest.fixture(scope="module")
def base():
    return importlib.import_module(BASE_NAME)


@pytest.fixture(scope="module")
def native(base, tmp_path_factory):
    path = os.environ.get("TARNWICK_CYTHON_SUBCLASS") or build_cython_fixture(
        tmp_path_factory.mktemp("native_subclass"), "--subclass")
    spec = importlib.util.spec_from_file_location("native_subclass", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["native_subclass"] = module  # pickles name its reconstruction function
    spec.loader.exec_module(module)
    yield module
    sys.modules.pop("native_subclass", None)


def entries(table, count=14):
    return [ctypes.c_void_p.from_address(table + 8 * i).value for i in range(count)]


@pytest.fixture
def tree(base):
    """root -> a -> c, root -> b; c holds the same state as root, b no TacticState."""
    Node = base.Node
    root = Node(ts("r"))
    a = Node(ts("a"), parent=root, action="t1")
    b = Node("finished", parent=root, action="t2")
    c = Node(ts("r"), parent=a, action="t3")
    root.children, a.children = [a, b], [c]
    return root, a, b, c


def test_subclass_is_built_on_our_type_and_a_copy_of_our_table(base, native):
    Sub = native.FixedValueMCTS
    assert Sub.__base__ is base.BaseMCTS
    assert Sub.__basicsize__ == 120 + 2 * 4  # our struct, then the two counters
    ours, theirs = entries(table_of(base.BaseMCTS)), entries(table_of(Sub))
    replaced = {i for i in range(14) if ours[i] != theirs[i]}
    assert replaced == {4, 9}  # _get_state_key and _simulate

    env = object()
    m = Sub(env, "gen", max_rollout_depth=5)  # our tp_new and __init__, on a foreign type
    assert (m.env, m.transformer, m.max_rollout_depth, m.seen_states) == (env, "gen", 5, {})
    assert (m.simulate_calls, m.key_calls) == (0, 0)
    assert ctypes.c_void_p.from_address(id(m) + 16).value == table_of(Sub)


def test_our_native_loops_call_the_subclass_entries(native, tree):
    root, a, b, c = tree
    m = native.FixedValueMCTS(None, None)
    m._rebuild_seen_states(root)
    assert m.seen_states == {("native", "r"): root, ("native", "a"): a}
    assert m.key_calls == 4  # once per node, through the table, no Python lookup in between
    assert m._count_nodes(root) == 4
    m._backpropagate(c, m._simulate(c))
    assert [n.visit_count for n in (root, a, b, c)] == [1, 1, 0, 1]
    assert root.max_value == FIXED_VALUE and m.simulate_calls == 1


def test_python_methods_run_the_defining_class_code(base, native, tree):
    root = tree[0]
    m = native.FixedValueMCTS(None, None)
    assert m._get_state_key(ts("x")) == ("native", "x")
    assert base.BaseMCTS._get_state_key(m, ts("x")) == "x"
    assert m._simulate(root) == FIXED_VALUE
    with pytest.raises(NotImplementedError):
        base.BaseMCTS._simulate(m, root)
    with pytest.raises(TypeError):
        m._simulate(None)


def test_python_override_on_top_of_the_native_subclass(native, tree):
    root = tree[0]

    class Keyed(native.FixedValueMCTS):
        def _get_state_key(self, state):
            return ("py", super()._get_state_key(state))

    m = Keyed(None, None)
    m._rebuild_seen_states(root)
    assert set(m.seen_states) == {("py", ("native", "r")), ("py", ("native", "a")), ("py", None)}
    assert m.key_calls == 4


def test_subclass_objects_are_freed_and_collected(native, base):
    class Env:
        pass

    env = Env()
    alive = weakref.ref(env)
    m = native.FixedValueMCTS(env, None)
    m.root = base.Node(ts("r"))
    del env, m  # plain reference counting: our dealloc, reached from the subclass's
    assert alive() is None

    env = Env()
    alive = weakref.ref(env)
    env.search = native.FixedValueMCTS(env, None)  # a cycle through a field
    del env
    gc.collect()
    assert alive() is None


def test_subclass_pickles_through_our_fields(native, tree):
    root = tree[0]
    m = native.FixedValueMCTS("env", "gen", exploration_weight=0.5)
    m.root = root
    m._rebuild_seen_states(root)
    copy = pickle.loads(pickle.dumps(m))
    assert type(copy) is native.FixedValueMCTS
    assert (copy.env, copy.transformer, copy.exploration_weight) == ("env", "gen", 0.5)
    assert copy.key_calls == 4
    assert copy.seen_states[("native", "r")] is copy.root
    assert copy.root.children[0].parents[0][0] is copy.root


def test_a_search_through_our_loop_uses_the_native_rollout(base, native):
    if not hasattr(base.BaseMCTS, "search"):
        pytest.skip("our base has no search method")
    Node = base.Node

    class Policy(native.FixedValueMCTS):
        """Expands every state into two children and descends into the least visited one."""

        def _get_best_child(self, node):
            return min(node.children, key=lambda n: n.visit_count) if node.children else None

        def _expand(self, node):
            node.untried_actions = []
            for tactic in ("t1", "t2"):
                child = Node(ts(f"{node.state.pp}.{tactic}"), parent=node, action=tactic)
                node.children.append(child)
                self.node_count += 1
            return node.children[0]

    m = Policy(None, None, max_tree_nodes=20, batch_size=1)
    result = m.search(ts("r"))
    assert result.outcome == "out_of_nodes" and result.nodes >= 20
    assert m.simulate_calls == result.iterations > 0
    assert m.root.visit_count > 0 and m.root.max_value == FIXED_VALUE
