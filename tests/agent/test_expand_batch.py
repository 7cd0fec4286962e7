"""Batched expansion: one generator call for the selected leaves, every tactic run before any
outcome is attached, three deadline checks, and one node to value per node given."""

import ctypes
import gc
import math

import pytest

from conftest import LeanError, ProofFinished, ProofGivenUp, ScriptedEnv, ScriptedGen
from conftest import NODE, f32, make_child, ts

EXPAND_BATCH = "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy.MCTS_GuidedRollout._expand_batch"


class Trace:
    """One log for the deadline checks, the generator and the environment, in call order."""

    def __init__(self):
        self.events = []

    def kinds(self):
        return [e[0] for e in self.events]


@pytest.fixture
def trace():
    return Trace()


@pytest.fixture
def world(Policy, Node, trace):
    log = trace.events

    class Gen(ScriptedGen):
        def generate_tactics_with_probs_batch(self, state_strs, *, n):  # `n` by keyword only
            log.append(("generate", list(state_strs), n))
            return super().generate_tactics_with_probs_batch(state_strs, n)

    class Env(ScriptedEnv):
        def run_tactic_stateless(self, state, tactic):
            log.append(("run", getattr(state, "pp", state), tactic))
            return super().run_tactic_stateless(state, tactic)

    class Timed(Policy):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.deadline = []  # answers of the next deadline checks; then False

        def _is_timeout(self):
            answer = self.deadline.pop(0) if self.deadline else False
            log.append(("timeout", answer))
            return answer

    class World:
        def __init__(self):
            self.env, self.gen = Env(), Gen()
            self.m = Timed(self.env, self.gen, exploration_weight=1.0)

        def tactics(self, pp, rows):
            self.gen.probs[pp] = [(t, p) for t, p, _ in rows]
            for t, _, outcome in rows:
                self.env.table[(pp, t)] = outcome

        def leaves(self, *texts):
            nodes = [Node(ts(t)) for t in texts]
            for n in nodes:
                self.m.seen_states[n.state.pp] = n
            return nodes

    return World()


def test_one_batch(world, trace, Node):
    m = world.m
    m.num_tactics_to_expand = 2
    a, b = world.leaves("a", "b")
    done = Node(ProofFinished(0))
    world.tactics("a", [("t1", 0.1, ts("A1")), ("t2", 0.9, LeanError("x"))])
    world.tactics("b", [("t3", 0.5, ts("B1"))])

    def run_checks(state, tactic):  # nothing is attached while tactics run
        assert a.children == [] == b.children and m.node_count == 0
        return ts("B1")

    world.env.table[("b", "t3")] = run_checks
    a.visit_count = 1
    nodes = [a, done, b]
    out = m._expand_batch(nodes)

    assert trace.events == [
        ("timeout", False), ("generate", ["a", "b"], 2), ("timeout", False),
        ("timeout", False), ("run", "a", "t1"), ("timeout", False), ("run", "a", "t2"),
        ("timeout", False), ("run", "b", "t3"),
    ]
    assert [(k.state, k.action, k.prior_p) for k in a.children] == [
        (ts("A1"), "t1", f32(0.1)), (LeanError("x"), "t2", f32(0.9))]
    assert [k.parents for k in a.children + b.children] == [[(a, "t1")], [(a, "t2")], [(b, "t3")]]
    assert m.node_count == 3 and set(m.seen_states) == {"a", "b", "A1", "B1"}
    assert a.untried_actions == [] and b.untried_actions == [] and a.untried_actions is not b.untried_actions
    assert done.untried_actions is None and done.children == []
    assert out is not nodes and out == [a.children[1], done, b.children[0]]
    assert nodes == [a, done, b]


def test_states_go_to_the_generator_as_they_are(world):
    text = object()  # any `pp`, passed on as is
    state = ts("s")
    object.__setattr__(state, "pp", text)
    (node,) = world.leaves("x")
    node.state = state
    world.m._expand_batch([node])
    assert world.gen.calls[0][1][0] is text


@pytest.mark.parametrize("nodes", ["none", "finished_only"])
def test_nothing_to_generate_for(world, trace, Node, nodes):
    nodes = [] if nodes == "none" else [Node(ProofFinished(0)), Node(LeanError("e"))]
    assert world.m._expand_batch(nodes) is nodes
    assert trace.events == [] and all(n.untried_actions is None for n in nodes)


def test_nodes_passed_over_keep_their_children(world, Node):
    done = Node(ProofFinished(0))
    done.visit_count = 1
    make_child(Node, done, ts("p"), prior=0.1)
    q = make_child(Node, done, ts("q"), prior=0.8)
    (a,) = world.leaves("a")
    assert world.m._expand_batch([done, a]) == [q, a]


@pytest.mark.parametrize("deadline, ran", [
    ([True], None),                  # before generation: the generator is not called
    ([False, True], None),           # after generation: the answer is dropped
    ([False, False, True], []),      # before the first tactic run
    ([False, False, False, True], ["t1"]),
    ([False, False, False, False, True], ["t1", "t2"]),
])
def test_deadline(world, trace, deadline, ran):
    m = world.m
    a, b = world.leaves("a", "b")
    world.tactics("a", [("t1", 0.5, ts("A1")), ("t2", 0.5, ts("A2"))])
    world.tactics("b", [("t3", 0.5, ts("B1"))])
    m.deadline = list(deadline)
    nodes = [a, b]
    out = m._expand_batch(nodes)
    runs = [e[2] for e in trace.events if e[0] == "run"]
    assert trace.kinds().count("generate") == (0 if deadline == [True] else 1)
    if ran is None:
        assert out is nodes and runs == []
        assert a.children == b.children == [] and a.untried_actions is None and m.node_count == 0
        return
    # The outcomes obtained are attached; every selected node counts as expanded.
    assert runs == ran and trace.kinds()[-1] == "timeout"
    assert [k.action for k in a.children + b.children] == ran and m.node_count == len(ran)
    assert a.untried_actions == [] and b.untried_actions == []
    assert out == [a.children[0] if a.children else a, b]


@pytest.mark.parametrize("answer, timed_out, error, message", [
    (None, True, None, None),
    (None, False, TypeError, r"^object of type 'NoneType' has no len\(\)$"),
    ((["x"],), False, TypeError, "^Expected list, got tuple$"),
    ((["x"],), True, TypeError, "^Expected list, got tuple$"),  # checked before the deadline
    ("ab", False, TypeError, "^Expected list, got str$"),
])
def test_answers_that_are_not_lists(world, trace, answer, timed_out, error, message):
    m = world.m
    nodes = world.leaves("a")
    world.gen.batch = lambda states, n: answer
    m.deadline = [False, timed_out]
    if error is None:
        assert m._expand_batch(nodes) is nodes
        return
    with pytest.raises(error, match=message) as info:
        m._expand_batch(nodes)
    assert info.traceback[-1].name == EXPAND_BATCH
    assert nodes[0].untried_actions is None


def test_an_answer_longer_than_the_batch_is_refused(world, trace):
    nodes = world.leaves("a")
    world.gen.batch = lambda states, n: [[("t", 0.5)], [("u", 0.5)]]
    with pytest.raises(ValueError, match="2 entries for 1 states"):
        world.m._expand_batch(nodes)
    assert "run" not in trace.kinds() and nodes[0].untried_actions is None


@pytest.mark.parametrize("answer", [[], [[("t", 0.5)]]])
def test_an_answer_shorter_than_the_batch(world, trace, Node, answer):
    m = world.m
    a, b, c = world.leaves("a", "b", "c")
    c.visit_count = 1
    old = make_child(Node, c, ts("old"), prior=0.5)
    world.gen.batch = lambda states, n: answer
    world.env.table[("a", "t")] = ts("A")
    out = m._expand_batch([a, b, c])
    assert [n.untried_actions for n in (a, b, c)] == [[], [], []]
    assert b.children == [] and c.children == [old]
    assert out == [a.children[0] if answer else a, b, old]
    assert [e[2] for e in trace.events if e[0] == "run"] == (["t"] if answer else [])


def test_every_probability_is_converted_before_any_run(world, trace):
    a, b = world.leaves("a", "b")
    world.tactics("a", [("t1", 0.5, ts("A1"))])
    world.gen.probs["b"] = [("t2", 0.5), ("t3", "high")]
    with pytest.raises(TypeError, match="must be real number, not str"):
        world.m._expand_batch([a, b])
    assert trace.kinds() == ["timeout", "generate", "timeout"]
    assert a.children == [] and a.untried_actions is None


@pytest.mark.parametrize("pair, error, message", [
    (("t", 0.5, 1), ValueError, r"^too many values to unpack \(expected 2\)$"),
    (["t"], ValueError, "^need more than 1 value to unpack$"),
    (iter(()), ValueError, "^need more than 0 values to unpack$"),
    (iter(["t", 0.5, 0]), ValueError, r"^too many values to unpack \(expected 2\)$"),
    (None, TypeError, "'NoneType' object is not iterable"),
])
def test_malformed_pairs(world, trace, pair, error, message):
    (a,) = world.leaves("a")
    world.gen.batch = lambda states, n: [[("ok", 0.5), pair]]
    with pytest.raises(error, match=message):
        world.m._expand_batch([a])
    assert "run" not in trace.kinds() and a.children == []


def test_entries_that_are_not_iterable(world):
    (a,) = world.leaves("a")
    world.gen.batch = lambda states, n: [None]
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        world.m._expand_batch([a])


def test_merging_within_and_across_batches(world, Node):
    m = world.m
    a, b = world.leaves("a", "b")
    world.tactics("a", [("t1", 0.25, ts("S")), ("t2", 0.5, ts("S"))])
    world.tactics("b", [("t3", 0.75, ts("S")), ("t4", 0.5, ts("b"))])  # t4: b itself
    out = m._expand_batch([a, b])
    (s,) = a.children
    assert b.children == [s] and out == [s, s]
    assert s.parents == [(a, "t1"), (a, "t2"), (b, "t3")] and s.prior_p == 0.25
    assert m.node_count == 1 and m.seen_states["S"] is s
    # Later batches merge into it as well, from the same node and from another one.
    (c,) = world.leaves("c")
    world.tactics("c", [("t5", 0.9, ts("S"))])
    m._expand_batch([a, c])
    assert a.children == [s] and c.children == [s] and s.prior_p == 0.25 and m.node_count == 1
    assert s.parents[3:] == [(a, "t1"), (a, "t2"), (c, "t5")]


def test_the_same_node_twice(world, trace):
    m = world.m
    (a,) = world.leaves("a")
    answers = iter([[("t1", 0.25)], [("t1", 0.5), ("t2", 0.5)]])
    world.gen.batch = lambda states, n: [next(answers) for _ in states]
    world.env.table.update({("a", "t1"): ts("A1"), ("a", "t2"): ts("A2")})
    out = m._expand_batch([a, a])
    assert trace.events[1] == ("generate", ["a", "a"], 8)
    assert [e[2] for e in trace.events if e[0] == "run"] == ["t1", "t1", "t2"]
    a1, a2 = a.children
    assert a1.parents == [(a, "t1"), (a, "t1")] and a1.prior_p == 0.25
    assert m.node_count == 2 and out == [a1, a1]


def test_outcomes_without_a_key(world, Policy):
    m = world.m
    a, b = world.leaves("a", "b")
    world.tactics("a", [("t", 0.5, ProofFinished(0))])
    world.tactics("b", [("t", 0.5, ProofFinished(0))])
    m._expand_batch([a, b])
    m._expand_batch([a])
    assert [len(n.children) for n in (a, b)] == [2, 1] and m.node_count == 3
    assert set(m.seen_states) == {"a", "b"}


@pytest.mark.parametrize("outcome", [ts("S"), ProofFinished(3), LeanError("bad"), ProofGivenUp()])
def test_every_kind_of_result_is_attached_alike(world, outcome):
    m = world.m
    type(m)._get_state_key = lambda self, state: repr(state)
    try:
        a, b = world.leaves("a", "b")
        world.tactics("a", [("t1", 0.1, outcome)])
        world.tactics("b", [("t2", 0.2, outcome)])
        m._expand_batch([a, b])
        (child,) = a.children
        assert b.children == [child] and child.state is outcome and child.prior_p == f32(0.1)
        assert child.parents == [(a, "t1"), (b, "t2")] and m.node_count == 1
    finally:
        del type(m)._get_state_key


@pytest.mark.parametrize("prob, stored", [(0.1, f32(0.1)), (3, 3.0), (-1, -1.0), (2 ** 200, math.inf)])
def test_priors_are_narrowed_to_32_bits(world, prob, stored):
    (a,) = world.leaves("a")
    world.tactics("a", [("t", prob, ts("A"))])
    world.m._expand_batch([a])
    assert a.children[0].prior_p == stored


def test_a_failure_while_attaching(world):
    """Runs are done by then; the outcomes attached before the failure stay, and no node is
    marked as expanded."""
    m = world.m
    a, b = world.leaves("a", "b")
    world.tactics("a", [("t1", 0.5, ts("A1")), ("t2", 0.5, ts("BAD"))])
    world.tactics("b", [("t3", 0.5, ts("B1"))])
    boom = KeyError("no key")

    def key(self, state):
        if state == ts("BAD"):
            raise boom
        return state.pp

    type(m)._get_state_key = key
    try:
        with pytest.raises(KeyError) as info:
            m._expand_batch([a, b])
    finally:
        del type(m)._get_state_key
    assert info.value is boom and EXPAND_BATCH in [e.name for e in info.traceback]
    assert [k.state for k in a.children] == [ts("A1")] and b.children == []
    assert a.untried_actions is None and b.untried_actions is None
    assert len(world.env.calls) == 3


@pytest.mark.parametrize("where", ["generate", "run", "timeout"])
def test_a_failure_before_attaching_changes_nothing(world, where):
    m = world.m
    a, b = world.leaves("a", "b")
    world.tactics("a", [("t1", 0.5, ts("A1")), ("t2", 0.5, ts("A2"))])
    world.tactics("b", [("t3", 0.5, ts("B1"))])
    boom = RuntimeError(where)
    if where == "generate":
        world.gen.batch = lambda states, n: (_ for _ in ()).throw(boom)
    elif where == "run":
        world.env.table[("b", "t3")] = lambda s, t: (_ for _ in ()).throw(boom)
    else:
        m.deadline = [False, False, False, False, boom]  # raised from the third run's check

        class Boom(type(m)):
            def _is_timeout(self):
                answer = super()._is_timeout()
                if isinstance(answer, Exception):
                    raise answer
                return answer

        m.__class__ = Boom
    with pytest.raises(RuntimeError) as info:
        m._expand_batch([a, b])
    assert info.value is boom
    assert a.children == b.children == [] and m.node_count == 0
    assert set(m.seen_states) == {"a", "b"} and a.untried_actions is None


@pytest.mark.parametrize("nodes, error, message", [
    (None, TypeError, "^'NoneType' object is not iterable$"),
    ("int", TypeError, f"^Cannot convert int to {NODE}$"),
    ("none", TypeError, f"^Cannot convert NoneType to {NODE}$"),
    ((), TypeError, r"^Argument 'nodes' has incorrect type \(expected list, got tuple\)$"),
    ("subclass", TypeError, r"^Argument 'nodes' has incorrect type \(expected list, got Batch\)$"),
])
def test_bad_nodes(world, trace, nodes, error, message):
    (a,) = world.leaves("a")

    class Batch(list):
        pass

    nodes = {"int": [a, 3], "none": [a, None], "subclass": Batch([a])}.get(nodes, nodes)
    with pytest.raises(error, match=message) as info:
        world.m._expand_batch(nodes)
    assert info.traceback[-1].name == EXPAND_BATCH
    assert trace.events == [] and a.untried_actions is None


def test_collaborators_changing_the_tree(world, trace, Node):
    m = world.m
    a, b = world.leaves("a", "b")
    extra = Node(ProofFinished(0))
    nodes = [a, b]
    new_children, new_seen = [], {}

    def generate(states, n):
        states.clear()  # the generator's own business: pairing is by the selected nodes
        nodes.append(extra)
        return [[("t1", 0.5), ("t2", 0.5)], [("t3", 0.5)]]

    def step1(state, tactic):
        a.state = ts("a2")  # the next run starts from the node's state as it is then
        gc.collect()
        return ts("A1")

    def step2(state, tactic):
        a.children = new_children
        m.seen_states = new_seen
        nodes.remove(b)
        gc.collect()
        return ts("A2")

    world.gen.batch = generate
    world.env.table.update({("a", "t1"): step1, ("a2", "t2"): step2, ("b", "t3"): ts("B1")})
    out = m._expand_batch(nodes)
    assert [e[1:] for e in trace.events if e[0] == "run"] == [("a", "t1"), ("a2", "t2"), ("b", "t3")]
    assert [k.state for k in new_children] == [ts("A1"), ts("A2")]
    assert set(new_seen) == {"A1", "A2", "B1"} and b.untried_actions == []
    assert out == [new_children[0], extra]  # built over the list as it is at the end


def test_nodes_dropped_by_a_collaborator(world):
    """The caller's list loses its entries while tactics run: the nodes being expanded, whose
    last reference it was, stay alive until the batch is done."""
    m = world.m
    nodes = [type(n)(n.state) for n in world.leaves("a", "b")]
    m.seen_states.clear()
    world.tactics("a", [("t1", 0.5, ts("A1"))])

    def step(state, tactic):
        nodes.clear()
        gc.collect()
        return ts("B1")

    world.tactics("b", [("t2", 0.5, step)])
    assert m._expand_batch(nodes) == []
    (b1,) = [n for k, n in m.seen_states.items() if k == "B1"]
    assert b1.parent.state == ts("b") and b1.parent.untried_actions == []


def test_cycles_are_refused(world, Node):
    m = world.m
    root, other = world.leaves("r", "o")
    world.tactics("r", [("x", 0.5, ts("X"))])
    m._expand_batch([root])
    (x,) = root.children
    # From x: itself, its parent, and a node of another branch; from root: x again.
    world.tactics("X", [("self", 0.5, ts("X")), ("up", 0.5, ts("r")), ("across", 0.5, ts("o"))])
    world.tactics("r", [("x", 0.5, ts("X"))])
    out = m._expand_batch([x, root])
    assert x.children == [other] and other.parents == [(x, "across")]
    assert root.parents == [] and x.parents == [(root, "x"), (root, "x")]
    assert root.children == [x] and m.node_count == 1 and out == [other, x]


def test_python_overrides_are_used(world, Node):
    m = world.m
    a, b = world.leaves("a", "b")
    world.tactics("a", [("t1", 0.5, ts("A1")), ("t2", 0.5, ts("A2"))])
    world.tactics("b", [("t3", 0.5, ts("B1"))])
    m._get_best_child = lambda node: node.children[-1]  # on the instance
    m._get_state_key = lambda state: None
    assert m._expand_batch([a, b]) == [a.children[1], b.children[0]]
    assert set(m.seen_states) == {"a", "b"}
    m._get_best_child = lambda node: "best"
    with pytest.raises(TypeError, match=f"^Cannot convert str to {NODE}$"):
        m._expand_batch([a])


@pytest.mark.parametrize("returned, error", [
    (None, None), ([1, 2], None), ((1,), "^Expected list, got tuple$"), ("x", "^Expected list, got str$"),
])
def test_an_override_of_expand_batch(Policy, Node, env, gen, returned, error):
    """The Python method of the class runs the native code; the table runs the override and
    checks its result."""

    class Sub(Policy):
        def _expand_batch(self, nodes):
            return returned

    m = Sub(env, gen)
    nodes = [Node(ts("a"))]
    gen.probs["a"] = [("t", 0.5)]
    assert m._expand_batch(nodes) is returned and gen.calls == []
    assert Policy._expand_batch(m, nodes=nodes) == [nodes[0].children[0]]

    vtab = ctypes.c_void_p.from_address(id(m) + 16).value
    fn = ctypes.c_void_p.from_address(vtab + 8 * 8).value  # the `_expand_batch` entry
    native = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_int)(fn)
    if error:
        with pytest.raises(TypeError, match=error):
            native(m, nodes, 0)
    else:
        assert native(m, nodes, 0) == returned
    early = [Node(ProofFinished(0))]
    assert native(m, early, 1) is early  # the same list object, natively too


@pytest.mark.parametrize("call, message", [
    (lambda m, n: m._expand_batch(), r"^_expand_batch\(\) takes exactly 1 positional argument \(0 given\)$"),
    (lambda m, n: m._expand_batch(n, n), r"^_expand_batch\(\) takes exactly 1 positional argument \(2 given\)$"),
    (lambda m, n: m._expand_batch(n, node=n), r"^_expand_batch\(\) got an unexpected keyword argument 'node'$"),
])
def test_argument_counts(search, Node, call, message):
    with pytest.raises(TypeError, match=message):
        call(search, [Node(ts("x"))])
