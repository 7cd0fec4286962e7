"""Whole native searches over a proof space whose states merge (tactics that commute, so most
outcomes of an expansion are states the graph already holds) and over its tree twin (the same
proposals, but every path its own state), per iteration of the search loop.

An iteration selects a leaf, expands it with 8 tactics, values it by a rollout of up to 3 steps
and backs the value up. Backing up follows the descent that reached the leaf and a merge is
checked for cycles by a walk bounded on both sides, so an iteration should cost about the same
whatever the size of the graph and however many paths lead to its states: the table shows
whether it does, size against size and merged against tree.

The commuting space of 16 tactics has 2**16 = 65,536 states, fewer than the largest budget;
the 100,000-node searches run on both spaces with 20 tactics instead."""

import gc

import pytest

from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

from bench import spaces as P
from bench import synthetic as S
from bench.conftest import measure

DEPTH = 3
TACTICS_PER_EXPANSION = 8
SIZES = [(1_000, 16), (5_000, 16), (15_000, 16), (100_000, 20)]  # (node budget, tactics)
SPACES = {"merged": P.CommutingSpace, "tree": P.TreeTwinSpace}


def case_name(nodes, tactics):
    name = f"search, {nodes:,} nodes"
    return name if tactics == 16 else f"{name}, {tactics} tactics"


class Scenario:
    """A space warmed up by one native search (which makes every state that the timed searches
    meet), with that search's result and the merges counted on its graph."""

    def __init__(self, space_cls, nodes: int, tactics: int):
        self.nodes = nodes
        self.space = space_cls(tactics=tactics, proposals=TACTICS_PER_EXPANSION)
        self.env, self.gen = self.space.env(), self.space.generator()
        search = self.make()
        self.result = search.search(self.space.root, **S.WHOLE_BUDGET)
        self.graph_nodes, self.merged, self.extra_links = P.merge_counts(search.root)

    def make(self):
        return MCTS_GuidedRollout(self.env, self.gen, max_tree_nodes=self.nodes, batch_size=1,
                                  max_time=0, max_rollout_depth=DEPTH,
                                  num_tactics_to_expand=TACTICS_PER_EXPANSION)


_scenarios = {}
_seen = {}  # case -> {impl: (result, nodes with several parents, links beyond the first)}


def scenario(impl, nodes, tactics):
    """One scenario at a time; once it is set up, everything alive is frozen out of the
    collector's reach, so that the collections during a timed search walk what the search made
    (the graph), not the proof space or the test runner (as in bench_search.py)."""
    key = (impl, nodes, tactics)
    if key not in _scenarios:
        gc.unfreeze()
        _scenarios.clear()
        gc.collect()
        _scenarios[key] = Scenario(SPACES[impl], nodes, tactics)
        gc.collect()
        gc.freeze()
    return _scenarios[key]


def _note(case, runs):
    parts = []
    for impl in SPACES:
        if impl not in runs:
            continue
        r, merged, extra = runs[impl]
        parts.append(f"{impl} {r.iterations} iterations ({r.outcome}, {r.nodes} nodes), "
                     f"{merged} nodes with several parents, {extra} links beyond the first")
    return f"{case.removeprefix('search, ')}: " + "; ".join(parts)


@pytest.fixture(scope="module", autouse=True)
def _notes_and_unfreeze(results):
    yield
    for case, runs in _seen.items():
        results.note("merged", _note(case, runs))
    _seen.clear()
    gc.unfreeze()
    _scenarios.clear()
    gc.collect()


@pytest.mark.parametrize("impl", list(SPACES))
@pytest.mark.parametrize("nodes, tactics", SIZES, ids=lambda v: f"{v}")
def bench_merged(benchmark, nodes, tactics, impl, results, quick):
    if quick and nodes > 15_000:
        pytest.skip("--quick")
    sc = scenario(impl, nodes, tactics)
    slot = {}
    root = sc.space.root

    def setup():
        slot.clear()
        slot["search"] = sc.make()
        return ()

    def target():
        slot["result"] = slot["search"].search(root, **S.WHOLE_BUDGET)

    rounds = 3 if quick or nodes >= 15_000 else (5 if nodes >= 5_000 else 10)
    iterations = sc.result.iterations
    per_iteration = measure(benchmark, target, units=iterations, setup=setup, rounds=rounds)
    if "result" in slot and tuple(slot["result"][:6]) != tuple(sc.result[:6]):
        raise AssertionError(f"{impl} search differs from the warm-up one: {slot['result']} vs {sc.result}")
    if per_iteration is None:
        return
    case = case_name(nodes, tactics)
    results.add("merged", case, "iteration", impl, per_iteration, total=per_iteration * iterations)
    _seen.setdefault(case, {})[impl] = (sc.result, sc.merged, sc.extra_links)
