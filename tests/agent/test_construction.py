"""Construction: parameter binding, conversion to the field widths, and the base initializer call."""

import pytest

from conftest import f32

SQRT2_F32 = 1.4142135381698608


@pytest.fixture
def spy(mcts_modules):
    """A class whose base-initializer call is recorded: Probe -> policy -> Recorder -> BaseMCTS."""
    base, policy = mcts_modules

    class Recorder(base.BaseMCTS):
        calls = []

        def __init__(self, *args, **kwargs):
            Recorder.calls.append((args, kwargs))
            super().__init__(*args, **kwargs)

    class Probe(policy.MCTS_GuidedRollout, Recorder):
        pass

    Recorder.calls = []
    return Probe, Recorder.calls


def test_defaults_reach_the_base_as_32_bit_values(spy, env, gen):
    Probe, calls = spy
    m = Probe(env, gen)
    (args, kwargs), = calls
    assert args == ()
    assert list(kwargs) == ["env", "transformer", "exploration_weight", "max_tree_nodes",
                            "batch_size", "num_tactics_to_expand", "max_rollout_depth"]
    assert kwargs["env"] is env and kwargs["transformer"] is gen
    assert kwargs["exploration_weight"] == SQRT2_F32 and type(kwargs["exploration_weight"]) is float
    assert [kwargs[k] for k in ("max_tree_nodes", "batch_size", "num_tactics_to_expand",
                                "max_rollout_depth")] == [10000, 8, 8, 30]
    assert m.exploration_weight == SQRT2_F32 and m.max_tree_nodes == 10000


@pytest.mark.parametrize("kwargs, field, expected", [
    ({"exploration_weight": 0.1}, "exploration_weight", f32(0.1)),
    ({"exploration_weight": 3}, "exploration_weight", 3.0),
    ({"max_tree_nodes": 100.9}, "max_tree_nodes", 100),
    ({"max_tree_nodes": -7.9}, "max_tree_nodes", -7),
    ({"batch_size": True}, "batch_size", 1),
    ({"num_tactics_to_expand": 2**31 - 1}, "num_tactics_to_expand", 2**31 - 1),
    ({"max_rollout_depth": -2**31}, "max_rollout_depth", -2**31),
])
def test_conversions(spy, env, gen, kwargs, field, expected):
    Probe, calls = spy
    m = Probe(env, gen, **kwargs)
    assert calls[0][1][field] == expected
    assert getattr(m, field) == expected


def test_exploration_weight_reaches_the_base_narrowed(spy, env, gen):
    Probe, calls = spy
    Probe(env, gen, exploration_weight=0.1)
    assert calls[0][1]["exploration_weight"] != 0.1


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_tree_nodes": 2**31}, OverflowError, "value too large to convert to int"),
    ({"batch_size": -2**31 - 1}, OverflowError, "value too large to convert to int"),
    ({"batch_size": "8"}, TypeError, "an integer is required"),
    ({"exploration_weight": "1.0"}, TypeError, "must be real number, not str"),
    ({"max_time": "600"}, TypeError, "must be real number, not str"),
    ({"num_tactics_to_expand": None}, TypeError, "an integer is required"),
])
def test_conversion_errors_stop_before_the_base(spy, env, gen, kwargs, error, message):
    Probe, calls = spy
    m = Probe.__new__(Probe)
    with pytest.raises(error, match=message):
        m.__init__(env, gen, **kwargs)
    assert calls == []
    assert m.env is None and m.max_tree_nodes == 0  # as __new__ left it


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, r"__init__\(\) takes at least 2 positional arguments \(1 given\)"),
    ((), {}, r"__init__\(\) takes at least 2 positional arguments \(0 given\)"),
    ((1, 2, 3, 4, 5, 6, 7, 8, 9), {}, r"__init__\(\) takes at most 8 positional arguments \(9 given\)"),
    ((1, 2), {"env": 3}, r"__init__\(\) got multiple values for keyword argument 'env'"),
    ((), {"transformer": 2}, r"__init__\(\) takes at least 2 positional arguments \(0 given\)"),
    ((1,), {"exploration_weight": 2.0}, r"__init__\(\) takes at least 2 positional arguments \(1 given\)"),
])
def test_binding_errors(Policy, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        Policy(*args, **kwargs)


def test_all_by_keyword_and_all_positional(Policy, env, gen):
    a = Policy(env=env, transformer=gen, exploration_weight=2.0, max_tree_nodes=5, batch_size=4,
               num_tactics_to_expand=3, max_rollout_depth=2, max_time=7.5)
    b = Policy(env, gen, 2.0, 5, 4, 3, 2, 7.5)
    for m in (a, b):
        assert (m.exploration_weight, m.max_tree_nodes, m.batch_size, m.num_tactics_to_expand,
                m.max_rollout_depth, m.max_time) == (2.0, 5, 4, 3, 2, 7.5)


def test_unknown_keywords_are_ignored(spy, env, gen):
    Probe, calls = spy
    Probe(env, gen, temperature=0.7, device="cpu")
    assert "temperature" not in calls[0][1] and "device" not in calls[0][1]


def test_time_budget_is_kept(spy, env, gen):
    """The base is not told max_time; the search still keeps the caller's budget."""
    Probe, calls = spy
    m = Probe(env, gen, max_time=600)
    assert "max_time" not in calls[0][1]
    assert m.max_time == 600.0
    assert Probe(env, gen, max_time=0.1).max_time == f32(0.1)
    assert Probe(env, gen, max_time=0).max_time == 0.0
    # Without max_time the base initializer's own default stands.
    assert Probe(env, gen).max_time == Probe.__mro__[2](env, gen).max_time


def test_base_errors_propagate_and_results_are_discarded(mcts_modules, env, gen):
    base, policy = mcts_modules

    class Failing(base.BaseMCTS):
        def __init__(self, **kwargs):
            raise RuntimeError("base refused")

    class Odd(base.BaseMCTS):
        def __init__(self, **kwargs):
            return 42  # the policy discards whatever the base returns

    class A(policy.MCTS_GuidedRollout, Failing):
        pass

    class B(policy.MCTS_GuidedRollout, Odd):
        pass

    with pytest.raises(RuntimeError, match="base refused"):
        A(env, gen)
    assert isinstance(B.__new__(B), B)
    b = B.__new__(B)
    assert b.__init__(env, gen) is None


def test_reinitialising_calls_the_base_again(spy, env, gen):
    Probe, calls = spy
    m = Probe(env, gen)
    m.node_count = 5
    m.__init__(env, gen, batch_size=2)
    assert len(calls) == 2 and m.batch_size == 2 and m.node_count == 0
