"""PUCT scoring and best-child selection: native, the bit-exact and the plain Python policies,
and the floor (per child, from C: the `parent` attribute and the table call of
`_get_virtual_loss`), on the same children."""

import pytest

from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

from bench.conftest import measure
from bench.floors import load as floors
from bench.plain import PlainGuidedRollout
from bench.reference import PyGuidedRollout
from bench.trees import scored_parents, share_search_state


class Subclassed(MCTS_GuidedRollout):
    """A Python subclass that overrides nothing: every native call makes the override check."""


def searches():
    native = MCTS_GuidedRollout(None, None)
    python = PyGuidedRollout(None, None)
    plain = PlainGuidedRollout(None, None)
    sub = Subclassed(None, None)
    share_search_state(native, python, plain, sub)
    return {"native": native, "python": python, "plain": plain, "native, Python subclass": sub}


CHILDREN = [8, 64, 512]
TOTAL = 4096  # children scored per call, whatever their grouping


@pytest.fixture(scope="module", params=CHILDREN, ids=lambda k: f"{k}children")
def tree(request):
    k = request.param
    impls = searches()
    parents = scored_parents(impls["native"], k, max(1, TOTAL // k))
    return k, parents, impls


@pytest.mark.parametrize("impl", ["native", "python", "plain", "floor", "native, Python subclass"])
def bench_best_child(benchmark, tree, impl, results, quick):
    k, parents, impls = tree
    if impl == "floor":
        best_child, native = floors().best_child, impls["native"]

        def target():
            best_child(native, parents)
    else:
        best = impls[impl]._get_best_child

        def target():
            for p in parents:
                best(p)

    units = k * len(parents)
    per_child = measure(benchmark, target, units=units, quick=quick)
    results.add("tree", f"_get_best_child, {k} children", "child", impl, per_child)


@pytest.mark.parametrize("impl", ["native", "python", "plain", "floor"])
def bench_puct_score(benchmark, impl, results, quick):
    """`_puct_score` as a Python method, driven from C over the children of 64-child nodes:
    the native figure includes the method call (argument parsing) that native callers skip."""
    impls = searches()
    native = impls["native"]
    parents = scored_parents(native, 64, TOTAL // 64)
    kids = [c for p in parents for c in p.children]
    if impl == "floor":
        score_each = floors().score_each

        def target():
            score_each(native, kids)
    else:
        score = impls[impl]._puct_score

        def target():
            list(map(score, kids))

    per_call = measure(benchmark, target, units=len(kids), quick=quick)
    results.add("tree", "_puct_score (Python method, via map)", "call", impl, per_call)
