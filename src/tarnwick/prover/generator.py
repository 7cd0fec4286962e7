"""A heuristic tactic generator for propositional goals, standing in for a language model.

It reads the first goal of a state's text (as Lean prints it), lists the tactics that fit the
goal's shape and hypotheses, and gives each a score: steps that close the goal score highest,
then steps that lose nothing (``intro``, ``constructor`` on ∧ and ↔, taking ∧ ∨ ↔ hypotheses
apart, a case split on the proposition that settles most), then the guesses (``left``/``right``,
``apply``, ``exfalso``, other case splits). The lists proposed for expansions always keep a step
that closes the goal or a case split, which makes them complete for classical tautologies. Scores become
probabilities with some mass held back for "anything else", so the probabilities of a list sum
to less than 1.

Randomness comes from a ``random.Random(seed)`` owned by the generator: the same seed and the
same sequence of calls give the same answers. The generator is picklable.
"""

from __future__ import annotations

import math
import random
from functools import lru_cache
from typing import Dict, Iterator, List, Optional, Sequence, Set, Tuple, cast

from .goals import Goal, GoalTextError, parse_goals
from .logic import (
    FALSE, And, Bot, Formula, Iff, Imp, Not, Or, Top, Var, defeq, is_identifier, iter_nodes, partial_value,
    unfold_not,
)
from .tactics import decided_atoms, simp_all_closes, unfold_top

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


def _conclusions(f: Formula) -> Iterator[Tuple[Sequence[Formula], Formula]]:
    """(premises, conclusion) for each way of reading ``f`` as A₁ → … → Aₖ → C with k ≥ 1.

    The premises are one growing list: copy it to keep it past the next step."""
    premises: List[Formula] = []
    g = unfold_top(f)
    while isinstance(g, Imp):
        premises.append(g.left)
        yield premises, g.right
        g = unfold_top(g.right)


_SPLIT_CANDIDATES = 4  # atoms weighed for the case split, the most frequent first


def _split_atom(goal: Goal, known: Dict[str, bool]) -> Optional[str]:
    """The undecided proposition to split on: the one whose cases ``simp_all`` closes most often
    at once, then the one that occurs most often, then the first."""
    counts: Dict[str, int] = {}
    for f in [h.formula for h in goal.hyps] + [goal.target]:
        for node in iter_nodes(f):
            if isinstance(node, Var) and node.name not in known:
                counts[node.name] = counts.get(node.name, 0) + 1
    if not counts:
        return None
    order = {name: i for i, name in enumerate(counts)}
    ranked = sorted(counts, key=lambda name: (-counts[name], order[name]))[:_SPLIT_CANDIDATES]
    formulas = [h.formula for h in goal.hyps]

    def closed_cases(name: str) -> int:
        closed = 0
        for value in (True, False):
            trial = dict(known, **{name: value})
            if partial_value(goal.target, trial) is True or any(partial_value(f, trial) is False for f in formulas):
                closed += 1
        return closed

    return max(ranked, key=lambda name: (closed_cases(name), counts[name], -order[name]))


def propose(goal: Goal) -> List[Tuple[str, float]]:
    """Tactics for ``goal`` with heuristic scores (higher is better), best first."""
    return list(_propose(goal)[0])


def _propose(goal: Goal) -> Tuple[List[Tuple[str, float]], Optional[str]]:
    """The scored tactics, best first, and the one that keeps the proposals complete: a step
    that closes the goal when there is one, else a case split on an undecided proposition. By
    splitting until the hypotheses decide every proposition, after which ``simp_all`` closes
    any goal that is classically true, these steps alone prove every tautology."""
    scores: Dict[str, float] = {}

    def add(tactic: str, score: float) -> None:
        scores[tactic] = max(score, scores.get(tactic, 0.0))

    target, hyps = goal.target, goal.hyps
    named = [h for h in hyps if h.accessible]
    facts = [h.formula for h in hyps]

    proofs: Dict[Formula, str] = {}  # by the formula with negations unfolded; the newest wins
    for h in hyps:
        proofs[unfold_not(h.formula)] = h.name if h.accessible else ""

    def known(f: Formula) -> Optional[str]:
        """A name for a hypothesis proving ``f``, '' when only an inaccessible one does."""
        return proofs.get(unfold_not(f))

    # Steps that close the goal.
    closing = known(target)
    if closing:
        add(f"exact {closing}", 20)
    elif closing == "":
        add("assumption", 20)
    if isinstance(target, Top) or (isinstance(target, Iff) and defeq(target.left, target.right)):
        add("trivial", 20)
    if any(isinstance(f, Bot) for f in facts) or any(
            isinstance(arrow := unfold_top(f), Imp) and arrow.right == FALSE and known(arrow.left) is not None
            for f in facts):
        add("contradiction", 18)
    if isinstance(target, And) and known(target.left) and known(target.right):
        add(f"exact ⟨{known(target.left)}, {known(target.right)}⟩", 15)
    decided = decided_atoms(goal)
    closers = [t for t in scores]
    if simp_all_closes(goal, decided):
        # below the steps that name the reason (exact, contradiction), above the rest: taking
        # the closing step at once keeps rollouts short, which makes the search much stronger
        add("simp_all", 14)
        closers.append("simp_all")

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
        first = True
        for premises, conclusion in _conclusions(h.formula):
            if defeq(conclusion, target):
                present = [known(p) for p in premises]
                if all(present):
                    add(f"exact {h.name} " + " ".join(cast(List[str], present)), 15)
                else:
                    add(f"apply {h.name}", 5 if len(premises) == 1 else 4)
            if conclusion == FALSE:
                ends_in_false = True
            if first:  # modus ponens, when the premise is at hand
                first = False
                premise = known(premises[0])
                if premise and known(conclusion) is None:
                    add(f"have {names.fresh(conclusion)} := {h.name} {premise}", 6)
    if not isinstance(target, Bot):
        add("exfalso", 2 if ends_in_false else 0.3)

    # Case splits: the chosen one ranks among the steps that lose nothing, the others low.
    complete = max(closers, key=lambda t: scores[t]) if closers else None
    split = _split_atom(goal, decided or {}) if decided is not None else None
    if split is not None:
        stuck = max(scores.values(), default=0) < 5
        for p in goal.props:
            v = Var(p)
            if p in (decided or {}) or known(v) is not None or known(Not(v)) is not None:
                continue
            add(f"by_cases {names.fresh(v)} : {p}", 3 if stuck else 1)
        tactic = next(t for t in scores if t.startswith("by_cases ") and t.endswith(f" : {split}"))
        # Taking an equivalence apart doubles the work that splits do once for both
        # directions, so there the split ranks above constructor and intro.
        add(tactic, 12 if isinstance(target, Iff) else 7)
        if complete is None:
            complete = tactic
    ranked = sorted(scores.items(), key=lambda item: (-item[1], item[0]))
    return ranked, complete


def _candidates(state_str: str) -> Tuple[Tuple[str, float], ...]:
    """The scored tactics for a state's text, best first."""
    return _analysis(state_str)[0]


@lru_cache(maxsize=1 << 14)
def _analysis(state_str: str) -> Tuple[Tuple[Tuple[str, float], ...], Optional[str]]:
    """The scored tactics and the step that keeps the proposals complete (see _propose)."""
    try:
        goals = parse_goals(state_str)
    except GoalTextError:
        return _FALLBACK, None  # a state this prover cannot read: only tactics that need no reading
    if not goals:
        return (), None
    ranked, complete = _propose(goals[0])
    return (tuple(ranked), complete) if ranked else (_FALLBACK, None)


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

    def reseed(self, seed: int) -> None:
        """Starts the generator's random stream afresh from ``seed`` (as if made with it)."""
        self.seed = seed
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
        cands, _ = _analysis(state_str)
        # Gumbel top-k: sorting by log-score plus Gumbel noise samples without replacement.
        keyed = [(math.log(score) / self.temperature - math.log(-math.log(max(self.rng.random(), 1e-300))), tactic)
                 for tactic, score in cands]
        keyed.sort(key=lambda kt: -kt[0])
        return [tactic for _, tactic in keyed[:n]]

    def generate_tactics_with_probs(self, state_str: str, n: int = 8) -> List[Tuple[str, float]]:
        """Up to ``n`` (tactic, probability) pairs, most likely first. For ``n`` ≥ 2 the list
        always holds a step that closes the goal or a case split on an undecided proposition, so
        the steps proposed for expansions prove every classical tautology."""
        self._check(state_str, n)
        cands, complete = _analysis(state_str)
        jittered = [(tactic, score * math.exp(self.noise * self.rng.gauss(0.0, 1.0))) for tactic, score in cands]
        total = math.fsum(s for _, s in jittered) / (1.0 - _HELD_BACK)
        ranked = sorted(jittered, key=lambda ts: -ts[1])
        chosen = ranked[:n]
        if n >= 2 and complete is not None and all(tactic != complete for tactic, _ in chosen):
            chosen[-1] = next(ts for ts in ranked if ts[0] == complete)
            chosen.sort(key=lambda ts: -ts[1])
        return [(tactic, s / total) for tactic, s in chosen]

    def generate_tactics_with_probs_batch(self, state_strs: Sequence[str], n: int = 8) -> List[List[Tuple[str, float]]]:
        """:meth:`generate_tactics_with_probs` for each text, in order."""
        return [self.generate_tactics_with_probs(s, n=n) for s in state_strs]

    def __repr__(self) -> str:
        return f"HeuristicTacticGenerator(seed={self.seed!r}, noise={self.noise!r}, temperature={self.temperature!r})"
