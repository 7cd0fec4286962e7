"""Single-node expansion: one generator call, one run per tactic, each outcome attached as a new
child or merged into the node that already holds its state key."""

import ctypes
import gc
import math
from fractions import Fraction

import pytest

from conftest import LeanError, ProofFinished, ProofGivenUp, ScriptedEnv, TacticState
from conftest import NODE, f32, make_child, ts

EXPAND = "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy.MCTS_GuidedRollout._expand"


class Links:
    """Makes `Node` subclasses whose add_parent calls are logged (the native merge reaches them
    through the Node's table)."""

    def __init__(self, Node):
        self.calls = []
        log = self.calls

        class Logged(Node):
            def add_parent(self, parent, action=None):
                log.append((self, parent, action))
                super().add_parent(parent, action)

        self.Node = Logged


@pytest.fixture
def world(Policy, Node, env, gen):
    """A search, its root 'r' (registered under its key, as a search registers its root) and
    helpers to script tactics: `world.tactics(state_text, [(tactic, prob, outcome), ...])`."""

    class World:
        def __init__(self):
            self.m = Policy(env, gen, exploration_weight=1.0)
            self.env, self.gen = env, gen
            self.root = Node(ts("r"))
            self.m.seen_states["r"] = self.root

        def tactics(self, pp, rows):
            gen.probs[pp] = [(t, p) for t, p, _ in rows]
            for t, _, outcome in rows:
                env.table[(pp, t)] = outcome

    return World()


def test_one_expansion(world):
    m, root = world.m, world.root
    m.num_tactics_to_expand = 3
    world.tactics("r", [("a", 0.1, ts("A")), ("b", 0.7, LeanError("no")), ("c", 0.2, ts("C"))])
    old_untried = root.untried_actions
    root.visit_count = 1
    best = m._expand(root)

    assert world.gen.calls == [("probs", "r", 3)]
    assert world.env.calls == [(root.state, "a"), (root.state, "b"), (root.state, "c")]
    assert all(state is root.state for state, _ in world.env.calls)
    a, b, c = root.children
    assert [k.state for k in root.children] == [ts("A"), LeanError("no"), ts("C")]
    assert [k.parents for k in root.children] == [[(root, "a")], [(root, "b")], [(root, "c")]]
    assert [k.action for k in root.children] == ["a", "b", "c"]
    assert [k.prior_p for k in root.children] == [f32(0.1), f32(0.7), f32(0.2)]
    assert m.node_count == 3
    assert m.seen_states == {"r": root, "A": a, "C": c}  # an error has no key
    assert root.untried_actions == [] and root.untried_actions is not old_untried
    assert best is b  # the highest prior, the parent having a visit


def test_n_is_passed_by_keyword(Policy, Node, env):
    class Strict:
        calls = []

        def generate_tactics_with_probs(self, state_str, *, n):
            self.calls.append((state_str, n))
            return iter([("t", 0.5)])  # any iterable

    g = Strict()
    m = Policy(env, g, num_tactics_to_expand=5)
    node = Node(ts("s"))
    assert m._expand(node) is node.children[0]
    assert g.calls == [("s", 5)]


def test_merging_within_one_expansion(world):
    m, root = world.m, world.root
    world.tactics("r", [("a", 0.1, ts("A")), ("b", 0.9, ts("A")), ("a", 0.5, ts("A"))])
    assert m._expand(root) is root.children[0]
    assert world.env.calls == [(root.state, "a"), (root.state, "b"), (root.state, "a")]
    (child,) = root.children
    assert child.parents == [(root, "a"), (root, "b"), (root, "a")]
    assert child.prior_p == f32(0.1) and m.node_count == 1


def test_merging_across_expansions_and_branches(world, Node):
    m, root = world.m, world.root
    links = Links(Node)
    z = links.Node(ts("Z"))
    z.prior_p = 0.25
    m.seen_states["Z"] = z                    # held by a node elsewhere in the graph
    world.tactics("r", [("x", 0.5, ts("X")), ("y", 0.5, ts("Y"))])
    m._expand(root)
    x, y = root.children
    world.tactics("X", [("z", 0.9, ts("Z"))])
    world.tactics("Y", [("z2", 0.1, ts("Z"))])
    assert m._expand(x) is z and m._expand(y) is z
    assert x.children == [z] and y.children == [z]
    assert links.calls == [(z, x, "z"), (z, y, "z2")]
    assert z.prior_p == 0.25 and m.node_count == 2

    # Expanding again: merged into the children it already has, none appended twice.
    world.tactics("r", [("x", 0.1, ts("X")), ("w", 0.3, ts("W"))])
    first_untried = root.untried_actions
    m._expand(root)
    assert root.children == [x, y, root.children[2]] and root.children[2].state == ts("W")
    assert x.parents == [(root, "x"), (root, "x")] and x.prior_p == 0.5
    assert m.node_count == 3 and root.untried_actions == [] and root.untried_actions is not first_untried


def test_outcomes_without_a_key_are_never_merged(world, Policy, Node, env, gen):
    m, root = world.m, world.root
    world.tactics("r", [("a", 0.1, ProofFinished(0)), ("b", 0.2, ProofFinished(0))])
    m._expand(root)
    m._expand(root)
    assert [k.state for k in root.children] == [ProofFinished(0)] * 4
    assert m.node_count == 4 and m.seen_states == {"r": root}

    class NoKeys(Policy):
        def _get_state_key(self, state):
            return None

    m = NoKeys(env, gen)
    m.seen_states = None  # never consulted without a key
    node = Node(ts("r"))
    m._expand(node)
    assert len(node.children) == 2 and m.seen_states is None


@pytest.mark.parametrize("outcome", [ts("S"), ProofFinished(3), LeanError("bad"), ProofGivenUp()])
def test_every_kind_of_result_is_attached_alike(Policy, Node, env, gen, outcome):
    class KeyEverything(Policy):
        def _get_state_key(self, state):
            return repr(state)

    m = KeyEverything(env, gen)
    node = Node(ts("r"))
    gen.probs["r"] = [("a", 0.3), ("b", 0.6)]
    env.table[("r", "a")] = env.table[("r", "b")] = outcome
    assert m._expand(node) is node.children[0]
    (child,) = node.children
    assert child.state is outcome and child.prior_p == f32(0.3)
    assert child.parents == [(node, "a"), (node, "b")]
    assert m.seen_states == {repr(outcome): child} and m.node_count == 1


class Half:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize("prob, stored", [
    (0.1, f32(0.1)),
    (1, 1.0),
    (True, 1.0),
    (-2.5, -2.5),                 # no range test
    (7, 7.0),
    (Fraction(1, 3), f32(1 / 3)),
    (Half(), 0.5),
    (2 ** 200, math.inf),         # beyond 32 bits after the conversion to a double
])
def test_priors_are_narrowed_to_32_bits(world, prob, stored):
    world.tactics("r", [("a", prob, ts("A"))])
    world.m._expand(world.root)
    assert world.root.children[0].prior_p == stored


def test_nan_prior(world):
    world.tactics("r", [("a", math.nan, ts("A"))])
    world.m._expand(world.root)
    assert math.isnan(world.root.children[0].prior_p)


def test_nothing_proposed(world, Node):
    m, root = world.m, world.root
    assert m._expand(root) is root
    assert root.untried_actions == [] and root.children == [] and world.env.calls == []
    root.children = None
    assert m._expand(root) is root
    # With children from before, the best of them.
    root.children = []
    root.visit_count = 1
    make_child(Node, root, ts("p"), prior=0.1)
    q = make_child(Node, root, ts("q"), prior=0.4)
    assert m._expand(root) is q


def test_unvisited_parent_returns_the_first_child(world):
    world.tactics("r", [("a", 0.1, ts("A")), ("b", 0.9, ts("B"))])
    assert world.m._expand(world.root) is world.root.children[0]


@pytest.mark.parametrize("state", [ProofFinished(0), LeanError("x"), ProofGivenUp(), None, "r"])
def test_only_unfinished_states_are_expanded(world, state):
    node = world.root
    node.state = state
    with pytest.raises(TypeError, match=r"^Cannot expand a node without a TacticState\.$") as info:
        world.m._expand(node)
    assert info.traceback[-1].name == EXPAND
    assert world.gen.calls == [] and world.env.calls == [] and node.untried_actions is None


def test_a_subclass_of_tactic_state_counts(world, mcts_modules):
    class Mine(TacticState):
        pass

    world.root.state = Mine("r", 1)
    world.tactics("r", [("a", 0.5, ts("A"))])
    world.m._expand(world.root)
    assert world.gen.calls == [("probs", "r", 8)]
    # The name is looked up in the module when the test runs.
    policy = mcts_modules[1]
    saved = policy.TacticState
    policy.TacticState = Mine
    try:
        world.root.state = ts("r")
        with pytest.raises(TypeError, match="Cannot expand a node without a TacticState"):
            world.m._expand(world.root)
    finally:
        policy.TacticState = saved


def pairs_of(*items):
    return (x for x in items)


@pytest.mark.parametrize("proposals, error, message", [
    ([("b", 0.1, "extra")], ValueError, r"^too many values to unpack \(expected 2\)$"),
    ([["b", 0.1, "x", "y"]], ValueError, r"^too many values to unpack \(expected 2\)$"),
    ([("b",)], ValueError, "^need more than 1 value to unpack$"),
    ([()], ValueError, "^need more than 0 values to unpack$"),
    ([pairs_of("b", 0.1, 3)], ValueError, r"^too many values to unpack \(expected 2\)$"),
    ([pairs_of("b")], ValueError, "^need more than 1 value to unpack$"),
    ([pairs_of()], ValueError, "^need more than 0 values to unpack$"),
    ([5], TypeError, "'int' object is not iterable"),
    ([("b", "high")], TypeError, "must be real number, not str"),  # found after the run
])
def test_malformed_proposals(world, proposals, error, message):
    """A bad element fails where it is met: the outcomes before it stay attached, and the node
    is not marked as expanded."""
    m, root = world.m, world.root
    world.tactics("r", [("a", 0.5, ts("A"))])
    world.env.table[("r", "b")] = ts("B")
    world.gen.probs["r"] += proposals + [("c", 0.5)]
    with pytest.raises(error, match=message) as info:
        m._expand(root)
    assert info.traceback[-1].name == EXPAND
    assert [k.state for k in root.children] == [ts("A")]
    assert m.node_count == 1 and set(m.seen_states) == {"r", "A"}
    assert root.untried_actions is None
    ran = ["a", "b"] if error is TypeError and "real number" in message else ["a"]
    assert [t for _, t in world.env.calls] == ran


@pytest.mark.parametrize("proposals, message", [
    (None, "'NoneType' object is not iterable"),
    (7, "'int' object is not iterable"),
])
def test_proposals_that_are_not_iterable(world, proposals, message):
    world.gen.generate_tactics_with_probs = lambda s, n: proposals
    with pytest.raises(TypeError, match=message):
        world.m._expand(world.root)


def test_a_prior_is_only_converted_for_a_new_child(world):
    m, root = world.m, world.root
    world.tactics("r", [("a", 0.5, ts("A")), ("b", "not a number", ts("A"))])
    m._expand(root)  # the second outcome merges, and its prior is never looked at
    assert root.children[0].parents == [(root, "a"), (root, "b")]


@pytest.mark.parametrize("value, message", [
    (3, f"^Cannot convert int to {NODE}$"),
    (None, f"^Cannot convert NoneType to {NODE}$"),
])
def test_seen_states_holding_a_non_node(world, value, message):
    m, root = world.m, world.root
    m.seen_states["A"] = value
    world.tactics("r", [("a", 0.5, ts("A"))])
    with pytest.raises(TypeError, match=message):
        m._expand(root)
    assert root.children == [] and m.node_count == 0


def test_seen_states_missing(world):
    m, root = world.m, world.root
    world.tactics("r", [("a", 0.5, ts("A"))])
    m.seen_states = None
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        m._expand(root)
    assert root.children == []

    # Converting the prior runs Python code, after the child is made and before it is attached:
    # the child goes into the `children` list of that moment, and then `seen_states` is gone.
    fresh = []

    class Sneaky:
        def __float__(self):
            m.seen_states = None
            root.children = fresh
            return 0.5

    m.seen_states = {}
    world.tactics("r", [("a", Sneaky(), ts("A"))])
    with pytest.raises(TypeError, match="^'NoneType' object is not subscriptable$"):
        m._expand(root)
    assert [k.state for k in fresh] == [ts("A")] and m.node_count == 1


def test_children_missing(world, Node):
    m, root = world.m, world.root
    root.children = None
    world.tactics("r", [("a", 0.5, ts("A"))])
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'append'$"):
        m._expand(root)
    assert m.node_count == 0 and set(m.seen_states) == {"r"}
    m.seen_states["A"] = Node(ts("A"))
    with pytest.raises(TypeError, match="argument of type 'NoneType' is not iterable"):
        m._expand(root)


@pytest.fixture
def failing(world, Policy, Node, env, gen):
    """Three tactics from 'r'; `where` names the collaborator that raises on the second one."""
    boom = RuntimeError("collaborator failed")
    links = Links(Node)

    class Sub(Policy):
        fail_key = fail_best = False

        def _get_state_key(self, state):
            if self.fail_key and state == ts("B"):
                raise boom
            return super()._get_state_key(state)

        def _get_best_child(self, node):
            if self.fail_best:
                raise boom
            return super()._get_best_child(node)

    def build(where):
        m = Sub(env, gen)
        root = Node(ts("r"))
        world.tactics("r", [("a", 0.5, ts("A")), ("b", 0.5, ts("B")), ("c", 0.5, ts("C"))])
        if where == "env":
            env.table[("r", "b")] = lambda s, t: (_ for _ in ()).throw(boom)
        elif where == "key":
            m.fail_key = True
        elif where == "add_parent":
            target = links.Node(ts("B"))
            target.add_parent = None  # make the instance's add_parent raise when called
            m.seen_states["B"] = target
        elif where == "best":
            m.fail_best = True
        return m, root

    return build, boom


@pytest.mark.parametrize("where", ["env", "key", "add_parent"])
def test_failures_leave_earlier_outcomes_attached(failing, world, where):
    build, boom = failing
    m, root = build(where)
    with pytest.raises(Exception) as info:
        m._expand(root)
    if where != "add_parent":
        assert info.value is boom  # propagated unchanged
    assert EXPAND in [entry.name for entry in info.traceback]
    assert [k.state for k in root.children] == [ts("A")]
    assert m.node_count == 1 and "A" in m.seen_states
    assert [t for _, t in world.env.calls] == ["a", "b"]  # the rest is not run
    assert root.untried_actions is None


def test_failure_of_the_final_choice_comes_after_all_effects(failing):
    build, boom = failing
    m, root = build("best")
    with pytest.raises(RuntimeError) as info:
        m._expand(root)
    assert info.value is boom
    assert len(root.children) == 3 and root.untried_actions == []


def test_add_parent_is_called_on_the_existing_node(world, Node):
    m, root = world.m, world.root
    links = Links(Node)
    target = links.Node(ts("T"))
    m.seen_states["T"] = target
    world.tactics("r", [(("tac", 1), 0.5, ts("T"))])
    m._expand(root)
    assert links.calls == [(target, root, ("tac", 1))]
    assert root.children == [target]


def test_collaborators_changing_the_tree(world, Node):
    """The fields are read again where they are used: a replaced `children` list, a rebound
    `seen_states`, a new `state`, a new `env` are what the next step works on."""
    m, root = world.m, world.root
    foreign = Node(ts("F"))
    new_children, new_seen = [], {}
    new_env = ScriptedEnv({("R2", "d"): ts("D")})

    def step_b(state, tactic):
        root.children = new_children
        m.seen_states = new_seen
        return ts("B")

    def step_c(state, tactic):
        root.state = ts("R2")  # the old state object is now held by nobody else
        gc.collect()
        root.children.append(foreign)
        return ts("C")

    def step_c2(state, tactic):
        m.env = new_env
        return ts("C2")

    world.tactics("r", [("a", 0.5, ts("A")), ("b", 0.5, step_b), ("c", 0.5, step_c)])
    world.env.table[("R2", "c2")] = step_c2
    world.gen.probs["r"] += [("c2", 0.5), ("d", 0.5)]
    old_children = root.children
    m._expand(root)
    assert [k.state for k in old_children] == [ts("A")]
    assert [k.state if k is not foreign else "F" for k in new_children] == [
        ts("B"), "F", ts("C"), ts("C2"), ts("D")]
    assert list(new_seen) == ["B", "C", "C2", "D"] and set(m.seen_states) == set(new_seen)
    assert [s.pp for s, _ in world.env.calls] == ["r", "r", "r", "R2"]
    assert new_env.calls == [(root.state, "d")]
    assert m.node_count == 5


def test_proposals_dropped_while_running(world, Node):
    """The generator's list loses its entries (and the last reference to the pair being run):
    the walk ends there, and the tactic still attached is intact."""
    m, root = world.m, world.root
    proposals = [("".join(["t", "a"]), 0.5), ("tb", 0.5)]
    world.gen.generate_tactics_with_probs = lambda s, n: proposals

    def step(state, tactic):
        proposals.clear()
        gc.collect()
        return ts("A")

    world.env.table[("r", "ta")] = step
    m._expand(root)
    (child,) = root.children
    assert child.action == "ta" and child.parents == [(root, "ta")]


def test_existing_node_dropped_while_merging(world, Node):
    m, root = world.m, world.root

    class Forgetful(Node):
        def add_parent(self, parent, action=None):
            m.seen_states.clear()  # the last reference to this node apart from the merge's
            gc.collect()
            super().add_parent(parent, action)

    m.seen_states["T"] = Forgetful(ts("T"))
    world.tactics("r", [("a", 0.5, ts("T"))])
    assert m._expand(root) is root.children[0]
    assert root.children[0].parents == [(root, "a")] and root.children[0].state == ts("T")


def test_cycles_are_refused(world, Node):
    """An outcome held by the node itself or by one of its ancestors is dropped: no parent link,
    no child, nothing counted. Merges elsewhere in the graph still happen."""
    m, root = world.m, world.root
    links = Links(Node)
    root = links.Node(ts("r"))
    m.seen_states["r"] = root
    world.tactics("r", [("x", 0.5, ts("X")), ("y", 0.5, ts("Y"))])
    m._expand(root)
    x, y = root.children
    world.tactics("X", [("xa", 0.5, ts("XA"))])
    m._expand(x)
    (xa,) = x.children
    count = m.node_count

    # Itself, its parent, its grandparent, and its parent's sibling (not an ancestor).
    world.tactics("XA", [("self", 0.5, ts("XA")), ("up", 0.5, ts("X")), ("top", 0.5, ts("r")),
                         ("across", 0.5, ts("Y"))])
    assert m._expand(xa) is y
    assert xa.children == [y] and y.parents == [(root, "y"), (xa, "across")]
    assert links.calls == [] and root.parents == [] and xa.parents == [(x, "xa")]
    assert m.node_count == count

    # Linking a descendant higher up closes no cycle.
    world.tactics("r", [("down", 0.5, ts("XA"))])
    m._expand(root)
    assert root.children == [x, y, xa] and xa.parents == [(x, "xa"), (root, "down")]

    # A cycle made by other code does not stop the walk.
    y.children.append(root)
    world.tactics("X", [("again", 0.5, ts("Y"))])
    m._expand(x)
    assert y not in x.children  # y reaches x through root


@pytest.mark.parametrize("shape", [
    None, "tuple", "list link", "triple", "not a node",
])
def test_cycles_are_refused_whatever_shape_the_parents_have(world, shape):
    """The check walks down through `children` and up through `parents`; parents that are not
    a list of (node, action) pairs leave the decision to the children."""
    m, root = world.m, world.root
    world.tactics("r", [("x", 0.5, ts("X"))])
    m._expand(root)
    (x,) = root.children
    world.tactics("X", [("xa", 0.5, ts("XA"))])
    m._expand(x)
    (xa,) = x.children
    xa.parents = {
        None: None,
        "tuple": ((x, "xa"),),
        "list link": [[x, "xa"]],
        "triple": [(x, "xa", 0)],
        "not a node": [("x", "xa")],
    }[shape]
    world.tactics("XA", [("top", 0.5, ts("r"))])
    m._expand(xa)
    assert xa.children == [] and root.parents == []


def test_python_overrides_are_used(Policy, Node, env, gen):
    class Sub(Policy):
        def _get_state_key(self, state):
            return state.pp.lower() if isinstance(state, TacticState) else None

        def _get_best_child(self, node):
            return node.children[-1]

    m = Sub(env, gen)
    node = Node(ts("r"))
    gen.probs["r"] = [("a", 0.5), ("b", 0.5), ("c", 0.5)]
    env.table.update({("r", "a"): ts("A"), ("r", "b"): ts("a"), ("r", "c"): ts("C")})
    assert m._expand(node) is node.children[1]
    assert len(node.children) == 2 and set(m.seen_states) == {"a", "c"}

    m._get_state_key = lambda state: None  # on the instance
    m._expand(node)
    assert len(node.children) == 5

    Sub._get_best_child = lambda self, node: 42
    with pytest.raises(TypeError, match=f"^Cannot convert int to {NODE}$"):
        m._expand(node)


def test_an_override_of_expand(Policy, Node, env, gen):
    """The Python method of the class runs the native expansion; the table runs the override."""
    sentinel = Node(ts("other"))

    class Sub(Policy):
        def _expand(self, node):
            return sentinel

    m = Sub(env, gen)
    node = Node(ts("r"))
    gen.probs["r"] = [("a", 0.5)]
    assert m._expand(node) is sentinel and gen.calls == []
    assert Policy._expand(m, node) is node.children[0] and len(gen.calls) == 1

    vtab = ctypes.c_void_p.from_address(id(m) + 16).value
    fn = ctypes.c_void_p.from_address(vtab + 8 * 7).value  # the `_expand` entry
    native = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)(fn)
    assert native(m, node, 0) is sentinel
    assert native(m, node, 1) is node.children[0] and len(gen.calls) == 2
    Sub._expand = lambda self, node: "not a node"
    with pytest.raises(TypeError, match=f"^Cannot convert str to {NODE}$"):
        native(m, node, 0)


@pytest.mark.parametrize("call, message", [
    (lambda m, n: m._expand(), r"^_expand\(\) takes exactly 1 positional argument \(0 given\)$"),
    (lambda m, n: m._expand(n, n), r"^_expand\(\) takes exactly 1 positional argument \(2 given\)$"),
    (lambda m, n: m._expand(n, state=1), r"^_expand\(\) got an unexpected keyword argument 'state'$"),
    (lambda m, n: m._expand([n]), rf"^Argument 'node' has incorrect type \(expected {NODE}, got list\)$"),
    (lambda m, n: m._expand(None), rf"^Argument 'node' has incorrect type \(expected {NODE}, got NoneType\)$"),
])
def test_argument_checking(search, Node, gen, call, message):
    with pytest.raises(TypeError, match=message):
        call(search, Node(ts("x")))
    assert gen.calls == []


def test_keyword_argument_and_node_subclass(search, Node, gen, env):
    class Mine(Node):
        pass

    gen.probs["x"] = [("a", 0.5)]
    node = Mine(ts("x"))
    assert search._expand(node=node) is node.children[0]
