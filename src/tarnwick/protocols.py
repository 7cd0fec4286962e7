"""What the search asks of the objects it is given: the proof environment and the tactic generator.

The search classes (:class:`~tarnwick.MCTS_GuidedRollout`, :class:`~tarnwick.BestFirstSearch`) call
these methods by name and check nothing else, so any object with them will do; these protocols
say their shapes for type checkers and readers. Each is ``runtime_checkable``, so
``isinstance(obj, TacticGenerator)`` tells whether ``obj`` has the methods (not their signatures).

- :class:`ProofEnvironment`: ``run_tactic_stateless(state, tactic)`` runs one tactic from a state
  and answers one of LeanDojo's four result types (:data:`TacticResult`). It must not depend on
  what ran before: the search passes any state it was given, in any order.
- :class:`TacticGenerator`: the three generation methods, always called with the keyword ``n``
  (1 for ``generate_tactics``, the search's ``num_tactics_to_expand`` for the others).
- :class:`Reseedable`, :class:`Bindable`: the optional methods the runner calls where a generator
  has them: ``reseed(seed)`` before each theorem's attempt, ``bind(task)`` when a generator needs
  to know the theorem it works on (LeanDojo's provers take the theorem and its position).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterable, List, Protocol, Sequence, Tuple, Union, runtime_checkable

if TYPE_CHECKING:
    from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState

    from tarnwick.runner.tasks import Task

__all__ = ["ProofEnvironment", "TacticGenerator", "Reseedable", "Bindable", "TacticResult"]

#: What running a tactic answers: a new state, a finished proof, Lean's error, or a proof given up.
TacticResult = Union["TacticState", "ProofFinished", "LeanError", "ProofGivenUp"]


@runtime_checkable
class ProofEnvironment(Protocol):
    """Runs tactics on proof states (``tarnwick.prover.PropositionalEnv``, ``tarnwick.lean.DojoEnv``)."""

    def run_tactic_stateless(self, state: TacticState, tactic: str) -> TacticResult:
        """The result of running ``tactic`` from ``state``, whatever ran before."""
        ...


@runtime_checkable
class TacticGenerator(Protocol):
    """Proposes tactics for a state's text (``HeuristicTacticGenerator``, ``HFTacticGenerator``)."""

    def generate_tactics(self, state_str: str, n: int) -> Sequence[str]:
        """Up to ``n`` tactics for the state, best first (the rollout runs the first)."""
        ...

    def generate_tactics_with_probs(self, state_str: str, n: int) -> Iterable[Tuple[str, float]]:
        """Up to ``n`` (tactic, probability) pairs for the state."""
        ...

    def generate_tactics_with_probs_batch(self, state_strs: List[str], n: int) -> List[List[Tuple[str, float]]]:
        """One list of (tactic, probability) pairs per state text, in the order given."""
        ...


@runtime_checkable
class Reseedable(Protocol):
    """A generator whose sampling the runner reseeds before each attempt."""

    def reseed(self, seed: int) -> None: ...


@runtime_checkable
class Bindable(Protocol):
    """A generator told which theorem (a :class:`tarnwick.runner.tasks.Task`) it works on next."""

    def bind(self, task: Task) -> None: ...
