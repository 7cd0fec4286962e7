"""No reference leaks: every operation of both modules, on its main path and on each of its error
paths, repeated thousands of times, leaves nothing behind.

Each scenario builds its objects once and returns a call that runs one operation and ends where
it started (a scenario that expands a node expands a fresh one each time). A call meant to reach
an error path checks that the error raised is the one it is about, so a scenario cannot drift
onto another path unnoticed.

What "nothing behind" means depends on the interpreter:

* on a debug build of CPython (``sys.gettotalrefcount``; ``.ci/refleak.sh`` builds the modules
  for Debian's python3.11-dbg and runs this file there) the interpreter's total reference count
  is never higher after a round of calls than before it;
* on a normal build the number of objects the collector tracks and the memory traced by
  tracemalloc stay flat after warm-up.

On both, the reference counts of the objects a call works on (what its closure holds, and what
it names in its ``watch`` attribute) must not change: that catches a reference leaked to an
existing object, which allocates nothing.
"""

import copy
import gc
import itertools
import pickle
import sys
import tracemalloc
import types
import warnings

import pytest

from conftest import Boom, odd_state, ts
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState
from tarnwick.agent.mcts.mcts_cy import base_mcts_cy as base
from tarnwick.agent.mcts.mcts_cy import guidedrollout_cy

Node, Base, Policy = base.Node, base.BaseMCTS, guidedrollout_cy.MCTS_GuidedRollout

DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
ROUNDS = 4      # measured rounds, after a round of warm-up
REPEAT = 1000   # calls per round
SEARCH_REPEAT = 300  # for whole searches, which make hundreds of calls each

# What a round may add. On a debug build: no reference at all. A round may end lower, when one of
# CPython's caches (the type attribute cache, the interned strings) lets go of an entry, but
# never higher.
#
# On a normal build the collector's count of objects may move by a couple (a cache entry made
# once); a leaked object per call moves it by REPEAT. Traced memory also moves without a leak:
# CPython's own tables and buffers are rebuilt now and then, and one allocated before tracing
# began is freed unseen while its replacement is counted, which can add up to a megabyte to one
# round; and pickling keeps settling for tens of thousands of calls, a few bytes per call at
# first. So memory counts as leaking only when it grows in every round by more than
# MEMORY_SLACK bytes per call: half of the smallest object (16 bytes).
OBJECT_SLACK = 2
MEMORY_SLACK = 8

our_base = pytest.mark.our_base


# ---------------------------------------------------------------- measuring

def _watched(call):
    """The objects a call works on: its closure, one level into containers. Small immutable
    values are shared with the whole interpreter and left out; a call watches one of its own
    (a text made at run time) by naming it in its `watch` attribute."""
    shared = (int, float, str, bytes, bool, type(None), types.FunctionType, types.BuiltinFunctionType)
    found = []
    for cell in call.__closure__ or ():
        obj = cell.cell_contents
        items = [obj]
        if type(obj) in (list, tuple):
            items += obj
        elif type(obj) is dict:
            items += obj.values()
        found += [o for o in items if not isinstance(o, shared)]
    return found + list(getattr(call, "watch", ()))


def _refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def _total_refs():
    return (sys.gettotalrefcount(),)


def _memory_and_objects():
    memory = tracemalloc.get_traced_memory()[0]  # before get_objects() makes its list
    return memory, len(gc.get_objects())


def _rounds(call, repeat, sample):
    """The change of each of `sample()`'s numbers over each of ROUNDS rounds of `repeat` calls,
    taken after a collection. Both samples of a round see the same frame: every name is bound
    before the first one, `before` and `after` each to a sample of its own."""
    deltas = [None] * ROUNDS
    before, after = sample(), sample()
    i = _ = None
    gc.collect()
    for i in range(ROUNDS):
        before = sample()
        for _ in itertools.repeat(None, repeat):
            call()
        gc.collect()
        after = sample()
        deltas[i] = [a - b for a, b in zip(after, before)]
    return list(zip(*deltas))


def assert_no_leak(call, repeat=REPEAT):
    watched = _watched(call)
    # Everything alive now is left out of the collections and the object counts below, which so
    # cost the same however much the rest of the test run keeps alive. (What a call then drops of
    # it stays until the end, the warm-up's business.)
    gc.collect()
    gc.freeze()
    try:
        for _ in itertools.repeat(None, repeat):  # warm-up: interned names, caches, free lists
            call()
        gc.collect()
        counts = _refcounts(watched)
        if DEBUG_BUILD:
            (refs,) = _rounds(call, repeat, _total_refs)
            assert max(refs) <= 0, f"total reference count grew by {refs} in rounds of {repeat} calls"
        else:
            tracemalloc.start()
            try:
                for _ in itertools.repeat(None, repeat):  # what tracemalloc sees first is warm-up too
                    call()
                memory, objects = _rounds(call, repeat, _memory_and_objects)
            finally:
                tracemalloc.stop()
            assert max(objects) <= OBJECT_SLACK, \
                f"tracked objects grew by {objects} in rounds of {repeat} calls"
            assert min(memory) <= MEMORY_SLACK * repeat, \
                f"traced memory grew by {memory} bytes in rounds of {repeat} calls"
        changed = [(o, after - before) for o, before, after in zip(watched, counts, _refcounts(watched))
                   if after != before]
        assert not changed, f"reference counts changed: {changed}"
    finally:
        gc.unfreeze()


def expect(error, f, *args, **kwargs):
    """Calls `f` and checks that it fails with `error`: the error path a scenario is about."""
    try:
        f(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{f!r} did not raise {error.__name__}")


# ---------------------------------------------------------------- collaborators and states
# The test fakes keep no log of their calls: anything that grows with the calls would look like
# a leak.

def boom(*args, **kwargs):
    raise Boom


R, S1, S2 = ts("r"), ts("s1"), ts("s2")
DONE = ProofFinished(1)
FAIL = LeanError("no")


class Env:
    """run_tactic_stateless from a table {(state text, tactic): result}; LeanError otherwise."""

    def __init__(self, table=None, then=None):
        self.table = table or {}
        self.then = then  # called after each run (e.g. to move the deadline)

    def run_tactic_stateless(self, state, tactic):
        if self.then is not None:
            self.then()
        return self.table.get((getattr(state, "pp", None), tactic), FAIL)


class Gen:
    """The three generator methods from tables, answering the same objects each time."""

    def __init__(self, probs=None, rollout=None, batch=NotImplemented):
        self.probs = probs or {}
        self.rollout = rollout or {}
        self.batch = batch  # the batch answer, when not made from `probs`

    def generate_tactics_with_probs(self, state_str, n):
        return self.probs.get(state_str, [])

    def generate_tactics_with_probs_batch(self, state_strs, n):
        if self.batch is not NotImplemented:
            return self.batch
        return [self.probs.get(s, []) for s in state_strs]

    def generate_tactics(self, state_str, n):
        return self.rollout.get(state_str, ["fail"])


# A small theorem: r --a--> s1 --c--> proved; r --b--> error; s1 --back--> r (a cycle, dropped);
# s1 --d--> s2, and s2 --e--> s1 (merged into the node of s1).
TABLE = {("r", "a"): S1, ("r", "b"): FAIL, ("s1", "c"): DONE, ("s1", "back"): R,
         ("s1", "d"): S2, ("s2", "e"): S1, ("s2", "f"): ProofGivenUp()}
PROBS = {"r": [("a", 0.6), ("b", 0.4)], "s1": [("d", 0.5), ("back", 0.3), ("c", 0.2)],
         "s2": [("e", 0.9), ("f", 0.1)]}
ROLLOUT = {"r": ["a"], "s1": ["c"], "s2": ["e"]}


class Sly:
    """An object whose class cannot be asked for: every isinstance test on it fails."""

    @property
    def __class__(self):
        raise Boom


class BadPP(TacticState):
    """A TacticState whose text cannot be read."""

    @property
    def pp(self):
        raise Boom


def bad_pp():
    state = object.__new__(BadPP)
    object.__setattr__(state, "id", 0)
    return state


class BadBool:
    def __bool__(self):
        raise Boom


class BadLen:
    def __len__(self):
        raise Boom


class BadIndex:
    def __getitem__(self, i):
        raise Boom


class EmptySeq:
    def __getitem__(self, i):
        raise IndexError(i)


class Appender:
    """A `parents` that is not a list but can be appended to."""

    def __init__(self):
        self.last = None

    def append(self, link):
        self.last = link


class Items:
    """An iterable that is neither a list nor a tuple, iterated afresh each time."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class Rollout:
    """A generator answer that is a sequence but neither a list nor a tuple."""

    def __init__(self, tactic):
        self.tactic = tactic

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return self.tactic

    def __len__(self):
        return 1


class Quiet(Node):
    """A node that records no parents: merging into it leaves it as it was."""

    def add_parent(self, parent, action=None):
        pass


class DictNode(Node):
    """A node with an instance dictionary, pickled with it."""

    def __init__(self, state):
        super().__init__(state)
        self.extra = ["kept"]


class UnhashableNode(Node):
    def __hash__(self):
        raise Boom


class DictPolicy(Policy):
    """A search with an instance dictionary, pickled with it."""


def family():
    """root with two children a (prior .6, visited) and b; root visited 4 times."""
    root = Node(R)
    root.visit_count = 4
    a = Node(S1, parent=root, action="a")
    b = Node(S2, parent=root, action="b")
    a.prior_p, b.prior_p, a.visit_count, a.max_value = 0.6, 0.4, 1, 0.5
    root.children = [a, b]
    return root, a, b


def policy(*, env=None, gen=None, cls=Policy, **params):
    return cls(env or Env(TABLE), gen or Gen(PROBS, ROLLOUT), **params)


# ---------------------------------------------------------------- fields
# (field, a good value, a bad value or None, the error of the bad value); each is set, read, set
# to the bad value and deleted (an object field becomes None, a number refuses).

NODE_FIELDS = [
    ("state", S1, None, None),
    ("parents", [], None, None),
    ("action", "t", None, None),
    ("prior_p", 0.25, "x", TypeError),
    ("children", [], (), TypeError),
    ("visit_count", 3, 2**40, OverflowError),
    ("visit_count", 2.5, "x", TypeError),
    ("max_value", -1.0, None, None),
    ("is_terminal", True, BadBool(), Boom),
    ("untried_actions", [], None, None),
    ("encoder_features", object(), None, None),
]
SEARCH_FIELDS = [
    ("env", Env(), None, None),
    ("transformer", Gen(), None, None),
    ("exploration_weight", 0.5, "x", TypeError),
    ("max_tree_nodes", 5, "x", TypeError),
    ("batch_size", 2, 2**40, OverflowError),
    ("num_tactics_to_expand", 3, [], TypeError),
    ("max_rollout_depth", 4, "x", TypeError),
    ("max_time", 1.5, "x", TypeError),
    ("node_count", 7, "x", TypeError),
    ("virtual_losses", {}, [], TypeError),
    ("seen_states", {}, [], TypeError),
    ("theorem", "thm", None, None),
    ("theorem_pos", (1, 2), None, None),
    ("root", Node(R), "not a node", TypeError),
    ("_search_deadline", 12.5, "x", TypeError),
]
FIELDS = [pytest.param(Node, *f, id=f"Node.{f[0]}-{type(f[1]).__name__}") for f in NODE_FIELDS] + [
    pytest.param(cls, *f, id=f"{cls.__name__}.{f[0]}", marks=[our_base] if cls is Base else [])
    for cls in (Base, Policy) for f in SEARCH_FIELDS]


@pytest.mark.parametrize("cls, field, good, bad, error", FIELDS)
def test_field_get_set_delete(cls, field, good, bad, error):
    obj = cls(R) if cls is Node else cls(Env(), Gen())
    is_object = not isinstance(getattr(obj, field), (int, float))

    def call():
        setattr(obj, field, good)
        getattr(obj, field)
        if bad is not None:
            expect(error, setattr, obj, field, bad)
        if is_object:
            delattr(obj, field)
        else:
            expect(NotImplementedError, delattr, obj, field)

    assert_no_leak(call)


# ---------------------------------------------------------------- scenarios
# Each builder returns the call to repeat; a decorated builder is one scenario.

BASE, POLICY, SEARCH = {}, {}, {}


def scenario(table, name, repeat=REPEAT):
    def register(build):
        assert name not in table, name
        table[name] = (build, repeat)
        return build

    return register


# ---- Node

@scenario(BASE, "Node(): construction, all argument forms")
def _():
    root = Node(R)

    class Sub(Node):
        pass

    def call():
        Node(R)
        Node(R, root, "t")
        Node(state=DONE, parent=root, action="t")
        Node.__new__(Node)
        Sub(R, parent=root)

    return call


@scenario(BASE, "Node(): argument errors")
def _():
    root = Node(R)

    def call():
        expect(TypeError, Node)
        expect(TypeError, Node, R, root, "t", "extra")
        expect(TypeError, Node, R, parent="not a node")
        expect(TypeError, Node, R, 5)
        expect(TypeError, Node, R, bogus=1)
        expect(TypeError, Node, R, root, parent=root)
        expect(Boom, Node, Sly())

    return call


@scenario(BASE, "Node: value, is_fully_expanded")
def _():
    fresh, visited, expanded, open_ = Node(R), Node(R), Node(R), Node(R)
    visited.visit_count, visited.max_value = 2, 0.5
    expanded.untried_actions, open_.untried_actions = [], ["t"]

    def call():
        assert fresh.value() == 0.0 and visited.value() == 0.5
        assert not fresh.is_fully_expanded() and expanded.is_fully_expanded()
        assert not open_.is_fully_expanded()

    return call


@scenario(BASE, "Node.is_fully_expanded: len() failing")
def _():
    raising, sizeless = Node(R), Node(R)
    raising.untried_actions, sizeless.untried_actions = BadLen(), object()

    def call():
        expect(Boom, raising.is_fully_expanded)
        expect(TypeError, sizeless.is_fully_expanded)

    return call


@scenario(BASE, "Node.add_parent: list, None and other parents")
def _():
    parent = Node(R)
    node, other = Node(S1), Node(S1)
    appender = Appender()

    def call():
        node.parents = []
        node.add_parent(parent, "t")
        node.add_parent(parent)
        node.add_parent(parent=parent, action="u")
        node.parents = None
        node.add_parent(parent, "t")
        other.parents = appender
        other.add_parent(parent, "t")
        assert appender.last == (parent, "t")

    return call


@scenario(BASE, "Node.add_parent: errors")
def _():
    parent = Node(R)
    node, odd, raising = Node(S1), Node(S1), Node(S1)
    odd.parents, raising.parents = (), types.SimpleNamespace(append=boom)

    def call():
        expect(TypeError, node.add_parent, None)
        expect(TypeError, node.add_parent, "not a node")
        expect(TypeError, node.add_parent)
        expect(TypeError, node.add_parent, parent, "t", "extra")
        expect(AttributeError, odd.add_parent, parent)
        expect(Boom, raising.add_parent, parent)

    return call


@scenario(BASE, "Node.get_parent and .parent: every kind of parents")
def _():
    root = Node(R)
    child = Node(S1, parent=root, action="t")
    as_tuple, none, empty, seq = Node(S1), Node(S1), Node(S1), Node(S1)
    as_tuple.parents, none.parents, empty.parents, seq.parents = ((root, "t"),), None, [], EmptySeq()

    def call():
        assert child.get_parent() is root and child.parent is root
        assert as_tuple.get_parent() is root
        assert none.get_parent() is None and empty.parent is None and seq.get_parent() is None
        assert root.get_parent() is None

    return call


@scenario(BASE, "Node.get_parent and .parent: malformed parents")
def _():
    raising, not_pair, not_node, short = Node(S1), Node(S1), Node(S1), Node(S1)
    raising.parents, not_pair.parents = BadIndex(), ["link"]
    not_node.parents, short.parents = [("x", "t")], [()]

    def call():
        expect(Boom, raising.get_parent)
        expect(TypeError, not_pair.get_parent)
        expect(TypeError, lambda: not_node.parent)
        expect(TypeError, short.get_parent)

    return call


@scenario(BASE, "Node: freed by counting (a long chain) and by the collector (cycles)", repeat=300)
def _():
    def call():
        node = Node(R)
        for _ in range(100):
            node = Node(R, parent=node)
        root = Node(R)
        child = Node(S1, parent=root, action="t")
        root.children.append(child)
        child.encoder_features = root

    return call


@scenario(BASE, "Node: pickling a graph (merged node, subclass with a dict)")
def _():
    root, a, b = family()
    merged = Node(S1, parent=a, action="m")
    merged.add_parent(b, "m")
    a.children.append(merged)
    b.children.append(merged)

    def call():
        copy = pickle.loads(pickle.dumps(root))
        assert copy.children[0].children[0] is copy.children[1].children[0]
        pickle.loads(pickle.dumps(DictNode(R)))
        assert Node.__new__(Node).__reduce__()[1][2] is not None

    return call


@scenario(BASE, "Node: __setstate__ and __pyx_unpickle_Node errors")
def _():
    unpickle = base.__pyx_unpickle_Node
    node = Node(R)
    func, (cls, tag, _), state = node.__reduce__()
    short, bad_item = state[:-1], (None, "x") + state[2:]  # `children` must be a list
    with_dict = state + ({"extra": 1},)

    def call():
        node.__setstate__(state)
        expect(TypeError, node.__setstate__, None)
        expect(TypeError, node.__setstate__, list(state))
        expect(ValueError, node.__setstate__, short)
        expect(TypeError, node.__setstate__, bad_item)
        expect(AttributeError, node.__setstate__, with_dict)
        expect(pickle.PickleError, unpickle, cls, 1, None)
        expect(TypeError, unpickle, cls, "x", None)
        expect(TypeError, unpickle, cls, tag, [])
        expect(TypeError, unpickle, cls, tag)
        expect(TypeError, unpickle, 5, tag, None)
        expect(TypeError, unpickle, cls, tag, bad_item)
        assert type(unpickle(cls, tag, state)) is Node

    return call


# ---- BaseMCTS

@scenario(BASE, "BaseMCTS(): construction and argument errors")
def _():
    env, gen = Env(), Gen()

    def call():
        Base(env, gen)
        Base(env, gen, 1.0, 10, 2, 3, 4, 5.0)
        Base(env=env, transformer=gen, max_time=0.5, batch_size=1)
        expect(TypeError, Base, env)
        expect(TypeError, Base, env, gen, 1.0, 10, 2, 3, 4, 5.0, "extra")
        expect(TypeError, Base, env, gen, exploration_weight="x")
        expect(OverflowError, Base, env, gen, max_tree_nodes=2**40)
        expect(TypeError, Base, env, gen, max_time="x")
        expect(TypeError, Base, env, gen, bogus=1)

    return call


@scenario(BASE, "BaseMCTS._is_timeout: no, past and future deadline")
def _():
    m = Base(None, None)

    def call():
        m._search_deadline = 0.0
        assert not m._is_timeout()
        m._search_deadline = 1e-9
        assert m._is_timeout()
        m._search_deadline = 1e300
        assert not m._is_timeout()

    return call


@scenario(BASE, "BaseMCTS virtual losses: add, get, remove")
def _():
    m, node, other = Base(None, None), Node(R), Node(S1)

    def call():
        m._add_virtual_loss(node)
        m._add_virtual_loss(node, 3)
        m._add_virtual_loss(node=other, loss=2)
        assert m._get_virtual_loss(node) == 4
        m._remove_virtual_loss(node, 3)
        m._remove_virtual_loss(node)
        m._remove_virtual_loss(other, 5)
        m._remove_virtual_loss(other)
        assert m._get_virtual_loss(node) == 0 and not m.virtual_losses
        m.virtual_losses = None
        assert m._get_virtual_loss(node) == 0
        m._add_virtual_loss(node)
        m._remove_virtual_loss(node)

    return call


@scenario(BASE, "BaseMCTS virtual losses: errors")
def _():
    m, node = Base(None, None), Node(R)
    text, huge, unhashable = Node(R), Node(R), UnhashableNode(R)

    def call():
        m.virtual_losses = {text: "x", huge: 2**40}
        expect(TypeError, m._get_virtual_loss, text)
        expect(OverflowError, m._get_virtual_loss, huge)
        expect(TypeError, m._add_virtual_loss, text)
        expect(TypeError, m._add_virtual_loss, None)
        expect(TypeError, m._remove_virtual_loss, None)
        expect(TypeError, m._add_virtual_loss, node, "x")
        expect(TypeError, m._remove_virtual_loss, node, "x")
        expect(TypeError, m._get_virtual_loss, "not a node")
        expect(TypeError, m._get_virtual_loss)
        expect(Boom, m._get_virtual_loss, unhashable)
        expect(Boom, m._add_virtual_loss, unhashable)

    return call


@scenario(BASE, "BaseMCTS._get_state_key: open, closed, failing states")
def _():
    m, state = Base(None, None), bad_pp()

    def call():
        assert m._get_state_key(R) == "r"
        assert m._get_state_key(DONE) is None and m._get_state_key("text") is None
        expect(Boom, m._get_state_key, state)
        expect(Boom, m._get_state_key, Sly())
        expect(TypeError, m._get_state_key)

    return call


@scenario(BASE, "BaseMCTS: the policy's operations are not implemented")
def _():
    m, node, leaf = Base(None, None), family()[0], Node(R)

    def call():
        for op in (m._get_best_child, m._expand, m._simulate):
            expect(NotImplementedError, op, node)
            expect(TypeError, op, "not a node")
        for op in (m._expand_batch, m._simulate_batch):
            expect(NotImplementedError, op, [node])
            expect(TypeError, op, (node,))
        expect(NotImplementedError, m._select, node)
        assert m._select(leaf) is leaf
        expect(TypeError, m._select, None)

    return call


@scenario(BASE, "BaseMCTS._backpropagate, _count_nodes: merged nodes and a cycle")
def _():
    m = Base(None, None)
    root, a, b = family()
    merged = Node(S1, parent=a, action="m")
    merged.add_parent(b, "m")
    merged.parents.append("not a link")
    a.children.append(merged)
    b.children += [merged, "not a node"]
    merged.children.append(root)  # a cycle made by other code

    def call():
        m._backpropagate(merged, 0.5)
        m._backpropagate(node=root, value=1)
        assert m._count_nodes(root) == 4
        expect(TypeError, m._backpropagate, None, 0.5)
        expect(TypeError, m._backpropagate, root, "x")
        expect(TypeError, m._count_nodes, None)
        expect(TypeError, m._count_nodes, "not a node")

    return call


@scenario(BASE, "BaseMCTS._rebuild_seen_states: main path and failing keys")
def _():
    m = Base(None, None)
    root, a, b = family()
    a.children.append(Node(DONE, parent=a, action="c"))
    broken = family()[0]
    broken.children[1].state = bad_pp()

    def call():
        m._rebuild_seen_states(root)
        assert len(m.seen_states) == 3
        expect(Boom, m._rebuild_seen_states, broken)
        expect(TypeError, m._rebuild_seen_states, None)

    return call


@scenario(BASE, "BaseMCTS: native callers use Python overrides (and their failures)")
def _():
    root, a, b = family()

    class Picky(Base):
        mode = "ok"

        def _get_best_child(self, node):
            if self.mode == "raise":
                raise Boom
            if self.mode == "wrong":
                return "not a node"
            if self.mode == "cycle":
                return node
            return None if self.mode == "none" else node.children[0]

        def _get_state_key(self, state):
            if self.mode == "raise":
                raise Boom
            return [state] if self.mode == "wrong" else ("k", getattr(state, "pp", None))

    m = Picky(None, None)
    inst = Picky(None, None)
    inst._get_state_key = lambda state: "same"

    def call():
        for mode, picked in (("ok", a), ("none", root), ("cycle", root)):
            m.mode = mode
            assert m._select(root) is picked
            m._rebuild_seen_states(root)
        for mode, error in (("raise", Boom), ("wrong", TypeError)):
            m.mode = mode
            expect(error, m._select, root)
            expect(error, m._rebuild_seen_states, root)
        inst._rebuild_seen_states(root)
        assert list(inst.seen_states) == ["same"]

    return call


@scenario(BASE, "BaseMCTS: pickling, __setstate__ and __pyx_unpickle_BaseMCTS errors")
def _():
    unpickle = base.__pyx_unpickle_BaseMCTS
    m = Base("env", "gen", max_time=2.0)
    m.root = family()[0]
    m._rebuild_seen_states(m.root)
    m._add_virtual_loss(m.root.children[0], 2)
    func, (cls, tag, _), state = m.__reduce__()
    bare, target = Base.__new__(Base), Base.__new__(Base)

    def call():
        copy = pickle.loads(pickle.dumps(m))
        assert copy.seen_states["r"] is copy.root
        assert len(bare.__reduce__()) == 2
        target.__setstate__(state)
        expect(TypeError, target.__setstate__, None)
        expect(ValueError, target.__setstate__, state[:3])
        expect(TypeError, target.__setstate__, (0.0, "x") + state[2:])
        expect(AttributeError, target.__setstate__, state + ({"x": 1},))
        expect(pickle.PickleError, unpickle, cls, 1, None)
        expect(TypeError, unpickle, cls, tag, "state")
        assert type(unpickle(cls, tag, state)) is Base

    return call


# ---- the policy: construction

@scenario(POLICY, "MCTS_GuidedRollout(): construction, every parameter, ignored keywords")
def _():
    env, gen = Env(), Gen()

    class Sub(Policy):
        pass

    def call():
        Policy(env, gen)
        Policy(env, gen, 1.0, 10, 2, 3, 4, 5.0)
        Policy(env=env, transformer=gen, max_time=0.0, ignored="x", also=None)
        Sub(env, gen, batch_size=1)

    return call


@scenario(POLICY, "MCTS_GuidedRollout(): argument and conversion errors")
def _():
    env, gen = Env(), Gen()

    def call():
        expect(TypeError, Policy)
        expect(TypeError, Policy, env)
        expect(TypeError, Policy, env, gen, 1.0, 10, 2, 3, 4, 5.0, "extra")
        expect(TypeError, Policy, env, gen, env=env)
        expect(TypeError, Policy, env, gen, exploration_weight="x")
        expect(TypeError, Policy, env, gen, max_tree_nodes="x")
        expect(OverflowError, Policy, env, gen, batch_size=2**40)
        expect(TypeError, Policy, env, gen, num_tactics_to_expand=None)
        expect(TypeError, Policy, env, gen, max_rollout_depth=[])
        expect(TypeError, Policy, env, gen, max_time="x")

    return call


@scenario(POLICY, "MCTS_GuidedRollout(): deprecated __int__ results, as warnings and as errors")
def _():
    env, gen = Env(), Gen()

    class Count(int):
        pass

    class Odd:
        def __int__(self):
            return Count(3)

    odd = Odd()

    def call():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert Policy(env, gen, batch_size=odd).batch_size == 3
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            expect(DeprecationWarning, Policy, env, gen, batch_size=odd)

    return call


# ---- the policy: tree policy

@scenario(POLICY, "_puct_score: a child, a root")
def _():
    m = policy()
    root, a, b = family()
    m._add_virtual_loss(b, 2)

    def call():
        assert m._puct_score(a) > 0 and m._puct_score(node=b) != 0
        assert m._puct_score(root) == 0.0

    return call


@scenario(POLICY, "_puct_score: failing parents, virtual losses and arguments")
def _():
    m = policy()
    root, a, b = family()

    class Orphan(Node):
        @property
        def parent(self):
            raise Boom

    class Odd(Node):
        @property
        def parent(self):
            return "not a node"

    orphan, odd = Orphan(S1), Odd(S1)

    class Lossy(Policy):
        def _get_virtual_loss(self, node):
            if node is a:
                raise Boom
            return "x"

    lossy = policy(cls=Lossy)

    def call():
        expect(Boom, m._puct_score, orphan)
        expect(TypeError, m._puct_score, odd)
        expect(Boom, lossy._puct_score, a)
        expect(TypeError, lossy._puct_score, b)
        expect(TypeError, m._puct_score, "not a node")
        expect(TypeError, m._puct_score)
        expect(TypeError, m._puct_score, a, a)

    return call


@scenario(POLICY, "_get_best_child: main path, ties, overrides of the score")
def _():
    m, (root, a, b) = policy(), family()

    class Scored(Policy):
        def _puct_score(self, node):
            return 2.0 if node is b else super()._puct_score(node)

    scored = policy(cls=Scored)

    def call():
        assert m._get_best_child(root) is a
        assert scored._get_best_child(node=root) is b

    return call


@scenario(POLICY, "_get_best_child: errors")
def _():
    m = policy()
    root = family()[0]
    childless, none, mixed = Node(R), Node(R), Node(R)
    none.children = None
    mixed.children = [root.children[0], "not a node"]

    class Failing(Policy):
        wrong = False

        def _puct_score(self, node):
            if self.wrong:
                return "x"
            raise Boom

    failing = policy(cls=Failing)

    def call():
        expect(TypeError, m._get_best_child, None)
        expect(ValueError, m._get_best_child, childless)
        expect(ValueError, m._get_best_child, none)
        expect(TypeError, m._get_best_child, mixed)
        failing.wrong = False
        expect(Boom, failing._get_best_child, root)
        failing.wrong = True
        expect(TypeError, failing._get_best_child, root)

    return call


# ---- the policy: expansion

@scenario(POLICY, "_expand: new children, a merge, a dropped cycle")
def _():
    m = policy()

    def call():
        m.seen_states = {}
        leaf = Node(R)
        m.seen_states["r"] = leaf
        assert m._expand(leaf).state is S1
        s1 = leaf.children[0]
        s2 = Node(S2)
        m.seen_states["s2"] = s2
        m._expand(s1)  # s2 merged below s1, r dropped (a cycle), proof attached
        assert len(s1.children) == 2 and s2.parents[0][0] is s1

    return call


@scenario(POLICY, "_expand: every form of proposals and pairs")
def _():
    gen = Gen()
    m = policy(gen=gen)
    forms = ([("a", 0.5)], (("a", 0.5),), Items(Items("a", 0.5), ["b", 0.5]), Items())

    def call():
        for form in forms:
            gen.probs["r"] = form
            m.seen_states = {}
            m._expand(Node(R))

    return call


@scenario(POLICY, "_expand: collaborator and conversion errors")
def _():
    m = policy()
    failing_env = policy(env=types.SimpleNamespace(run_tactic_stateless=boom))
    cases = [
        (types.SimpleNamespace(generate_tactics_with_probs=boom), Boom),
        (Gen({"r": 5}), TypeError),
        (Gen({"r": [("a",)]}), ValueError),
        (Gen({"r": [("a", 0.5, 1)]}), ValueError),
        (Gen({"r": [Items("a")]}), ValueError),
        (Gen({"r": [Items("a", 0.5, 1)]}), ValueError),
        (Gen({"r": [5]}), TypeError),
        (Gen({"r": [("a", "x")]}), TypeError),
        (Gen({"r": [("b", "x")]}), TypeError),
    ]

    def call():
        for gen, error in cases:
            m.transformer = gen
            m.seen_states = {}
            expect(error, m._expand, Node(R))
        failing_env.seen_states = {}
        expect(Boom, failing_env._expand, Node(R))
        expect(TypeError, m._expand, None)
        expect(TypeError, m._expand, Node(DONE))
        expect(Boom, m._expand, Node(bad_pp()))
        expect(TypeError, m._expand, "not a node")

    return call


@scenario(POLICY, "_expand: the graph changed or broken by other code")
def _():
    m = policy()

    class Keyed(Policy):
        def _get_state_key(self, state):
            raise Boom

    keyed = policy(cls=Keyed)

    class Stubborn(Node):
        def add_parent(self, parent, action=None):
            raise Boom

    def call():
        m.seen_states = None
        expect(TypeError, m._expand, Node(R))
        m.seen_states = {"s1": "not a node"}
        expect(TypeError, m._expand, Node(R))
        m.seen_states = {"s1": Stubborn(S1)}
        expect(Boom, m._expand, Node(R))
        leaf = Node(R)
        leaf.children = None
        m.seen_states = {}
        expect(AttributeError, m._expand, leaf)
        leaf = Node(R)
        leaf.children = None
        m.seen_states = {"s1": Node(S1)}
        expect(TypeError, m._expand, leaf)
        expect(Boom, keyed._expand, Node(R))

    return call


@scenario(POLICY, "_expand_batch: main path, merges, closed nodes passed over")
def _():
    m = policy()

    def call():
        m.seen_states = {}
        leaves = [Node(R), Node(S1), Node(DONE)]
        values = m._expand_batch(leaves)
        assert len(values) == 3 and values[2] is leaves[2]
        closed = [Node(DONE), Node("text")]
        assert m._expand_batch(nodes=closed) is closed
        assert m._expand_batch([]) == []

    return call


@scenario(POLICY, "_expand_batch: the deadline before, between and during the runs")
def _():
    m = policy()

    class Late(Gen):
        def generate_tactics_with_probs_batch(self, state_strs, n):
            batch_late._search_deadline = 1e-9
            return super().generate_tactics_with_probs_batch(state_strs, n)

    batch_late = policy(gen=Late(PROBS))
    run_late = policy(env=Env(TABLE, then=lambda: setattr(run_late, "_search_deadline", 1e-9)))

    def call():
        m._search_deadline = 1e-9
        leaves = [Node(R)]
        assert m._expand_batch(leaves) is leaves and not leaves[0].children
        m._search_deadline = 0.0
        batch_late._search_deadline = 0.0
        assert batch_late._expand_batch(leaves) is leaves
        run_late._search_deadline, run_late.seen_states = 0.0, {}
        run_late._expand_batch([Node(R)])

    return call


@scenario(POLICY, "_expand_batch: errors")
def _():
    m = policy()
    cases = [
        (types.SimpleNamespace(generate_tactics_with_probs_batch=boom), Boom),
        (Gen(batch=(["a"],)), TypeError),
        (Gen(batch=None), TypeError),
        (Gen(batch=[[("a", 0.5)], [("b", 0.5)]]), ValueError),
        (Gen(batch=[5]), TypeError),
        (Gen(batch=[[("a",)]]), ValueError),
        (Gen(batch=[[("a", "x")]]), TypeError),
    ]
    failing_env = policy(env=types.SimpleNamespace(run_tactic_stateless=boom))

    class Clock(Policy):
        def _is_timeout(self):
            raise Boom

    clock = policy(cls=Clock)
    sly = Node(R)
    sly.state = Sly()

    def call():
        for gen, error in cases:
            m.transformer = gen
            expect(error, m._expand_batch, [Node(R)])
        expect(Boom, failing_env._expand_batch, [Node(R)])
        expect(Boom, clock._expand_batch, [Node(R)])
        expect(TypeError, m._expand_batch, None)
        expect(TypeError, m._expand_batch, (Node(R),))
        expect(TypeError, m._expand_batch, [Node(R), None])
        expect(TypeError, m._expand_batch, ["not a node"])
        expect(Boom, m._expand_batch, [sly])

    return call


@scenario(POLICY, "_expand: no reference kept to the tactic, the outcome, the node or the index")
def _():
    tactic = "".join(["ta", "c"])  # made at run time: this scenario's own object
    outcome, closed, cycle = ts("A"), ProofFinished(1), ts("r")
    failing = types.SimpleNamespace(run_tactic_stateless=boom)
    paths = [  # (outcome, pairs proposed, environment, error)
        (outcome, [(tactic, 0.375)], None, None),         # a new child
        (outcome, [(tactic, 0.375)], None, None),         # merged into a node of the index
        (closed, [(tactic, 0.375)], None, None),          # an outcome without a key
        (outcome, [(tactic, 0.375)], failing, Boom),      # the run fails
        (outcome, [(tactic, 0.375, 1)], None, ValueError),  # a pair of three
        (cycle, [(tactic, 0.375)], None, None),           # the node's own state: dropped
    ]
    searches, roots, errors = [], [], []
    for result, pairs, env, error in paths:
        m = policy(env=env or Env({("r", tactic): result}), gen=Gen({"r": pairs}),
                   exploration_weight=1.0)
        root = Node(ts("r"))
        m.seen_states["r"] = root
        searches.append(m)
        roots.append(root)
        errors.append(error)
    merging = searches[1]
    merging.seen_states["A"] = Quiet(ts("A"))

    def call():
        for m, root, error in zip(searches, roots, errors):
            root.children = []
            if m is not merging:
                m.seen_states.pop("A", None)
            if error is None:
                m._expand(root)
            else:
                expect(error, m._expand, root)

    call.watch = [tactic, outcome, closed, cycle] + [r.state for r in roots] + [
        m.seen_states for m in searches]
    return call


@scenario(POLICY, "_expand_batch: no reference kept to the tactic, the outcome, the nodes or "
                  "the index")
def _():
    tactic = "".join(["ta", "c"])  # made at run time: this scenario's own object
    outcome = ts("A")
    failing = types.SimpleNamespace(run_tactic_stateless=boom)
    paths = [  # (pairs proposed, environment, deadline, error)
        ([(tactic, 0.5)], None, 0.0, None),      # a new child
        ([(tactic, 0.5)], None, 1e-9, None),     # past the deadline: nothing expanded
        ([(tactic, 0.5)], failing, 0.0, Boom),   # the run fails
        ([(tactic, "x")], None, 0.0, TypeError),  # a probability that is no number
        ([(tactic, 0.5)], None, 0.0, None),      # merged into a node of the index
    ]
    searches, leaves, batches, errors = [], [], [], []
    for pairs, env, deadline, error in paths:
        m = policy(env=env or Env({("a", tactic): outcome}), gen=Gen({"a": pairs}))
        m._search_deadline = deadline
        leaf = Node(ts("a"))
        searches.append(m)
        leaves.append(leaf)
        batches.append([leaf])
        errors.append(error)
    merging = searches[4]
    merging.seen_states["A"] = Quiet(outcome)

    def call():
        for m, leaf, batch, error in zip(searches, leaves, batches, errors):
            leaf.children = []
            if m is not merging:
                m.seen_states.pop("A", None)
            if error is None:
                m._expand_batch(batch)
            else:
                expect(error, m._expand_batch, batch)

    call.watch = [tactic, outcome] + [leaf.state for leaf in leaves] + [
        m.seen_states for m in searches]
    return call


# ---- the policy: rollouts

@scenario(POLICY, "_simulate: proved, failed, given up, out of steps, terminal nodes")
def _():
    m = policy()
    loop = policy(env=Env({("r", "a"): R}), gen=Gen(rollout={"r": ["a"]}), max_rollout_depth=5)
    up = policy(env=Env({("r", "a"): ProofGivenUp()}))
    nodes = [Node(R), Node(S1), Node(S2)]
    done, error, odd = Node(DONE), Node(FAIL), Node("text")
    odd.is_terminal = False

    def call():
        assert [m._simulate(n) for n in nodes] == [pytest.approx(0.98), pytest.approx(0.99),
                                                    pytest.approx(0.98)]
        assert m._simulate(Node(ts("x"))) == -1.0 and up._simulate(nodes[0]) == -1.0
        assert loop._simulate(nodes[0]) == 0.0
        assert m._simulate(done) == 1.0 and m._simulate(error) == -1.0 and m._simulate(odd) == -1.0

    return call


@scenario(POLICY, "_simulate: every form of rollout answer")
def _():
    gen = Gen()
    m = policy(env=Env({("r", "a"): DONE}), gen=gen)
    node = Node(R)
    answers = (["a"], ("a",), Rollout("a"), {0: "a"})

    def call():
        for answer in answers:
            gen.rollout["r"] = answer
            assert m._simulate(node) > 0

    return call


@scenario(POLICY, "_simulate: timeouts at the start and along the rollout")
def _():
    m = policy()
    late = policy(env=Env(TABLE, then=lambda: setattr(late, "_search_deadline", 1e-9)))
    node = Node(R)

    class Late(Gen):
        def generate_tactics(self, state_str, n):
            late_gen._search_deadline = 1e-9
            return ["a"]

    late_gen = policy(gen=Late())

    def call():
        m._search_deadline = 1e-9
        assert m._simulate(node) == 0.0
        late._search_deadline = late_gen._search_deadline = 0.0
        assert late._simulate(node) == 0.0
        assert late_gen._simulate(node) == 0.0

    return call


@scenario(POLICY, "_simulate: collaborator and conversion errors")
def _():
    node = Node(R)
    cases = [
        (Env(TABLE), types.SimpleNamespace(generate_tactics=boom), Boom),
        (Env(TABLE), Gen(rollout={"r": []}), IndexError),
        (Env(TABLE), Gen(rollout={"r": ()}), IndexError),
        (Env(TABLE), Gen(rollout={"r": {}}), KeyError),
        (Env(TABLE), Gen(rollout={"r": 5}), TypeError),
        (Env(TABLE), Gen(rollout={"r": [5]}), TypeError),
        (types.SimpleNamespace(run_tactic_stateless=boom), Gen(rollout=ROLLOUT), Boom),
        (Env({("r", "a"): Sly()}), Gen(rollout=ROLLOUT), Boom),
    ]
    searches = [(policy(env=env, gen=gen), error) for env, gen, error in cases]
    m = policy()
    unreadable, numeric = Node(bad_pp()), Node(odd_state(5))

    class Clock(Policy):
        def _is_timeout(self):
            raise Boom

    clock = policy(cls=Clock)

    def call():
        for search, error in searches:
            expect(error, search._simulate, node)
        expect(Boom, m._simulate, unreadable)
        expect(TypeError, m._simulate, numeric)
        expect(Boom, clock._simulate, node)
        expect(TypeError, m._simulate, None)
        expect(TypeError, m._simulate, "not a node")

    return call


@scenario(POLICY, "_simulate_batch: main path, overrides, errors")
def _():
    m = policy()
    nodes = [Node(R), Node(S1), Node(DONE)]

    class Valued(Policy):
        value = 0.5

        def _simulate(self, node):
            if self.value is None:
                raise Boom
            return self.value

    valued = policy(cls=Valued)

    def call():
        assert len(m._simulate_batch(nodes)) == 3 and m._simulate_batch([]) == []
        valued.value = 0.5
        assert valued._simulate_batch(nodes) == [0.5] * 3
        valued.value = "x"
        expect(TypeError, valued._simulate_batch, nodes)
        valued.value = None
        expect(Boom, valued._simulate_batch, nodes)
        expect(TypeError, m._simulate_batch, None)
        expect(TypeError, m._simulate_batch, tuple(nodes))
        expect(TypeError, m._simulate_batch, [nodes[0], None])
        expect(TypeError, m._simulate_batch, ["not a node"])

    return call


# ---- the policy: Python overrides reached from native code

@scenario(POLICY, "native callers use Python overrides, including one in the instance dict")
def _():
    class Sub(Policy):
        def _get_best_child(self, node):
            return node.children[-1]

        def _get_state_key(self, state):
            return ("key", super()._get_state_key(state))

        def _is_timeout(self):
            return False

    m = policy(cls=Sub)
    inst = policy(cls=Sub)
    inst._simulate = lambda node: 0.25

    def call():
        m.seen_states = {}
        leaf = Node(R)
        assert m._expand(leaf) is leaf.children[-1]
        assert m._simulate(leaf) > 0
        assert inst._simulate_batch([leaf]) == [0.25]

    return call


@scenario(POLICY, "Python overrides that fail or answer the wrong type")
def _():
    a = family()[1]

    class Sub(Policy):
        mode = "raise"

        def answer(self, wrong):
            if self.mode == "raise":
                raise Boom
            return wrong

        def _get_best_child(self, node):
            return self.answer("not a node")

        def _get_state_key(self, state):
            return self.answer([])

        def _is_timeout(self):
            return self.answer(BadBool())

        def _simulate(self, node):
            return self.answer("x")

    m = policy(cls=Sub)

    def call():
        for mode in ("raise", "wrong"):
            m.mode = mode
            error = Boom if mode == "raise" else TypeError
            m.seen_states = {}
            expect(error, m._expand, Node(R))
            expect(Boom, m._expand_batch, [Node(R)])
            expect(error, m._simulate_batch, [a])

    return call


# ---- the policy: pickling

@scenario(POLICY, "pickling: a search with its graph, a bare one, a subclass with a dict")
def _():
    m = policy(max_time=2.0)
    m.root = family()[0]
    m._rebuild_seen_states(m.root)
    bare = Policy.__new__(Policy)
    dict_policy = policy(cls=DictPolicy)
    dict_policy.extra = {"kept": [1, 2]}

    def call():
        copy = pickle.loads(pickle.dumps(m))
        assert copy.seen_states["r"] is copy.root and copy.max_time == 2.0
        assert len(bare.__reduce__()) == 2
        pickle.loads(pickle.dumps(bare))
        assert pickle.loads(pickle.dumps(dict_policy)).extra == {"kept": [1, 2]}

    return call


@scenario(POLICY, "pickling: __setstate__ and __pyx_unpickle_MCTS_GuidedRollout errors")
def _():
    unpickle = guidedrollout_cy.__pyx_unpickle_MCTS_GuidedRollout
    m = policy()
    func, (cls, tag, _), state = m.__reduce__()
    target = Policy.__new__(Policy)
    sub = DictPolicy.__new__(DictPolicy)

    def call():
        target.__setstate__(state)
        target.__setstate__(state + ({},))
        sub.__setstate__(state + ({"extra": 1},))
        expect(TypeError, target.__setstate__, None)
        expect(TypeError, target.__setstate__, list(state))
        expect(ValueError, target.__setstate__, state[:-1])
        expect(TypeError, target.__setstate__, (0.0, "x") + state[2:])
        expect(AttributeError, target.__setstate__, state + ({"x": 1},))
        expect(Boom, target.__setstate__, state + (BadBool(),))
        expect(pickle.PickleError, unpickle, cls, 1, None)
        expect(TypeError, unpickle, cls, "x", None)
        expect(TypeError, unpickle, cls, tag, [])
        expect(TypeError, unpickle, cls, tag)
        expect(TypeError, unpickle, 5, tag, None)
        assert type(unpickle(cls, tag, state)) is Policy
        assert type(unpickle(cls, tag, None)) is Policy

    return call


@scenario(POLICY, "pickling: no reference kept to what a state holds, restored or refused")
def _():
    unpickle = guidedrollout_cy.__pyx_unpickle_MCTS_GuidedRollout
    marker = ["held by the state"]
    m, sub = policy(), policy(cls=DictPolicy)
    sub.note = marker
    tag = m.__reduce__()[1][1]
    n = Node(ts("z"))
    # A state unlike a constructed search in every field, its theorem the marker.
    good = (5.5, 3, Env(), 0.25, 7, 9.0, 11, 13, 17, n, {"z": n}, marker, ("f", 1), Gen(), {n: 1})
    bad_root = good[:9] + (marker,) + good[10:]  # refused: the root is no node
    bad_losses = good[:14] + ([marker],)         # refused: the virtual losses are no dict
    with_dict = good + ({"note": marker},)

    def call():
        m.__reduce__()
        sub.__reduce__()
        copy.copy(sub)
        m.__setstate__(good)
        unpickle(Policy, tag, good)
        assert unpickle(DictPolicy, tag, with_dict).note is marker
        expect(pickle.PickleError, unpickle, Policy, 0, good)
        expect(TypeError, unpickle, Policy, tag, bad_root)
        expect(TypeError, m.__setstate__, bad_losses)
        expect(AttributeError, m.__setstate__, with_dict)  # no instance dictionary

    return call


# ---- the search loop of our base, driving the policy

def _search(**params):
    return policy(max_time=0, **params)


@scenario(SEARCH, "search: proved, one leaf and batches", repeat=SEARCH_REPEAT)
def _():
    one, batched = _search(batch_size=1), _search(batch_size=4)

    def call():
        for m in (one, batched):
            result = m.search(R, "theorem", (1, 2))
            assert result.outcome == "proved" and result.proof

    return call


@scenario(SEARCH, "search: failed, out of nodes, timed out, proved at the root", repeat=SEARCH_REPEAT)
def _():
    stuck = _search(gen=Gen())
    small = _search(max_tree_nodes=1)
    hasty = policy(max_time=1e-30)
    quick = _search()

    def call():
        assert stuck.search(R).outcome == "failed"
        assert small.search(R).outcome == "out_of_nodes"
        assert hasty.search(R).outcome == "timeout"
        assert quick.search(DONE).outcome == "proved"
        assert quick.search(FAIL).outcome == "failed"

    return call


@scenario(SEARCH, "search: progress reports, and a failing one", repeat=SEARCH_REPEAT)
def _():
    m = _search(batch_size=2)
    seen = []

    def progress(stats):
        seen[:] = [stats.outcome]

    def call():
        # Without the rollouts' proofs the search lasts a few rounds.
        result = m.search(R, progress=progress, progress_interval=0, keep_rollout_proofs=False)
        assert result.outcome == "proved"
        assert seen == ["running"]
        expect(Boom, m.search, R, progress=boom, progress_interval=0.0, keep_rollout_proofs=False)
        assert m.env.__class__ is Env

    return call


@scenario(SEARCH, "search: rollout proofs shortened, cache, budgets", repeat=SEARCH_REPEAT)
def _():
    m = _search(batch_size=2)

    def call():
        r = m.search(R, tactic_cache=4, shorten_runs=50)
        assert r.outcome == "proved" and r.replayed
        assert m.search(R, max_tactic_runs=1, keep_rollout_proofs=False).outcome == "out_of_tactic_runs"
        assert m.search(R, max_generator_calls=1, keep_rollout_proofs=False).outcome == "out_of_generator_calls"
        expect(ValueError, m.search, R, max_tactic_runs=-1)
        expect(TypeError, m.search, R, tactic_cache="x")

    return call


@scenario(SEARCH, "search: argument errors")
def _():
    m = _search()

    def call():
        expect(TypeError, m.search)
        expect(TypeError, m.search, R, None, None, None)
        expect(TypeError, m.search, R, bogus=1)
        expect(TypeError, m.search, R, progress=5)
        expect(TypeError, m.search, R, progress=print, progress_interval="x")
        expect(Boom, m.search, Sly())

    return call


@scenario(SEARCH, "search: collaborators failing in every phase", repeat=SEARCH_REPEAT)
def _():
    calls = [0]

    def flaky(state, tactic):
        calls[0] += 1
        if calls[0] > 2:
            raise Boom
        return TABLE.get((state.pp, tactic), FAIL)

    env = types.SimpleNamespace(run_tactic_stateless=flaky)
    failing = [_search(env=env, batch_size=b) for b in (1, 3)]
    no_gen = _search(gen=types.SimpleNamespace())

    def call():
        for m in failing:
            calls[0] = 0
            expect(Boom, m.search, R)
            assert m.env is env
        expect(AttributeError, no_gen.search, R)

    return call


@scenario(SEARCH, "search: Python overrides in the loop, their failures, the counting proxies",
          repeat=SEARCH_REPEAT)
def _():
    class Loop(Policy):
        mode = "ok"

        def _simulate_batch(self, nodes):
            if self.mode == "short":
                return []
            return super()._simulate_batch(nodes)

        def _remove_virtual_loss(self, node, loss=1):
            if self.mode == "loss":
                raise Boom
            super()._remove_virtual_loss(node, loss)

        def _expand(self, node):
            if self.mode == "wrong":
                return "not a node"
            # the collaborators are counting proxies while the search runs
            env = self.env
            repr(env)
            env.marker = 1
            expect(AttributeError, getattr, env, "missing")
            pickle.dumps(env)
            return super()._expand(node)

        def _is_timeout(self):
            return super()._is_timeout()

    one, many = _search(cls=Loop, batch_size=1), _search(cls=Loop, batch_size=3)

    def call():
        one.mode = many.mode = "ok"
        assert one.search(R).outcome == "proved" and many.search(R).outcome == "proved"
        many.mode = "short"
        expect(ValueError, many.search, R)
        many.mode = "loss"
        expect(Boom, many.search, R)
        one.mode = "wrong"
        expect(TypeError, one.search, R)

    return call


@scenario(SEARCH, "search: on the bare base, whose policy operations are missing")
def _():
    m = Base(Env(TABLE), Gen(PROBS, ROLLOUT), max_time=0)

    def call():
        expect(NotImplementedError, m.search, R)

    return call


# ---------------------------------------------------------------- the tests

def _table(table):
    return pytest.mark.parametrize("build, repeat", table.values(), ids=list(table))


@our_base
@_table(BASE)
def test_base_operation(build, repeat):
    assert_no_leak(build(), repeat)


@_table(POLICY)
def test_policy_operation(build, repeat):
    assert_no_leak(build(), repeat)


@our_base
@_table(SEARCH)
def test_search(build, repeat):
    assert_no_leak(build(), repeat)


@pytest.mark.parametrize("keep", [lambda node: node, lambda node: object()],
                         ids=["a reference to an existing object", "a new object"])
def test_the_measure_sees_a_leak(keep):
    """The helper itself: one reference or one object kept per call is found."""
    kept, node = [], Node(R)
    with pytest.raises(AssertionError, match="grew|changed"):
        assert_no_leak(lambda: kept.append(keep(node)), 200)


def test_the_measure_sees_a_leak_to_a_watched_text():
    """A reference kept to a text made at run time allocates nothing: the text is watched."""
    kept, text = [], "".join(["not ", "shared"])

    def call():
        kept.append(text)

    call.watch = [text]
    with pytest.raises(AssertionError, match="grew|changed"):
        assert_no_leak(call, 200)
