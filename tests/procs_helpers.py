"""Factories for the tests of the runner's processes, in a module of their own so that worker
processes (which import them by name) load nothing else of the suite.

``TARNWICK_TEST_IMPORT_MARKS`` (a folder): each import of this module leaves a file
``imported-PID`` there and, when ``TARNWICK_TEST_SLOW_IMPORT`` is set, then sleeps that many
seconds (a worker that takes its time to start).
"""

import os
import subprocess
import sys
import time

from tarnwick.runner.factories import HeuristicGeneratorFactory, PropositionalEnvFactory

if os.environ.get("TARNWICK_TEST_IMPORT_MARKS"):
    with open(os.path.join(os.environ["TARNWICK_TEST_IMPORT_MARKS"], f"imported-{os.getpid()}"), "w"):
        pass
    time.sleep(float(os.environ.get("TARNWICK_TEST_SLOW_IMPORT") or 0))


def _claim(folder):
    """The number of this call among all calls that share ``folder``, across processes."""
    n = 0
    while True:
        try:
            fd = os.open(os.path.join(folder, f"call-{n}"), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            n += 1
            continue
        os.close(fd)
        return n


class FlakyGeneratorFactory:
    """The heuristic generator; the calls whose numbers are in ``fail`` (counted over every
    process, from 0; ``fail_from``: that one and all after it) raise instead."""

    def __init__(self, folder, fail=(), fail_from=None):
        self.folder, self.fail, self.fail_from = str(folder), frozenset(fail), fail_from

    def __call__(self):
        n = _claim(self.folder)
        if n in self.fail or (self.fail_from is not None and n >= self.fail_from):
            raise ConnectionError(f"the model server is away (call {n})")
        return HeuristicGeneratorFactory()()

    def calls(self):
        return len([f for f in os.listdir(self.folder) if f.startswith("call-")])


class FlakyMisbehavingFactory:
    """Fails as ``flaky`` (a FlakyGeneratorFactory) says, else gives the misbehaving generator of
    the runner's tests, sleeping ``slow`` seconds in each call."""

    def __init__(self, flaky, slow=0.0):
        self.flaky, self.slow = flaky, slow

    def __call__(self):
        from runner_helpers import misbehaving_generator
        self.flaky()
        generator = misbehaving_generator()
        generator.slow = self.slow
        return generator


class TimingOutEnvFactory:
    """The example prover's environment, whose first ``timeouts[name]`` starts of a theorem raise
    TimeoutError (counted in ``folder``, across processes)."""

    def __init__(self, folder, timeouts):
        self.folder, self.timeouts = str(folder), timeouts

    def __call__(self, task):
        folder = os.path.join(self.folder, task.name)
        os.makedirs(folder, exist_ok=True)
        if _claim(folder) < self.timeouts.get(task.name, 0):
            raise TimeoutError(f"{task.name} did not start in time")
        return PropositionalEnvFactory()(task)


class _EnvWithChild:
    """An environment that runs a process of its own while it is open (as a Lean one does)."""

    def __init__(self, inner, folder):
        self.inner, self.folder = inner, folder
        self.child = None

    def __enter__(self):
        # In a session of its own, as pexpect starts Lean: a signal to the worker's process group
        # does not reach it.
        self.child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"],
                                      start_new_session=True)
        with open(os.path.join(self.folder, f"child-{self.child.pid}"), "w"):
            pass
        return self

    def __exit__(self, *exc):
        self.child.kill()
        self.child.wait()

    @property
    def initial_state(self):
        return self.inner.initial_state

    def run_tactic_stateless(self, state, tactic):
        return self.inner.run_tactic_stateless(state, tactic)


class ChildProcessEnvFactory:
    """Environments that each start a process; their pids are files ``child-PID`` in ``folder``."""

    def __init__(self, folder):
        self.folder = str(folder)

    def __call__(self, task):
        return _EnvWithChild(PropositionalEnvFactory()(task), self.folder)


def children_started(folder):
    return [int(f.split("-")[1]) for f in os.listdir(folder) if f.startswith("child-")]


_RIGS = {}


class HangingStartLeanEnvFactory:
    """LeanDojo environments on the fake Lean rig in ``root`` (started once per process), whose
    first ``hangs`` starts (counted in ``root``/starts, across processes) never answer: a Lean
    that takes longer than ``startup_timeout`` to start."""

    def __init__(self, root, hangs, startup_timeout=1.0):
        self.root, self.hangs, self.startup_timeout = str(root), hangs, startup_timeout

    def __call__(self, task):
        from tarnwick.lean import DojoEnv
        from tarnwick.lean.fake import FakeLean
        if self.root not in _RIGS:
            _RIGS[self.root] = FakeLean(self.root).start()
        rig = _RIGS[self.root]
        folder = os.path.join(self.root, "starts")
        os.makedirs(folder, exist_ok=True)
        rig.set_plan(startup="hang" if _claim(folder) < self.hangs else None)
        return DojoEnv(task.lean_theorem(), tactic_timeout=10, startup_timeout=self.startup_timeout)

    def __repr__(self):
        return f"HangingStartLeanEnvFactory({self.root!r})"
