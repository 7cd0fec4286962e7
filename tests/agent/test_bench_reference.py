"""The pure-Python policy of the benchmarks (bench/reference.py) against the native class.

The benchmarks compare the two side by side, which means something only if they do the same
work: same scores to the last bit, same child chosen, same tree after an expansion (children,
priors, parent links, node_count, seen_states), same rollout values, same calls of the
collaborators, and the same errors. Each case builds the same world twice from scratch, runs the
native class in one and the reference in the other, and compares.
"""

import math
import os
import random
import sys

import pytest
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState

from conftest import ScriptedEnv, ScriptedGen, bits, make_child, ts

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench import reference as R  # noqa: E402
from bench import spaces as P  # noqa: E402
from bench import synthetic as S  # noqa: E402

INF, NAN = math.inf, math.nan


@pytest.fixture
def classes(Policy):
    """(native class, reference class); `_get_virtual_loss` and `_is_timeout` can be scripted
    through class attributes, identically for both."""

    def mixin(base):
        class Scripted(base):
            loss = None
            clock = None

            def _get_virtual_loss(self, node):
                if self.loss is None:
                    return super()._get_virtual_loss(node)
                return self.loss

            def _is_timeout(self):
                if self.clock is None:
                    return super()._is_timeout()
                return next(self.clock)

        return Scripted

    return mixin(Policy), mixin(R.PyGuidedRollout)


def outcome(fn, *args):
    """What a call gives: ('ok', value) or ('raise', type, message)."""
    try:
        return ("ok", fn(*args))
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return ("raise", type(e), str(e))


# ---------------------------------------------------------------- PUCT score and best child

SCORE_CASES = [
    # c, prior, n, v, value, N
    (1.0, 0.5, 1, 0, 0.25, 4),
    (1.4142135, 0.3, 0, 0, 0.0, 9),
    (1.4142135, 0.1, 3, 0, 0.7, 0),
    (1.0, 0.5, 0, 2, 0.4, 16),
    (0.1, 1e-3, 2**20, 7, 0.5, 2**30),
    (1.0, 0.1, 2**24 + 1, 3, 0.3, 2**31 - 1),       # counts that do not fit a 32-bit float
    (1.0, 0.5, 2, -2, 0.5, 4),                      # a sum of zero: no exploitation term
    (1.0, 0.5, 1, -3, 0.5, 4),                      # a negative sum
    (1.0, 0.5, 0, -1, 0.5, 4),                      # divisor 0: infinite exploration
    (1.0, 0.0, 0, -1, 0.5, 0),                      # divisor 0 and nothing to divide: NaN
    (1.0, 0.5, 1, 0, 0.25, -4),                     # root of a negative count: NaN
    (1.0, 0.5, 2**31 - 1, 0, 0.25, 4),              # divisor wraps around
    (1.0, 0.5, 2**31 - 1, 1, 0.25, 4),              # the visit sum wraps around
    (3e38, 3e38, 1, 0, 0.0, 9),                     # exploration beyond 32 bits: infinity
    (1.0, -0.5, 3, 1, INF, 5),
    (1.0, 0.5, 3, 1, NAN, 5),
    (1.0, 0.5, 3, 1, -3e38, 5),
]


@pytest.mark.parametrize("c, prior, n, v, value, N", SCORE_CASES)
def test_scores_are_bit_exact(classes, Node, env, gen, c, prior, n, v, value, N):
    scores = []
    for cls in classes:
        m = cls(env, gen, exploration_weight=c)
        root = Node(ts("root"))
        root.visit_count = N
        child = make_child(Node, root, ts("c"), prior=prior, visits=n, value=value)
        if v > 0:
            m._add_virtual_loss(child, v)
        elif v < 0:
            m.loss = v
        scores.append(m._puct_score(child))
    assert bits(scores[0]) == bits(scores[1]), scores


def test_scores_of_searched_children(Policy, Node, env, gen):
    """Children as a search leaves them, in thousands, some with virtual losses; and a root."""
    from bench.trees import scored_parents, share_search_state

    native, python = Policy(env, gen, exploration_weight=0.8), R.PyGuidedRollout(env, gen)
    share_search_state(native, python)
    kids = [c for p in scored_parents(native, 64, 40, seed=5) for c in p.children]
    kids.append(Node(ts("root")))
    assert [bits(native._puct_score(c)) for c in kids] == [bits(python._puct_score(c)) for c in kids]


@pytest.mark.parametrize("shape", ["random", "ties", "nan", "unvisited parent", "orphans"])
def test_same_child_is_chosen(Policy, Node, env, gen, shape):
    rng = random.Random(shape)
    native, python = Policy(env, gen), R.PyGuidedRollout(env, gen)
    python.virtual_losses = native.virtual_losses
    for _ in range(50):
        root = Node(ts("root"))
        root.visit_count = 0 if shape == "unvisited parent" else rng.randrange(1, 50)
        for i in range(rng.randrange(1, 20)):
            prior = 0.25 if shape == "ties" else rng.random()
            value = NAN if shape == "nan" and rng.random() < 0.3 else rng.uniform(-1, 1)
            child = make_child(Node, root, ts(f"c{i}"), prior=prior,
                               visits=0 if shape == "ties" else rng.randrange(3), value=value)
            if shape == "orphans":
                child.parents = []
            if rng.random() < 0.2:
                native._add_virtual_loss(child, rng.randrange(1, 3))
        assert python._get_best_child(root) is native._get_best_child(root)


@pytest.mark.parametrize("children", [None, [], ["x"], [None]])
def test_best_child_errors(Policy, Node, env, gen, children):
    root = Node(ts("root"))
    root.children = children
    got = [outcome(cls(env, gen)._get_best_child, root) for cls in (Policy, R.PyGuidedRollout)]
    assert got[0] == got[1] and got[0][0] == "raise"


# ---------------------------------------------------------------- expansion

class World:
    """One copy of a scripted problem: `build()` makes the collaborators and the tree."""

    def __init__(self, cls, build, **params):
        self.env, self.gen, self.roots, self.leaves, self.index = build()
        self.search = cls(self.env, self.gen, **params)
        self.search.seen_states = self.index
        self.search.node_count = len(self.index)

    def describe(self, chosen=None):
        """Everything an operation can have changed, with nodes named by their place."""
        order, place = [], {}
        todo = list(self.roots)
        while todo:
            n = todo.pop(0)
            if id(n) in place or not isinstance(n, R.Node):
                continue
            place[id(n)] = len(order)
            order.append(n)
            todo.extend(n.children if isinstance(n.children, list) else [])

        def name(n):
            if isinstance(n, R.Node):
                return place.get(id(n), ("outside the tree", repr(n.state)))
            return repr(n)

        nodes = [(repr(n.state), bits(n.prior_p), n.visit_count, n.is_terminal,
                  [(name(p), a) for p, a in n.parents], [name(c) for c in n.children],
                  n.untried_actions) for n in order]
        seen = sorted((k, name(v)) for k, v in (self.search.seen_states or {}).items())
        if isinstance(chosen, list):
            chosen = [name(c) for c in chosen]
        elif chosen is not None:
            chosen = name(chosen)
        return nodes, seen, self.search.node_count, chosen, self.env.calls, self.gen.calls


def expansion_world(probs, outcomes, extra=(), leaf_state=None):
    """A root with one leaf 'L' (and `extra` sibling leaves) under it; the root's and the leaves'
    states are registered. `probs` maps state texts to proposals, `outcomes` maps
    (state text, tactic) to results."""

    def build():
        env = ScriptedEnv({k: v for k, v in outcomes.items()})
        gen = ScriptedGen(probs={k: list(v) for k, v in probs.items()})
        root = R.Node(ts("root"))
        root.visit_count = 3
        index = {"root": root}
        leaves = []
        for text in ("L", *extra):
            state = leaf_state() if (text == "L" and leaf_state) else ts(text)
            leaf = make_child(R.Node, root, state, prior=0.5, visits=1)
            if isinstance(state, TacticState):
                index[state.pp] = leaf
            leaves.append(leaf)
        return env, gen, [root], leaves, index

    return build


def deep_world(probs, outcomes):
    """A chain root -> a -> L, to check merges that would close a cycle."""

    def build():
        env = ScriptedEnv(dict(outcomes))
        gen = ScriptedGen(probs={k: list(v) for k, v in probs.items()})
        root = R.Node(ts("root"))
        a = make_child(R.Node, root, ts("a"), prior=0.5, visits=1)
        leaf = make_child(R.Node, a, ts("L"), prior=0.5, visits=1)
        return env, gen, [root], [leaf], {"root": root, "a": a, "L": leaf}

    return build


EXPAND_CASES = {
    "new children": expansion_world(
        {"L": [("a", 0.2), ("b", 0.5), ("c", 0.3)]},
        {("L", "a"): ts("x"), ("L", "b"): ts("y"), ("L", "c"): ProofFinished(0)}),
    "merges": expansion_world(
        {"L": [("a", 0.2), ("a", 0.3), ("b", 0.4), ("c", 0.1)]},
        {("L", "a"): ts("x"), ("L", "b"): ts("M"), ("L", "c"): ts("x")}, extra=("M",)),
    "failures and unkeyed outcomes": expansion_world(
        {"L": [("a", 0.2), ("b", 0.5), ("c", 1), ("d", 0.1)]},
        {("L", "a"): LeanError("no"), ("L", "b"): ProofGivenUp(), ("L", "c"): LeanError("no")}),
    "odd priors and pairs": expansion_world(
        {"L": [["a", 0.1], ("b", True), ("c", NAN), ("d", -3.5), ("e", 1e300)]},
        {("L", t): ts(f"s{t}") for t in "abcde"}),
    "no proposals": expansion_world({"L": []}, {}),
    "cycles are refused": deep_world(
        {"L": [("up", 0.5), ("self", 0.3), ("new", 0.2)]},
        {("L", "up"): ts("root"), ("L", "self"): ts("L"), ("L", "new"): ts("n")}),
    "three-item pair": expansion_world({"L": [("a", 0.5), ("b", 0.2, 1)]},
                                       {("L", "a"): ts("x")}),
    "one-item pair": expansion_world({"L": [("a",)]}, {}),
    "prior that is no number": expansion_world({"L": [("a", "0.5")]}, {("L", "a"): ts("x")}),
    "not a TacticState": expansion_world({}, {}, leaf_state=lambda: ProofFinished(0)),
}


@pytest.mark.parametrize("case", list(EXPAND_CASES))
def test_expand_builds_the_same_tree(Policy, case):
    build = EXPAND_CASES[case]
    worlds = [World(cls, build, num_tactics_to_expand=5) for cls in (Policy, R.PyGuidedRollout)]
    got = []
    for w in worlds:
        result = outcome(w.search._expand, w.leaves[0])
        chosen = result[1] if result[0] == "ok" else None
        got.append((result[0], result[1:] if result[0] == "raise" else None, w.describe(chosen)))
    assert got[0] == got[1]


def test_expand_with_a_generator_answer(Policy):
    """Any iterable of pairs, not only a list; pairs that are iterables too."""

    class LazyGen(ScriptedGen):
        def generate_tactics_with_probs(self, state_str, n):
            self.calls.append(("probs", state_str, n))
            return ((t, p) if i % 2 else iter((t, p)) for i, (t, p) in
                    enumerate(self.probs.get(state_str, [])))

    def build():
        env, _, roots, leaves, index = expansion_world(
            {}, {("L", "a"): ts("x"), ("L", "b"): ts("y")})()
        return env, LazyGen(probs={"L": [("a", 0.6), ("b", 0.4)]}), roots, leaves, index

    descriptions = []
    for cls in (Policy, R.PyGuidedRollout):
        w = World(cls, build)
        descriptions.append(w.describe(w.search._expand(w.leaves[0])))
    assert descriptions[0] == descriptions[1]


def batch_world(extra_leaves=("M", "N")):
    return expansion_world(
        {"L": [("a", 0.2), ("b", 0.5)], "M": [("a", 0.1), ("c", 0.9)], "N": [("d", 0.5)]},
        {("L", "a"): ts("x"), ("L", "b"): ts("shared"), ("M", "a"): ts("shared"),
         ("M", "c"): LeanError("no"), ("N", "d"): ts("L")}, extra=extra_leaves)


BATCH_CASES = [
    # (name, which leaves by position, scripted clock or None, generator answer or None)
    ("all selected", [0, 1, 2], None, None),
    ("a leaf twice", [0, 1, 0], None, None),
    ("empty", [], None, None),
    ("finished states passed over", [0, "done", 1], None, None),
    ("timeout before generation", [0, 1], [True], None),
    ("timeout after generation", [0, 1], [False, True], None),
    ("timeout while running", [0, 1, 2], [False, False, False, False, True], None),
    ("short answer", [0, 1, 2], None, lambda states, n: [[("a", 0.2)]]),
    ("long answer", [0], None, lambda states, n: [[], []]),
    ("no answer", [0], None, lambda states, n: None),
    ("no answer after the deadline", [0], [False, True], lambda states, n: None),
    ("answer of the wrong type", [0], None, lambda states, n: ((("a", 0.5),),)),
    ("prior that is no number", [0, 1], None, lambda states, n: [[("a", 0.5)], [("c", "x")]]),
    ("None among the nodes", [0, None], None, None),
]


@pytest.mark.parametrize("name, picks, clock, answer", BATCH_CASES, ids=[c[0] for c in BATCH_CASES])
def test_expand_batch_builds_the_same_tree(classes, name, picks, clock, answer):
    got = []
    for cls in classes:
        w = World(cls, batch_world(), num_tactics_to_expand=4)
        if answer is not None:
            w.gen.batch = answer
        if clock is not None:
            w.search.clock = iter(clock + [False] * 20)
        nodes = []
        for p in picks:
            if p == "done":
                nodes.append(R.Node(ProofFinished(0)))
            else:
                nodes.append(None if p is None else w.leaves[p])
        result = outcome(w.search._expand_batch, nodes)
        chosen = result[1] if result[0] == "ok" else None
        same_list = chosen is nodes
        got.append((result[0], result[1:] if result[0] == "raise" else None, same_list,
                    w.describe(chosen)))
    assert got[0] == got[1]


# ---------------------------------------------------------------- rollouts

class Walk:
    """Rollout steps from a table {state text: result}; unknown states fail. Logs calls."""

    def __init__(self, table):
        self.table, self.calls = table, []

    def run_tactic_stateless(self, state, tactic):
        self.calls.append((state.pp, tactic))
        r = self.table.get(state.pp, LeanError("stuck"))
        return r() if callable(r) else r


class Suggest:
    def __init__(self, answer=("go",)):
        self.answer, self.calls = answer, []

    def generate_tactics(self, state_str, n):
        self.calls.append((state_str, n))
        return self.answer(state_str) if callable(self.answer) else list(self.answer)


def chain(length, end):
    """s0 -> s1 -> ... -> s{length-1} -> end."""
    table = {f"s{i}": ts(f"s{i + 1}") for i in range(length - 1)}
    table[f"s{length - 1}"] = end
    return table


ROLLOUT_CASES = [
    # (name, start state, terminal flag, table, generator answer, budget, clock)
    ("finished at the first step", ts("s0"), 0, chain(1, ProofFinished(0)), ("go",), 30, None),
    ("finished at step 29", ts("s0"), 0, chain(30, ProofFinished(0)), ("go",), 30, None),
    ("finished at step 99", ts("s0"), 0, chain(100, ProofFinished(0)), ("go",), 200, None),
    ("finished at step 100", ts("s0"), 0, chain(101, ProofFinished(0)), ("go",), 200, None),
    ("budget used up", ts("s0"), 0, chain(40, ProofFinished(0)), ("go",), 10, None),
    ("no budget", ts("s0"), 0, chain(5, ProofFinished(0)), ("go",), 0, None),
    ("failed step", ts("s0"), 0, chain(3, LeanError("x")), ("go",), 30, None),
    ("given up", ts("s0"), 0, chain(3, ProofGivenUp()), ("go",), 30, None),
    ("result of no known type", ts("s0"), 0, chain(3, 42), ("go",), 30, None),
    ("terminal finished node", ProofFinished(0), 1, {}, ("go",), 30, None),
    ("terminal failed node", LeanError("x"), 1, {}, ("go",), 30, None),
    ("terminal node with an open state", ts("s0"), 1, chain(2, ProofFinished(0)), ("go",), 30,
     None),
    ("node without a state", None, 0, {}, ("go",), 30, None),
    ("timeout at the start", ts("s0"), 0, chain(3, ProofFinished(0)), ("go",), 30, [True]),
    ("timeout before a run", ts("s0"), 0, chain(3, ProofFinished(0)), ("go",), 30,
     [False, False, False, False, True]),
    ("timeout before asking", ts("s0"), 0, chain(3, ProofFinished(0)), ("go",), 30,
     [False, False, False, True]),
    ("empty answer", ts("s0"), 0, chain(3, ProofFinished(0)), (), 30, None),
    ("tuple answer", ts("s0"), 0, chain(2, ProofFinished(0)), lambda s: ("go", "x"), 30, None),
    ("tactic of the wrong type", ts("s0"), 0, chain(2, ProofFinished(0)), (3,), 30, None),
    ("None tactic", ts("s0"), 0, chain(2, ProofFinished(0)), (None,), 30, None),
]


@pytest.mark.parametrize("name, state, terminal, table, answer, budget, clock", ROLLOUT_CASES,
                         ids=[c[0] for c in ROLLOUT_CASES])
def test_same_rollout_value(classes, Node, name, state, terminal, table, answer, budget, clock):
    got = []
    for cls in classes:
        env, gen = Walk(table), Suggest(answer)
        m = cls(env, gen, max_rollout_depth=budget)
        if clock is not None:
            m.clock = iter(clock + [False] * 500)
        node = Node(state)
        node.is_terminal = terminal
        result = outcome(m._simulate, node)
        if result[0] == "ok":
            result = ("ok", bits(result[1]))
        got.append((result, env.calls, gen.calls, node.children, node.visit_count))
    assert got[0] == got[1]


def test_same_batch_values(classes, Node):
    table = {**chain(4, ProofFinished(0)), "f": LeanError("x"), "g": ts("g2")}
    got = []
    for cls in classes:
        env, gen = Walk(table), Suggest()
        m = cls(env, gen, max_rollout_depth=3)
        nodes = [Node(ts(s)) for s in ("s0", "s1", "f", "g", "s2")]
        values = m._simulate_batch(nodes + [nodes[1]])
        bad = outcome(m._simulate_batch, [nodes[3], "not a node", nodes[0]])
        got.append(([bits(v) for v in values], bad, env.calls, gen.calls))
    assert got[0] == got[1]


# ---------------------------------------------------------------- whole searches

@pytest.mark.our_base
@pytest.mark.parametrize("batch_size, merge_share", [(1, 0.1), (1, 0.5), (4, 0.2)])
def test_whole_searches_make_the_same_tree(Policy, batch_size, merge_share):
    """On the benchmarks' synthetic proof space: same statistics, same calls, same graph."""
    space = S.ProofSpace(k=5, merge_share=merge_share, seed=3)
    described = []
    for cls in (Policy, R.PyGuidedRollout):
        rec = S.Recorder(space.env(), space.generator())
        m = cls(rec.env, rec.gen, max_tree_nodes=400, batch_size=batch_size, max_time=0,
                max_rollout_depth=8)
        r = m.search(space.root, keep_rollout_proofs=False, shorten_runs=0)  # the whole budget
        w = World.__new__(World)
        w.search, w.roots = m, [m.root]
        w.env, w.gen = rec, rec  # the calls are compared through the recording
        nodes, seen, count, _, _, _ = w.describe()
        described.append((tuple(r)[:6], nodes, seen, count, rec.calls))
    assert described[0] == described[1]
    assert described[0][0][0] == "out_of_nodes"


# ---------------------------------------------------------------- the spaces of merged searches


@pytest.mark.parametrize("space_cls, texts", [
    (P.CommutingSpace, ("t03 t07", "t03 t07")),
    (P.TreeTwinSpace, ("t03 t07", "t07 t03")),
])
def test_merged_spaces_states_and_proposals(space_cls, texts):
    """Tactics commute in one space and not in its twin; a tactic runs once; both propose the
    same unused tactics, with priors summing to 1, whatever the order that reached a state."""
    space = space_cls()
    env, gen = space.env(), space.generator()
    a = env.run_tactic_stateless(env.run_tactic_stateless(space.root, "t03"), "t07")
    b = env.run_tactic_stateless(env.run_tactic_stateless(space.root, "t07"), "t03")
    assert (a.pp, b.pp) == texts
    assert (a is b) == space.merging
    assert all(type(s.id) is int for s in (a, b)) and (a.id == b.id) == space.merging
    assert isinstance(env.run_tactic_stateless(a, "t07"), LeanError)
    assert env.run_tactic_stateless(space.root, "t03") is env.run_tactic_stateless(space.root, "t03")

    proposals = gen.generate_tactics_with_probs(a.pp, n=8)
    tactics = [t for t, _ in proposals]
    assert len(set(tactics)) == 8 and not {"t03", "t07"} & set(tactics)
    assert sum(p for _, p in proposals) == pytest.approx(1.0)
    assert proposals == gen.generate_tactics_with_probs(b.pp, n=8) == P.CommutingSpace().proposals_for("t03 t07")
    assert gen.generate_tactics_with_probs_batch([a.pp, space.root.pp], n=8) == [
        proposals, gen.generate_tactics_with_probs(space.root.pp, n=8)]
    assert gen.generate_tactics(a.pp, n=1) == [tactics[0]]


@pytest.mark.our_base
@pytest.mark.parametrize("space_cls", [P.CommutingSpace, P.TreeTwinSpace])
def test_searches_over_merged_spaces(Policy, space_cls):
    """A search on the commuting space merges many of its outcomes and never proves anything; on
    its tree twin nothing merges."""
    space = space_cls()
    search = Policy(space.env(), space.generator(), max_tree_nodes=300, batch_size=1, max_time=0,
                    max_rollout_depth=3, num_tactics_to_expand=8)
    result = search.search(space.root)
    assert result.outcome == "out_of_nodes" and result.proof == []
    nodes, merged, extra = P.merge_counts(search.root)
    assert nodes == result.nodes == search.node_count
    assert len({n.state.pp for n in P.graph_nodes(search.root)}) == nodes  # one node per state
    if space.merging:
        assert merged > 0 and extra >= merged
    else:
        assert merged == extra == 0


@pytest.mark.our_base
def test_exhausting_a_merged_space_stays_a_descent_per_iteration(Policy):
    """Searched to exhaustion, the commuting space merges most outcomes into nodes that are
    exhausted already. A leaf left with only such children must count as exhausted too, or the
    loop's search for a live leaf wanders through more of the graph at every iteration (it made
    about 90 best-child calls per iteration on 10 tactics, 300 on 12)."""
    calls = []

    class Counting(Policy):
        def _get_best_child(self, node):
            calls.append(node)
            return super()._get_best_child(node)

    space = P.CommutingSpace(tactics=10, proposals=4)
    search = Counting(space.env(), space.generator(), max_tree_nodes=10**6, batch_size=1,
                      max_time=0, max_rollout_depth=3, num_tactics_to_expand=4)
    result = search.search(space.root)
    env, gen = space.env(), space.generator()
    reachable, todo = {space.root.pp}, [space.root]
    while todo:
        state = todo.pop()
        for tactic, _ in gen.generate_tactics_with_probs(state.pp, n=4):
            nxt = env.run_tactic_stateless(state, tactic)
            if isinstance(nxt, TacticState) and nxt.pp not in reachable:
                reachable.add(nxt.pp)
                todo.append(nxt)
    assert result.outcome == "failed" and result.nodes == len(reachable)
    # A descent of at most 11 levels for the policy, and at most one more for the live leaf.
    assert len(calls) <= 2 * 11 * result.iterations
