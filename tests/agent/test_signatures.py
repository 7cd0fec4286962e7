"""Every operation says its signature (help() and inspect.signature read it), and the type
stubs that ship with the package say the same."""

import ast
import inspect
from pathlib import Path

import pytest

import tarnwick.agent.mcts.mcts_cy as package

STUBS = Path(package.__file__).parent


def stub_signatures(stub, cls):
    """{method: [(parameter, default or inspect.Parameter.empty), ...]} of a class in a stub."""
    tree = ast.parse((STUBS / stub).read_text())
    (node,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls]
    out = {}
    for f in node.body:
        if not isinstance(f, ast.FunctionDef) or f.name.startswith("__"):
            continue
        args = f.args.args[1:] + f.args.kwonlyargs
        defaults = [inspect.Parameter.empty] * (len(f.args.args) - 1 - len(f.args.defaults))
        defaults += [ast.literal_eval(d) for d in f.args.defaults]
        defaults += [inspect.Parameter.empty if d is None else ast.literal_eval(d)
                     for d in f.args.kw_defaults]
        out[f.name] = [(a.arg, d) for a, d in zip(args, defaults, strict=True)]
    return out


POLICY = ["_puct_score", "_get_best_child", "_expand", "_expand_batch", "_simulate",
          "_simulate_batch"]
BASE = ["_is_timeout", "_get_virtual_loss", "_add_virtual_loss", "_remove_virtual_loss",
        "_get_state_key", "_select", "_get_best_child", "_expand", "_expand_batch", "_simulate",
        "_simulate_batch", "_backpropagate", "_count_nodes", "_rebuild_seen_states", "search"]
NODE = ["value", "is_fully_expanded", "add_parent", "get_parent"]


def cases():
    yield "guidedrollout_cy.pyi", "MCTS_GuidedRollout", POLICY, False
    yield "base_mcts_cy.pyi", "BaseMCTS", BASE, True
    yield "base_mcts_cy.pyi", "Node", NODE, True


@pytest.mark.parametrize("stub, cls, names, ours", list(cases()), ids=lambda c: str(c)[:24])
def test_operations_state_their_signatures_as_the_stubs_do(mcts_modules, stub, cls, names, ours):
    from conftest import ALT_BASE

    if ours and ALT_BASE:
        pytest.skip("the methods of another base say their own signatures")
    base, policy = mcts_modules
    klass = getattr(policy if cls == "MCTS_GuidedRollout" else base, cls)
    stubbed = stub_signatures(stub, cls)
    for name in names:
        method = klass.__dict__[name]
        signature = inspect.signature(method)
        assert list(signature.parameters)[0] == "self"
        said = [(p.name, p.default) for p in list(signature.parameters.values())[1:]]
        assert said == stubbed[name], name
        assert method.__doc__ and not method.__doc__.startswith(name), name  # a text after it
