"""Guided rollouts of 1 to 30 steps, single and batched: native, the bit-exact and the plain
Python policies, and the floor (from C: per step two deadline checks, `pp`, the generator and the
environment)."""

import pytest

from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import Node
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout

from bench.conftest import measure
from bench.floors import load as floors
from bench.plain import PlainGuidedRollout
from bench.reference import PyGuidedRollout
from bench.synthetic import ChainEnv, ChainGenerator

STEPS_PER_ROUND = 3000
ENV, GEN = ChainEnv(30), ChainGenerator()


def make(impl):
    cls = {"python": PyGuidedRollout, "plain": PlainGuidedRollout}.get(impl, MCTS_GuidedRollout)
    return cls(ENV, GEN, max_rollout_depth=30, max_time=0)


@pytest.mark.parametrize("impl", ["native", "python", "plain", "floor"])
@pytest.mark.parametrize("depth", [1, 5, 10, 30])
def bench_simulate(benchmark, depth, impl, results, quick):
    search = make(impl)
    count = max(1, STEPS_PER_ROUND // depth)
    start = ENV.start(depth)
    if impl == "floor":
        rollouts, starts = floors().rollouts, [start] * count

        def target():
            rollouts(search, starts, depth)
    else:
        nodes = [Node(start)] * count
        simulate = search._simulate

        def target():
            for node in nodes:
                simulate(node)

    per_step = measure(benchmark, target, units=count * depth, quick=quick)
    results.add("rollout", f"_simulate, {depth} steps", "step", impl, per_step)


BATCH = 8


@pytest.mark.parametrize("impl", ["native", "python", "plain", "floor"])
def bench_simulate_batch(benchmark, impl, results, quick):
    depth = 10
    search = make(impl)
    batches = max(1, STEPS_PER_ROUND // (depth * BATCH))
    start = ENV.start(depth)
    if impl == "floor":
        rollouts, starts = floors().rollouts, [start] * (batches * BATCH)

        def target():
            rollouts(search, starts, depth)
    else:
        groups = [[Node(start) for _ in range(BATCH)] for _ in range(batches)]
        simulate_batch = search._simulate_batch

        def target():
            for g in groups:
                simulate_batch(g)

    per_step = measure(benchmark, target, units=batches * BATCH * depth, quick=quick)
    results.add("rollout", f"_simulate_batch, {BATCH} nodes x {depth} steps", "step", impl,
                per_step)
