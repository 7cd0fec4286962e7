"""Whole searches on a synthetic proof space, with collaborators that cost next to nothing and
with collaborators whose every call takes 10 µs: the native policy, the bit-exact and the plain
Python policies (all driven by the base's native search loop), and the floor, the same
collaborator calls replayed from C. The floor is also replayed through the counting proxies that
the search loop puts around the collaborators, which shows what they cost."""

import gc

import pytest

from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

from bench import synthetic as S
from bench.conftest import measure
from bench.floors import load as floors
from bench.plain import PlainGuidedRollout
from bench.reference import PyGuidedRollout

DELAY_NS = 10_000
DEPTH = 10  # rollout budget; the synthetic rollouts last about 5 steps


class Scenario:
    """A proof space warmed up by one native search of `nodes` nodes, whose collaborator calls
    are recorded for the floor. The bit-exact Python search is checked to make the very same
    calls (`check`: too slow to be worth it at a million nodes)."""

    def __init__(self, nodes: int, batch_size: int, check: bool = True):
        self.nodes, self.batch_size = nodes, batch_size
        self.space = S.ProofSpace()
        env, gen = self.space.env(), self.space.generator()
        self.fast = (env, gen)
        self.slow = (S.SlowEnv(env, DELAY_NS), S.SlowGenerator(gen, DELAY_NS))
        rec = S.Recorder(env, gen)
        self.result = self.make(MCTS_GuidedRollout, rec.env, rec.gen).search(self.space.root, **S.WHOLE_BUDGET)
        self.calls = rec.calls
        self.proxies = {
            "fast": S.counting_proxies(MCTS_GuidedRollout, *self.fast),
            "slow": S.counting_proxies(MCTS_GuidedRollout, *self.slow),
        }
        if not check:
            return
        rec = S.Recorder(env, gen)
        result = self.make(PyGuidedRollout, rec.env, rec.gen).search(self.space.root, **S.WHOLE_BUDGET)
        if rec.calls != self.calls or result[:6] != self.result[:6]:
            raise AssertionError(f"the Python search differs from the native one: {result} "
                                 f"vs {self.result}")

    def make(self, cls, env, gen):
        return cls(env, gen, max_tree_nodes=self.nodes, batch_size=self.batch_size, max_time=0,
                   max_rollout_depth=DEPTH)


_scenarios = {}


def scenario(nodes, batch_size):
    """One scenario at a time (a 100,000-node space holds a lot of states). Once it is set up,
    everything alive is frozen out of the collector's reach: the collections during a timed
    search then walk what the search itself made (mostly the tree), not the synthetic space, the
    recorded calls or the test runner, which a real process would not have."""
    key = (nodes, batch_size)
    if key not in _scenarios:
        gc.unfreeze()
        _scenarios.clear()
        gc.collect()
        _scenarios[key] = Scenario(nodes, batch_size, check=nodes <= 100_000)
        gc.collect()
        gc.freeze()
    return _scenarios[key]


@pytest.fixture(scope="module", autouse=True)
def _unfreeze_at_the_end():
    yield
    gc.unfreeze()
    _scenarios.clear()
    gc.collect()


SIZES = [1_000, 10_000, 100_000, 1_000_000]
IMPLS = ["native", "python", "plain", "floor", "floor through the counting proxies",
         "native, collector off during the search"]
CLASSES = {"python": PyGuidedRollout, "plain": PlainGuidedRollout}


def run_search(benchmark, sc, collaborators, impl, results, quick):
    env, gen = sc.fast if collaborators == "fast" else sc.slow
    slot = {}
    impl_cls = None if impl.startswith("floor") else CLASSES.get(impl, MCTS_GuidedRollout)
    if impl_cls is not None:
        root = sc.space.root
        collector_off = "collector off" in impl

        def setup():
            slot.clear()
            slot["search"] = sc.make(impl_cls, env, gen)
            return ()

        def target():
            if collector_off:
                gc.disable()
            try:
                slot["result"] = slot["search"].search(root, **S.WHOLE_BUDGET)
            finally:
                gc.enable()
    else:
        replay = floors().replay
        args = (sc.calls, env, gen) if impl == "floor" else (sc.calls, *sc.proxies[collaborators])

        def setup():
            return ()

        def target():
            replay(*args)

    rounds = 3 if quick or sc.nodes >= 100_000 else (5 if sc.nodes >= 10_000 else 10)
    per_node = measure(benchmark, target, units=sc.nodes, setup=setup, rounds=rounds)
    if "result" in slot:
        # The plain policy rounds differently, so it may choose otherwise; it must still build
        # a tree of the same size for its figure per node to compare.
        got, want = tuple(slot["result"][:6]), tuple(sc.result[:6])
        if (got[3] != want[3]) if impl == "plain" else (got != want):
            raise AssertionError(f"{impl} search differs from the recorded one: {slot['result']}")
    label = "~0 µs" if collaborators == "fast" else f"{DELAY_NS // 1000} µs"
    batch = f", batches of {sc.batch_size}" if sc.batch_size > 1 else ""
    case = f"search, {sc.nodes:,} nodes{batch}, {label} calls"
    results.add("search", case, "node", impl, per_node,
                total=None if per_node is None else per_node * sc.nodes)
    if impl == "native" and collaborators == "fast" and per_node is not None:
        r = sc.result
        results.note("search", f"{sc.nodes:,} nodes{batch}: {r.iterations} iterations, "
                     f"{r.tactic_runs} tactic runs, {r.generator_calls} generator calls, "
                     f"{len(sc.calls) / sc.nodes:.2f} collaborator calls per node")


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("collaborators", ["fast", "slow"])
@pytest.mark.parametrize("nodes", SIZES, ids=lambda n: f"{n}nodes")
def bench_search(benchmark, nodes, collaborators, impl, results, quick):
    if quick and nodes > 10_000:
        pytest.skip("--quick")
    if nodes > 100_000 and (collaborators == "slow" or impl in CLASSES):
        pytest.skip("a million nodes: the native search and its floor, free collaborators only")
    run_search(benchmark, scenario(nodes, 1), collaborators, impl, results, quick)


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("collaborators", ["fast", "slow"])
def bench_search_batched(benchmark, collaborators, impl, results, quick):
    run_search(benchmark, scenario(10_000, 8), collaborators, impl, results, quick)
