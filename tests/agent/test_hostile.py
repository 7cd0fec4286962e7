"""Hostile collaborators: random trees, random operations, and an environment, a generator,
overrides and nodes that misbehave while the operations run. Whatever they do, the interpreter
must not crash: every failure is an ordinary Python exception (never a SystemError, which is
what a reference-counting slip or a lost error turns into), and afterwards the tree keeps its
invariants.

The misbehaviour comes from one `World` per example, driven by a random source that hypothesis
draws for every step, so a failing run shrinks and replays. Each step either keeps whatever
hostile code displaced alive ("exact" steps, in which every node that expansion creates can be
found and counted) or lets it go ("loose" steps, in which native code that holds a borrowed
reference across a callback meets freed memory; run these under the sanitizer build).

Profiles (environment variable TARNWICK_HYPOTHESIS_PROFILE): "ci" (the default: 200 examples of
30 steps, derandomized) and "nightly" (6000 examples of 50 steps, random, with the example
database, so that a failure found once is replayed first next time).
"""

import gc
import math
import os
import pickle
import subprocess
import sys
import textwrap
import weakref
import zlib

import pytest

pytest.importorskip("hypothesis")

from hypothesis import HealthCheck, settings, strategies as st  # noqa: E402
from hypothesis.stateful import RuleBasedStateMachine, initialize, rule  # noqa: E402

from conftest import child_env, f32, odd_state  # noqa: E402
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState  # noqa: E402
from tarnwick.agent.mcts.mcts_cy import base_mcts_cy, guidedrollout_cy  # noqa: E402

Node = base_mcts_cy.Node
Policy = guidedrollout_cy.MCTS_GuidedRollout
OUR_BASE = not os.environ.get("TARNWICK_TEST_BASE")
HAS_SEARCH = hasattr(Policy, "search")
NAN = math.nan

_PROFILES = {
    "ci": dict(max_examples=200, stateful_step_count=30, derandomize=True, database=None),
    "nightly": dict(max_examples=6000, stateful_step_count=50),
}
PROFILE = os.environ.get("TARNWICK_HYPOTHESIS_PROFILE", "ci")
if PROFILE not in _PROFILES:
    raise RuntimeError(f"TARNWICK_HYPOTHESIS_PROFILE={PROFILE!r}: use one of {sorted(_PROFILES)}")
SETTINGS = settings(
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
    **_PROFILES[PROFILE],
)


ROLLOUT_VALUES = {0.0, 1.0, -1.0} | {f32(1.0 - 0.01 * k) for k in range(1, 200)}
POOL = 6  # proof-state texts are drawn from a small pool, so that expansions merge


class Hostile(Exception):
    """What a misbehaving collaborator raises."""


class Budget(Exception):
    """Raised by the collaborators once one operation has called them too often (a search that
    hostile code keeps from ending is stopped this way)."""


# ---------------------------------------------------------------- the world of one example

W = None  # the World of the running example; collaborators and hostile objects consult it


class World:
    CALL_BUDGET = 1500

    def __init__(self):
        self.rnd = None
        self.level = 0
        self.loose = False
        self.depth = 0
        self.calls = 0
        self.raise_at = 0       # the callback of this step that raises (0: none)
        self.theme = None       # the favourite kind of mischief of this step
        self.m = None
        self.roots = []
        self.keep = []          # what hostile code displaced, in exact steps
        self.foreign = {}       # id -> node made by hostile code (kept)
        self.junk_values = {}   # id -> junk that hostile code stored in seen_states (kept)
        self.none_in_seen = False
        self.seen_none = False  # hostile code set seen_states to None
        self.touched = {}       # id -> node that hostile code put into some children list
        self.linked = False     # hostile code linked tree nodes (cycles become possible)
        self.imprecise = False  # node_count cannot be accounted for in this step
        self.losses_touched = False  # the map of virtual losses is not accounted for
        self.losses_hostile = False  # hostile code changed it (or what maintains it)
        self.state_history = {}  # id(node) -> states it held before hostile code changed them
        self.lists = []          # lists handed to native code that hostile code may mutate
        self.errors = []         # SystemErrors swallowed by nested calls, borrowing slips
        self.tracked = []        # weak references to what the example made
        self.init_states = []
        self.busy = 0            # inside the test's own walks and checks: no mischief
        self.mischief_depth = 0

    # -- randomness and hostility --------------------------------------------------------

    def chance(self, scale=1.0):
        return self.level > 0 and self.rnd.random() < scale * (0.01, 0.06, 0.3)[self.level - 1]

    def poke(self, site, subject=None, obj=None):
        """Every callback starts here: counts the call and may make mischief, mostly to the
        node it was given (`subject`). `obj` is the hostile object whose method this is: if the
        mischief leaves it with no owner but the callback, the native caller did not hold it
        and will use it after it is freed."""
        if self.busy or not self.level:
            return
        self.calls += 1
        if self.calls > self.CALL_BUDGET:
            raise Budget(site)
        if self.mischief_depth < 2 and self.chance(0.6):
            self.mischief_depth += 1
            try:
                self.mischief(site, subject)
            finally:
                self.mischief_depth -= 1
            # Three references: the method's own frame, this frame, getrefcount's argument.
            if obj is not None and sys.getrefcount(obj) <= 3:
                self.errors.append(f"{site}: native code did not hold {type(obj).__name__} "
                                   f"while it ran Python code")
        if self.calls == self.raise_at:
            raise Hostile(site)

    def holder_of(self, obj):
        """A node of the tree whose state is `obj` (so that mischief can replace it), or None."""
        if not self.level or self.rnd.random() > 0.3:
            return None
        return next((n for n in self.universe() if n.state is obj), None)

    def keep_if_exact(self, obj):
        if not self.loose:
            self.keep.append(obj)

    # -- picking things -------------------------------------------------------------------

    def universe(self):
        self.busy += 1
        try:
            return universe(self)
        finally:
            self.busy -= 1

    def some_node(self):
        nodes = self.universe()
        return self.rnd.choice(nodes) if nodes else None

    def junk(self):
        r = self.rnd.randrange(9)
        return [None, 7, "junk", Junk(), 2.5, Shifty(), [1], TacticState, object()][r]

    def new_foreign(self):
        cls = HostileNode if self.rnd.random() < 0.5 else Node
        n = track(cls(track(TacticState(f"g{self.rnd.randrange(POOL)}", 0))))
        self.foreign[id(n)] = n
        return n

    # -- mischief -------------------------------------------------------------------------

    def mischief(self, site, subject=None):
        # Each step has a favourite kind of mischief, so that one kind can strike several times
        # at the moments that matter.
        kind = self.theme if self.rnd.random() < 0.7 else self.draw_mischief()
        if callable(subject):
            subject = subject()
        if isinstance(subject, Node) and self.rnd.random() < 0.5:
            node = subject
        else:
            node = self.some_node()
        kind(self, node)

    def draw_mischief(self):
        """A kind of mischief from MISCHIEF, drawn by weight."""
        k = self.rnd.randrange(MISCHIEF_WEIGHT)
        for kind, weight in MISCHIEF:
            if k < weight:
                return kind
            k -= weight
        raise AssertionError("unreachable: k < MISCHIEF_WEIGHT")

    def absorb(self):
        """Takes what hostile code left in the tree as it now stands (after the tree was
        replaced by a copy of itself)."""
        if isinstance(self.m.seen_states, dict):
            for value in self.m.seen_states.values():
                if value is None:
                    self.none_in_seen = True
                elif not isinstance(value, Node):
                    self.junk_values[id(value)] = value
        for n in self.universe():
            if isinstance(n.children, list):
                for c in n.children:
                    if isinstance(c, Node):
                        self.touched[id(c)] = c

    def store_junk(self, d, key):
        value = self.junk() if self.rnd.random() < 0.8 else None
        if value is None:
            self.none_in_seen = True
        else:
            self.junk_values[id(value)] = value
        self.keep_if_exact(d.get(key))
        d[key] = value

    def nested(self, node):
        m = self.m
        self.depth += 1
        try:
            r = self.rnd.randrange(11)
            nodes = self.universe()
            some = [self.rnd.choice(nodes) for _ in range(self.rnd.randrange(3))] if nodes else []
            if r == 0 and node is not None:
                m._expand(node)
            elif r == 1 and node is not None:
                Policy._expand(m, node)
            elif r == 2 and node is not None:
                m._simulate(node)
            elif r == 3:
                m._expand_batch(some)
            elif r == 4:
                m._simulate_batch(some)
            elif r == 5 and node is not None:
                m._get_best_child(node)
            elif r == 6 and node is not None:
                m._select(node)
            elif r == 7 and node is not None:
                m._rebuild_seen_states(node)
            elif r == 8 and node is not None:
                m._backpropagate(node, 0.5)
            elif r == 9 and HAS_SEARCH and self.depth < 2:
                self.imprecise = self.losses_touched = True
                self.keep_if_exact(m.root)
                self.keep_if_exact(m.seen_states)
                m.search(track(TacticState(f"g{self.rnd.randrange(POOL)}", 0)),
                         **max_steps_progress(5))
            else:
                pickle.loads(pickle.dumps(m))
        except SystemError as e:
            self.errors.append(f"a nested call raised {e!r}")
            raise
        except Exception:
            if self.rnd.random() < 0.5:
                raise
        finally:
            self.depth -= 1


# ---------------------------------------------------------------- mischief
# What hostile code does when a callback gives it the chance. Each kind is a function of the
# world and a node (mostly the one the callback was given, else one of the tree, None when the
# tree is empty); one that finds nothing to work on does nothing.


def append_child(w, node):
    """Appends to a node's children another node of the tree, a node of its own, or junk."""
    if node is None:
        return
    kids = node.children
    if kids is None:
        return
    r = w.rnd.randrange(4)
    if r == 0:
        other = w.some_node()
        w.linked = True
        w.touched[id(other)] = other
        kids.append(other)
    elif r == 1:
        f = w.new_foreign()
        w.touched[id(f)] = f
        kids.append(f)
    else:
        kids.append(w.junk())


def replace_children(w, node):
    if node is None:
        return
    w.keep_if_exact(node.children)
    r = w.rnd.randrange(5)
    if r == 0:
        node.children = None
    elif r == 1:
        node.children = []
    elif r == 2:
        node.children = [w.junk(), None]
    else:
        new = [w.new_foreign()]
        if r == 4:
            new.append(w.some_node())
            w.linked = True
        for n in new:
            w.touched[id(n)] = n
        node.children = new


def empty_children(w, node):
    """Empties a node's children in place."""
    if node is None or not node.children:
        return
    w.keep_if_exact(list(node.children))
    del node.children[:]


def rebind_seen_states(w, node):
    m = w.m
    w.keep_if_exact(m.seen_states)
    r = w.rnd.randrange(4)
    if r == 0:
        w.seen_none = True
        m.seen_states = None
    elif r == 1:
        m.seen_states = {}
    else:
        d = dict(m.seen_states or {})
        w.store_junk(d, f"g{w.rnd.randrange(POOL)}")
        m.seen_states = d


def change_seen_states(w, node):
    """Changes seen_states in place: clears it, stores junk, or points a key at another node."""
    d = w.m.seen_states
    if not isinstance(d, dict):
        return
    r = w.rnd.randrange(3)
    if r == 0:
        w.keep_if_exact(dict(d))
        d.clear()
    elif r == 1:
        w.store_junk(d, f"g{w.rnd.randrange(POOL)}")
    else:
        key = f"g{w.rnd.randrange(POOL)}"
        w.keep_if_exact(d.get(key))
        d[key] = w.new_foreign() if w.rnd.random() < 0.5 else w.some_node()


def change_state(w, node):
    if node is None:
        return
    if not w.loose:  # a loose step lets the old state go, while it may be in use
        w.state_history.setdefault(id(node), []).append(node.state)
        w.keep.append(node)
    r = w.rnd.randrange(6)
    node.state = track([w.junk(), ProofFinished(0), LeanError("e"), ProofGivenUp(),
                        TacticState(f"g{w.rnd.randrange(POOL)}", 0), Shifty()][r])


def set_node_numbers(w, node):
    """Sets a node's numbers and flags."""
    if node is None:
        return
    rnd = w.rnd
    node.is_terminal = rnd.random() < 0.5
    node.visit_count = rnd.choice([0, 1, 5, -3, 2**31 - 1])
    node.max_value = rnd.choice([0.0, 1.0, NAN, -1e30])
    node.untried_actions = rnd.choice([None, [], [1], HostileLen()])


def set_search_parameters(w, node):
    m, rnd = w.m, w.rnd
    m.num_tactics_to_expand = rnd.choice([0, 1, 3, -1])
    m.max_rollout_depth = rnd.choice([0, 1, 5, -2, 1000])
    m.exploration_weight = rnd.choice([1.0, NAN, 0.0, -2.0])
    m.batch_size = rnd.choice([1, 2, 3])


def rebind_collaborators(w, node):
    m = w.m
    r = w.rnd.randrange(4)
    if r == 0:
        m.env = None
    elif r == 1:
        m.transformer = Junk()
    elif r == 2:
        m.env, m.transformer = Env(), Gen()
    else:
        m.transformer = Gen()


def set_node_count(w, node):
    w.m.node_count = w.rnd.choice([0, 5, 2**31 - 1, -7])
    w.imprecise = True


def change_virtual_losses(w, node):
    """Rebinds the map of virtual losses, or stores a loss of any kind for the node."""
    m = w.m
    w.losses_touched = w.losses_hostile = True
    r = w.rnd.randrange(4)
    if r == 0:
        m.virtual_losses = None
    elif r == 1:
        m.virtual_losses = {}
    elif node is not None:
        losses = m.virtual_losses if isinstance(m.virtual_losses, dict) else {}
        losses[node] = w.rnd.choice(["x", 2**40, -1, 3, 1.5, HostileInt()])
        m.virtual_losses = losses


def mutate_working_list(w, node):
    """Mutates a list that native code is working on (mostly the latest one handed to it)."""
    if not w.lists:
        return
    lst = w.lists[-1] if w.rnd.random() < 0.5 else w.rnd.choice(w.lists)
    r = w.rnd.randrange(4)
    if r == 0:
        w.keep_if_exact(list(lst))
        lst.clear()
    elif r == 1:
        lst.append(w.junk())
    elif r == 2 and lst:
        w.keep_if_exact(lst.pop())
    else:
        lst.extend([None, w.some_node()])


def call_back(w, node):
    """Calls back into the search object (two levels deep at most)."""
    if w.depth < 2:
        w.nested(node)


def override_on_instance(w, node):
    """Adds or removes an instance attribute that overrides an operation (on a Plain search)."""
    m = w.m
    if not isinstance(m, Plain):
        return
    w.losses_touched = w.losses_hostile = True
    name = w.rnd.choice(OVERRIDABLE)
    if name in m.__dict__:
        del m.__dict__[name]
    else:
        setattr(m, name, make_instance_override(name))


def collect_young(w, node):
    gc.collect(0)


def replace_parents(w, node):
    """Replaces a node's record of its parents with something malformed, or another link."""
    if node is None:
        return
    w.keep_if_exact(node.parents)
    node.parents = [None, [], [(w.junk(), "t")], [(w.some_node(),)], ("t",),
                    [(w.some_node(), "t")], HostileSeq()][w.rnd.randrange(7)]


# (kind, weight): how often each kind is drawn, compared with the others.
MISCHIEF = [
    (append_child, 1),
    (replace_children, 1),
    (empty_children, 1),
    (rebind_seen_states, 1),
    (change_seen_states, 1),
    (change_state, 2),
    (set_node_numbers, 1),
    (set_search_parameters, 1),
    (rebind_collaborators, 1),
    (set_node_count, 1),
    (change_virtual_losses, 1),
    (mutate_working_list, 1),
    (call_back, 3),
    (override_on_instance, 1),
    (collect_young, 1),
    (replace_parents, 1),
]
MISCHIEF_WEIGHT = sum(weight for _, weight in MISCHIEF)


def universe(w):
    """Every node reachable through `children` from what the example holds, in a fixed order."""
    sources = list(w.roots)
    m = w.m
    if m is not None:
        if isinstance(m.root, Node):
            sources.append(m.root)
        if isinstance(m.seen_states, dict):
            sources.extend(v for v in list(m.seen_states.values()) if isinstance(v, Node))
    for kept in w.keep:
        if isinstance(kept, Node):
            sources.append(kept)
        elif isinstance(kept, list):
            sources.extend(v for v in kept if isinstance(v, Node))
        elif isinstance(kept, dict):
            sources.extend(v for v in kept.values() if isinstance(v, Node))
    sources.extend(w.foreign.values())
    sources.extend(w.touched.values())
    seen, order = set(), []
    stack = list(reversed(sources))
    while stack:
        n = stack.pop()
        if id(n) in seen:
            continue
        seen.add(id(n))
        order.append(n)
        kids = n.children
        if isinstance(kids, list):
            stack.extend(c for c in reversed(kids) if isinstance(c, Node) and id(c) not in seen)
    return order


# ---------------------------------------------------------------- hostile objects


def track(obj):
    """Registers an object the example made, which must be gone once the example is."""
    if W is not None and not issubclass(type(obj), type):
        try:
            W.tracked.append(weakref.ref(obj))
        except TypeError:  # no weak references to it (nodes are found through their states)
            pass
    return obj


class Tracked:
    def __new__(cls, *args, **kwargs):
        return track(super().__new__(cls))


class Junk(Tracked):
    """Neither a node nor a proof state; comparing it runs hostile code."""

    def __eq__(self, other):
        if W is not None:
            W.poke("Junk.__eq__", obj=self)
        return False

    __hash__ = object.__hash__


class Shifty(Tracked):
    """A proof state of no known kind whose `__class__`, asked by isinstance, runs hostile code."""

    @property
    def __class__(self):
        if W is not None:
            W.poke("Shifty.__class__", lambda: W.holder_of(self), self)
        return Shifty

    pp = "shifty"


class SlyState(TacticState):
    """An unfinished proof state whose text misbehaves when it is read."""

    def __getattribute__(self, name):
        if name == "pp" and W is not None:
            W.poke("SlyState.pp", lambda: W.holder_of(self), self)
            r = W.rnd.randrange(8) if W.level else 0
            if r == 1:
                return 17
            if r == 2:
                return ["unhashable"]
            if r == 3:
                return None
        return object.__getattribute__(self, name)


class HostileFloat(Tracked):
    """A number whose conversion runs hostile code, mostly to the list it stands in."""

    def __init__(self, owner=None):
        self.owner = owner

    def __float__(self):
        if self.owner is not None:
            if W.chance(2):
                W.keep_if_exact(list(self.owner))
                del self.owner[W.rnd.randrange(len(self.owner) + 1):]
            W.lists.append(self.owner)
        W.poke("__float__", obj=self)
        if W.chance():
            raise Hostile("__float__")
        return 0.25


class HostileInt(Tracked):
    def __index__(self):
        W.poke("__index__", obj=self)
        return 1

    __int__ = __index__


class HostileSeq(Tracked):
    """A sequence of no known kind whose items run hostile code."""

    def __getitem__(self, i):
        W.poke("HostileSeq.__getitem__", obj=self)
        if i > 0 or W.chance():
            raise IndexError(i)
        return (W.some_node(), "t")

    def __len__(self):
        return 1


class HostileLen(Tracked):
    def __len__(self):
        W.poke("__len__", obj=self)
        return 0


class HostileKey(Tracked):
    """A state key whose hashing and comparing run hostile code."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        W.poke("key.__hash__", obj=self)
        return zlib.crc32(self.text.encode())

    def __eq__(self, other):
        W.poke("key.__eq__", obj=self)
        return isinstance(other, HostileKey) and other.text == self.text


class HostileIter(Tracked):
    """An iterable of the given items whose iteration runs hostile code."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        for item in self.items:
            W.poke("iter")
            yield item


class HostileNode(Node):
    """A node (made by hostile code) whose operations and parent misbehave."""

    def add_parent(self, parent, action=None):
        W.poke("Node.add_parent", self, self)
        return super().add_parent(parent, action)

    def is_fully_expanded(self):
        W.poke("Node.is_fully_expanded", self, self)
        if W.chance():
            return W.junk()
        return super().is_fully_expanded()

    @property
    def parent(self):
        W.poke("Node.parent", self, self)
        if W.chance():
            return W.junk()
        return self.get_parent()


class Env(Tracked):
    def run_tactic_stateless(self, state, tactic):
        w = W
        w.poke("run_tactic_stateless", lambda: w.holder_of(state))
        rnd = w.rnd
        if w.chance():
            return track([None, 42, "done", Shifty(), odd_state(5), odd_state(["x"]),
                          SlyState("g0", 0), Junk()][rnd.randrange(8)])
        r = rnd.randrange(10)
        if r < 3:
            return track([ProofFinished(0), LeanError("bad"), ProofGivenUp()][r])
        return track(TacticState(f"g{rnd.randrange(3 * POOL)}", rnd.randrange(100)))


class Gen(Tracked):
    def pairs(self):
        w = W
        rnd = w.rnd
        out = []
        for _ in range(rnd.choice([0, 1, 2, 2, 3, 3])):
            tactic, prob = f"t{rnd.randrange(5)}", rnd.choice([0.5, 0.1, 1, 0.9])
            if w.chance():
                tactic = [None, 3, Junk(), ("t",)][rnd.randrange(4)]
            if w.chance():
                prob = ["x", None, HostileFloat(), 10**400, NAN, -1.0][rnd.randrange(6)]
            pair = (tactic, prob)
            if w.chance():
                pair = [(tactic,), (tactic, prob, 1), [tactic, prob], HostileIter(pair), 5,
                        iter(pair), ()][rnd.randrange(7)]
            out.append(pair)
        if w.chance():
            return [None, 42, HostileIter(out), tuple(out), iter(out)][rnd.randrange(5)]
        w.lists.append(out)
        return out

    def generate_tactics_with_probs(self, state_str, n):
        W.poke("generate_tactics_with_probs")
        return self.pairs()

    def generate_tactics_with_probs_batch(self, state_strs, n):
        w = W
        w.poke("generate_tactics_with_probs_batch")
        answer = [self.pairs() for _ in state_strs]
        if w.chance():
            r = w.rnd.randrange(6)
            if r == 0:
                answer.append([])
            elif r == 1 and answer:
                answer.pop()
            elif r == 2:
                return None
            elif r == 3:
                return tuple(answer)
            elif r == 4:
                return ListSubclass(answer)
            else:
                answer = [w.junk() for _ in answer]
        w.lists.append(answer)
        return answer

    def generate_tactics(self, state_str, n):
        w = W
        w.poke("generate_tactics")
        tactic = f"t{w.rnd.randrange(5)}"
        if w.chance():
            return [[], None, 42, [42], {0: tactic}, (tactic,), [tactic, "u"], Seq(tactic),
                    [None]][w.rnd.randrange(9)]
        return [tactic]


class ListSubclass(list):
    pass


class Seq(Tracked):
    def __init__(self, item):
        self.item = item

    def __getitem__(self, i):
        W.poke("Seq.__getitem__")
        if i == 0:
            return self.item
        raise IndexError(i)

    def __len__(self):
        return 1


def max_steps_progress(limit):
    """A progress callback (called every round) that ends a search after `limit` rounds."""
    rounds = [0]

    def progress(stats):
        rounds[0] += 1
        W.poke("progress")
        if rounds[0] > limit:
            raise Budget("search rounds")

    return {"progress": progress, "progress_interval": 0.0}


# ---------------------------------------------------------------- search classes


class Plain(Policy):
    """A Python subclass without overrides: the override check runs and finds none, until an
    instance attribute appears."""


OVERRIDABLE = ["_is_timeout", "_get_virtual_loss", "_add_virtual_loss", "_remove_virtual_loss",
               "_get_state_key", "_select", "_get_best_child", "_expand", "_expand_batch",
               "_simulate", "_simulate_batch", "_backpropagate", "_puct_score"]


def hostile_result(name, args, native):
    """What an overriding method returns: mostly the native result, sometimes anything."""
    w = W
    w.poke(name, args[0] if args and isinstance(args[0], Node) else None)
    if not w.chance():
        return native(*args)
    rnd = w.rnd
    if name == "_get_state_key":
        state = args[0]
        text = getattr(state, "pp", "none") if isinstance(state, TacticState) else "other"
        return [["unhashable"], "K", None, HostileKey(str(text)), 3, Junk()][rnd.randrange(6)]
    if name == "_get_virtual_loss":
        return [2**40, -5, 1.5, "x", None, HostileInt()][rnd.randrange(6)]
    if name == "_is_timeout":
        return [True, False, Junk(), None, 0][rnd.randrange(5)]
    if name in ("_puct_score", "_simulate"):
        return [NAN, "x", None, 1e300, HostileFloat(), -0.0][rnd.randrange(6)]
    if name in ("_get_best_child", "_expand", "_select"):
        return [None, w.junk(), w.some_node(), w.new_foreign()][rnd.randrange(4)]
    if name in ("_expand_batch", "_simulate_batch"):
        n = len(args[0]) if isinstance(args[0], list) else 0
        r = rnd.randrange(6)
        if r == 0:
            return None
        if r == 1:
            return tuple(args[0] or ())
        out = []
        if r == 2:
            out.extend(HostileFloat(out) for _ in range(n + rnd.randrange(-1, 2)))
        elif r == 3:
            out.extend(w.junk() for _ in range(n))
        elif r == 4:
            out.extend(w.some_node() for _ in range(n))
        else:
            out.extend(HostileFloat(out) for _ in range(n))
        w.lists.append(out)
        return out
    return None  # the void operations: do nothing


def _override(name):
    def method(self, *args):
        return hostile_result(name, args, getattr(super(Overriding, self), name))

    method.__name__ = name
    return method


class Overriding(Policy):
    """Every operation of the table overridden in Python: the overrides mostly defer to the
    native operation and sometimes answer anything."""


for _name in OVERRIDABLE:
    setattr(Overriding, _name, _override(_name))


def make_instance_override(name):
    def override(*args):
        return hostile_result(name, args, getattr(Policy, name).__get__(W.m))

    return override


# ---------------------------------------------------------------- the state machine


class HostileSearch(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        global W
        # What is alive now stays out of this example's collections, which then cost only as
        # much as the example made (the process keeps growing while hypothesis runs).
        gc.freeze()
        W = self.w = World()
        self.losses_model = {}

    # -- set-up ---------------------------------------------------------------------------

    @initialize(
        kind=st.sampled_from(["native", "plain", "overriding"]),
        shape=st.lists(st.integers(0, 30), max_size=12),
        states=st.lists(st.integers(0, POOL + 2), min_size=13, max_size=13),
        visits=st.lists(st.integers(0, 4), min_size=13, max_size=13),
        batch_size=st.integers(1, 3),
    )
    def build(self, kind, shape, states, visits, batch_size):
        cls = {"native": Policy, "plain": Plain, "overriding": Overriding}[kind]
        w = self.w
        m = w.m = track(cls(Env(), Gen(), exploration_weight=1.0, batch_size=batch_size,
                            num_tactics_to_expand=3, max_rollout_depth=4, max_time=0))

        def state(k):
            if k < POOL:
                return track(TacticState(f"g{k}", k))
            return track([ProofFinished(0), LeanError("e"), SlyState("g1", 1)][k - POOL])

        root = Node(state(states[0]))
        nodes = [root]
        for i, p in enumerate(shape, start=1):
            parent = nodes[p % len(nodes)]
            child = Node(state(states[i]), parent=parent, action=f"t{i}")
            child.prior_p = (i % 4) / 4
            child.visit_count = visits[i]
            parent.children.append(child)
            nodes.append(child)
        root.visit_count = visits[0] + 1
        seen = {}
        for n in nodes:
            if type(n.state) is TacticState:
                seen.setdefault(n.state.pp, n)
        m.seen_states = seen
        m.root = root
        m.node_count = len(nodes)
        w.roots.append(root)

    # -- stepping -------------------------------------------------------------------------

    def step(self, rnd, level, loose, op, *, count_check=True, losses_check=True):
        """Runs `op()` with hostile collaborators and checks what it leaves behind."""
        w = self.w
        w.rnd, w.level, w.loose, w.calls = rnd, level, loose, 0
        w.raise_at = rnd.randrange(1, 150) if level and rnd.random() < 0.5 else 0
        w.theme = w.draw_mischief() if level else None
        w.imprecise = loose  # freed nodes may lend their addresses to new ones
        w.losses_touched = w.losses_hostile = False
        w.lists = []
        pre = w.universe()
        pre_ids = {id(n) for n in pre}
        if not loose:
            w.keep.append(pre)
        del pre
        count_before = w.m.node_count
        try:
            result = op()
        except SystemError:
            raise
        except Exception as e:
            result = e
        finally:
            w.level = 0
        assert not w.errors, w.errors[0]
        w.lists = []
        w.busy += 1
        try:
            self.check_tree(pre_ids, count_before, count_check)
            if losses_check:
                self.check_losses()
        finally:
            w.busy -= 1
        gc.collect(0)
        return result

    def check_tree(self, pre_ids, count_before, count_check):
        w, m = self.w, self.w.m
        # seen_states: a dict of nodes, or what hostile code made it.
        seen = m.seen_states
        assert isinstance(seen, dict) or (seen is None and w.seen_none), seen
        if isinstance(seen, dict):
            for key, value in list(seen.items()):
                assert (isinstance(value, Node) or id(value) in w.junk_values
                        or (value is None and w.none_in_seen)), (key, value)
        nodes = w.universe()
        for n in nodes:
            kids = n.children
            assert kids is None or type(kids) is list
            if isinstance(kids, list):
                ids = [id(c) for c in kids if isinstance(c, Node) and id(c) not in w.touched]
                assert len(ids) == len(set(ids)), f"a child is listed twice in {kids!r}"
        if not w.linked:
            assert_acyclic(nodes)
        # node_count: one more for every node that expansion created.
        if w.imprecise or not count_check:
            return
        new = [n for n in nodes if id(n) not in pre_ids and id(n) not in w.foreign]
        roots = [n for n in new if self.is_search_root(n)]
        made = len(new) - len(roots)
        base = 1 if roots else count_before
        assert m.node_count == wrap32(base + made), (
            f"node_count {m.node_count}, expected {base} + {made} nodes made by expansion")

    def is_search_root(self, n):
        states = [n.state] + self.w.state_history.get(id(n), [])
        return any(s is init for s in states for init in self.w.init_states)

    def check_losses(self):
        w, m = self.w, self.w.m
        losses = m.virtual_losses
        overridden = any(name in getattr(m, "__dict__", {}) for name in OVERRIDABLE)
        if w.losses_touched or overridden or not isinstance(losses, dict) or not OUR_BASE:
            self.losses_model = dict(losses) if isinstance(losses, dict) else {}
            return
        assert losses == self.losses_model, (losses, self.losses_model)

    def pick(self, k):
        nodes = self.w.universe()
        return nodes[k % len(nodes)] if nodes else None

    # -- the operations -------------------------------------------------------------------

    rnd = st.randoms(use_true_random=False)
    level = st.integers(0, 3)
    loose = st.booleans()
    k = st.integers(0, 1000)

    @rule(rnd=rnd, level=level, loose=loose, k=k, direct=st.booleans())
    def expand(self, rnd, level, loose, k, direct):
        node = self.pick(k)
        m = self.w.m
        r = self.step(rnd, level, loose,
                      lambda: (Policy._expand(m, node) if direct else m._expand(node)))
        if direct and not isinstance(r, Exception):
            assert r is None or isinstance(r, Node)

    @rule(rnd=rnd, level=level, loose=loose, ks=st.lists(k, max_size=4), junk=st.integers(0, 9))
    def expand_batch(self, rnd, level, loose, ks, junk):
        nodes = [self.pick(k) for k in ks]
        if junk == 0:
            nodes.append(None)
        elif junk == 1:
            nodes.insert(0, Junk())
        m = self.w.m

        def op():
            self.w.lists.append(nodes)
            return Policy._expand_batch(m, nodes)

        r = self.step(rnd, level, loose, op)
        if not isinstance(r, Exception):
            assert r is None or type(r) is list

    @rule(rnd=rnd, level=level, loose=loose, k=k)
    def simulate(self, rnd, level, loose, k):
        node = self.pick(k)
        m = self.w.m
        r = self.step(rnd, level, loose, lambda: Policy._simulate(m, node))
        if not isinstance(r, Exception):
            assert type(r) is float
            if type(m) is Policy:
                assert r in ROLLOUT_VALUES, r

    @rule(rnd=rnd, level=level, loose=loose, ks=st.lists(k, max_size=4))
    def simulate_batch(self, rnd, level, loose, ks):
        nodes = [self.pick(k) for k in ks]
        m = self.w.m

        def op():
            self.w.lists.append(nodes)
            return Policy._simulate_batch(m, nodes)

        r = self.step(rnd, level, loose, op)
        if not isinstance(r, Exception):
            assert type(r) is list and all(type(v) is float for v in r)

    @rule(rnd=rnd, level=level, loose=loose, k=k, what=st.sampled_from(
        ["_puct_score", "_get_best_child", "_select", "_count_nodes", "_rebuild_seen_states"]))
    def tree_operation(self, rnd, level, loose, k, what):
        node = self.pick(k)
        m = self.w.m
        expected = len(universe_from(node)) if isinstance(node, Node) else None
        r = self.step(rnd, level, loose, lambda: getattr(m, what)(node))
        overridden = isinstance(m, Overriding) or what in getattr(m, "__dict__", {})
        if isinstance(r, Exception) or overridden:
            return
        if what == "_puct_score":
            assert type(r) is float
        elif what in ("_get_best_child", "_select"):
            assert r is None or isinstance(r, Node)
        elif what == "_count_nodes" and OUR_BASE:
            assert r == expected

    @rule(rnd=rnd, level=level, loose=loose, k=k, value=st.sampled_from([0.5, -1.0, NAN, 1e39]))
    def backpropagate(self, rnd, level, loose, k, value):
        node = self.pick(k)
        m = self.w.m
        self.step(rnd, level, loose, lambda: m._backpropagate(node, value))

    @rule(k=k, add=st.booleans(), loss=st.sampled_from([1, 2, 0, -1, 2**31 - 1]))
    def virtual_loss(self, k, add, loss):
        node = self.pick(k)
        m = self.w.m
        before = m.virtual_losses
        op = Policy._add_virtual_loss if add else Policy._remove_virtual_loss
        r = self.step(None, 0, False, lambda: op(m, node, loss), losses_check=False)
        if isinstance(r, Exception) or not isinstance(before, dict) or not OUR_BASE:
            self.losses_model = dict(m.virtual_losses or {})
            return
        current = self.losses_model.get(node, 0)
        if type(current) is not int:  # hostile code stored it
            self.losses_model = dict(m.virtual_losses or {})
            return
        total = current + (loss if add else -loss)
        if total > 0:
            self.losses_model[node] = total
        else:
            self.losses_model.pop(node, None)
        assert m.virtual_losses == self.losses_model
        if total <= 2**31 - 1:
            assert Policy._get_virtual_loss(m, node) == max(total, 0)
        else:
            with pytest.raises(OverflowError):
                Policy._get_virtual_loss(m, node)

    if HAS_SEARCH:

        @rule(rnd=rnd, level=level, loose=loose, nodes=st.integers(2, 25),
              junk_state=st.integers(0, 9))
        def search(self, rnd, level, loose, nodes, junk_state):
            self.run_search(rnd, level, loose, 1, nodes, junk_state)

        @rule(rnd=rnd, level=level, loose=loose, batch_size=st.integers(2, 4),
              nodes=st.integers(2, 25), junk_state=st.integers(0, 9))
        def search_batched(self, rnd, level, loose, batch_size, nodes, junk_state):
            self.run_search(rnd, level, loose, batch_size, nodes, junk_state)

        def run_search(self, rnd, level, loose, batch_size, nodes, junk_state):
            w = self.w
            m = w.m
            if rnd.random() < 0.8:  # mostly from working collaborators, whatever came before
                self.restore()
            m.batch_size, m.max_tree_nodes, m.max_time = batch_size, nodes, 0
            init = track(TacticState(f"g{junk_state % POOL}", 0))
            if junk_state == 0:
                init = Shifty()
            w.init_states.append(init)

            # Our loop's own settings too: the cache, budgets, shortening, rollout proofs.
            settings = rnd.choice([{}, {"tactic_cache": 3}, {"max_tactic_runs": rnd.randrange(1, 20)},
                                   {"max_generator_calls": rnd.randrange(1, 10), "tactic_cache": 50},
                                   {"keep_rollout_proofs": False, "shorten_runs": 0},
                                   {"shorten_runs": 2}]) if OUR_BASE else {}

            def op():
                w.keep.append(m.root)
                w.keep.append(m.seen_states)
                w.losses_touched = True  # the search starts a fresh map of virtual losses
                try:
                    return m.search(init, "thm", None, **max_steps_progress(40), **settings)
                finally:
                    self.clean_search = not (w.level and isinstance(m, Overriding)) and not any(
                        name in getattr(m, "__dict__", {}) for name in OVERRIDABLE)

            self.clean_search = False
            losses_before = m.virtual_losses
            r = self.step(rnd, level, loose, op, count_check=junk_state != 0)
            # Virtual losses last one round, also one that failed (once the search has started,
            # which gives it a fresh map).
            started = m.virtual_losses is not losses_before
            if OUR_BASE and started and self.clean_search and isinstance(m.virtual_losses, dict):
                assert m.virtual_losses == {} or w.losses_hostile, m.virtual_losses
            if isinstance(r, Exception):
                return
            assert r.outcome in ("proved", "failed", "timeout", "out_of_nodes", "out_of_tactic_runs",
                                 "out_of_generator_calls"), r
            assert r.nodes == m.node_count

    @rule(swap=st.booleans())
    def pickle_round_trip(self, swap):
        w = self.w
        everything = (w.m, w.roots, w.universe())
        try:
            copy = pickle.loads(pickle.dumps(everything))
        except SystemError:
            raise
        except Exception:
            return
        m2, roots2, nodes2 = copy
        assert m2.node_count == w.m.node_count
        assert type(m2) is type(w.m)
        assert len(nodes2) == len(everything[2])
        if swap:
            w.m, w.roots = m2, roots2
            w.keep = [nodes2]
            w.foreign, w.touched, w.junk_values, w.state_history = {}, {}, {}, {}
            w.linked = True
            w.absorb()
            m2.env, m2.transformer = Env(), Gen()
            self.losses_model = dict(m2.virtual_losses or {})

    @rule(shape=st.integers(0, POOL - 1))
    def new_tree(self, shape):
        root = Node(track(TacticState(f"g{shape}", 0)))
        root.visit_count = 1
        self.w.roots.append(root)

    @rule()
    def restore(self):
        m = self.w.m
        m.env, m.transformer = Env(), Gen()
        if not isinstance(m.seen_states, dict):
            m.seen_states = {}
        m.num_tactics_to_expand, m.max_rollout_depth = 3, 4

    def teardown(self):
        global W
        w = self.w
        failing = sys.exc_info()[0] is not None  # its traceback holds the example's objects
        tracked, errors = w.tracked, w.errors
        W = self.w = self.losses_model = None
        del w
        try:
            assert not errors, errors
            if not failing:
                gc.collect()
                alive = [o for o in (r() for r in tracked) if o is not None]
                assert not alive, f"{len(alive)} objects outlived the example: {alive[:5]!r}"
        finally:
            gc.unfreeze()


def universe_from(node):
    seen, stack = {id(node): node}, [node]
    while stack:
        n = stack.pop()
        kids = n.children
        if isinstance(kids, list):
            for c in kids:
                if isinstance(c, Node) and id(c) not in seen:
                    seen[id(c)] = c
                    stack.append(c)
    return seen


def assert_acyclic(nodes):
    WHITE, GREY, BLACK = 0, 1, 2
    colour = {}
    for start in nodes:
        if colour.get(id(start), WHITE) != WHITE:
            continue
        stack = [(start, iter(start.children if isinstance(start.children, list) else ()))]
        colour[id(start)] = GREY
        while stack:
            n, it = stack[-1]
            for c in it:
                if not isinstance(c, Node):
                    continue
                state = colour.get(id(c), WHITE)
                assert state != GREY, f"expansion closed a cycle through {c!r}"
                if state == WHITE:
                    colour[id(c)] = GREY
                    kids = c.children if isinstance(c.children, list) else ()
                    stack.append((c, iter(kids)))
                    break
            else:
                colour[id(n)] = BLACK
                stack.pop()


def wrap32(x):
    return (x + 2**31) % 2**32 - 2**31


TestHostileSearch = HostileSearch.TestCase
TestHostileSearch.settings = SETTINGS


# ---------------------------------------------------------------- reduced cases
# Faults met while hostile code drove the search, each reduced to a few lines and kept as a
# regression test. The crashing ones run in a fresh interpreter.


def run_snippet(code):
    """Runs `code` in a fresh interpreter (a crash must not take the test run with it)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(),
                          capture_output=True, text=True, timeout=120)


SHRINKING_VALUES = """
    import tarnwick
    from lean_dojo import TacticState
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

    class Env:
        def run_tactic_stateless(self, state, tactic):
            return TacticState(state.pp + "/" + tactic, 0)

    class Gen:
        def generate_tactics_with_probs_batch(self, states, n):
            return [[("a", 0.5), ("b", 0.5)] for _ in states]

    class Value:
        def __init__(self, values):
            self.values = values

        def __float__(self):
            {float_body}
            return 0.5

    class Search(MCTS_GuidedRollout):
        def _simulate_batch(self, nodes):
            self.values = []
            self.values.extend(Value(self.values) for _ in nodes)
            return self.values

        def _backpropagate(self, node, value):
            {backpropagate_body}
            MCTS_GuidedRollout._backpropagate(self, node, value)

    m = Search(Env(), Gen(), batch_size=2, max_tree_nodes=50, max_time=0)
    print(m.search(TacticState("s", 0)).outcome)
"""


@pytest.mark.our_base
@pytest.mark.skipif(not HAS_SEARCH, reason="the base has no search loop")
@pytest.mark.parametrize("float_body, backpropagate_body", [
    ("self.values.clear()", "pass"),          # converting a value empties the list
    ("pass", "self.values.clear()"),          # backpropagating a value empties it
])
def test_search_survives_values_shrinking_while_read(float_body, backpropagate_body):
    done = run_snippet(SHRINKING_VALUES.format(float_body=float_body,
                                               backpropagate_body=backpropagate_body))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["out_of_nodes"]


PROOF_THROUGH_JUNK_LINK = """
    import tarnwick
    from lean_dojo import ProofFinished, TacticState
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

    class Env:
        def run_tactic_stateless(self, state, tactic):
            return ProofFinished(0)

    class Gen:
        def generate_tactics_with_probs(self, state_str, n):
            return [("done", 1.0)]

    class Search(MCTS_GuidedRollout):
        def _backpropagate(self, node, value):
            node.parents = [({parent}, "done")]

    m = Search(Env(), Gen(), batch_size=1, max_time=0)
    try:
        result = m.search(TacticState("s", 0))
    except Exception as e:
        print(type(e).__name__)
    else:
        print(result.outcome)
"""


@pytest.mark.our_base
@pytest.mark.skipif(not HAS_SEARCH, reason="the base has no search loop")
@pytest.mark.parametrize("parent", ["12345", "'text'", "None"])
def test_search_survives_a_proof_whose_parent_link_is_not_a_node(parent):
    done = run_snippet(PROOF_THROUGH_JUNK_LINK.format(parent=parent))
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = done.stdout.split()[0]
    assert outcome == "proved" or outcome.endswith("Error"), done.stdout


class Probe:
    """A state of no known kind. Asked for its class (as isinstance does for an object that is
    not an instance), it moves the node holding it on to another state and notes how many
    references besides its own frame are left: none means that the object is freed while the
    native caller is still classifying it."""

    def __init__(self, holders):
        self.node = None
        self.holders = holders

    @property
    def __class__(self):
        node, self.node = self.node, None
        if node is not None:
            node.state = TacticState("moved", 0)
            self.holders.append(sys.getrefcount(self) - 2)  # this frame and the call's argument
        return Probe


class ProbeEnv:
    def __init__(self):
        self.holders = []

    def run_tactic_stateless(self, state, tactic):
        return Probe(self.holders)


class ProbeGen:
    def generate_tactics_with_probs(self, state_str, n):
        return [("a", 0.5)]

    def generate_tactics_with_probs_batch(self, states, n):
        return [[("a", 0.5)] for _ in states]

    def generate_tactics(self, state_str, n):
        return ["a"]


class ProbeSearch(Policy):
    def _expand(self, node):
        chosen = Policy._expand(self, node)
        for child in node.children:
            child.state.node = child
        return chosen

    def _simulate(self, node):
        return 0.0


def _probe_leaf():
    node, probe = Node(TacticState("s", 0)), Probe([])
    node.state, probe.node = probe, node
    return node, probe


@pytest.mark.parametrize("op", [
    lambda m, node: Policy._expand(m, node),
    lambda m, node: Policy._expand_batch(m, [node]),
    lambda m, node: Policy._simulate(m, node),
], ids=["expand", "expand_batch", "simulate"])
def test_the_policy_holds_a_state_while_it_classifies_it(op):
    m = Policy(ProbeEnv(), ProbeGen())
    node, probe = _probe_leaf()
    try:
        op(m, node)
    except TypeError:  # expansion refuses a state of no known kind
        pass
    assert probe.holders and min(probe.holders) > 0, probe.holders


@pytest.mark.our_base
@pytest.mark.skipif(not HAS_SEARCH, reason="the base has no search loop")
def test_the_search_holds_a_state_while_it_classifies_it():
    m = ProbeSearch(ProbeEnv(), ProbeGen(), batch_size=1, max_tree_nodes=5, max_time=0)
    m.search(TacticState("s", 0))
    holders = m.env.holders
    assert holders and min(holders) > 0, holders
