"""Two proof spaces of the same shape, one whose states merge and one whose states never do.

Both have `tactics` tactics t00, t01, ..., each usable once. In the *commuting* space the order
does not matter: a state is the set of tactics applied so far, its text their sorted names
("t01 t05"), so a state of k tactics is reached along k! paths and, past the first levels, most
outcomes of an expansion are states the graph already holds (same text, same state key: merged
into the node). Its *tree twin* has the same proposals and priors, but a state is the sequence
applied ("t05 t01"): the graph of a search is the commuting graph unfolded into a tree, and
nothing merges.

Nothing is ever proved: every tactic proposed gives a `TacticState` (a tactic used twice fails).
The generator proposes `proposals` of the unused tactics for an expansion, chosen and ordered by a
seeded hash of the SET of tactics applied, with priors summing to 1, and the first of them for a
rollout step. Like bench/synthetic.py, everything is a pure function of the parameters and is
cached on first use, so a warm-up search makes every state once and later searches pay for dict
lookups only.
"""

from __future__ import annotations

import tarnwick  # noqa: F401  (puts the LeanDojo stand-in on sys.path when needed)
from lean_dojo import LeanError, TacticState

from .synthetic import SpaceEnv, mix

ROOT_TEXT = "root"
USED_TWICE = LeanError("synthetic failure: tactic already used")
NOTHING_LEFT = "nothing_left"  # the rollout tactic of a state with every tactic used; it fails


class CommutingSpace:
    """Tactics that commute: a state is the set of tactics applied (see the module docstring)."""

    merging = True

    def __init__(self, tactics: int = 16, proposals: int = 8, seed: int = 0):
        if not 1 <= tactics <= 60:
            raise ValueError("tactics must be from 1 to 60")
        self.tactics, self.proposals, self.seed = tactics, proposals, seed
        width = max(2, len(str(tactics - 1)))
        self.names = [f"t{j:0{width}d}" for j in range(tactics)]
        self.index = {name: j for j, name in enumerate(self.names)}
        self.masks: dict[int, int] = {}  # state id -> set of tactics applied, as a bit mask
        self.by_text: dict[str, TacticState] = {}
        self.results: dict[tuple[int, str], object] = {}
        self.expansions: dict[str, list[tuple[str, float]]] = {}
        self.rollouts: dict[str, list[str]] = {}
        self.root = self._make(ROOT_TEXT, 0, 0)

    # ------------------------------------------------------------ states

    def _make(self, text: str, sid: int, mask: int) -> TacticState:
        state = self.by_text[text] = TacticState(text, sid)
        self.masks[sid] = mask
        return state

    def text_of(self, mask: int) -> str:
        return " ".join(self.names[j] for j in range(self.tactics) if mask >> j & 1) or ROOT_TEXT

    def mask_of_text(self, text: str) -> int:
        if text == ROOT_TEXT:
            return 0
        mask = 0
        for name in text.split():
            mask |= 1 << self.index[name]
        return mask

    def next_state(self, state, j: int) -> TacticState:
        """The state after tactic j, which is not in `state` yet."""
        mask = self.masks[state.id] | 1 << j
        text = self.text_of(mask)
        found = self.by_text.get(text)
        return found if found is not None else self._make(text, mask, mask)

    def outcome(self, state, tactic: str):
        j = self.index.get(tactic)
        if j is None or self.masks[state.id] >> j & 1:
            return USED_TWICE
        return self.next_state(state, j)

    # ------------------------------------------------------------ proposals

    def order(self, mask: int) -> list[tuple[int, int]]:
        """The unused tactics of a set as (hash, tactic index), in the generator's order."""
        salt = mix(self.seed ^ 0xC0FFEE)
        return sorted((mix((mask << 6 | j) ^ salt), j) for j in range(self.tactics) if not mask >> j & 1)

    def proposals_for(self, text: str) -> list[tuple[str, float]]:
        chosen = self.order(self.mask_of_text(text))[:self.proposals]
        weights = [(h >> 20) % 1000 + 50 for h, _ in chosen]
        total = sum(weights)
        return [(self.names[j], w / total) for (_, j), w in zip(chosen, weights)]

    def rollout_for(self, text: str) -> list[str]:
        chosen = self.order(self.mask_of_text(text))
        return [self.names[chosen[0][1]]] if chosen else [NOTHING_LEFT]

    def env(self) -> SpaceEnv:
        return SpaceEnv(self)

    def generator(self) -> SpaceGenerator:
        return SpaceGenerator(self)


class TreeTwinSpace(CommutingSpace):
    """The same tactics, proposals and priors, but a state is the sequence of tactics applied,
    so no two paths lead to one state. State ids number the states in the order they are made."""

    merging = False

    def next_state(self, state, j: int) -> TacticState:
        name = self.names[j]
        text = name if state.pp == ROOT_TEXT else f"{state.pp} {name}"
        found = self.by_text.get(text)
        if found is not None:
            return found
        return self._make(text, len(self.masks), self.masks[state.id] | 1 << j)


SPACES = {"commuting": CommutingSpace, "tree twin": TreeTwinSpace}


class SpaceGenerator:
    """The generator of either space: its answers are cached by state text."""

    def __init__(self, space: CommutingSpace):
        self.space = space
        self.expansions = space.expansions
        self.rollouts = space.rollouts

    def _expansion(self, state_str):
        p = self.expansions.get(state_str)
        if p is None:
            p = self.expansions[state_str] = self.space.proposals_for(state_str)
        return p

    def generate_tactics_with_probs(self, state_str, n):
        p = self.expansions.get(state_str)
        return p if p is not None else self._expansion(state_str)

    def generate_tactics_with_probs_batch(self, state_strs, n):
        return [self._expansion(s) for s in state_strs]

    def generate_tactics(self, state_str, n):
        r = self.rollouts.get(state_str)
        if r is None:
            r = self.rollouts[state_str] = self.space.rollout_for(state_str)
        return r


def graph_nodes(root) -> list:
    """Every node reachable from `root` through `children`, each once."""
    seen = {id(root)}
    order = [root]
    for node in order:
        for child in node.children or ():
            if id(child) not in seen:
                seen.add(id(child))
                order.append(child)
    return order


def merge_counts(root) -> tuple[int, int, int]:
    """(nodes, nodes with several parents, links beyond the first) of the graph below `root`."""
    nodes = graph_nodes(root)
    merged = extra = 0
    for node in nodes:
        n = len(node.parents or ())
        if n > 1:
            merged += 1
            extra += n - 1
    return len(nodes), merged, extra
