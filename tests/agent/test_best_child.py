"""Best-child selection: the first child with the highest 32-bit score, scored once each in order."""

import gc
import math
import weakref

import pytest

from conftest import NODE, f32, make_child, ts

NAN, INF = math.nan, math.inf


@pytest.fixture
def scored(Policy, Node, env, gen):
    """A search whose `_puct_score` answers from a table {child: score} and logs its calls."""

    class Scripted(Policy):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.scores, self.calls = {}, []

        def _puct_score(self, node):
            self.calls.append(node)
            return self.scores[node]

    def build(scores):
        m = Scripted(env, gen)
        root = Node(ts("root"))
        kids = [make_child(Node, root, ts(f"c{i}")) for i in range(len(scores))]
        m.scores = dict(zip(kids, scores))
        return m, root, kids

    return build


@pytest.mark.parametrize("scores, best", [
    ([NAN], 0),                       # a single child whatever its score
    ([0.4, 0.7, 0.7], 1),             # the first of equal maxima
    ([0.9, 0.2], 0),
    ([-5.0, -3.0], 1),
    ([NAN, 1.0, 2.0], 0),             # a NaN first child is never replaced
    ([1.0, NAN, 2.0], 2),             # a later NaN is passed over
    ([-INF, -INF, -1e30], 2),
    ([INF, INF], 0),
    ([-0.0, 0.0], 0),                 # equal under IEEE rules
    ([0.1, 0.1 + 1e-12], 0),          # different doubles, the same 32-bit score
    ([0.1, f32(0.1) + 2 ** -27], 1),  # one 32-bit step higher
])
def test_first_maximum_wins(scored, scores, best):
    m, root, kids = scored(scores)
    assert m._get_best_child(root) is kids[best]
    assert m.calls == kids  # every child scored once, in list order


def test_native_scores(Policy, Node, env, gen):
    m = Policy(env, gen, exploration_weight=1.0)
    root = Node(ts("root"))
    kids = [make_child(Node, root, ts(f"c{i}"), prior=p) for i, p in enumerate([0.2, 0.5, 0.5])]
    # No parent visits: every score is 0.0, so the first child wins.
    assert m._get_best_child(root) is kids[0]
    root.visit_count = 4
    assert m._get_best_child(root) is kids[1]
    # A virtual loss on the leader moves the choice to the next one.
    m._add_virtual_loss(kids[1])
    assert m._get_best_child(node=root) is kids[2]
    # Children of a root-less node (parent None) all score 0.0.
    orphans = Node(ts("o"))
    orphans.children = [Node(ts("x")), Node(ts("y"))]
    assert m._get_best_child(orphans) is orphans.children[0]


@pytest.mark.parametrize("children", [None, []])
def test_no_children(scored, children):
    m, root, _ = scored([1.0])
    root.children = children
    with pytest.raises(ValueError, match="^Node has no children$") as info:
        m._get_best_child(root)
    assert m.calls == []
    assert info.traceback[-1].name == "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy.MCTS_GuidedRollout._get_best_child"


def test_bad_elements(Policy, Node, env, gen):
    m = Policy(env, gen)
    root = Node(ts("root"))
    make_child(Node, root, ts("c"))
    root.children.append(3)
    with pytest.raises(TypeError, match=f"^Cannot convert int to {NODE}$"):
        m._get_best_child(root)
    root.children[1] = None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'parent'"):
        m._get_best_child(root)


def test_a_failing_score_stops_the_walk(scored):
    m, root, kids = scored([1.0, 2.0, 3.0])
    del m.scores[kids[1]]
    with pytest.raises(KeyError):
        m._get_best_child(root)
    assert m.calls == kids[:2]


def test_children_changed_while_scoring(Policy, Node, env, gen):
    """Scoring runs Python code: the walk follows the list it started on, re-reading its length,
    and keeps alive every child it looks at, even once nothing else refers to it."""

    class Kid(Node):
        pass

    class Meddler(Policy):
        def _puct_score(self, node):
            action(self, node)
            return float(node.prior_p)

    m = Meddler(env, gen)
    root = Node(ts("root"))

    def refill(n):
        root.children = [Kid(ts(f"k{i}")) for i in range(n)]
        for i, kid in enumerate(root.children):
            kid.prior_p = i
        return root.children

    # Appended while walking: visited too, and chosen with the highest score.
    kids = refill(2)
    late = Kid(ts("late"))
    late.prior_p = 9

    def append_late(self, node):
        if node is kids[-1] and late not in kids:
            kids.append(late)

    action = append_late
    assert m._get_best_child(root) is late

    # Removed while walking: the walk ends where the list ends.
    kids = refill(3)

    def cut_short(self, node):
        del kids[1:]

    action = cut_short
    assert m._get_best_child(root) is kids[0]

    # Replaced, and every other reference dropped: the old list and the best child so far
    # must stay alive until the choice is returned.
    refs = [weakref.ref(k) for k in refill(3)]

    def replace_list(self, node):
        if node.state.pp == "k1":
            root.children = []
            gc.collect()

    action = replace_list
    best = m._get_best_child(root)
    assert best is refs[2]() and best.state.pp == "k2"
    del best
    gc.collect()
    assert all(r() is None for r in refs)


def test_override_and_python_method(Policy, Node, env, gen):
    root = Node(ts("root"))
    root.visit_count = 1
    a = make_child(Node, root, ts("a"), prior=0.9)
    b = make_child(Node, root, ts("b"), prior=0.1)
    seen = []

    class Sub(Policy):
        def _get_best_child(self, node):
            seen.append(node)
            return b

    m = Sub(env, gen)
    assert m._get_best_child(root) is b           # the override itself
    assert Policy._get_best_child(m, root) is a   # the native choice, no override check
    assert m._select(root) is b                   # a native caller goes through the table
    assert seen == [root, root]


@pytest.mark.parametrize("call, message", [
    (lambda m, n: m._get_best_child(), r"_get_best_child\(\) takes exactly 1 positional argument \(0 given\)"),
    (lambda m, n: m._get_best_child(n, n), r"_get_best_child\(\) takes exactly 1 positional argument \(2 given\)"),
    (lambda m, n: m._get_best_child(n, nodes=n), r"_get_best_child\(\) got an unexpected keyword argument 'nodes'"),
    (lambda m, n: m._get_best_child("n"), rf"^Argument 'node' has incorrect type \(expected {NODE}, got str\)$"),
    (lambda m, n: m._get_best_child(None), rf"^Argument 'node' has incorrect type \(expected {NODE}, got NoneType\)$"),
])
def test_argument_checking(search, Node, call, message):
    with pytest.raises(TypeError, match=message):
        call(search, Node(ts("x")))
