"""The ray backend on a real local Ray cluster (two CPUs).

Ray binds the machine's network address, so these tests run only inside a network namespace
whose one device is the loopback, where its traffic cannot leave the machine:

    unshare --net sh -c 'ip link set lo up && python -m pytest tests/test_runner_ray.py'

Elsewhere, and without Ray (``pip install '.[ray]'``), they are skipped.
"""

import os
import socket

import pytest

import tarnwick
from runner_helpers import PickyEnvFactory, misbehaving_generator
from test_runner import BROKEN, NODE_BUDGET, comparable, tasks
from tarnwick.runner import RayBackend, example_tasks, prove_many


def _not_isolated():
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        return f"not in a network namespace with only the loopback device (devices: {', '.join(names)})"
    return None


pytestmark = [pytest.mark.skipif(_not_isolated() is not None, reason=_not_isolated() or ""), pytest.mark.our_base]

TESTS = os.path.dirname(os.path.abspath(__file__))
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
    serial = prove_many(example_tasks(), search_options=NODE_BUDGET, backend="serial", progress=False)
    report = prove_many(example_tasks(), search_options=NODE_BUDGET, backend="ray", progress=False)
    assert report.summary.proved == len(example_tasks())
    want = {r["name"]: comparable(r) for r in serial.records}
    assert {r["name"]: comparable(r) for r in report.records} == want
    assert ray_cluster.is_initialized()  # a cluster the caller started stays up


def test_ray_workers_that_die_or_hang_are_recorded_and_replaced(ray_cluster, tmp_path):
    todo = tasks(BROKEN + "stuck : hang → hang\n")
    report = prove_many(todo, PickyEnvFactory(), misbehaving_generator, NODE_BUDGET,
                        backend=RayBackend(workers=2), results=tmp_path / "r.jsonl", kill_after=3, progress=False)
    got = {r["name"]: r for r in report.records}
    assert {n: r["outcome"] for n, r in got.items()} == {
        "fine_1": "proved", "fine_2": "proved", "fine_3": "proved", "boom": "crashed", "killed": "crashed",
        "bad_start": "init_error", "raises": "error", "stuck": "crashed"}
    assert got["stuck"]["error"].startswith("the worker was killed: no answer 3 s after")
    assert got["boom"]["error"].startswith("the worker died")
