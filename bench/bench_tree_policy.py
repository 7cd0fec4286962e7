"""PUCT scoring and best-child selection: native, pure Python, and the floor of the per-child
Python-level work (`parent` and `_get_virtual_loss`), on the same children."""

import operator

import pytest

from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

from bench.conftest import measure
from bench.reference import PyGuidedRollout
from bench.trees import best_child_floor, scored_parents, share_search_state


class Subclassed(MCTS_GuidedRollout):
    """A Python subclass that overrides nothing: every native call makes the override check."""


def searches():
    native = MCTS_GuidedRollout(None, None)
    python = PyGuidedRollout(None, None)
    sub = Subclassed(None, None)
    share_search_state(native, python, sub)
    return native, python, sub


CHILDREN = [8, 64, 512]
TOTAL = 4096  # children scored per call, whatever their grouping


@pytest.fixture(scope="module", params=CHILDREN, ids=lambda k: f"{k}children")
def tree(request):
    k = request.param
    native, python, sub = searches()
    parents = scored_parents(native, k, max(1, TOTAL // k))
    return k, parents, native, python, sub


@pytest.mark.parametrize("impl", ["native", "python", "floor", "native, Python subclass"])
def bench_best_child(benchmark, tree, impl, results, quick):
    k, parents, native, python, sub = tree
    if impl == "floor":
        target = best_child_floor(native, parents)
    else:
        search = {"native": native, "python": python, "native, Python subclass": sub}[impl]
        best = search._get_best_child

        def target():
            for p in parents:
                best(p)

    units = k * len(parents)
    per_child = measure(benchmark, target, units=units, quick=quick)
    results.add("tree", f"_get_best_child, {k} children", "child", impl, per_child)


@pytest.mark.parametrize("impl", ["native", "python", "floor"])
def bench_puct_score(benchmark, impl, results, quick):
    """`_puct_score` as a Python method, driven from C over the children of 64-child nodes:
    the native figure includes the method call (argument parsing) that native callers skip."""
    native, python, _ = searches()
    parents = scored_parents(native, 64, TOTAL // 64)
    kids = [c for p in parents for c in p.children]
    if impl == "floor":
        get_parent, get_loss = operator.attrgetter("parent"), native._get_virtual_loss

        def target():
            list(map(get_parent, kids))
            list(map(get_loss, kids))
    else:
        score = (native if impl == "native" else python)._puct_score

        def target():
            list(map(score, kids))

    per_call = measure(benchmark, target, units=len(kids), quick=quick)
    results.add("tree", "_puct_score (Python method, via map)", "call", impl, per_call)
