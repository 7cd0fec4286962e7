"""Valuation by guided rollout (`_simulate`) and its batched form (`_simulate_batch`).

The rollouts here walk a line of states s0, s1, s2, ...: every tactic from s<i> leads to s<i+1>
unless the test puts another outcome at step i. Time is controlled by a Python `_is_timeout`
that counts its calls, so every check the rollout makes is visible.
"""

import copy
import ctypes
import time
import traceback

import pytest
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState

from conftest import Boom, ScriptedEnv, ScriptedGen, f32, make_child, odd_state, ts

NODE_TYPE = "tarnwick.agent.mcts.mcts_cy.base_mcts_cy.Node"
SIMULATE = "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy.MCTS_GuidedRollout._simulate"


_NEXT = object()


class Walk:
    """An environment on the line of states: from s<i> any tactic leads to s<i+1>, unless
    `outcomes[i]` says otherwise (a result, or an exception to raise). Logs every call."""

    def __init__(self, outcomes=None):
        self.outcomes = dict(outcomes or {})
        self.calls = []
        self.results = []

    def run_tactic_stateless(self, state, tactic):
        self.calls.append((state, tactic))
        i = int(state.pp[1:])
        outcome = self.outcomes.get(i, _NEXT)
        if isinstance(outcome, BaseException):
            raise outcome
        result = ts(f"s{i + 1}") if outcome is _NEXT else outcome
        self.results.append(result)
        return result

    @property
    def tactics(self):
        return [tactic for _, tactic in self.calls]


class Gen:
    """A generator whose every `generate_tactics` answer is `answer` (or `answer(state_str)`).
    Logs the positional and keyword arguments of every call."""

    def __init__(self, answer=("t",)):
        self.answer = answer
        self.calls = []

    def generate_tactics(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if callable(self.answer):
            return self.answer(*args)
        return list(self.answer) if isinstance(self.answer, tuple) else self.answer


@pytest.fixture
def Timed(Policy):
    class Timed(Policy):
        """Counts its time checks; out of time from check number `out_at` on (never if None)."""

        out_at = None
        checks = 0

        def _is_timeout(self):
            self.checks += 1
            return self.out_at is not None and self.checks >= self.out_at

    return Timed


@pytest.fixture
def walk():
    return Walk()


@pytest.fixture
def tgen():
    return Gen()


@pytest.fixture
def m(Timed, walk, tgen):
    return Timed(walk, tgen)


def leaf(Node, state, terminal=False):
    node = Node(state)
    node.is_terminal = terminal  # set either way: bases may differ in what Node() infers
    return node


def native_simulate_batch(search, nodes):
    """`_simulate_batch` called through the instance's table of operations, the way the base
    search calls it (entry 10, override check on)."""
    table = ctypes.c_void_p.from_address(id(search) + 16).value
    fn = ctypes.c_void_p.from_address(table + 8 * 10).value
    obj = ctypes.py_object
    return ctypes.PYFUNCTYPE(obj, obj, obj, ctypes.c_int)(fn)(search, nodes, 0)


# ---------------------------------------------------------------- the value scale


@pytest.mark.parametrize(
    "step, budget, expected",
    [
        (0, None, f32(0.99)),
        (1, None, f32(0.98)),
        (12, None, f32(1.0 - 0.01 * 13)),
        (29, None, f32(0.70)),             # the last step the default budget of 30 allows
        (30, None, 0.0),                   # the budget runs out first: the proof is still open
        (97, 1000, f32(1.0 - 0.01 * 98)),
        (98, 1000, f32(0.01)),             # the lowest value a proof found by a rollout gets
        (99, 1000, f32(0.01)),             # further steps keep it: still above a timeout
        (100, 1000, f32(0.01)),            # and above a failure
        (250, 1000, f32(0.01)),
    ],
)
def test_finished_proof_scores_by_its_step(Timed, Node, tgen, step, budget, expected):
    walk = Walk({step: ProofFinished(0)})
    m = Timed(walk, tgen) if budget is None else Timed(walk, tgen, max_rollout_depth=budget)
    start = leaf(Node, ts("s0"))
    value = m._simulate(start)
    assert type(value) is float and value == expected
    steps = min(step + 1, budget or 30)
    assert tgen.calls == [((f"s{i}",), {"n": 1}) for i in range(steps)]
    assert m.checks == 2 * steps + 1
    # The first tactic is run on the node's own state, each later one on what the one before
    # returned: the very objects, not states looked up again.
    states = [s for s, _ in walk.calls]
    assert len(states) == steps and states[0] is start.state
    assert all(s is r for s, r in zip(states[1:], walk.results))


@pytest.mark.parametrize(
    "outcome_at, outcome, expected_calls",
    [
        (0, LeanError("no"), 1),
        (2, LeanError("no"), 3),
        (1, ProofGivenUp(), 2),
        (0, None, 1),                      # not one of the four types
        (0, object(), 1),
        (0, 3, 1),
        (0, "s1", 1),
        (0, ProofFinished, 1),             # the class itself is not an instance of it
    ],
    ids=["error", "error-later", "given-up", "none", "object", "int", "text", "class"],
)
def test_failed_step_scores_minus_one_and_stops(Timed, Node, tgen, outcome_at, outcome,
                                                expected_calls):
    walk = Walk({outcome_at: outcome})
    m = Timed(walk, tgen)
    assert m._simulate(leaf(Node, ts("s0"))) == -1.0
    assert len(walk.calls) == len(tgen.calls) == expected_calls


class FinishedError(ProofFinished, LeanError):
    pass


class ErrorState(LeanError, TacticState):
    def __init__(self, pp):
        object.__setattr__(self, "pp", pp)
        object.__setattr__(self, "error", "and a state")


class GivenUpState(ProofGivenUp, TacticState):
    def __init__(self, pp):
        object.__setattr__(self, "pp", pp)


class OpenState(TacticState):
    pass


@pytest.mark.parametrize(
    "result, expected",
    [
        (FinishedError(0), f32(0.99)),     # finished is tested before failed
        (ErrorState("s1"), -1.0),          # failed before open
        (GivenUpState("s1"), -1.0),
        (OpenState("s1", 0), f32(0.98)),   # a subclass of TacticState goes on
    ],
    ids=["finished-error", "error-state", "given-up-state", "state-subclass"],
)
def test_results_are_classified_by_isinstance_in_order(Timed, Node, tgen, result, expected):
    walk = Walk({0: result, 1: ProofFinished(0)})
    m = Timed(walk, tgen)
    assert m._simulate(leaf(Node, ts("s0"))) == expected


def test_result_types_are_looked_up_in_the_module_at_each_test(Timed, Node, tgen, mcts_modules,
                                                               monkeypatch):
    class Done:
        pass

    policy_module = mcts_modules[1]
    monkeypatch.setattr(policy_module, "ProofFinished", Done)
    m = Timed(Walk({0: Done()}), tgen)
    assert m._simulate(leaf(Node, ts("s0"))) == f32(0.99)
    # The real type is no longer a finished proof, nor a TacticState: a failure.
    m = Timed(Walk({0: ProofFinished(0)}), tgen)
    assert m._simulate(leaf(Node, ts("s0"))) == -1.0


# ---------------------------------------------------------------- the node it starts from


@pytest.mark.parametrize(
    "state, terminal, expected",
    [
        (ProofFinished(0), True, 1.0),
        (FinishedError(0), True, 1.0),
        (LeanError("x"), True, -1.0),
        (ProofGivenUp(), True, -1.0),
        (ErrorState("s0"), True, -1.0),    # a failure first, though it is also a state
        (GivenUpState("s0"), True, -1.0),
        (None, True, -1.0),
        (None, False, -1.0),
        (object(), True, -1.0),
        (ProofFinished(0), False, -1.0),   # only a terminal node counts as a finished proof
        (LeanError("x"), False, -1.0),
        ("s0", False, -1.0),               # the text of a state is not a state
    ],
)
def test_start_node_that_is_not_rolled_out(m, Node, walk, tgen, state, terminal, expected):
    value = m._simulate(leaf(Node, state, terminal))
    assert type(value) is float and value == expected
    assert m.checks == 1
    assert walk.calls == [] and tgen.calls == []


@pytest.mark.parametrize(
    "state, terminal",
    [(ts("s0"), False), (ts("s0"), True), (OpenState("s0", 1), True), (ErrorState("s0"), False)],
    ids=["open", "terminal", "terminal-subclass", "error-state-not-terminal"],
)
def test_open_state_is_rolled_out_whatever_its_flag(Timed, Node, state, terminal):
    """Failures are only looked for on a terminal node; a TacticState is rolled out."""
    walk, gen = Walk({2: ProofFinished(0)}), Gen()
    m = Timed(walk, gen)
    assert m._simulate(leaf(Node, state, terminal)) == f32(0.97)
    assert walk.tactics == ["t"] * 3 and m.checks == 7
    assert gen.calls == [((f"s{i}",), {"n": 1}) for i in range(3)]


# ---------------------------------------------------------------- budget and time


@pytest.mark.parametrize("budget", [0, -1, -2**31])
def test_no_budget_gives_zero_after_one_time_check(Timed, Node, walk, tgen, budget):
    m = Timed(walk, tgen, max_rollout_depth=budget)
    assert m._simulate(leaf(Node, ts("s0"))) == 0.0
    assert m.checks == 1 and walk.calls == [] and tgen.calls == []


@pytest.mark.parametrize(
    "out_at, gen_calls, env_calls",
    [
        (1, 0, 0),      # at the start
        (2, 0, 0),      # before the first generator call
        (3, 1, 0),      # after the generator answered: its tactic is not run
        (4, 1, 1),
        (5, 2, 1),
        (6, 2, 2),
        (7, 3, 2),      # the last check of the last step
        (None, 3, 3),   # never: the budget of 3 runs out with the proof open
    ],
)
def test_time_running_out_at_each_check(Timed, Node, walk, tgen, out_at, gen_calls, env_calls):
    m = Timed(walk, tgen, max_rollout_depth=3)
    m.out_at = out_at
    assert m._simulate(leaf(Node, ts("s0"))) == 0.0
    assert (len(tgen.calls), len(walk.calls)) == (gen_calls, env_calls)
    assert m.checks == (7 if out_at is None else out_at)  # at most 2 * budget + 1


@pytest.mark.our_base
def test_deadline_of_the_search_is_honoured(Policy, Node, walk, tgen):
    m = Policy(walk, tgen)
    m._search_deadline = time.monotonic() - 1.0
    assert m._simulate(leaf(Node, ts("s0"))) == 0.0
    assert walk.calls == [] and tgen.calls == []
    m._search_deadline = 0.0  # no deadline
    walk.outcomes[0] = ProofFinished(0)
    assert m._simulate(leaf(Node, ts("s0"))) == f32(0.99)


# ---------------------------------------------------------------- the collaborators


def test_generator_is_fetched_at_every_step_env_and_budget_once(Timed, Node, walk):
    """The first generator call rebinds all three fields: only the generator changes."""
    later, intruder = Gen(("u",)), Walk({0: ProofFinished(0), 1: ProofFinished(0)})

    def first(state_str):
        m.transformer, m.env, m.max_rollout_depth = later, intruder, 1
        return ["t"]

    walk.outcomes[2] = ProofFinished(0)
    m = Timed(walk, Gen(first), max_rollout_depth=3)
    assert m._simulate(leaf(Node, ts("s0"))) == f32(0.97)
    assert walk.tactics == ["t", "u", "u"]
    assert len(later.calls) == 2 and intruder.calls == []


@pytest.mark.parametrize(
    "answer, tactic",
    [
        (["t", "u"], "t"),                 # only element 0 is used
        (("t", "u"), "t"),
        ({0: "t", 1: "u"}, "t"),           # element 0 of a mapping is its key 0
        ([None], None),                    # None is a tactic too
    ],
    ids=["list", "tuple", "mapping", "none"],
)
def test_generator_asked_for_one_tactic(Timed, Node, answer, tactic):
    walk = Walk({0: ProofFinished(0)})
    gen = Gen(lambda state_str: answer)
    m = Timed(walk, gen)
    start = leaf(Node, ts("s0"))
    assert m._simulate(start) == f32(0.99)
    assert gen.calls == [(("s0",), {"n": 1})]
    assert walk.calls == [(start.state, tactic)]


def test_sequence_answer_is_indexed(Timed, Node):
    class Answer:
        def __init__(self):
            self.asked = []

        def __getitem__(self, i):
            self.asked.append(i)
            return "t"

    answer = Answer()
    walk = Walk({0: ProofFinished(0)})
    m = Timed(walk, Gen(lambda state_str: answer))
    assert m._simulate(leaf(Node, ts("s0"))) == f32(0.99)
    assert answer.asked == [0] and walk.tactics == ["t"]


def test_state_text_none_is_passed_on(Timed, Node):
    env = ScriptedEnv({(None, "t"): ProofFinished(0)})
    gen = ScriptedGen(rollout={None: ["t"]})
    m = Timed(env, gen)
    assert m._simulate(leaf(Node, odd_state(None))) == f32(0.99)
    assert gen.calls == [("rollout", None, 1)]


class Text(str):
    pass


class OddText(TacticState):
    """A state whose text is some other object."""

    def __init__(self, pp):
        object.__setattr__(self, "pp", pp)


@pytest.mark.parametrize(
    "state, answer, message, gen_calls",
    [
        (OddText(3), ["t"], "Expected str, got int", 0),
        (OddText(b"s0"), ["t"], "Expected str, got bytes", 0),
        (OddText(Text("s0")), ["t"], "Expected str, got Text", 0),
        (ts("s0"), [3], "Expected str, got int", 1),
        (ts("s0"), [Text("t")], "Expected str, got Text", 1),
        (ts("s0"), [["t"]], "Expected str, got list", 1),
    ],
    ids=["pp-int", "pp-bytes", "pp-str-subclass", "tactic-int", "tactic-str-subclass",
         "tactic-list"],
)
def test_state_text_and_tactic_must_be_str_or_none(Timed, Node, walk, state, answer, message,
                                                   gen_calls):
    gen = Gen(lambda state_str: answer)
    m = Timed(walk, gen)
    with pytest.raises(TypeError) as info:
        m._simulate(leaf(Node, state))
    assert str(info.value) == message
    assert len(gen.calls) == gen_calls and walk.calls == []
    assert SIMULATE in [f.name for f in traceback.extract_tb(info.value.__traceback__)]


@pytest.mark.parametrize("answer, message", [([], "list index out of range"),
                                             ((), "tuple index out of range")])
def test_empty_answer_is_an_index_error(Timed, Node, walk, answer, message):
    m = Timed(walk, Gen(lambda state_str: answer))
    with pytest.raises(IndexError, match=f"^{message}$"):
        m._simulate(leaf(Node, ts("s0")))
    assert walk.calls == [] and m.checks == 2


class TextRaises(TacticState):
    def __getattribute__(self, name):
        if name == "pp":
            raise object.__getattribute__(self, "boom")
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("where", ["timeout-start", "timeout-step", "pp", "generator",
                                   "element", "environment", "second-step"])
def test_collaborator_exceptions_propagate_unchanged(Timed, Node, where):
    boom = Boom(where)
    walk, gen, state = Walk(), Gen(), ts("s0")

    class Raising(Timed):
        def _is_timeout(self):
            self.checks += 1
            if (where, self.checks) in (("timeout-start", 1), ("timeout-step", 4)):
                raise boom
            return False

    def raise_boom(*args):
        raise boom

    class Answer:
        __getitem__ = raise_boom

    if where == "pp":
        state = odd_state("s0", cls=TextRaises)
        object.__setattr__(state, "boom", boom)
    elif where == "generator":
        gen.answer = raise_boom
    elif where == "element":
        gen.answer = lambda state_str: Answer()
    elif where == "environment":
        walk.outcomes[0] = boom
    elif where == "second-step":
        walk.outcomes[1] = boom
    m = Raising(walk, gen)
    with pytest.raises(Boom) as info:
        m._simulate(leaf(Node, state))
    assert info.value is boom
    assert SIMULATE in [f.name for f in traceback.extract_tb(info.value.__traceback__)]


# ---------------------------------------------------------------- the tree is left alone


def snapshot(search, nodes):
    return (
        [(id(n.state), id(n.children), list(n.children), n.visit_count, n.max_value, n.is_terminal,
          n.prior_p, n.untried_actions, copy.copy(n.parents)) for n in nodes],
        id(search.seen_states), dict(search.seen_states), search.node_count,
        dict(search.virtual_losses or {}), search.root,
    )


def test_rollouts_leave_the_tree_alone(Timed, Node):
    # The walk passes through states that the tree already holds (same text): none of them is
    # looked up, linked or added.
    walk = Walk({3: ProofFinished(0)})
    m = Timed(walk, Gen())
    root = leaf(Node, ts("s0"))
    root.visit_count = 3
    a = make_child(Node, root, ts("s1"), prior=0.5, visits=2, value=0.25)
    b = make_child(Node, root, ts("s2"), prior=0.5, visits=1, value=-0.5)
    m.root = root
    m._rebuild_seen_states(root)
    m.node_count = 3
    m._add_virtual_loss(a, 2)
    nodes = [root, a, b]
    before = snapshot(m, nodes)
    assert len(before[2]) == 3
    values = [m._simulate(n) for n in nodes] + m._simulate_batch(nodes)
    assert values == [f32(0.96), f32(0.97), f32(0.98)] * 2
    assert snapshot(m, nodes) == before


# ---------------------------------------------------------------- batched simulation


def test_batch_values_in_order_one_rollout_per_entry(Timed, Node, tgen):
    walk = Walk({3: ProofFinished(0)})
    m = Timed(walk, tgen)
    a, b, c = leaf(Node, ts("s0")), leaf(Node, ts("s2")), leaf(Node, None)
    nodes = [a, b, a, c]
    values = m._simulate_batch(nodes)
    assert values == [f32(0.96), f32(0.98), f32(0.96), -1.0]
    assert all(type(v) is float for v in values)
    assert values is not nodes and nodes == [a, b, a, c]
    # The rollouts one after another, not interleaved: a twice, b once, c not at all.
    assert [s.pp for s, _ in walk.calls] == ["s0", "s1", "s2", "s3", "s2", "s3",
                                             "s0", "s1", "s2", "s3"]
    assert m.checks == 9 + 5 + 9 + 1


def test_empty_batch_makes_no_call(m, walk, tgen):
    nodes = []
    values = m._simulate_batch(nodes)
    assert values == [] and values is not nodes
    assert m.checks == 0 and walk.calls == [] and tgen.calls == []


def test_batch_out_of_time_throughout(m, Node, walk, tgen):
    m.out_at = 1
    nodes = [leaf(Node, ts("s0")), leaf(Node, ts("s5")), leaf(Node, ProofFinished(0), True)]
    assert m._simulate_batch(nodes) == [0.0, 0.0, 0.0]
    assert m.checks == 3 and walk.calls == [] and tgen.calls == []


@pytest.mark.parametrize("on", ["class", "instance"])
def test_batch_uses_a_python_rollout_for_every_node(Timed, Node, walk, tgen, on):
    seen = []

    def rollout(node):
        seen.append(node)
        return 0.1 * len(seen)

    if on == "class":
        class Sub(Timed):
            def _simulate(self, node):
                return rollout(node)
        m = Sub(walk, tgen)
    else:
        m = Timed(walk, tgen)
        m._simulate = rollout
    nodes = [leaf(Node, ts("s0")), leaf(Node, ts("s1")), leaf(Node, ts("s0"))]
    nodes.append(nodes[0])
    assert m._simulate_batch(nodes) == [f32(0.1), f32(0.2), f32(0.1 * 3), f32(0.1 * 4)]
    assert seen == nodes
    assert walk.calls == [] and tgen.calls == [] and m.checks == 0


@pytest.mark.parametrize("result, exc, message", [
    ("x", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
    (10**400, OverflowError, "int too large to convert to float"),
])
def test_python_rollout_result_must_be_a_number(Timed, Node, walk, tgen, result, exc, message):
    class Sub(Timed):
        def _simulate(self, node):
            return result

    with pytest.raises(exc, match=f"^{message}$"):
        Sub(walk, tgen)._simulate_batch([leaf(Node, ts("s0"))])


@pytest.mark.parametrize("bad, name", [(3, "int"), (None, "NoneType"), ("s0", "str"),
                                       (ts("s0"), "TacticState")])
def test_batch_refuses_a_non_node_after_the_rollouts_before_it(m, Node, walk, tgen, bad, name):
    first, after = leaf(Node, ts("s0")), leaf(Node, ts("s3"))
    m.max_rollout_depth = 2
    with pytest.raises(TypeError) as info:
        m._simulate_batch([first, bad, after])
    assert str(info.value) == f"Cannot convert {name} to {NODE_TYPE}"
    assert [s.pp for s, _ in walk.calls] == ["s0", "s1"]  # `after` was not rolled out
    assert m.checks == 5


def test_batch_stops_at_a_failing_rollout(Timed, Node, tgen):
    boom = Boom()
    walk = Walk({4: boom})
    m = Timed(walk, tgen)
    nodes = [leaf(Node, ts("s3")), leaf(Node, ts("s4")), leaf(Node, ts("s0"))]
    walk.outcomes[3] = ProofFinished(0)
    with pytest.raises(Boom) as info:
        m._simulate_batch(nodes)
    assert info.value is boom
    assert [s.pp for s, _ in walk.calls] == ["s3", "s4"]
    names = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert SIMULATE + "_batch" in names


def test_batch_survives_its_list_shrinking(Timed, Node, walk, tgen):
    """A Python rollout that empties the list: the batch ends there, reading nothing freed."""
    class Sub(Timed):
        def _simulate(self, node):
            nodes.clear()
            return 0.5

    nodes = [leaf(Node, ts(f"s{i}")) for i in range(4)]
    assert Sub(walk, tgen)._simulate_batch(nodes) == [0.5]


# ---------------------------------------------------------------- argument checks


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        ("_simulate", (), {}, "_simulate() takes exactly 1 positional argument (0 given)"),
        ("_simulate", ("N", "N"), {},
         "_simulate() takes exactly 1 positional argument (2 given)"),
        ("_simulate", ("N",), {"depth": 3},
         "_simulate() got an unexpected keyword argument 'depth'"),
        # Keywords are checked before the count, as compiled code checks them.
        ("_simulate", (), {"nodes": "N"},
         "_simulate() got an unexpected keyword argument 'nodes'"),
        ("_simulate", (3,), {},
         f"Argument 'node' has incorrect type (expected {NODE_TYPE}, got int)"),
        ("_simulate", (None,), {},
         f"Argument 'node' has incorrect type (expected {NODE_TYPE}, got NoneType)"),
        ("_simulate", (), {"node": ts("s0")},
         f"Argument 'node' has incorrect type (expected {NODE_TYPE}, got TacticState)"),
        ("_simulate_batch", (), {},
         "_simulate_batch() takes exactly 1 positional argument (0 given)"),
        ("_simulate_batch", ([], []), {},
         "_simulate_batch() takes exactly 1 positional argument (2 given)"),
        ("_simulate_batch", ([],), {"node": []},
         "_simulate_batch() got an unexpected keyword argument 'node'"),
        ("_simulate_batch", ((),), {},
         "Argument 'nodes' has incorrect type (expected list, got tuple)"),
        ("_simulate_batch", ("N",), {},
         f"Argument 'nodes' has incorrect type (expected list, got {NODE_TYPE})"),
        ("_simulate_batch", (None,), {}, "'NoneType' object is not iterable"),
    ],
)
def test_python_method_argument_checks(m, Node, walk, tgen, method, args, kwargs, message):
    node = leaf(Node, ts("s0"))
    args = tuple(node if a == "N" else a for a in args)
    kwargs = {k: node if v == "N" else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as info:
        getattr(m, method)(*args, **kwargs)
    assert str(info.value) == message
    assert walk.calls == [] and tgen.calls == []


def test_batch_refuses_a_list_subclass(m, Node):
    class Nodes(list):
        pass

    with pytest.raises(TypeError) as info:
        m._simulate_batch(Nodes([leaf(Node, ts("s0"))]))
    assert str(info.value) == "Argument 'nodes' has incorrect type (expected list, got Nodes)"
    assert m.checks == 0


def test_arguments_by_keyword_and_node_subclasses(Timed, Node, tgen):
    class MyNode(Node):
        pass

    m = Timed(Walk({0: ProofFinished(0)}), tgen)
    sub = leaf(MyNode, ts("s0"))
    assert m._simulate(node=leaf(Node, ts("s0"))) == f32(0.99)
    assert m._simulate(sub) == f32(0.99)
    assert m._simulate_batch(nodes=[sub, leaf(Node, ts("s0"))]) == [f32(0.99)] * 2


# ---------------------------------------------------------------- called natively


@pytest.mark.parametrize("answer", [(), ("x",), [], None, 0.5])
def test_native_batch_hands_back_a_python_answer_or_refuses_it(Policy, Node, env, gen, answer):
    class Sub(Policy):
        def _simulate_batch(self, nodes):
            self.got = nodes
            return answer

    m = Sub(env, gen)
    nodes = [leaf(Node, ts("s0"))]
    if answer is None or type(answer) is list:
        assert native_simulate_batch(m, nodes) is answer
    else:
        with pytest.raises(TypeError) as info:
            native_simulate_batch(m, nodes)
        assert str(info.value) == f"Expected list, got {type(answer).__name__}"
    assert m.got is nodes


def test_native_batch_runs_the_rollouts(Timed, Node, tgen):
    m = Timed(Walk({1: ProofFinished(0)}), tgen)
    assert native_simulate_batch(m, [leaf(Node, ts("s0")), leaf(Node, ts("s1"))]) == [
        f32(0.98), f32(0.99)]
    with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
        native_simulate_batch(m, None)
