"""How long the processes of a ``tarnwick prove-many`` run outlive it when it is killed with
SIGKILL in the middle of its searches (Linux: reads the process table from /proc).

    python bench/runner_parent_death.py [--workers 4] [--repeat 5]

Each run proves theorems whose searches would take minutes (the tests' generator sleeps two
seconds per call); once every worker has its theorem, the run's process is killed, and the
time until the last of its fork server, resource tracker and workers has ended is measured.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "..", "src")
TESTS = os.path.join(HERE, "..", "tests")
sys.path.insert(0, SRC)

from tarnwick.runner.lifeline import descendants  # noqa: E402


def running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read()
    except OSError:
        return False
    return data[data.rfind(b")") + 2:].split()[0] not in (b"Z", b"X")


def one_run(workers: int, folder: str) -> tuple:
    theorems = os.path.join(folder, "t.txt")
    with open(theorems, "w", encoding="utf-8") as f:
        f.write("".join(f"t{i} : p ∧ q{i} → q{i} ∧ p\n" for i in range(2 * workers)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([SRC, TESTS]), TARNWICK_TEST_SLOW="2")
    command = [sys.executable, "-m", "tarnwick", "prove-many", theorems, "-o", os.path.join(folder, "r.jsonl"),
               "--overwrite", "--workers", str(workers), "--time", "600", "--no-progress",
               "--generator", "runner_helpers:misbehaving_generator"]
    proc = subprocess.Popen(command, env=env, start_new_session=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    below = []
    while time.monotonic() < deadline:
        below = descendants(proc.pid)
        if len(below) >= workers + 2:  # the workers, the fork server and the resource tracker
            break
        time.sleep(0.05)
    time.sleep(1.0)  # the workers are inside their first generator call
    below = descendants(proc.pid)
    killed = time.monotonic()
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    while any(running(p) for p in below) and time.monotonic() < killed + 600:
        time.sleep(0.005)
    return time.monotonic() - killed, len(below)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    times = []
    with tempfile.TemporaryDirectory() as folder:
        for _ in range(args.repeat):
            seconds, count = one_run(args.workers, folder)
            times.append(seconds)
            print(f"{count} processes below the run; the last ended {seconds:.3f} s after the kill")
    times.sort()
    print(f"median {times[len(times) // 2]:.3f} s, worst {times[-1]:.3f} s over {len(times)} runs")


if __name__ == "__main__":
    main()
