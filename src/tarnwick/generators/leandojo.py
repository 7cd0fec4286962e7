"""Use a tactic generator written for LeanDojo's best-first prover as this search's generator.

Such generators answer ``generate(state, file_path, theorem_full_name, theorem_pos,
num_samples)`` with ``(tactic, log-probability)`` pairs, from a plain method or an ``async``
one. They want to know the theorem being proved (retrieval of premises uses its file and
position); the search only passes state texts, so the adapter is bound to one theorem. The
runner binds it to each theorem before its search (:meth:`LeanDojoGeneratorAdapter.bind`).
"""

from __future__ import annotations

import asyncio
import inspect
import math
import os
import threading
from pathlib import Path
from typing import Any, Iterable, List, Optional, Sequence, Tuple

__all__ = ["LeanDojoGeneratorAdapter"]


class _LoopThread:
    """One event loop on a daemon thread per process, where coroutines of async generators run.

    A single long-lived loop (rather than a loop per call) lets generators keep loop-bound
    resources, such as an inference engine's client, from one call to the next, and it works
    whether or not the calling thread already runs a loop of its own.
    """

    _lock = threading.Lock()
    _loop: Optional[asyncio.AbstractEventLoop] = None
    _pid: Optional[int] = None

    @classmethod
    def run(cls, awaitable):
        loop = cls._get()
        if _running_loop() is loop:
            raise RuntimeError("an async LeanDojo generator was called from its own event loop thread")
        return asyncio.run_coroutine_threadsafe(_await(awaitable), loop).result()

    @classmethod
    def _get(cls) -> asyncio.AbstractEventLoop:
        with cls._lock:
            if cls._loop is None or cls._pid != os.getpid():  # a forked child has no such thread
                loop = asyncio.new_event_loop()
                thread = threading.Thread(target=loop.run_forever, name="tarnwick-generator-loop",
                                          daemon=True)
                thread.start()
                cls._loop, cls._pid = loop, os.getpid()
            return cls._loop


def _running_loop():
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


async def _await(awaitable):
    return await awaitable


async def _gather(awaitables):
    return await asyncio.gather(*awaitables)


def _position(start) -> Any:
    line, column = start
    try:
        from lean_dojo import Pos
    except ImportError:  # the stand-in has no Pos
        return (line, column)
    return Pos(line, column)


class LeanDojoGeneratorAdapter:
    """Wraps ``generator`` (anything with LeanDojo's ``generate``) for one theorem.

    ``theorem`` is a LeanDojo ``Theorem`` (its ``file_path`` and ``full_name`` are passed on) or
    None; ``file_path`` and ``theorem_full_name`` given by keyword override it, and
    ``theorem_pos`` (a ``Pos``) is passed as it is. :meth:`for_theorem` binds the same generator
    to another theorem.

    Log-probabilities become probabilities by ``exp``, and every answer is ordered best first.
    A log-probability above 0 counts as probability 1 (it keeps its place in the order), and
    one that is NaN as probability 0, ranked after all others.
    Calls for the states of one batch run concurrently when ``generate`` is ``async`` (on one
    event loop kept for the process), one after another when it is not.
    """

    def __init__(self, generator: Any, theorem: Any = None, theorem_pos: Any = None, *,
                 file_path: Any = None, theorem_full_name: Optional[str] = None):
        if not callable(getattr(generator, "generate", None)):
            raise TypeError(f"{type(generator).__name__} has no generate(state, file_path, "
                            "theorem_full_name, theorem_pos, num_samples) method")
        if theorem is not None:
            file_path = theorem.file_path if file_path is None else file_path
            theorem_full_name = theorem.full_name if theorem_full_name is None else theorem_full_name
        self.generator = generator
        self.theorem = theorem
        self.file_path = file_path
        self.theorem_full_name = theorem_full_name
        self.theorem_pos = theorem_pos

    def for_theorem(self, theorem: Any = None, theorem_pos: Any = None, **names) -> "LeanDojoGeneratorAdapter":
        """The same generator bound to another theorem."""
        return type(self)(self.generator, theorem, theorem_pos, **names)

    def bind(self, task: Any) -> None:
        """Bind this adapter, in place, to the theorem a runner is about to prove.

        ``task`` is a :class:`tarnwick.runner.Task`: a Lean theorem gives its ``file_path`` (as
        a ``Path``, as LeanDojo's ``Theorem`` has it), its ``full_name`` and its ``start`` (as
        LeanDojo's ``Pos`` where LeanDojo is installed, a ``(line, column)`` pair where it is
        not; None when the task has none). Any other theorem gives its name and no file.
        """
        file_path = getattr(task, "file_path", None)
        start = getattr(task, "start", None)
        self.theorem = task
        self.file_path = Path(file_path) if file_path is not None else None
        self.theorem_full_name = getattr(task, "full_name", None) or getattr(task, "name", None)
        self.theorem_pos = None if start is None else _position(start)

    def __repr__(self) -> str:
        return (f"LeanDojoGeneratorAdapter({self.generator!r}, theorem_full_name={self.theorem_full_name!r}, "
                f"file_path={self.file_path!r}, theorem_pos={self.theorem_pos!r})")

    # ------------------------------------------------------------------ calls

    def _call(self, state_str: str, n: int):
        if not isinstance(state_str, str):
            raise TypeError(f"a state must be given as its text, not {type(state_str).__name__}")
        if isinstance(n, bool) or not isinstance(n, int) or n < 0:
            raise ValueError(f"n must be a non-negative integer, not {n!r}")
        return self.generator.generate(state=state_str, file_path=self.file_path,
                                       theorem_full_name=self.theorem_full_name,
                                       theorem_pos=self.theorem_pos, num_samples=n)

    def _answers(self, state_strs: Sequence[str], n: int) -> List[Any]:
        answers: List[Any] = []
        try:
            for s in state_strs:
                answers.append(self._call(s, n))
        except BaseException:
            for a in answers:  # coroutines made before the failure would warn as never awaited
                if inspect.iscoroutine(a):
                    a.close()
            raise
        pending = [i for i, a in enumerate(answers) if inspect.isawaitable(a)]
        if pending:
            done = _LoopThread.run(_gather([answers[i] for i in pending]))
            for i, a in zip(pending, done):
                answers[i] = a
        return answers

    @staticmethod
    def _ranked(answer: Iterable[Tuple[str, Any]]) -> List[Tuple[str, float]]:
        pairs = []
        for pair in answer:
            tactic, logprob = pair
            pairs.append((tactic, float(logprob)))
        # Best first, NaN last; stable: equal log-probabilities keep their order.
        pairs.sort(key=lambda p: (math.isnan(p[1]), -p[1] if not math.isnan(p[1]) else 0.0))
        return pairs

    @staticmethod
    def _probability(logprob: float) -> float:
        """``exp(logprob)`` as a probability: 1 for a log-probability above 0 (which would
        overflow from 710 on), 0 for NaN."""
        if math.isnan(logprob):
            return 0.0
        return math.exp(min(logprob, 0.0))

    def generate_tactics_with_probs(self, state_str: str, n: int = 8) -> List[Tuple[str, float]]:
        """The generator's ``n`` samples for the state text as (tactic, probability), best first."""
        return [(t, self._probability(lp)) for t, lp in self._ranked(self._answers([state_str], n)[0])]

    def generate_tactics_with_probs_batch(self, state_strs: Iterable[str], n: int = 8) -> List[List[Tuple[str, float]]]:
        """:meth:`generate_tactics_with_probs` for every text, in order (concurrently if async)."""
        return [[(t, self._probability(lp)) for t, lp in self._ranked(a)]
                for a in self._answers(list(state_strs), n)]

    def generate_tactics(self, state_str: str, n: int = 1) -> List[str]:
        """The generator's tactics for the state text, most likely first (a rollout runs the first)."""
        return [t for t, _ in self._ranked(self._answers([state_str], n)[0])]
