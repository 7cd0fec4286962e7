"""Pickling and deep-copying graphs too deep for the default recursion limit.

`tarnwick.agent.mcts.pickling` writes nodes and searches flat, in the calling thread, without
touching the recursion limit or the stack size; what comes back must be what plain pickling
would give (values, classes and every shared reference), and anything that is not a graph
object must be pickled or copied exactly as the standard modules do it.
"""

import copy
import io
import os
import pickle
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import conftest
from conftest import ScriptedEnv, ScriptedGen, ts
from lean_dojo import TacticState
from tarnwick.agent.mcts import pickling
from tarnwick.agent.mcts.mcts_cy import base_mcts_cy as base
from tarnwick.agent.mcts.mcts_cy import guidedrollout_cy as policy

Node, BaseMCTS, Policy = base.Node, base.BaseMCTS, policy.MCTS_GuidedRollout

TESTS = Path(__file__).resolve().parents[1]  # the tests' root
SRC = Path(pickling.__file__).resolve().parents[3]

NODE_FIELDS = ("state", "parents", "action", "prior_p", "children", "visit_count", "max_value",
               "is_terminal", "untried_actions", "encoder_features")
SEARCH_FIELDS = ("env", "transformer", "exploration_weight", "max_tree_nodes", "batch_size",
                 "num_tactics_to_expand", "max_rollout_depth", "max_time", "node_count",
                 "virtual_losses", "seen_states", "theorem", "theorem_pos", "root",
                 "_search_deadline")


class NotedNode(Node):
    """A Python subclass of Node: its instances have an attribute dictionary."""


class NotedSearch(Policy):
    """A Python subclass of the search whose attributes hold nodes; restoring must not run
    `__init__`."""

    init_calls = 0

    def __init__(self, *args, **kwargs):
        type(self).init_calls += 1
        super().__init__(*args, **kwargs)


class Pause:
    """Runs `hook` (once) when reduced: lets a test act while a helper is half-way through."""

    def __init__(self, hook):
        self.hook = hook

    def __reduce__(self):
        hook, self.hook = self.hook, None
        if hook is not None:
            hook()
        return (Pause, (None,))


class Rebuilt(Node):
    """A node subclass with a reduction of its own: rebuilt from its proof state alone."""

    def __reduce__(self):
        return (Rebuilt, (self.state,))


class Probe:
    """Notes the thread and the recursion limit whenever it is pickled or deep-copied."""

    def __init__(self):
        self.seen = []

    def __reduce__(self):
        self.seen.append((threading.current_thread(), sys.getrecursionlimit()))
        return (Probe, ())

    def __deepcopy__(self, memo):
        self.seen.append((threading.current_thread(), sys.getrecursionlimit()))
        return self


class Holder:
    """An ordinary object holding a graph: pickled and copied by its own means."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


# ---------------------------------------------------------------- graphs


def deep_search(length=5_000, cls=Policy, node_cls=Node, merge_every=100):
    """A search whose tree is one chain of `length` nodes, with a merged link every
    `merge_every` nodes (a node reached from two parents)."""
    env, gen = ScriptedEnv({("s0", "t"): ts("s1")}), ScriptedGen({"s0": [("t", 1.0)]})
    m = cls(env, gen)
    m.root = cur = node_cls(ts("0"))
    chain = [cur]
    for i in range(1, length):
        child = node_cls(ts(str(i)), parent=cur, action=f"t{i}")
        child.prior_p, child.visit_count, child.max_value = 0.5, i % 5, i / length
        cur.children.append(child)
        if merge_every and i % merge_every == 0:
            child.add_parent(chain[i - merge_every // 2], "back")
            chain[i - merge_every // 2].children.append(child)
        chain.append(child)
        cur = child
    m.node_count = length
    m.seen_states = {n.state.pp: n for n in chain}
    return m


def shared_payload(length=3_000):
    """A deep search in which everything that can be shared is: the environment and the
    generator (also held by nodes), proof states held by two nodes, nodes as keys of the
    virtual losses, a subclass whose attribute dictionary holds nodes, and a second search on
    the same tree."""
    m = deep_search(length, cls=NotedSearch, node_cls=NotedNode, merge_every=10)
    nodes = list(m.seen_states.values())
    nodes[5].state = nodes[7].state
    nodes[9].encoder_features = m.env
    nodes[11].untried_actions = [m.transformer, "t"]
    for i, n in enumerate(nodes):
        n.note = nodes[i // 2]  # links through the attribute dictionary as well
    m.virtual_losses = {nodes[3]: 2, nodes[-1]: 1}
    m.history = nodes[::-1]
    m.meta = {"env": m.env, "last": nodes[-1]}
    other = BaseMCTS(m.env, None)
    other.root, other.seen_states = nodes[length // 2], m.seen_states
    return {"search": m, "other": other, "deepest": nodes[-1], "pair": (nodes[1], nodes[1])}


def describe(obj):
    """Everything reachable from `obj`, each object named by its order of discovery: two
    descriptions are equal exactly when the values, the classes and the sharing agree. Walks
    without recursion."""
    names, order, out = {}, [], []

    def ref(v):
        if v is None or type(v) in (bool, int, float, str):
            return v
        if id(v) not in names:
            names[id(v)] = len(order)
            order.append(v)
        return ["@", names[id(v)]]

    ref(obj)
    i = 0
    while i < len(order):
        v = order[i]
        i += 1
        kind = f"{type(v).__module__}.{type(v).__qualname__}"
        if isinstance(v, Node):
            body = [ref(getattr(v, f)) for f in NODE_FIELDS]
        elif isinstance(v, BaseMCTS):
            body = [ref(getattr(v, f)) for f in SEARCH_FIELDS]
        elif type(v) in (list, tuple):
            body = [ref(x) for x in v]
        elif type(v) is dict:
            body = [[ref(k), ref(x)] for k, x in v.items()]
        elif isinstance(v, TacticState):
            body = [v.pp, v.id]
        else:
            body = None
        attrs = getattr(v, "__dict__", None)
        out.append([kind, body, None if attrs is None or type(v) is dict else ref(attrs)])
    return out, order


def mutable(order):
    return [v for v in order if isinstance(v, (Node, BaseMCTS, list, dict))]


def check_chain(m, length):
    node, above = m.root, None
    for i in range(length):
        assert node.state.pp == str(i) and m.seen_states[str(i)] is node
        assert node.parents[0] == (above, f"t{i}") if above is not None else not node.parents
        above, node = node, (node.children[0] if node.children else None)
    assert node is None and len(m.seen_states) == length


def via_dumps(obj, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickling.dumps(obj, protocol))


def via_dump(obj, protocol=pickle.HIGHEST_PROTOCOL):
    buffer = io.BytesIO()
    pickling.dump(obj, buffer, protocol)
    buffer.seek(0)
    return pickle.load(buffer)


def via_deepcopy(obj, protocol=None):
    return pickling.deepcopy(obj)


RESTORES = [via_dumps, via_dump, via_deepcopy]


# ---------------------------------------------------------------- round trips


@pytest.fixture
def deep():
    return deep_search()


def test_plain_pickle_fails_cleanly_and_the_helpers_succeed(deep):
    with pytest.raises(RecursionError):
        pickle.dumps(deep)
    with pytest.raises(RecursionError):
        copy.deepcopy(deep)
    limit = sys.getrecursionlimit()
    expected, originals = describe(deep)
    for restore in RESTORES:
        restored = restore(deep)
        got, copies = describe(restored)
        assert got == expected, restore.__name__
        assert restored.seen_states["4900"].parents[1][0] is restored.seen_states["4850"]
        # No node, list or dictionary of the original is in the copy.
        assert not {id(v) for v in originals} & {id(v) for v in mutable(copies)}
    assert sys.getrecursionlimit() == limit


@pytest.mark.parametrize("restore", RESTORES)
def test_everything_shared_stays_shared(restore):
    payload = shared_payload()
    expected, originals = describe(payload)
    init_calls = NotedSearch.init_calls
    restored = restore(payload)
    got, copies = describe(restored)
    assert got == expected
    assert not {id(v) for v in originals} & {id(v) for v in mutable(copies)}
    m = restored["search"]
    assert type(m) is NotedSearch and NotedSearch.init_calls == init_calls
    nodes = list(m.seen_states.values())
    assert nodes[5].state is nodes[7].state and nodes[9].encoder_features is m.env
    assert m.meta["env"] is m.env is restored["other"].env and m.history[0] is nodes[-1]
    assert restored["deepest"] is nodes[-1] and restored["other"].seen_states is m.seen_states
    assert restored["pair"][0] is restored["pair"][1] is nodes[1]
    assert {type(n) for n in nodes} == {NotedNode} and nodes[-1].note is nodes[len(nodes) // 2 - 1]
    assert m.virtual_losses == {nodes[3]: 2, nodes[-1]: 1}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("make", [
    lambda: shared_payload(40),
    lambda: deep_search(60).root,                        # a single node
    lambda: [deep_search(60).seen_states["7"]] * 2,      # a list of nodes
    lambda: Holder(search=deep_search(60), n=3),         # held by an ordinary object
    lambda: (Node(None), BaseMCTS(None, None), Node(ts("bare"))),   # nothing to link
], ids=["payload", "node", "list", "holder", "bare"])
def test_what_the_helpers_write_reads_back_as_plain_pickle_would(make, protocol):
    # Small enough for plain pickle: both must give the same objects.
    obj = make()
    expected = describe(pickle.loads(pickle.dumps(obj, protocol)))[0]
    assert describe(via_dumps(obj, protocol))[0] == expected
    assert describe(via_dump(obj, protocol))[0] == expected
    assert describe(pickling.deepcopy(obj))[0] == describe(copy.deepcopy(obj))[0]


def test_a_long_chain_pickles_and_loads_at_the_default_limit():
    m = deep_search(100_000, merge_every=0)
    limit = sys.getrecursionlimit()
    data = pickling.dumps(m)
    assert sys.getrecursionlimit() == limit
    check_chain(pickle.loads(data), 100_000)


def test_nodes_of_a_subclass_with_links_in_their_dictionary():
    # Each node's only link to the next is an attribute: the dictionary state is written flat.
    head = cur = NotedNode(ts("0"))
    for i in range(1, 5_000):
        cur.next = NotedNode(ts(str(i)))
        cur = cur.next
    for restored in (via_dumps(head), pickling.deepcopy(head)):
        n, count = restored, 1
        while "next" in n.__dict__:
            n, count = n.next, count + 1
            assert type(n) is NotedNode
        assert count == 5_000 and n.state.pp == "4999"


def test_a_node_with_its_own_reduction_is_written_its_own_way():
    root = Node(ts("r"))
    child = Rebuilt(ts("c"), parent=root, action="t")
    root.children.append(child)
    for restored in (via_dumps([root, child]), via_dump([root, child])):
        assert describe(restored)[0] == describe(pickle.loads(pickle.dumps([root, child])))[0]
        assert restored[0].children[0] is restored[1] and restored[1].parents == []


# ---------------------------------------------------------------- everything else as before


def test_objects_without_nodes_are_pickled_exactly_as_pickle_does():
    obj = {"states": [ts("a"), ts("b")], "env": ScriptedEnv({("a", "t"): ts("b")}), "n": 3}
    obj["again"] = obj["states"]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickling.dumps(obj, protocol) == pickle.dumps(obj, protocol)
    assert describe(pickling.deepcopy(obj))[0] == describe(obj)[0]


def test_a_deep_object_of_another_kind_fails_as_it_does_with_pickle():
    nested = cur = []
    for _ in range(100_000):
        cur.append([])
        cur = cur[0]
    limit = sys.getrecursionlimit()
    for call in (pickle.dumps, pickling.dumps, pickling.deepcopy):
        with pytest.raises(RecursionError):
            call(nested)
    assert sys.getrecursionlimit() == limit


def test_errors_reach_the_caller():
    class Unpicklable:
        def __reduce__(self):
            raise ValueError("not today")

    root = Node(ts("r"))
    root.encoder_features = Unpicklable()
    for call in (pickling.dumps, pickling.deepcopy):
        with pytest.raises(ValueError, match="not today"):
            call(root)
    with pytest.raises(ValueError, match="not today"):
        pickling.dumps(Unpicklable(), nodes=10)  # the old sizing argument is still accepted


@pytest.mark.parametrize("items", [None, (), [], [1, 2], [Node(None), None, False, 0]])
def test_the_rebuild_function_refuses_what_it_never_writes(items):
    with pytest.raises(pickle.UnpicklingError, match="rebuild_graph"):
        pickling.rebuild_graph(items)


# ---------------------------------------------------------------- threads


def test_the_work_runs_in_the_calling_thread_and_leaves_the_limit_alone():
    m = deep_search()
    m.seen_states["4999"].encoder_features = probe = Probe()
    limit = sys.getrecursionlimit()
    pickling.dumps(m)
    pickling.deepcopy(m)
    assert probe.seen == [(threading.current_thread(), limit)] * 2


def test_overlapping_calls_leave_the_limit_as_it_was():
    # The second call starts while the first runs and ends after it.
    limit = sys.getrecursionlimit()
    second_inside, first_done = threading.Event(), threading.Event()
    errors = []

    def second():
        try:
            m = deep_search(2_000)
            m.root.encoder_features = Pause(lambda: (second_inside.set(), first_done.wait(60)))
            assert len(pickling.deepcopy(m).seen_states) == 2_000
        except BaseException as exc:  # reported below
            errors.append(exc)

    other = threading.Thread(target=second)
    m = deep_search(2_000)
    m.root.encoder_features = Pause(lambda: (other.start(), second_inside.wait(60)))
    assert len(via_dumps(m).seen_states) == 2_000
    first_done.set()
    other.join()
    assert not errors
    assert sys.getrecursionlimit() == limit


def test_concurrent_calls_in_threads():
    searches = [deep_search(1_500, merge_every=7 + k) for k in range(3)]
    expected = [describe(m)[0] for m in searches]
    limit = sys.getrecursionlimit()
    results, errors = {}, []
    start = threading.Barrier(6)

    def work(k):
        try:
            start.wait()
            m = searches[k % 3]
            results[k] = via_dumps(m) if k < 3 else pickling.deepcopy(m)
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert [describe(results[k])[0] for k in range(6)] == expected * 2
    assert sys.getrecursionlimit() == limit


DEEP_C_RECURSION = r"""
import pickle, sys, threading
import conftest
import test_deep_pickling as t
from tarnwick.agent.mcts import pickling

nested = cur = []
for _ in range(300_000):
    cur.append([])
    cur = cur[0]
m = t.deep_search(6_000)
limit = sys.getrecursionlimit()
done = threading.Event()
seen = {"limits": set(), "errors": 0, "passes": 0}

def recurse():
    # An ordinary deep C-level recursion: it must end in RecursionError, never overflow.
    while not done.is_set():
        seen["limits"].add(sys.getrecursionlimit())
        try:
            repr(nested)
        except RecursionError:
            seen["errors"] += 1
        seen["passes"] += 1

other = threading.Thread(target=recurse)
other.start()
assert len(pickle.loads(pickling.dumps(m)).seen_states) == 6_000
assert len(pickling.deepcopy(m).seen_states) == 6_000
done.set()
other.join()
assert seen["limits"] == {limit} and seen["errors"] == seen["passes"] > 0, seen
print("ok", seen["passes"])
"""


def _child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(SRC), str(TESTS), str(TESTS / "agent")] + (
        [env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return env


def test_another_thread_recursing_deeply_meanwhile_gets_recursion_error():
    # In a separate interpreter: if the helpers raised the limit, the other thread's recursion
    # would run off its stack and kill the process.
    proc = subprocess.run([sys.executable, "-c", DEEP_C_RECURSION], capture_output=True,
                          text=True, timeout=600, env=_child_env())
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert proc.stdout.startswith("ok")


# ---------------------------------------------------------------- between bases


CROSS = r"""
import pickle, sys
import conftest
import test_deep_pickling as t
from tarnwick.agent.mcts import pickling

mode, path = sys.argv[1], sys.argv[2]
if mode == "write":
    with open(path, "wb") as f:
        pickling.dump(t.shared_payload(2_000), f)
with open(path, "rb") as f:
    payload = pickle.load(f)
print(repr(t.describe(payload)[0]))
"""


def _cross(alt_base, mode, path):
    env = _child_env()
    env.pop("TARNWICK_TEST_BASE", None)
    if alt_base:
        env["TARNWICK_TEST_BASE"] = alt_base
    proc = subprocess.run([sys.executable, "-c", CROSS, mode, str(path)], capture_output=True,
                          text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


@pytest.mark.skipif(not conftest.ALT_BASE,
                    reason="runs when the suite runs on a Cython-compiled base "
                           "(TARNWICK_TEST_BASE)")
def test_flat_pickles_move_between_our_base_and_a_compiled_one(tmp_path):
    ours, theirs = None, conftest.ALT_BASE
    for writer, reader in ((ours, theirs), (theirs, ours)):
        path = tmp_path / f"{'cython' if writer else 'ours'}.pickle"
        written = _cross(writer, "write", path)
        assert _cross(reader, "read", path) == written
