"""A heuristic tactic generator for propositional goals, standing in for a language model.

It reads the first goal of a state's text (as Lean prints it), lists the tactics that fit the
goal's shape and hypotheses, and gives each a score: steps that close the goal score highest,
then steps that lose nothing (``intro``, ``constructor`` on ∧ and ↔, taking ∧ ∨ ↔ hypotheses
apart), then the guesses (``left``/``right``, ``apply``, ``exfalso``, ``by_cases``). Scores become
probabilities with some mass held back for "anything else", so the probabilities of a list sum
to less than 1.

Randomness comes from a ``random.Random(seed)`` owned by the generator: the same seed and the
same sequence of calls give the same answers. The generator is picklable.
"""

from __future__ import annotations

import math
import random
from functools import lru_cache
from typing import Dict, List, Optional, Sequence, Set, Tuple

from .goals import Goal, GoalTextError, parse_goals
from .logic import FALSE, And, Bot, Formula, Iff, Imp, Not, Or, Top, Var, defeq, is_identifier
from .tactics import unfold_top

__all__ = ["HeuristicTacticGenerator", "propose"]

_HELD_BACK = 0.05  # probability left for tactics the heuristic does not list
_FALLBACK = (("assumption", 1.0), ("trivial", 0.5), ("contradiction", 0.5))


def _stem(f: Formula) -> str:
    """A conventional hypothesis name for a proof of ``f``: hp for p, hnp for ¬p, hpq for
    p → q, p ∧ q, p ∨ q or p ↔ q, else h."""
    if isinstance(f, Var):
        stem = "h" + f.name
    elif isinstance(f, Not) and isinstance(f.arg, Var):
        stem = "hn" + f.arg.name
    elif isinstance(f, (And, Or, Imp, Iff)) and isinstance(f.left, Var) and isinstance(f.right, Var):
        stem = "h" + f.left.name + f.right.name
    else:
        stem = "h"
    return stem if is_identifier(stem) else "h"


class _Names:
    """Hands out hypothesis names that are not in use in a goal (nor handed out already)."""

    def __init__(self, goal: Goal):
        self.taken: Set[str] = goal.names_in_use()

    def fresh(self, f: Formula) -> str:
        stem = _stem(f)
        name, k = stem, 1
        while name in self.taken:
            name, k = f"{stem}{k}", k + 1
        self.taken.add(name)
        return name


def _conclusions(f: Formula) -> List[Tuple[List[Formula], Formula]]:
    """(premises, conclusion) for each way of reading ``f`` as A₁ → … → Aₖ → C with k ≥ 1."""
    out, premises, g = [], [], unfold_top(f)
    while isinstance(g, Imp):
        premises = premises + [g.left]
        out.append((premises, g.right))
        g = unfold_top(g.right)
    return out


def propose(goal: Goal) -> List[Tuple[str, float]]:
    """Tactics for ``goal`` with heuristic scores (higher is better), best first."""
    scores: Dict[str, float] = {}

    def add(tactic: str, score: float) -> None:
        scores[tactic] = max(score, scores.get(tactic, 0.0))

    target, hyps = goal.target, goal.hyps
    named = [h for h in hyps if h.accessible]
    facts = [h.formula for h in hyps]

    def known(f: Formula) -> Optional[str]:
        """A name for a hypothesis proving ``f``, '' when only an inaccessible one does."""
        for h in reversed(hyps):
            if defeq(h.formula, f):
                return h.name if h.accessible else ""
        return None

    # Steps that close the goal.
    closing = known(target)
    if closing:
        add(f"exact {closing}", 20)
    elif closing == "":
        add("assumption", 20)
    if isinstance(target, Top) or (isinstance(target, Iff) and defeq(target.left, target.right)):
        add("trivial", 20)
    if any(isinstance(f, Bot) for f in facts) or any(
            isinstance(unfold_top(f), Imp) and unfold_top(f).right == FALSE and known(unfold_top(f).left) is not None
            for f in facts):
        add("contradiction", 18)
    if isinstance(target, And) and known(target.left) and known(target.right):
        add(f"exact ⟨{known(target.left)}, {known(target.right)}⟩", 15)

    # Steps that lose nothing.
    names = _Names(goal)
    arrow = unfold_top(target)
    if isinstance(arrow, Imp):
        add(f"intro {names.fresh(arrow.left)}", 10)
    if isinstance(target, (And, Iff)):
        add("constructor", 8)
    for h in named:
        f = h.formula
        if isinstance(f, And):
            add(f"rcases {h.name} with ⟨{names.fresh(f.left)}, {names.fresh(f.right)}⟩", 9)
        elif isinstance(f, Iff):
            add(f"rcases {h.name} with ⟨{names.fresh(Imp(f.left, f.right))}, {names.fresh(Imp(f.right, f.left))}⟩", 4)
        elif isinstance(f, Or):
            add(f"rcases {h.name} with {names.fresh(f.left)} | {names.fresh(f.right)}", 5)

    # Guesses.
    if isinstance(target, Or):
        for side, part in (("left", target.left), ("right", target.right)):
            add(side, 8 if known(part) is not None or isinstance(part, Top) else 2)
    ends_in_false = False
    for h in named:
        for premises, conclusion in _conclusions(h.formula):
            if defeq(conclusion, target):
                present = [known(p) for p in premises]
                if all(present):
                    add(f"exact {h.name} " + " ".join(present), 15)
                else:
                    add(f"apply {h.name}", 5 if len(premises) == 1 else 4)
            if conclusion == FALSE:
                ends_in_false = True
        forward = _conclusions(h.formula)[:1]
        for premises, conclusion in forward:  # modus ponens, when the premise is at hand
            premise = known(premises[0])
            if premise and known(conclusion) is None:
                add(f"have {names.fresh(conclusion)} := {h.name} {premise}", 6)
    if not isinstance(target, Bot):
        add("exfalso", 2 if ends_in_false else 0.3)
    stuck = not scores or max(scores.values()) < 5
    for p in goal.props:
        v = Var(p)
        if known(v) is None and known(Not(v)) is None:
            add(f"by_cases {names.fresh(v)} : {p}", 3 if stuck else 1)
    return sorted(scores.items(), key=lambda item: (-item[1], item[0]))


@lru_cache(maxsize=1 << 14)
def _candidates(state_str: str) -> Tuple[Tuple[str, float], ...]:
    try:
        goals = parse_goals(state_str)
    except GoalTextError:
        return _FALLBACK  # a state this prover cannot read: only tactics that need no reading
    if not goals:
        return ()
    return tuple(propose(goals[0])) or _FALLBACK


class HeuristicTacticGenerator:
    """Proposes tactics for a propositional proof state, given its text.

    ``noise`` is the spread of the random factor applied to scores (0 makes the probabilities
    deterministic); ``temperature`` flattens (above 1) or sharpens (below 1) the sampling done
    by :meth:`generate_tactics`.
    """

    def __init__(self, seed: int = 0, noise: float = 0.25, temperature: float = 0.5):
        if noise < 0 or temperature <= 0:
            raise ValueError("noise must be >= 0 and temperature > 0")
        self.seed = seed
        self.noise = noise
        self.temperature = temperature
        self.rng = random.Random(seed)

    @staticmethod
    def _check(state_str: str, n: int) -> None:
        if not isinstance(state_str, str):
            raise TypeError(f"the state must be given as its text, not {type(state_str).__name__}")
        if not isinstance(n, int) or n < 0:
            raise ValueError(f"n must be a non-negative integer, not {n!r}")

    def generate_tactics(self, state_str: str, n: int = 1) -> List[str]:
        """``n`` distinct tactics drawn at random, each in proportion to its score (the
        first is the one a rollout runs)."""
        self._check(state_str, n)
        cands = _candidates(state_str)
        # Gumbel top-k: sorting by log-score plus Gumbel noise samples without replacement.
        keyed = [(math.log(score) / self.temperature - math.log(-math.log(max(self.rng.random(), 1e-300))), tactic)
                 for tactic, score in cands]
        keyed.sort(key=lambda kt: -kt[0])
        return [tactic for _, tactic in keyed[:n]]

    def generate_tactics_with_probs(self, state_str: str, n: int = 8) -> List[Tuple[str, float]]:
        """Up to ``n`` (tactic, probability) pairs, most likely first."""
        self._check(state_str, n)
        cands = _candidates(state_str)
        jittered = [(tactic, score * math.exp(self.noise * self.rng.gauss(0.0, 1.0))) for tactic, score in cands]
        total = math.fsum(s for _, s in jittered) / (1.0 - _HELD_BACK)
        ranked = sorted(jittered, key=lambda ts: -ts[1])[:n]
        return [(tactic, s / total) for tactic, s in ranked]

    def generate_tactics_with_probs_batch(self, state_strs: Sequence[str], n: int = 8) -> List[List[Tuple[str, float]]]:
        """:meth:`generate_tactics_with_probs` for each text, in order."""
        return [self.generate_tactics_with_probs(s, n=n) for s in state_strs]

    def __repr__(self) -> str:
        return f"HeuristicTacticGenerator(seed={self.seed!r}, noise={self.noise!r}, temperature={self.temperature!r})"
