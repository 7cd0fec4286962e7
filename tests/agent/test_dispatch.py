"""The override check: Python-level replacements of native operations, honoured by native callers."""

import pytest

from conftest import make_child, ts


@pytest.fixture
def family(Node, env, gen):
    root = Node(ts("root"))
    root.visit_count = 4
    a = make_child(Node, root, ts("a"), prior=0.5)
    b = make_child(Node, root, ts("b"), prior=0.5)
    return root, a, b


def test_native_score_uses_a_python_virtual_loss(Policy, env, gen, family):
    root, a, b = family
    seen = []

    class VL(Policy):
        def _get_virtual_loss(self, node):
            seen.append(node)
            return 3 if node is a else 0

    m = VL(env, gen, exploration_weight=1.0)
    assert m._puct_score(a) == -1.0 + 2.0 * 0.5 / 4  # q = 0 - 3/3, divisor 4
    # The native best-child choice reaches the override through the table as well.
    assert m._get_best_child(root) is b
    assert seen == [a, a, b]


def test_super_runs_native_code_without_recursing(Policy, env, gen, family):
    root, a, b = family
    calls = []

    class Sub(Policy):
        def _puct_score(self, node):
            calls.append(node)
            return super()._puct_score(node) + (1.0 if node is b else 0.0)

    m = Sub(env, gen)
    assert m._get_best_child(root) is b
    assert calls == [a, b]


def test_class_attribute_set_later_takes_effect(Policy, env, gen, family):
    root, a, b = family

    class Sub(Policy):
        pass

    m = Sub(env, gen)
    assert m._get_best_child(root) is a  # equal scores: the first wins
    Sub._puct_score = lambda self, node: 1.0 if node is b else 0.0
    assert m._get_best_child(root) is b
    del Sub._puct_score
    assert m._get_best_child(root) is a


def test_instance_attribute_is_honoured(Policy, env, gen, family):
    root, a, b = family

    class Sub(Policy):
        pass

    m = Sub(env, gen)
    assert m._get_best_child(root) is a
    m._puct_score = lambda node: 1.0 if node is b else 0.0
    assert m._get_best_child(root) is b
    other = Sub(env, gen)  # another instance of the same class is not affected
    assert other._get_best_child(root) is a


def test_plain_instances_never_look(Policy, env, gen, family):
    """An instance of the class itself has no dictionary and runs the native code at once."""
    root, a, b = family
    m = Policy(env, gen)
    assert m._get_best_child(root) is a


@pytest.mark.parametrize("returned, error, message", [
    ("high", TypeError, "must be real number, not str"),
    (None, TypeError, "must be real number, not NoneType"),
])
def test_float_result_conversion(Policy, env, gen, family, returned, error, message):
    root, a, b = family

    class Sub(Policy):
        def _puct_score(self, node):
            return returned

    with pytest.raises(error, match=message):
        Sub(env, gen)._get_best_child(root)


def test_override_results_are_type_checked(Policy, env, gen, family):
    root, a, b = family

    class Sub(Policy):
        def _get_best_child(self, node):
            return "a child"

        def _expand(self, node):
            return [node]

        def _simulate(self, node):
            return 0.5

        def _expand_batch(self, nodes):
            return (1.0,)

    m = Sub(env, gen)
    gen.probs["root"] = [("t", 0.5)]
    with pytest.raises(TypeError, match="Cannot convert str to tarnwick.agent.mcts.mcts_cy.base_mcts_cy.Node"):
        Policy._expand(m, root)  # the native expansion asks the table for the best child
    # The batch asks the table for each rollout: the override's float is used for every node.
    assert Policy._simulate_batch(m, [a, b]) == [0.5, 0.5]

    # The base's select goes through the table: the override's result is checked there too.
    class Sel(Policy):
        def _get_best_child(self, node):
            return 7

    with pytest.raises(TypeError, match="Cannot convert int to"):
        Sel(env, gen)._select(root)


def test_int_and_flag_results_are_converted(Policy, env, gen, family):
    root, a, b = family

    class Sub(Policy):
        def _get_virtual_loss(self, node):
            return 2**40

        def _is_timeout(self):
            return []  # falsy

    m = Sub(env, gen)
    with pytest.raises(OverflowError):
        m._puct_score(a)
    assert m._simulate(a) == -1.0  # a falsy answer: not timed out, so the rollout runs (and fails)


def test_optional_arguments_reach_an_override(Policy, env, gen, family):
    root, a, b = family
    got = []

    class Sub(Policy):
        def _add_virtual_loss(self, node, loss=99):
            got.append(loss)

    m = Sub(env, gen)
    m._add_virtual_loss(a)  # the Python override itself, with its own default
    assert got == [99]
