"""The ray backend on a real local Ray cluster (two CPUs).

Ray binds the machine's network address, so these tests run only inside a network namespace
whose one device is the loopback, where its traffic cannot leave the machine:

    unshare --net sh -c 'ip link set lo up && python -m pytest tests/runner/test_runner_ray.py'

Elsewhere, and without Ray (``pip install '.[ray]'``), they are skipped.
"""

import os
import socket

import pytest

import tarnwick
from runner_helpers import PickyEnvFactory, misbehaving_generator
from test_runner import BROKEN, NODE_BUDGET, comparable, tasks
from tarnwick.runner import Output, RayBackend, WorkerStartError, Workers, example_tasks, prove_many


def _not_isolated():
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        return f"not in a network namespace with only the loopback device (devices: {', '.join(names)})"
    return None


pytestmark = [pytest.mark.skipif(_not_isolated() is not None, reason=_not_isolated() or ""), pytest.mark.our_base]

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the tests' root
SRC = os.path.dirname(os.path.dirname(tarnwick.__file__))


@pytest.fixture(scope="module")
def ray_cluster():
    ray = pytest.importorskip("ray")
    saved = os.environ.get("PYTHONPATH")
    # The workers import this tarnwick and the tests' factories.
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [SRC, TESTS, saved]))
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        yield ray
    finally:
        ray.shutdown()
        if saved is None:
            os.environ.pop("PYTHONPATH", None)
        else:
            os.environ["PYTHONPATH"] = saved


def test_ray_gives_the_records_of_the_other_backends(ray_cluster):
    serial = prove_many(example_tasks(), search_options=NODE_BUDGET, output=Output(progress=False),
                        workers=Workers("serial"))
    report = prove_many(example_tasks(), search_options=NODE_BUDGET, output=Output(progress=False),
                        workers=Workers("ray"))
    assert report.summary.proved == len(example_tasks())
    want = {r["name"]: comparable(r) for r in serial.records}
    assert {r["name"]: comparable(r) for r in report.records} == want
    assert ray_cluster.is_initialized()  # a cluster the caller started stays up


def test_ray_workers_that_die_or_hang_are_recorded_and_replaced(ray_cluster, tmp_path):
    todo = tasks(BROKEN + "stuck : hang → hang\n")
    report = prove_many(todo, PickyEnvFactory(), misbehaving_generator, NODE_BUDGET,
                        output=Output(tmp_path / "r.jsonl", progress=False),
                        workers=Workers(RayBackend(workers=2), kill_after=3))
    got = {r["name"]: r for r in report.records}
    assert {n: r["outcome"] for n, r in got.items()} == {
        "fine_1": "proved", "fine_2": "proved", "fine_3": "proved", "boom": "crashed", "killed": "crashed",
        "bad_start": "init_error", "raises": "error", "stuck": "crashed"}
    assert got["stuck"]["error"].startswith("the worker was killed: no answer 3 s after")
    assert got["boom"]["error"].startswith("the worker died")


@pytest.mark.parametrize("options, missing", [
    ({"gpus_per_worker": 1}, r"1 GPU \(gpus_per_worker=1\), but no node of the cluster has more than 0"),
    ({"cpus_per_worker": 3}, r"3 CPU \(cpus_per_worker=3\), but no node of the cluster has more than 2"),
])
def test_ray_refuses_at_once_what_no_node_has(ray_cluster, options, missing):
    with pytest.raises(WorkerStartError, match="the Ray cluster cannot hold a worker: each worker asks for " + missing):
        prove_many(example_tasks()[:2], search_options=NODE_BUDGET, output=Output(progress=False),
                   workers=Workers("ray", kill_after=10, options=options))


def test_ray_workers_that_fail_to_start_are_started_again(ray_cluster, tmp_path):
    from procs_helpers import FlakyGeneratorFactory, FlakyMisbehavingFactory
    from test_runner_processes import SEVEN
    folder = tmp_path / "calls"
    folder.mkdir()
    factory = FlakyGeneratorFactory(folder, fail={2})  # the replacement of the killed worker, once
    report = prove_many(tasks(SEVEN), None, FlakyMisbehavingFactory(factory, slow=0.3), NODE_BUDGET,
                        output=Output(progress=False), workers=Workers(RayBackend(workers=2)))
    got = {r["name"]: r["outcome"] for r in report.records}
    assert got == {n: "crashed" if n == "killed" else "proved" for n in "a killed b c d e f".split()}
    assert factory.calls() == 4
