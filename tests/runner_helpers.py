"""Factories for the runner's tests, in a module of their own so that worker processes (which
import them by name) load nothing else of the suite.

A theorem whose formula mentions one of these propositions makes the generator misbehave when
it is asked about it: ``crash`` exits the worker with status 3, ``killme`` sends the worker
SIGKILL, ``hang`` sleeps for good, ``oops`` raises; an environment made for a theorem named
``bad_*`` cannot start. ``TARNWICK_TEST_SLOW`` (seconds) slows every generator call. ``TARNWICK_TEST_DIE_ONCE=PATH:K``
kills the worker at its K-th generator call unless PATH exists (and creates PATH first), so
that the next worker to run the theorem gets through. ``TARNWICK_TEST_BLOCK=PATH:K`` puts a
non-empty directory at PATH at the K-th generator call, where no file can be written or removed.
"""

import os
import signal
import time

from tarnwick.runner.factories import HeuristicGeneratorFactory, PropositionalEnvFactory


class MisbehavingGenerator:
    def __init__(self):
        self.inner = HeuristicGeneratorFactory()()
        self.slow = float(os.environ.get("TARNWICK_TEST_SLOW", "0") or 0)
        self.calls = 0

    def reseed(self, seed):
        self.inner.reseed(seed)

    def _check(self, texts):
        if self.slow:
            time.sleep(self.slow)
        self.calls += 1
        die_once = os.environ.get("TARNWICK_TEST_DIE_ONCE")
        if die_once:
            path, _, k = die_once.rpartition(":")
            if self.calls >= int(k) and not os.path.exists(path):
                open(path, "w").close()
                os.kill(os.getpid(), signal.SIGKILL)
        block = os.environ.get("TARNWICK_TEST_BLOCK")
        if block:
            path, _, k = block.rpartition(":")
            if self.calls == int(k):
                if os.path.lexists(path) and not os.path.isdir(path):
                    os.unlink(path)
                os.makedirs(os.path.join(path, "in the way"), exist_ok=True)
        for text in texts:
            if "crash" in text:
                os._exit(3)
            if "killme" in text:
                os.kill(os.getpid(), signal.SIGKILL)
            if "hang" in text:
                time.sleep(3600)
            if "oops" in text:
                raise TypeError("the generator cannot read this state")

    def generate_tactics(self, state_str, n=1):
        self._check([state_str])
        return self.inner.generate_tactics(state_str, n)

    def generate_tactics_with_probs(self, state_str, n=8):
        self._check([state_str])
        return self.inner.generate_tactics_with_probs(state_str, n)

    def generate_tactics_with_probs_batch(self, state_strs, n=8):
        self._check(state_strs)
        return self.inner.generate_tactics_with_probs_batch(state_strs, n)


def misbehaving_generator():
    return MisbehavingGenerator()


def failing_generator():
    raise RuntimeError("no model here")


class PickyEnvFactory(PropositionalEnvFactory):
    def __call__(self, task):
        if task.name.startswith("bad_"):
            raise ConnectionError(f"cannot start {task.name}")
        return super().__call__(task)


_RIGS = {}


class RigLeanEnvFactory:
    """LeanDojo environments on the fake Lean rig (tarnwick.lean.fake), which is started once in
    each process that uses this factory (a worker process too) and stays up while it lives."""

    def __init__(self, root, **options):
        self.root, self.options = str(root), options

    def __call__(self, task):
        from tarnwick.lean.fake import FakeLean
        from tarnwick.runner.factories import LeanEnvFactory
        if self.root not in _RIGS:
            _RIGS[self.root] = FakeLean(self.root).start()
        return LeanEnvFactory(**self.options)(task)

    def __repr__(self):
        return f"RigLeanEnvFactory({self.root!r}, **{self.options!r})"


class CountingGeneratorFactory:
    """The heuristic generator; each call (one per worker) appends the process id to a file."""

    def __init__(self, log):
        self.log = str(log)

    def __call__(self):
        from tarnwick.runner.factories import HeuristicGeneratorFactory
        with open(self.log, "a") as f:
            f.write(f"{os.getpid()}\n")
        return HeuristicGeneratorFactory()()

    def __repr__(self):
        return "CountingGeneratorFactory()"
