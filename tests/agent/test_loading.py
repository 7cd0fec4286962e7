"""Loading the policy module: what it binds, the class it registers, and the load-time checks."""

import importlib
import subprocess
import sys
import textwrap
import traceback

import pytest

from conftest import child_env

MODULE = "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy"


def test_module_attributes(mcts_modules):
    base, policy = mcts_modules
    import math

    import lean_dojo

    assert policy.math is math
    for name in ("TacticState", "ProofFinished", "LeanError", "ProofGivenUp"):
        assert getattr(policy, name) is getattr(lean_dojo, name)
    assert policy.__pyx_unpickle_MCTS_GuidedRollout.__module__ == MODULE
    cls = policy.MCTS_GuidedRollout
    assert cls.__module__ == MODULE and cls.__qualname__ == "MCTS_GuidedRollout"
    assert cls.__bases__ == (base.BaseMCTS,)
    assert cls.__basicsize__ == base.BaseMCTS.__basicsize__ == 120


def test_class_dictionary_and_capsule(Policy):
    for name in ("_puct_score", "_get_best_child", "_expand", "_expand_batch", "_simulate",
                 "_simulate_batch", "__reduce__", "__setstate__", "__new__"):
        assert name in Policy.__dict__, name
    capsule = Policy.__dict__["__pyx_vtable__"]
    assert type(capsule).__name__ == "PyCapsule"
    # An unnamed capsule, like every table a compiled extension publishes.
    assert "capsule object NULL" in repr(capsule)


def test_static_class_and_instances(Policy, env, gen):
    m = Policy(env, gen)
    assert not hasattr(m, "__dict__")
    with pytest.raises(AttributeError):
        m.unknown_attribute = 1
    with pytest.raises(AttributeError, match="read-only"):
        m._simulate = lambda node: 0.5
    with pytest.raises(TypeError):
        Policy.some_attribute = 1
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(m)


def test_python_subclass_gets_a_dict(Policy, env, gen):
    class Sub(Policy):
        pass

    s = Sub(env, gen)
    s.extra = 1
    assert s.__dict__ == {"extra": 1}


def test_new_without_init(Policy, mcts_modules):
    m = Policy.__new__(Policy)
    assert type(m) is Policy
    # The base's initial fields: objects None, numbers zero; __init__ has not run.
    assert m.env is None and m.root is None and m.seen_states is None
    assert m.node_count == 0 and m.exploration_weight == 0.0 and m._search_deadline == 0.0
    # ... and this class's table: the native operations answer.
    assert m._puct_score(mcts_modules[0].Node(None)) == 0.0


def test_reimport_gives_the_same_module(mcts_modules):
    policy = mcts_modules[1]
    del sys.modules[MODULE]
    try:
        again = importlib.import_module(MODULE)
        assert again is policy
        assert again.MCTS_GuidedRollout is policy.MCTS_GuidedRollout
    finally:
        sys.modules[MODULE] = policy


def test_second_interpreter_is_refused():
    script = textwrap.dedent(
        f"""
        import _xxsubinterpreters as interpreters
        import {MODULE}
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import {MODULE}")
        except Exception as exc:
            print(type(exc).__name__, exc)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=child_env())
    assert out.returncode == 0, out.stderr
    assert "<class 'ImportError'>: Interpreter change detected - this module can only be loaded " \
           "into one interpreter per process." in out.stdout


def test_traceback_names_the_operation(search, Node):
    node = Node(None)  # not a TacticState: expansion refuses it
    with pytest.raises(TypeError) as info:
        search._expand(node)
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert f"{MODULE}.MCTS_GuidedRollout._expand" in names
    frame = [f for f in traceback.extract_tb(info.value.__traceback__)
             if f.name.endswith("._expand")][0]
    assert frame.filename.endswith(".cpp") and frame.lineno > 0
