"""The PUCT score, bit for bit, with its virtual loss and its failures."""

import math

import pytest

from conftest import bits, f32, make_child, ts


def reference_score(c, prior, n, v, value, parent_visits):
    """The score with every intermediate rounded to the width the search computes it in."""
    vc = n + v
    q = 0.0 if vc == 0 else f32(f32(value) - f32(f32(v) / f32(vc)))
    w = f32(f32(c) * f32(prior))
    s = math.sqrt(float(parent_visits)) if parent_visits >= 0 else math.nan
    exploration = f32((s / float(vc + 1)) * w)
    return f32(q + exploration)


@pytest.fixture
def tree(Node, Policy, env, gen):
    class FixedLoss(Policy):
        loss = 0

        def _get_virtual_loss(self, node):
            return self.loss

    def build(c=1.0, prior=0.5, n=0, v=0, value=0.0, parent_visits=4):
        # A positive loss is stored the ordinary way; a negative one can only come from code
        # that overrides the bookkeeping.
        m = Policy(env, gen, exploration_weight=c) if v >= 0 else FixedLoss(env, gen, c)
        root = Node(ts("root"))
        root.visit_count = parent_visits
        child = make_child(Node, root, ts("child"), prior=prior, visits=n, value=value)
        if v > 0:
            m._add_virtual_loss(child, v)
        elif v < 0:
            m.loss = v
        return m, child

    return build


CASES = [
    # c, prior, n, v, value, N
    (1.0, 0.5, 1, 0, 0.25, 4),          # the worked example: 0.25 + 0.5 * (2 / 2) = 0.75
    (1.4142135, 0.3, 0, 0, 0.0, 9),     # unvisited: float32(c*P) * sqrt(N)
    (1.4142135, 0.1, 3, 0, 0.7, 0),     # parent never visited: the score is q
    (2.5, 0.125, 7, 0, -0.3, 100),      # visited, no virtual loss: q is max_value exactly
    (1.0, 0.5, 0, 2, 0.4, 16),          # q = max_value - 1, divisor 3
    (1.4142135, 0.07, 5, 3, 0.9, 1000),
    (0.1, 1e-3, 2**20, 7, 0.5, 2**30),
    (3.0, 0.3333, 1, 1, 1.0, 2),
    (1.0, 0.5, 2, -2, 0.5, 4),          # a negative virtual loss cancelling the visits: q = 0
    (1.0, 0.5, 1, -3, 0.5, 4),          # a negative sum takes the division branch
    (1.0, -0.5, 3, 1, float("inf"), 5),
]


@pytest.mark.parametrize("c, prior, n, v, value, N", CASES)
def test_score_is_bit_exact(tree, c, prior, n, v, value, N):
    m, child = tree(c=c, prior=prior, n=n, v=v, value=value, parent_visits=N)
    got = m._puct_score(child)
    expected = reference_score(c, prior, n, v, value, N)
    assert bits(got) == bits(expected), (got, expected)


def test_worked_example(tree):
    m, child = tree(c=1.0, prior=0.5, n=1, v=0, value=0.25, parent_visits=4)
    assert m._puct_score(child) == 0.75


def test_edge_cases(tree):
    m, child = tree(c=1.0, prior=0.5, n=3, v=0, value=0.3, parent_visits=0)
    assert m._puct_score(child) == f32(0.3)  # exploration 0, q is max_value exactly
    m, child = tree(c=1.0, prior=0.5, n=0, v=2, value=0.25, parent_visits=9)
    assert m._puct_score(child) == f32(-0.75 + f32(0.5 * 3 / 3))
    m, child = tree(c=1.0, prior=0.5, n=1, v=0, value=0.25, parent_visits=-1)
    assert math.isnan(m._puct_score(child))


def test_root_scores_zero_without_asking_for_virtual_loss(Node, mcts_modules, env, gen):
    class Loud(mcts_modules[1].MCTS_GuidedRollout):
        def _get_virtual_loss(self, node):
            raise AssertionError("not to be called for a root")

    root = Node(ts("root"))
    root.prior_p, root.max_value, root.visit_count = 0.9, 0.8, 3
    assert Loud(env, gen)._puct_score(root) == 0.0


def test_parent_comes_from_the_attribute(Node, mcts_modules, env, gen):
    """The parent visits are those of whatever `parent` names, even for a merged node."""
    base, policy = mcts_modules
    m = policy.MCTS_GuidedRollout(env, gen, exploration_weight=1.0)
    a, b = Node(ts("a")), Node(ts("b"))
    a.visit_count, b.visit_count = 4, 100
    child = make_child(Node, a, ts("c"), prior=0.5)
    child.add_parent(b, "t")
    assert child.parent is a
    assert m._puct_score(child) == 1.0  # sqrt(4) * 0.5

    class Adopted(base.Node):
        parent = b

    orphan = Adopted(ts("o"))
    orphan.prior_p = 0.5
    assert m._puct_score(orphan) == 5.0  # sqrt(100) * 0.5


@pytest.mark.parametrize("parent, error, message", [
    (3, TypeError, "Cannot convert int to tarnwick.agent.mcts.mcts_cy.base_mcts_cy.Node"),
    ("p", TypeError, "Cannot convert str to tarnwick.agent.mcts.mcts_cy.base_mcts_cy.Node"),
])
def test_parent_of_the_wrong_type(mcts_modules, search, parent, error, message):
    class Odd(mcts_modules[0].Node):
        pass

    Odd.parent = parent
    with pytest.raises(error, match=message):
        search._puct_score(Odd(ts("x")))


def test_failures(mcts_modules, Node, env, gen):
    base, policy = mcts_modules

    class Broken(base.Node):
        @property
        def parent(self):
            raise KeyError("no parent here")

    class VL(policy.MCTS_GuidedRollout):
        def _get_virtual_loss(self, node):
            raise ValueError("virtual loss store is down")

    m = policy.MCTS_GuidedRollout(env, gen)
    with pytest.raises(KeyError, match="no parent here"):
        m._puct_score(Broken(ts("x")))
    root = Node(ts("r"))
    child = make_child(Node, root, ts("c"))
    with pytest.raises(ValueError, match="virtual loss store is down"):
        VL(env, gen)._puct_score(child)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'parent'"):
        m._puct_score(None)


@pytest.mark.parametrize("call, message", [
    (lambda m, n: m._puct_score(), r"_puct_score\(\) takes exactly 1 positional argument \(0 given\)"),
    (lambda m, n: m._puct_score(n, n), r"_puct_score\(\) takes exactly 1 positional argument \(2 given\)"),
    (lambda m, n: m._puct_score(n, node=n), r"_puct_score\(\) got multiple values for keyword argument 'node'"),
    (lambda m, n: m._puct_score(n, other=1), r"_puct_score\(\) got an unexpected keyword argument 'other'"),
    (lambda m, n: m._puct_score(3), r"Argument 'node' has incorrect type \(expected "
                                     r"tarnwick.agent.mcts.mcts_cy.base_mcts_cy.Node, got int\)"),
])
def test_argument_checking(search, Node, call, message):
    with pytest.raises(TypeError, match=message):
        call(search, Node(ts("x")))


def test_keyword_argument_and_subclass_node(search, mcts_modules):
    class MyNode(mcts_modules[0].Node):
        pass

    assert search._puct_score(node=MyNode(ts("x"))) == 0.0


def test_parent_is_what_get_parent_answers(Node, Policy, env, gen):
    root, chosen = Node(ts("root")), Node(ts("chosen"))
    chosen.visit_count = 100

    class Elsewhere(Node):
        def get_parent(self):
            return chosen

    plain, odd = Node(ts("a"), root, "t"), Elsewhere(ts("b"), root, "t")
    assert plain.parent is root and odd.parent is chosen
    Elsewhere.get_parent = lambda self: root  # a change to the class takes effect
    assert odd.parent is root
    Elsewhere.get_parent = lambda self: chosen
    # The policy scores a child with the visits of its `parent`.
    odd.prior_p = plain.prior_p = 1.0
    m = Policy(env, gen, exploration_weight=1.0)
    assert m._puct_score(plain) == 0.0 and m._puct_score(odd) == 10.0
