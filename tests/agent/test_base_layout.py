"""The binary face of the search base, as a module compiled against it sees it.

These hold for whichever base is loaded: our C++ base, or the Cython-compiled one from
tests/cython_base (TARNWICK_TEST_BASE). They read the object structs and call the tables of
native operations directly through ctypes, the way the policy module does, so a shifted field or
a swapped table entry shows up here and not as a crash somewhere else.
"""

import ctypes
import importlib
import pickle

import pytest

from conftest import BASE_NAME, NODE, capsule_pointer, f32, ts

base = importlib.import_module(BASE_NAME)
Node, BaseMCTS = base.Node, base.BaseMCTS

PyObj = ctypes.py_object
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.argtypes = [PyObj]
_capsule_name.restype = ctypes.c_char_p


class LossOpt(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("loss", ctypes.c_int)]


class ParentOpt(ctypes.Structure):
    _fields_ = [("n", ctypes.c_int), ("action", PyObj)]


def entry(obj, index, restype, *argtypes):
    """Table entry `index` of `obj`'s own table pointer (offset 16), as a callable."""
    vtab = ctypes.c_void_p.from_address(id(obj) + 16).value
    fn = ctypes.c_void_p.from_address(vtab + 8 * index).value
    return ctypes.PYFUNCTYPE(restype, PyObj, *argtypes)(fn)


# ---------------------------------------------------------------- types and structs


@pytest.mark.parametrize("cls, size", [(Node, 96), (BaseMCTS, 120)])
def test_type_shape(cls, size):
    assert cls.__name__ in ("Node", "BaseMCTS")
    assert cls.__module__ == BASE_NAME
    assert cls.__basicsize__ == size
    assert (cls.__itemsize__, cls.__dictoffset__, cls.__weakrefoffset__) == (0, 0, 0)
    flags = cls.__flags__
    assert not flags & (1 << 9), "a static type, not a heap type"
    assert flags & (1 << 10) and flags & (1 << 14), "subclassable, GC-tracked"
    assert flags & (1 << 8), "immutable type"
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(AttributeError):
        cls.__new__(cls).extra = 1


@pytest.mark.parametrize("cls, entries", [(Node, 4), (BaseMCTS, 14)])
def test_vtable_capsule_is_the_instances_table(cls, entries):
    capsule = cls.__dict__["__pyx_vtable__"]
    assert type(capsule).__name__ == "PyCapsule"
    assert _capsule_name(capsule) is None
    table = capsule_pointer(capsule, None)
    obj = cls.__new__(cls)
    assert ctypes.c_void_p.from_address(id(obj) + 16).value == table
    assert all(ctypes.c_void_p.from_address(table + 8 * i).value for i in range(entries))


NODE_FIELDS = [
    ("state", 24, None, ts("s")),
    ("parents", 32, None, [(None, None)]),
    ("action", 40, None, "tac"),
    ("prior_p", 48, ctypes.c_float, 0.1),
    ("children", 56, None, []),
    ("visit_count", 64, ctypes.c_int, -5),
    ("max_value", 68, ctypes.c_float, 0.3),
    ("is_terminal", 72, ctypes.c_int, True),
    ("untried_actions", 80, None, ["a"]),
    ("encoder_features", 88, None, object()),
]
BASE_FIELDS = [
    ("env", 24, None, object()),
    ("transformer", 32, None, object()),
    ("exploration_weight", 40, ctypes.c_float, 0.1),
    ("max_tree_nodes", 44, ctypes.c_int, 11),
    ("batch_size", 48, ctypes.c_int, 12),
    ("num_tactics_to_expand", 52, ctypes.c_int, 13),
    ("max_rollout_depth", 56, ctypes.c_int, 14),
    ("max_time", 60, ctypes.c_float, 2.7),
    ("node_count", 64, ctypes.c_int, -2**31),
    ("virtual_losses", 72, None, {}),
    ("seen_states", 80, None, {}),
    ("theorem", 88, None, "thm"),
    ("theorem_pos", 96, None, (1, 2)),
    ("root", 104, None, Node(ts("r"))),
    ("_search_deadline", 112, ctypes.c_double, 0.1),
]


@pytest.mark.parametrize(
    "cls, fields", [(Node, NODE_FIELDS), (BaseMCTS, BASE_FIELDS)], ids=["Node", "BaseMCTS"]
)
def test_fields_sit_at_their_offsets(cls, fields):
    obj = cls.__new__(cls)
    for name, offset, ctype, value in fields:
        # A new object holds None in every object field and zero in every number.
        raw = (ctype or ctypes.c_void_p).from_address(id(obj) + offset).value
        if ctype is None:
            assert raw == id(None), name
        else:
            assert raw == 0, name
        setattr(obj, name, value)
        raw = (ctype or ctypes.c_void_p).from_address(id(obj) + offset).value
        if ctype is None:
            assert raw == id(value) and getattr(obj, name) is value, name
        else:
            expected = f32(value) if ctype is ctypes.c_float else value
            assert raw == expected and getattr(obj, name) == expected, name


# ---------------------------------------------------------------- public fields


@pytest.mark.parametrize(
    "cls, name, value, exc, message",
    [
        (BaseMCTS, "root", 3, TypeError, f"Cannot convert int to {NODE}"),
        (BaseMCTS, "root", object(), TypeError, f"Cannot convert object to {NODE}"),
        (BaseMCTS, "seen_states", [], TypeError, "Expected dict, got list"),
        (BaseMCTS, "virtual_losses", (), TypeError, "Expected dict, got tuple"),
        (Node, "children", (), TypeError, "Expected list, got tuple"),
        (BaseMCTS, "node_count", 2**31, OverflowError, "value too large to convert to int"),
        (Node, "visit_count", -2**31 - 1, OverflowError, "value too large to convert to int"),
        (BaseMCTS, "node_count", "3", TypeError, None),
        (BaseMCTS, "max_time", "1.0", TypeError, None),
        (Node, "max_value", None, TypeError, None),
    ],
)
def test_typed_field_rejects(cls, name, value, exc, message):
    obj = cls.__new__(cls)
    before = getattr(obj, name)
    with pytest.raises(exc) as info:
        setattr(obj, name, value)
    if message is not None:
        assert str(info.value) == message
    assert getattr(obj, name) == before


def test_typed_fields_accept_none_subclasses_and_convert_numbers():
    class SubNode(Node):
        pass

    m = BaseMCTS(None, None)
    sub = SubNode(ts("x"))
    m.root = sub
    assert m.root is sub
    for name in ("root", "seen_states", "virtual_losses"):
        setattr(m, name, None)
        assert getattr(m, name) is None
    m.node_count = 3.9  # integer conversion truncates a float
    assert m.node_count == 3
    m._search_deadline = 0.1  # a double: kept exactly
    assert m._search_deadline == 0.1
    n = Node(ts("x"))
    n.children = None
    n.is_terminal = []
    assert n.children is None and n.is_terminal is False


# ---------------------------------------------------------------- construction


def test_construction_messages():
    with pytest.raises(TypeError) as info:
        BaseMCTS()
    assert str(info.value) == "__init__() takes at least 2 positional arguments (0 given)"
    with pytest.raises(TypeError) as info:
        Node(ts("x"), 3)
    assert str(info.value) == (
        f"Argument 'parent' has incorrect type (expected {NODE}, got int)"
    )


def test_construction_sets_the_fields():
    env, gen = object(), object()
    m = BaseMCTS(env=env, transformer=gen, exploration_weight=0.7, max_tree_nodes=5,
                 batch_size=4, num_tactics_to_expand=3, max_rollout_depth=2)
    assert (m.env, m.transformer) == (env, gen)
    assert m.exploration_weight == f32(0.7)
    assert (m.max_tree_nodes, m.batch_size, m.num_tactics_to_expand, m.max_rollout_depth) == (
        5, 4, 3, 2)
    assert (m.node_count, m.virtual_losses, m.seen_states) == (0, {}, {})
    assert (m.theorem, m.theorem_pos, m.root, m._search_deadline) == (None, None, None, 0.0)

    parent = Node(ts("p"))
    n = Node(ts("c"), parent=parent, action="tac")
    assert (n.parents, n.action, n.parent) == ([(parent, "tac")], "tac", parent)
    assert (n.prior_p, n.children, n.visit_count, n.max_value) == (0.0, [], 0, 0.0)
    assert (n.untried_actions, n.encoder_features) == (None, None)
    assert n.is_terminal is False and Node("not a state").is_terminal is True
    with pytest.raises(AttributeError):
        n.parent = None  # read-only: the first entry of `parents`


# ---------------------------------------------------------------- tables of native operations


def _node_arg():
    return Node(ts("n"))


# name, result type, required argument types, optional-argument struct
BASE_TABLE = [
    ("_is_timeout", ctypes.c_int, [], None),
    ("_get_virtual_loss", ctypes.c_int, [PyObj], None),
    ("_add_virtual_loss", None, [PyObj], LossOpt),
    ("_remove_virtual_loss", None, [PyObj], LossOpt),
    ("_get_state_key", PyObj, [PyObj], None),
    ("_select", PyObj, [PyObj], None),
    ("_get_best_child", PyObj, [PyObj], None),
    ("_expand", PyObj, [PyObj], None),
    ("_expand_batch", PyObj, [PyObj], None),
    ("_simulate", ctypes.c_float, [PyObj], None),
    ("_simulate_batch", PyObj, [PyObj], None),
    ("_backpropagate", None, [PyObj, ctypes.c_float], None),
    ("_count_nodes", ctypes.c_int, [PyObj], None),
    ("_rebuild_seen_states", None, [PyObj], None),
]
NODE_TABLE = [
    ("value", ctypes.c_float, [], None),
    ("is_fully_expanded", ctypes.c_int, [], None),
    ("add_parent", None, [PyObj], ParentOpt),
    ("get_parent", PyObj, [], None),
]


def _table_entry(obj, table, index):
    name, restype, argtypes, opt = table[index]
    extra = [ctypes.POINTER(opt)] if opt else []
    return entry(obj, index, restype, *argtypes, ctypes.c_int, *extra)


def _recording_subclass(cls, table, results):
    calls = []

    def override(name):
        def method(self, *args):
            calls.append((name, args))
            return results[name]

        return method

    sub = type("Probe", (cls,), {name: override(name) for name, *_ in table})
    return sub, calls


def _arguments(name, argtypes):
    if name in ("_expand_batch", "_simulate_batch"):
        return [[_node_arg()]]
    if name == "_get_state_key":
        return [ts("k")]
    return [_node_arg() if t is PyObj else 0.5 for t in argtypes]


@pytest.mark.parametrize("index", range(len(BASE_TABLE)), ids=[e[0] for e in BASE_TABLE])
def test_base_table_order_and_override_check(index):
    """Entry i, called natively with the override check on, reaches the Python override of
    operation i, gets every argument (optional ones with their defaults) and converts the result."""
    marker = Node(ts("marker"))
    results = {
        "_is_timeout": 1, "_get_virtual_loss": 7, "_add_virtual_loss": None,
        "_remove_virtual_loss": None, "_get_state_key": ("key",), "_select": marker,
        "_get_best_child": marker, "_expand": marker, "_expand_batch": [marker],
        "_simulate": 0.1, "_simulate_batch": [0.5], "_backpropagate": None,
        "_count_nodes": 9, "_rebuild_seen_states": None,
    }
    Probe, calls = _recording_subclass(BaseMCTS, BASE_TABLE, results)
    m = Probe(None, None)
    name, restype, argtypes, opt = BASE_TABLE[index]
    args = _arguments(name, argtypes)
    call = _table_entry(m, BASE_TABLE, index)
    out = call(m, *args, 0, *([None] if opt else []))
    expected_args = tuple(args) + ((1,) if opt else ())
    if name == "_backpropagate":
        expected_args = (args[0], 0.5)
    assert calls == [(name, expected_args)]
    expected = results[name]
    if restype is ctypes.c_float:
        expected = f32(expected)
    assert (out is expected) if restype is PyObj else (out == expected)

    if opt:  # the optional argument, when given, reaches the override as it was passed
        calls.clear()
        call(m, *args, 0, ctypes.byref(opt(1, 5)))
        assert calls == [(name, tuple(args) + (5,))]


@pytest.mark.parametrize("index", range(len(NODE_TABLE)), ids=[e[0] for e in NODE_TABLE])
def test_node_table_order_and_override_check(index):
    marker = Node(ts("marker"))
    results = {"value": 0.1, "is_fully_expanded": True, "add_parent": None, "get_parent": marker}
    Probe, calls = _recording_subclass(Node, NODE_TABLE, results)
    n = Probe(ts("n"))
    name, restype, argtypes, opt = NODE_TABLE[index]
    args = [marker] * len(argtypes)
    call = _table_entry(n, NODE_TABLE, index)
    out = call(n, *args, 0, *([None] if opt else []))
    assert calls == [(name, tuple(args) + ((None,) if opt else ()))]
    expected = {"value": f32(0.1), "is_fully_expanded": 1}.get(name, results[name])
    assert (out is expected) if restype is PyObj else (out == expected)
    if opt:
        calls.clear()
        call(n, *args, 0, ctypes.byref(opt(1, "tac")))
        assert calls == [(name, (marker, "tac"))]


def test_skip_dispatch_runs_the_native_code():
    Probe, calls = _recording_subclass(BaseMCTS, BASE_TABLE, {"_count_nodes": 9, "_simulate": 0.1})
    m = Probe(None, None)
    root = Node(ts("r"))
    root.children = [Node(ts("a")), Node(ts("b"))]
    count = _table_entry(m, BASE_TABLE, 12)
    assert count(m, root, 1) == 3
    assert BaseMCTS._count_nodes(m, root) == 3  # the Python method skips the check too
    with pytest.raises(NotImplementedError):
        _table_entry(m, BASE_TABLE, 9)(m, root, 1)
    assert calls == []
    assert count(m, root, 0) == 9  # and with the check on, the override answers


@pytest.mark.parametrize(
    "index, bad, exc, message",
    [
        (5, 3, TypeError, f"Cannot convert int to {NODE}"),
        (8, (), TypeError, "Expected list, got tuple"),
        (12, 2**31, OverflowError, "value too large to convert to int"),
        (9, "x", TypeError, None),
    ],
    ids=["_select", "_expand_batch", "_count_nodes", "_simulate"],
)
def test_override_result_is_converted_or_rejected(index, bad, exc, message):
    name = BASE_TABLE[index][0]
    Probe, _ = _recording_subclass(BaseMCTS, BASE_TABLE, {name: bad})
    m = Probe(None, None)
    arg = [_node_arg()] if index == 8 else _node_arg()
    with pytest.raises(exc) as info:
        _table_entry(m, BASE_TABLE, index)(m, arg, 0)
    if message is not None:
        assert str(info.value) == message


# ---------------------------------------------------------------- pickling

BASE_STATE_NAMES = sorted(name for name, *_ in BASE_FIELDS)
NODE_STATE_NAMES = sorted(name for name, *_ in NODE_FIELDS)


@pytest.mark.parametrize(
    "make, tag, names, unpickle",
    [
        (lambda: BaseMCTS("env", "gen"), 0x6F6E0D7, BASE_STATE_NAMES, "__pyx_unpickle_BaseMCTS"),
        (lambda: Node(ts("s")), 0xE626D1F, NODE_STATE_NAMES, "__pyx_unpickle_Node"),
    ],
    ids=["BaseMCTS", "Node"],
)
def test_reduce_writes_the_layout_tag(make, tag, names, unpickle):
    obj = make()
    func, (cls, written, none), state = obj.__reduce__()
    assert func is getattr(base, unpickle)
    assert (cls, written, none) == (type(obj), tag, None)
    assert state == tuple(getattr(obj, n) for n in names)
    copy = pickle.loads(pickle.dumps(obj))
    assert type(copy) is type(obj)
    assert all(getattr(copy, n) == getattr(obj, n) for n in names if n != "root")


def test_a_picklable_tree_round_trips():
    m = BaseMCTS("env", "gen", exploration_weight=0.3)
    root = Node(ts("r"))
    child = Node(ts("c"), parent=root, action="t")
    root.children = [child]
    m.root, m.seen_states, m.virtual_losses = root, {"r": root, "c": child}, {child: 2}
    m._search_deadline = 12.5
    copy = pickle.loads(pickle.dumps(m))
    assert copy.exploration_weight == f32(0.3) and copy._search_deadline == 12.5
    r = copy.root
    (c,) = r.children
    assert c.parents == [(r, "t")] and copy.seen_states == {"r": r, "c": c}
    assert copy.virtual_losses == {c: 2}


def test_unpickle_checks_the_tag():
    unpickle = base.__pyx_unpickle_BaseMCTS
    with pytest.raises(pickle.PickleError) as info:
        unpickle(BaseMCTS, 0, None)
    assert str(info.value) == (
        "Incompatible checksums (0x0 vs (0x6f6e0d7, 0xb79ed64, 0xd81ad30) = "
        "(_search_deadline, batch_size, env, exploration_weight, max_rollout_depth, max_time, "
        "max_tree_nodes, node_count, num_tactics_to_expand, root, seen_states, theorem, "
        "theorem_pos, transformer, virtual_losses))"
    )
    state = BaseMCTS("env", "gen").__reduce__()[2]
    for tag in (0xB79ED64, 0xD81AD30):  # the other digests of the same layout
        restored = unpickle(BaseMCTS, tag, state)
        assert (restored.env, restored.transformer) == ("env", "gen")
    bare = unpickle(BaseMCTS, 0x6F6E0D7, None)  # no state: a new object, __init__ not run
    assert bare.env is None and bare.seen_states is None
