"""Pickling of the search object and of the base's Node and BaseMCTS that it carries.

The pickled form is the one compiled extension classes use: the fields sorted by name in byte
order, a layout tag, and a module-level reconstruction function per class. Pickles must move
between an installation with our C++ base and one with a Cython-compiled base, so part of this
file runs writer and reader in separate interpreters, one on each base (the Cython build comes
from tests/cython_base/build.py, or from TARNWICK_TEST_BASE when the suite runs on it).
"""

import copy
import json
import pickle
import struct
import subprocess
import sys

import pytest

import conftest  # first: it loads the base the suite runs on, and makes lean_dojo importable
from conftest import ScriptedEnv, ScriptedGen, build_cython_fixture, child_env, f32, ts
from lean_dojo import ProofFinished
from tarnwick.agent.mcts.mcts_cy import base_mcts_cy as base
from tarnwick.agent.mcts.mcts_cy import guidedrollout_cy as policy

Node = base.Node
BaseMCTS = base.BaseMCTS
Policy = policy.MCTS_GuidedRollout
unpickle = policy.__pyx_unpickle_MCTS_GuidedRollout

FIELDS = ("_search_deadline", "batch_size", "env", "exploration_weight", "max_rollout_depth",
          "max_time", "max_tree_nodes", "node_count", "num_tactics_to_expand", "root",
          "seen_states", "theorem", "theorem_pos", "transformer", "virtual_losses")
OBJECT_FIELDS = ("env", "root", "seen_states", "theorem", "theorem_pos", "transformer",
                 "virtual_losses")
TAGS = (0x6f6e0d7, 0xb79ed64, 0xd81ad30)  # written one first
NODE_FIELDS = ("action", "children", "encoder_features", "is_terminal", "max_value", "parents",
               "prior_p", "state", "untried_actions", "visit_count")
NODE_TAGS = (0xe626d1f, 0x9fb667b, 0x11dfe42)


class Annotated(Policy):
    """A Python subclass whose instances carry extra attributes."""

    init_calls = 0

    def __init__(self, *args, note=None, **kwargs):
        type(self).init_calls += 1
        super().__init__(*args, **kwargs)
        self.note = note


class Slotted(Policy):
    __slots__ = ()


class DictSub(dict):
    pass


class TupleSub(tuple):
    pass


class RecordingDict(dict):
    """An instance dictionary that logs the calls of its `update` method."""

    def __init__(self):
        super().__init__()
        self.updates = []

    def update(self, *args):
        self.updates.append(args)
        super().update(*args)


class Unreadable:
    """A state item that must never be looked at."""

    def __bool__(self):
        raise AssertionError("an item past the instance dictionary was read")


# ---------------------------------------------------------------- searches to pickle


def grow():
    """A search that has expanded two levels natively.

    a --t1--> b --t3--> c      c is reached from a and from b: one node with two parents
      --t2--> c   --t4--> d    b carries a virtual loss of 2

    The collaborators also know how to go on from d (t5 leads back to c, t6 to a new state e,
    and e is one tactic away from a finished proof).
    """
    env = ScriptedEnv({
        ("a", "t1"): ts("b"), ("a", "t2"): ts("c"), ("b", "t3"): ts("c"), ("b", "t4"): ts("d"),
        ("d", "t5"): ts("c"), ("d", "t6"): ts("e"), ("e", "qed"): ProofFinished(0),
    })
    gen = ScriptedGen(
        probs={"a": [("t1", 0.6), ("t2", 0.4)], "b": [("t3", 0.7), ("t4", 0.3)],
               "d": [("t5", 0.5), ("t6", 0.5)], "e": [("qed", 1.0)]},
        rollout={"e": ["qed"]},
    )
    m = Policy(env, gen, exploration_weight=0.1, num_tactics_to_expand=5, max_rollout_depth=4)
    root = Node(ts("a"))
    m.root = root
    m.seen_states["a"] = root
    m._expand(root)
    m._expand(m.seen_states["b"])
    m._add_virtual_loss(m.seen_states["b"], 2)
    m.theorem, m.theorem_pos = "thm", ("Thm.lean", 3)
    # Far in the future (no timeout), and not representable in 32 bits.
    m._search_deadline = 1e9 + 0.123456789
    return m


def chain(depth):
    """A search whose tree is one path of `depth` nodes (a long proof attempt)."""
    m = Policy(None, None)
    m.root = node = Node(ts("s0"))
    m.seen_states["s0"] = node
    for i in range(1, depth):
        child = Node(ts(f"s{i}"), parent=node, action="step")
        node.children.append(child)
        m.seen_states[f"s{i}"] = child
        node = child
    m.node_count = depth - 1
    return m


def bushy(size, branching=8, merged=False):
    """A search of `size` nodes, breadth first, `branching` children each. When `merged`,
    every 97th node is also linked under a second parent elsewhere, as merging does."""
    m = Policy(None, None)
    nodes = [Node(ts("n0"))]
    m.root = nodes[0]
    m.seen_states["n0"] = nodes[0]
    for k in range(1, size):
        parent = nodes[(k - 1) // branching]
        child = Node(ts(f"n{k}"), parent=parent, action=f"t{k}")
        child.prior_p = 1.0 / branching
        child.visit_count = k % 7
        parent.children.append(child)
        if merged and k % 97 == 0 and k > branching:
            other = nodes[k // 2 - 1]
            if other is not parent:
                child.add_parent(other, f"m{k}")
                other.children.append(child)
        nodes.append(child)
        m.seen_states[f"n{k}"] = child
    m.node_count = size - 1
    return m


def payload():
    """What the cross-installation pickles hold: a grown search, a base object sharing its
    tree, and a subclass instance with an attribute dictionary."""
    m = grow()
    b = BaseMCTS(None, None)
    b.root, b.seen_states, b.virtual_losses = m.root, m.seen_states, None
    sub = Annotated(None, None, note={"depth": 3})
    sub.root = m.seen_states["d"]
    return [m, b, sub]


# ---------------------------------------------------------------- describing what came back


def _value(o):
    if isinstance(o, ScriptedEnv):
        return ["ScriptedEnv", sorted(map(list, o.table)), len(o.calls)]
    if isinstance(o, ScriptedGen):
        return ["ScriptedGen", sorted(o.probs), sorted(o.rollout), len(o.calls)]
    return repr(o)


def describe(*searches):
    """Every field of the searches and the graph under them, each node named by its order of
    discovery: two descriptions are equal exactly when the values and the sharing agree (a
    node held twice must be one object to get one name)."""
    names, order = {}, []

    def name(node):
        if node is None:
            return None
        if id(node) not in names:
            names[id(node)] = len(order)
            order.append(node)
        return names[id(node)]

    out = []
    for s in searches:
        fields = {}
        for f in FIELDS:
            v = getattr(s, f)
            if f == "root":
                v = name(v)
            elif f == "seen_states":
                v = None if v is None else [[k, name(n)] for k, n in v.items()]
            elif f == "virtual_losses":
                v = None if v is None else sorted([name(n), loss] for n, loss in v.items())
            elif f in OBJECT_FIELDS:
                v = _value(v)
            fields[f] = v
        attrs = getattr(s, "__dict__", None)
        if attrs is not None:
            attrs = [[k, name(v) if isinstance(v, Node) else _value(v)] for k, v in attrs.items()]
        out.append([type(s).__module__, type(s).__qualname__, fields, attrs])
    graph, i = [], 0
    while i < len(order):
        n = order[i]
        i += 1
        graph.append([type(n).__qualname__, _value(n.state), _value(n.action), n.prior_p,
                      [name(c) for c in n.children], n.visit_count, n.max_value, n.is_terminal,
                      _value(n.untried_actions), _value(n.encoder_features),
                      [[name(p), _value(a)] for p, a in n.parents]])
    return json.loads(json.dumps([out, graph]))


def check_chain(m, depth):
    """`m` holds a path of `depth` nodes, linked both ways and indexed by `seen_states`."""
    node, above = m.root, None
    for i in range(depth):
        assert node.state.pp == f"s{i}" and m.seen_states[f"s{i}"] is node
        assert node.parents == ([] if above is None else [(above, "step")])
        above, node = node, (node.children[0] if node.children else None)
    assert node is None and len(m.seen_states) == depth


def same(a, b):
    """A state item against a field: the object itself, or an equal number of the same type."""
    if isinstance(a, (int, float)) and not isinstance(a, bool):
        return type(a) is type(b) and a == b
    return a is b


def fields_of(obj):
    return tuple(getattr(obj, f) for f in FIELDS)


def fresh_state():
    """A 15-item state that differs from a constructed search in every field."""
    n = Node(ts("z"))
    return (5.5, 3, ScriptedEnv(), 0.25, 7, 9.0, 11, 13, 17, n, {"z": n}, "thm", ("f", 1),
            ScriptedGen(), {n: 1})


def roundtrip(obj, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickle.dumps(obj, protocol))


# ---------------------------------------------------------------- the reduced form


@pytest.mark.parametrize("cls, module, func, names, tag", [
    (Policy, policy, "__pyx_unpickle_MCTS_GuidedRollout", FIELDS, TAGS[0]),
    (BaseMCTS, base, "__pyx_unpickle_BaseMCTS", FIELDS, TAGS[0]),
    (Node, base, "__pyx_unpickle_Node", NODE_FIELDS, NODE_TAGS[0]),
])
def test_each_class_reduces_to_the_compiled_form(cls, module, func, names, tag):
    if cls is Node:
        obj = grow().seen_states["b"]
    else:
        obj = cls(ScriptedEnv(), ScriptedGen())
        obj.root, obj.theorem, obj._search_deadline = Node(ts("a")), "thm", 1e9 + 0.123456789
    reduced = obj.__reduce__()
    assert len(reduced) == 3
    f, args, state = reduced
    # Pickles name the function by module and name: both are part of the format.
    assert f is getattr(module, func) and (f.__module__, f.__qualname__) == (module.__name__, func)
    assert args == (cls, tag, None) and args[0] is cls
    assert type(state) is tuple and len(state) == len(names)
    for name, item in zip(names, state):
        assert same(item, getattr(obj, name)), name
    if cls is Node:
        assert state[NODE_FIELDS.index("is_terminal")] is False  # a flag is boxed as a bool


@pytest.mark.parametrize("field", (None,) + OBJECT_FIELDS)
def test_the_setstate_form_is_chosen_by_the_object_fields(field):
    m = Policy(None, None, exploration_weight=0.1)
    m.seen_states = m.virtual_losses = None
    if field:
        # An empty dict counts: the test is "is not None", not truth.
        value = {"root": Node(None), "seen_states": {}, "virtual_losses": {}}.get(field, "")
        setattr(m, field, value)
    reduced = m.__reduce__()
    if field:
        assert len(reduced) == 3 and reduced[1] == (Policy, TAGS[0], None)
        return
    assert len(reduced) == 2
    func, (cls, tag, state) = reduced
    assert (cls, tag) == (Policy, TAGS[0]) and len(state) == 15
    restored = func(cls, tag, state)  # the reconstruction function restores the state itself
    assert type(restored) is Policy and describe(restored) == describe(m)


@pytest.mark.parametrize("cls, attrs, form, size", [
    (Annotated, {"note": 1, "more": [2]}, 3, 16),
    (Annotated, {}, 2, 15),  # an empty instance dictionary counts as none
    (Slotted, {}, 2, 15),  # no instance dictionary at all
])
def test_the_instance_dictionary_when_not_empty_is_the_sixteenth_item(cls, attrs, form, size):
    m = cls.__new__(cls)
    m.seen_states = m.virtual_losses = None
    for k, v in attrs.items():
        setattr(m, k, v)
    reduced = m.__reduce__()
    state = reduced[2] if form == 3 else reduced[1][2]
    assert len(reduced) == form and len(state) == size and reduced[1][0] is cls
    if size == 16:
        assert state[15] is m.__dict__


def test_the_reconstruction_function_is_fetched_when_reducing(monkeypatch):
    import builtins

    m = Policy(None, None)
    monkeypatch.setattr(policy, "__pyx_unpickle_MCTS_GuidedRollout", len)
    assert m.__reduce__()[0] is len
    monkeypatch.delattr(policy, "__pyx_unpickle_MCTS_GuidedRollout")
    monkeypatch.setattr(builtins, "__pyx_unpickle_MCTS_GuidedRollout", max, raising=False)
    assert m.__reduce__()[0] is max
    monkeypatch.delattr(builtins, "__pyx_unpickle_MCTS_GuidedRollout")
    with pytest.raises(NameError, match="__pyx_unpickle_MCTS_GuidedRollout"):
        m.__reduce__()


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_grown_search_round_trips_with_its_sharing(protocol):
    m = grow()
    r = roundtrip(m, protocol)
    assert type(r) is Policy and describe(r) == describe(m)
    c, b = r.seen_states["c"], r.seen_states["b"]
    # One merged node below both parents, and the virtual loss keyed by the restored node.
    assert r.root.children[1] is c and b.children[0] is c
    assert [p for p, _ in c.parents] == [r.root, b]
    assert r.virtual_losses == {b: 2} and r._get_virtual_loss(b) == 2
    assert r.exploration_weight == f32(0.1) and r._search_deadline == 1e9 + 0.123456789


def test_copies_share_what_they_should():
    m = grow()
    shallow = copy.copy(m)
    assert type(shallow) is Policy and shallow is not m
    for f in FIELDS:
        a, b = getattr(m, f), getattr(shallow, f)
        assert a is b if f in OBJECT_FIELDS else a == b, f
    deep = copy.deepcopy(m)
    assert describe(deep) == describe(m)
    assert deep.root is not m.root and deep.env is not m.env
    assert deep.seen_states["c"] is deep.root.children[1] is deep.seen_states["b"].children[0]


@pytest.mark.parametrize("restore", [roundtrip, copy.deepcopy, copy.copy])
def test_a_subclass_keeps_its_class_and_attributes_without_init(restore):
    m = Annotated(ScriptedEnv(), ScriptedGen(), note={"k": [1, 2]})
    m.root = Node(ts("a"))
    m.extra = m.root  # an attribute sharing a field's object
    calls = Annotated.init_calls
    r = restore(m)
    assert Annotated.init_calls == calls
    assert type(r) is Annotated and describe(r) == describe(m)
    assert r.note == {"k": [1, 2]} and r.extra is r.root
    if restore is not copy.copy:
        assert r.note is not m.note


def test_base_objects_and_nodes_round_trip_on_their_own():
    m = grow()
    b = BaseMCTS(m.env, m.transformer, max_tree_nodes=3)
    b.root, b.seen_states = m.root, m.seen_states
    rb, rm = roundtrip([b, m])
    assert type(rb) is BaseMCTS and describe(rb, rm) == describe(b, m)
    assert rb.root is rm.root  # shared across the two searches of one pickle
    leaf = roundtrip(m.seen_states["d"])
    assert type(leaf) is Node and leaf.state == ts("d") and leaf.parents[0][0].state == ts("b")


def test_a_large_tree_round_trips():
    m = bushy(100_000)
    r = roundtrip(m)
    assert r._count_nodes(r.root) == 100_000 == len(r.seen_states)
    assert describe(r) == describe(m)


BIG_GRAPH = r"""
import copy, gc, pickle, sys, threading
import test_pickle as t

shape, size = sys.argv[1], int(sys.argv[2])
m = t.chain(size) if shape == "chain" else t.bushy(size, merged=True)
expected = t.describe(m)
outcomes = []
for restore in (t.roundtrip, copy.deepcopy):
    try:
        assert t.describe(restore(m)) == expected
        outcomes.append("round-trips")
    except RecursionError:
        outcomes.append("RecursionError")
# Writing recurses along the path the pickler walks; with room for that (a recursion limit
# and a stack to match, in a thread) the graph is written, and reading needs neither.
written = {}
def write():
    written["data"] = pickle.dumps(m, 5)
limit = sys.getrecursionlimit()
sys.setrecursionlimit(8 * size + 1000)
threading.stack_size(512 << 20)
worker = threading.Thread(target=write)
worker.start()
worker.join()
sys.setrecursionlimit(limit)
r = pickle.loads(written["data"])
assert t.describe(r) == expected
if shape == "chain":
    t.check_chain(r, size)
del m, r
gc.collect()
print(" ".join(outcomes), "read back")
"""


@pytest.mark.parametrize("shape, size", [("chain", 10_000), ("chain", 100_000),
                                         ("merged", 100_000)])
def test_deep_or_merged_graphs_round_trip_or_fail_cleanly(shape, size):
    # In a separate interpreter, so that a crash fails this test instead of ending the run.
    proc = subprocess.run([sys.executable, "-c", BIG_GRAPH, shape, str(size)],
                          capture_output=True, text=True, timeout=600,
                          env=child_env(conftest.ALT_BASE))
    assert proc.returncode == 0, proc.stderr[-3000:]
    *outcomes, last, _ = proc.stdout.split()
    assert set(outcomes) <= {"round-trips", "RecursionError"} and len(outcomes) == 2, proc.stdout
    assert (last, _) == ("read", "back")


# ---------------------------------------------------------------- a restored search goes on


@pytest.mark.parametrize("restore", [roundtrip, copy.deepcopy])
def test_a_restored_search_goes_on_expanding_and_simulating(restore):
    m = grow()
    before = describe(m)
    r = restore(m)
    d = r.seen_states["d"]
    assert r._expand(d) is not None
    c, e = r.seen_states["c"], r.seen_states["e"]
    # t5 led back to c: merged into the restored node, which is still the one in the tree.
    assert d.children == [c, e] and c is r.root.children[1]
    assert [p for p, _ in c.parents] == [r.root, r.seen_states["b"], d]
    assert r.node_count == 4 and len(r.seen_states) == 5
    # The restored collaborators and parameters were used, not the original ones.
    assert r.transformer.calls[-1] == ("probs", "d", 5)
    value = r._simulate(e)
    assert value == f32(0.99)
    r._backpropagate(e, value)
    assert [n.visit_count for n in (e, d, r.seen_states["b"], r.root)] == [1, 1, 1, 1]
    assert r._get_best_child(r.root) in r.root.children
    assert describe(m) == before  # the original is untouched


def test_a_restored_search_can_search():
    if not hasattr(Policy, "search"):
        pytest.skip("the base has no search loop")
    m = grow()
    before = describe(m)
    r = roundtrip(m)
    result = r.search(ts("a"))
    assert result.outcome == "proved" and result.proof[-1] == "qed"
    assert describe(m) == before


# ---------------------------------------------------------------- the reconstruction function


@pytest.mark.parametrize("how", ["state in args", "setstate", "keywords"])
@pytest.mark.parametrize("tag", TAGS)
def test_every_accepted_tag_restores_alike(tag, how):
    m = grow()
    state = m.__reduce__()[2]
    if how == "state in args":
        r = unpickle(Policy, tag, state)
    elif how == "setstate":
        r = unpickle(Policy, tag, None)
        assert r.__setstate__(state) is None
    else:
        r = unpickle(__pyx_state=state, __pyx_checksum=tag, __pyx_type=Annotated)
        assert type(r) is Annotated and not hasattr(r, "note")  # __init__ did not run
        r = Policy.__new__(Policy)
        r.__setstate__(__pyx_state=state)
    assert describe(r) == describe(m)


@pytest.mark.parametrize("func, cls, tags, names", [
    (unpickle, Policy, TAGS, FIELDS),
    (base.__pyx_unpickle_BaseMCTS, BaseMCTS, TAGS, FIELDS),
    (base.__pyx_unpickle_Node, Node, NODE_TAGS, NODE_FIELDS),
])
@pytest.mark.parametrize("given, shown", [
    (0, "0x0"), (0x6f6e0d8, "0x6f6e0d8"), (-1, "0xffffffff"),
    (0x5_06f6e0d7, "0x6f6e0d7"),  # only the low 32 bits are shown, all 64 are compared
])
def test_a_wrong_tag_names_the_layout(func, cls, tags, names, given, shown):
    expected = "Incompatible checksums ({} vs ({}) = ({}))".format(
        shown, ", ".join(map(hex, tags)), ", ".join(names))
    for target in (cls, int):  # the tag is tested before any object is made
        with pytest.raises(pickle.PickleError) as info:
            func(target, given, None)
        assert str(info.value) == expected


@pytest.mark.parametrize("args, exc, match", [
    ((Policy, "0x6f6e0d7", None), TypeError, "an integer is required"),
    ((Policy, TAGS[0], {"state": None}), TypeError,
     r"^__pyx_unpickle_MCTS_GuidedRollout\(\) got an unexpected keyword argument 'state'$"),
    ((Policy, 2**64, None), OverflowError, "too large"),
    # The state's type is tested before the tag.
    ((Policy, 0, [1]), TypeError,
     r"^Argument '__pyx_state' has incorrect type \(expected tuple, got list\)$"),
    ((Policy, TAGS[0], TupleSub()), TypeError, "expected tuple, got TupleSub"),
    ((BaseMCTS, TAGS[0], None), TypeError, "is not a subtype of"),
    ((int, TAGS[0], None), TypeError, "is not a subtype of"),
    (((Annotated,), TAGS[0], None), TypeError, r"is not a type object \(tuple\)"),
    ((Policy, TAGS[0]), TypeError,
     r"^__pyx_unpickle_MCTS_GuidedRollout\(\) takes exactly 3 positional arguments \(2 given\)$"),
])
def test_the_reconstruction_function_refuses(args, exc, match):
    kwargs = args[-1] if isinstance(args[-1], dict) else {}
    with pytest.raises(exc, match=match):
        unpickle(*args[:len(args) - bool(kwargs)], **kwargs)


# ---------------------------------------------------------------- restoring


@pytest.mark.parametrize("index, given, restored", [
    (3, 0.1, f32(0.1)),  # exploration_weight is a 32-bit float
    (5, 0.1, f32(0.1)),  # and so is max_time
    (0, 1e9 + 0.123456789, 1e9 + 0.123456789),  # _search_deadline keeps all 64 bits
    (0, 2**53 + 1, float(2**53 + 1)),
    (1, 8.9, 8), (1, -8.9, -8),  # integers convert as the constructor's do: toward zero
    (7, 2**31 - 1, 2**31 - 1), (7, -2**31, -2**31),
])
def test_numbers_convert_to_the_field_widths(index, given, restored):
    assert f32(0.1) != 0.1
    state = list(fresh_state())
    state[index] = given
    m = unpickle(Policy, TAGS[0], tuple(state))
    assert same(getattr(m, FIELDS[index]), restored)
    assert same(getattr(roundtrip(m), FIELDS[index]), restored)


@pytest.mark.parametrize("index, value, exc, match", [
    (0, "soon", TypeError, "must be real number, not str"),
    (1, 2**31, OverflowError, "value too large to convert to int"),
    (3, None, TypeError, "must be real number, not NoneType"),
    (4, "8", TypeError, "an integer is required"),
    (7, -2**31 - 1, OverflowError, "value too large to convert to int"),
    (9, 3, TypeError,
     r"^Cannot convert int to tarnwick\.agent\.mcts\.mcts_cy\.base_mcts_cy\.Node$"),
    (9, BaseMCTS(None, None), TypeError,
     r"^Cannot convert tarnwick\.agent\.mcts\.mcts_cy\.base_mcts_cy\.BaseMCTS to .*\.Node$"),
    (10, DictSub(), TypeError, r"^Expected dict, got DictSub$"),
    (14, [], TypeError, r"^Expected dict, got list$"),
])
def test_a_refused_item_leaves_the_fields_before_it_restored(index, value, exc, match):
    target = Policy(ScriptedEnv(), ScriptedGen())
    old = fields_of(target)
    new = list(fresh_state())
    new[index] = value
    with pytest.raises(exc, match=match):
        target.__setstate__(tuple(new))
    for i, (f, now) in enumerate(zip(FIELDS, fields_of(target))):
        expected = new[i] if i < index else old[i]
        assert same(now, expected) or now == expected, f


@pytest.mark.parametrize("size", [0, 9, 14])
def test_a_short_state_is_refused_before_any_field(size):
    target = grow()
    old = describe(target)
    with pytest.raises(ValueError, match=f"has {size} items, expected at least 15"):
        target.__setstate__(fresh_state()[:size])
    with pytest.raises(ValueError, match=f"has {size} items, expected at least 15"):
        unpickle(Policy, TAGS[0], fresh_state()[:size])
    assert describe(target) == old


@pytest.mark.parametrize("call, match", [
    (lambda m, s: m.__setstate__(None), None),
    (lambda m, s: m.__setstate__(list(s)), r"^Expected tuple, got list$"),
    (lambda m, s: m.__setstate__(TupleSub(s)), r"^Expected tuple, got TupleSub$"),
    (lambda m, s: m.__setstate__(),
     r"^__setstate_cython__\(\) takes exactly 1 positional argument \(0 given\)$"),
    (lambda m, s: m.__setstate__(s, s),
     r"^__setstate_cython__\(\) takes exactly 1 positional argument \(2 given\)$"),
    (lambda m, s: m.__setstate__(state=s),
     r"^__setstate_cython__\(\) got an unexpected keyword argument 'state'$"),
    (lambda m, s: m.__reduce__(1),
     r"^__reduce_cython__\(\) takes exactly 0 positional arguments \(1 given\)$"),
    (lambda m, s: m.__reduce__(protocol=2),
     r"^__reduce_cython__\(\) got an unexpected keyword argument 'protocol'$"),
])
def test_setstate_and_reduce_take_their_arguments_as_compiled_methods_do(call, match):
    m = Policy(None, None)
    old = fields_of(m)
    with pytest.raises(TypeError, match=match):
        call(m, fresh_state())
    assert all(same(a, b) for a, b in zip(fields_of(m), old))


@pytest.mark.parametrize("extra", [{}, None, 0, ()])
def test_an_empty_sixteenth_item_is_ignored_and_later_items_never_read(extra):
    m = Policy(None, None)
    state = fresh_state()
    m.__setstate__(state + (extra, Unreadable()))
    assert all(same(a, b) for a, b in zip(fields_of(m), state))


def test_a_sixteenth_item_without_an_instance_dictionary_fails_after_all_fields():
    m = Policy(None, None)
    state = fresh_state()
    with pytest.raises(AttributeError):
        m.__setstate__(state + ({"note": 1},))
    assert all(same(a, b) for a, b in zip(fields_of(m), state))
    with pytest.raises(AttributeError):
        unpickle(Policy, TAGS[2], state + ({"note": 1},))


def test_the_sixteenth_item_is_merged_into_the_instance_dictionary():
    m = Annotated(None, None, note="old")
    m.keep = 1
    m.__setstate__(fresh_state() + ({"note": "new", "added": 2}, Unreadable()))
    assert vars(m) == {"note": "new", "keep": 1, "added": 2}


@pytest.mark.parametrize("item", [{"note": 2}, (("note", 2),)])
def test_a_dict_subclass_instance_dictionary_is_merged_by_its_update(item):
    m = Annotated(None, None)
    m.__dict__ = RecordingDict()
    m.__setstate__(fresh_state() + (item,))
    assert m.__dict__.updates == [(item,)] and m.note == 2


# ---------------------------------------------------------------- written by hand

MOD, BASE_MOD = policy.__name__.encode(), base.__name__.encode()


def _global(module, name):
    return b"c" + module + b"\n" + name.encode() + b"\n"


def _int(i):
    return b"J" + struct.pack("<i", i)


def _float(x):
    return b"G" + struct.pack(">d", x)


def _str(s):
    data = s.encode()
    return b"X" + struct.pack("<I", len(data)) + data


NONE, MARK, TUPLE, TUPLE3, REDUCE, BUILD, STOP = b"N", b"(", b"t", b"\x87", b"R", b"b", b"."
EMPTY_DICT, EMPTY_LIST, SETITEM, FALSE = b"}", b"]", b"s", b"\x89"


def _put(i):
    return b"q" + bytes([i])


def _get(i):
    return b"h" + bytes([i])


def handmade_search(tag):
    """A protocol-2 pickle written from the format: the search in the setstate form, its root
    node in the setstate form (memo 0), and `seen_states` naming the same node."""
    root = (_global(BASE_MOD, "__pyx_unpickle_Node") + _global(BASE_MOD, "Node")
            + _int(NODE_TAGS[0]) + NONE + TUPLE3 + REDUCE + _put(0)
            + MARK + NONE + EMPTY_LIST + NONE + FALSE + _float(0.5) + EMPTY_LIST + _float(1.0)
            + _str("goal") + NONE + _int(3) + TUPLE + BUILD)
    state = (MARK + _float(12.5) + _int(2) + _str("env") + _float(0.5) + _int(4) + _float(60.0)
             + _int(100) + _int(1) + _int(3) + root
             + EMPTY_DICT + _str("goal") + _get(0) + SETITEM
             + _str("thm") + NONE + _str("gen") + EMPTY_DICT + TUPLE)
    return (b"\x80\x02" + _global(MOD, "__pyx_unpickle_MCTS_GuidedRollout")
            + _global(MOD, "MCTS_GuidedRollout") + _int(tag) + NONE + TUPLE3 + REDUCE
            + state + BUILD + STOP)


@pytest.mark.parametrize("tag", TAGS)
def test_a_pickle_written_by_hand_loads(tag):
    m = pickle.loads(handmade_search(tag))
    assert type(m) is Policy
    assert fields_of(m)[:9] == (12.5, 2, "env", 0.5, 4, 60.0, 100, 1, 3)
    assert (m.theorem, m.theorem_pos, m.transformer, m.virtual_losses) == ("thm", None, "gen", {})
    root = m.root
    assert type(root) is Node and m.seen_states == {"goal": root} and m.seen_states["goal"] is root
    assert (root.state, root.children, root.parents, root.visit_count, root.max_value,
            root.prior_p, root.is_terminal) == ("goal", [], [], 3, 0.5, 1.0, False)
    # What we write for the same object loads to the same thing.
    assert describe(roundtrip(m)) == describe(m)


def test_the_two_item_form_written_by_hand_loads():
    state = (MARK + _float(0.0) + _int(8) + NONE + _float(0.25) + _int(30) + _float(300.0)
             + _int(10000) + _int(0) + _int(8) + NONE * 6 + TUPLE)
    data = (b"\x80\x02" + _global(MOD, "__pyx_unpickle_MCTS_GuidedRollout")
            + MARK + _global(MOD, "MCTS_GuidedRollout")
            + _int(TAGS[2]) + state + TUPLE + REDUCE + STOP)
    m = pickle.loads(data)
    assert fields_of(m) == (0.0, 8, None, 0.25, 30, 300.0, 10000, 0, 8) + (None,) * 6


# ---------------------------------------------------------------- between installations


@pytest.fixture(scope="module")
def cython_base(tmp_path_factory):
    """Path of a Cython-compiled base: the one the suite runs on, or a fresh build."""
    if conftest.ALT_BASE:
        return conftest.ALT_BASE
    return build_cython_fixture(tmp_path_factory.mktemp("cython_base"))


CROSS = r"""
import json, pickle, sys
import test_pickle as t
mode, path, protocol = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "write":
    objects = t.payload()
    with open(path, "wb") as f:
        pickle.dump(objects, f, protocol)
    print(json.dumps([t.describe(*objects), objects[2].note]))
else:
    with open(path, "rb") as f:
        objects = pickle.load(f)
    restored = [t.describe(*objects), objects[2].note]
    # A restored search goes on: expand d (t5 merges into c) and back up a rollout from e.
    m = objects[0]
    m._expand(m.seen_states["d"])
    e = m.seen_states["e"]
    m._backpropagate(e, m._simulate(e))
    print(json.dumps([restored, t.describe(*objects)]))
"""


def _cross(alt_base, mode, path, protocol):
    proc = subprocess.run([sys.executable, "-c", CROSS, mode, str(path), str(protocol)],
                          capture_output=True, text=True, env=child_env(alt_base), timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout)


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
def test_pickles_move_between_our_base_and_a_compiled_one(cython_base, tmp_path, protocol):
    ours, theirs = None, cython_base
    written = {}
    for writer, reader in ((ours, theirs), (theirs, ours)):
        path = tmp_path / f"{'cython' if writer else 'ours'}.pickle"
        saved = _cross(writer, "write", path, protocol)
        written[writer] = path.read_bytes()
        restored, went_on = _cross(reader, "read", path, protocol)
        assert restored == saved  # fields, classes, graph and sharing
        # Going on from there does what it does on the writer's own base.
        assert went_on == _cross(writer, "read", path, protocol)[1] != restored[0]
    if protocol < 4:
        # Same names, tags, layout and boxing: byte for byte the same pickle.
        assert written[ours] == written[theirs]


# ---------------------------------------------------------------- the base's own choices


@pytest.mark.our_base
@pytest.mark.parametrize("obj, size", [(Node(None), 10), (BaseMCTS(None, None), 15)])
def test_our_base_refuses_a_short_state_before_any_field(obj, size):
    old = obj.__reduce__()
    with pytest.raises(ValueError, match=f"has {size - 1} items, expected at least {size}"):
        obj.__setstate__(tuple(range(size - 1)))
    assert obj.__reduce__() == old


@pytest.mark.parametrize("obj", [Node(None), BaseMCTS(None, None)])
def test_the_base_setstate_takes_its_argument_as_compiled_methods_do(obj):
    state = obj.__reduce__()[2]
    obj.__setstate__(__pyx_state=state)
    with pytest.raises(TypeError, match=r"^__setstate_cython__\(\) takes exactly 1 positional"):
        obj.__setstate__()
    with pytest.raises(TypeError, match=r"^__reduce_cython__\(\) takes exactly 0 positional"):
        obj.__reduce__(1)
