"""A plain best-first proof search: the baseline to compare the guided-rollout search with.

Every proof state found is scored by the cumulative log-probability of the tactics that lead to
it from the root (the sum of the logarithms of the generator's probabilities along the path),
optionally divided by a power of the path's length. The best state of the frontier is expanded:
the generator's top ``num_tactics_to_expand`` tactics for it are run, and each unfinished state
that results joins the frontier. There are no rollouts and no values: the first tactic that
finishes the proof ends the search.

Equal states (same state key as the guided-rollout search: the text of an unfinished state) are
merged: a state met again is not added twice, and a state not yet expanded moves to the better
of the paths found to it. With ``batch_size`` above 1 each round expands up to that many of the
best states, with one call of the generator's ``generate_tactics_with_probs_batch``.

A per-search cache from (state text, tactic) to the environment's answer answers a pair already
run without asking the environment again; such answers count as ``cache_hits``, not as tactic
runs.

The search keeps its frontier in the object, so a search that stopped on a budget goes on with
``search(resume=True)``, also after the object was pickled (the runner's checkpoints).
"""

from __future__ import annotations

import functools
import heapq
import math
import time
from typing import Any, Callable, List, NamedTuple, Optional, Tuple, Union, cast

import tarnwick  # noqa: F401  (makes `import lean_dojo` work)
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState

__all__ = ["BestFirstSearch", "make_result", "result_type"]


# The fields of a search result: its sequence (what a tuple of it holds), then those readable by
# name only. A search base without a SearchResult of its own (one compiled by Cython keeps its own
# loop) gets a plain one with the same names.
class PlainSearchResult(NamedTuple):
    outcome: str
    proof: list
    iterations: int
    nodes: int
    tactic_runs: int
    generator_calls: int
    elapsed: float
    cache_hits: int
    shortening_runs: int
    replayed: Optional[bool]


_MISS = object()  # what the tactic cache holds for a run it has not seen
RESULT_FIELDS = PlainSearchResult._fields[:7]
NAMED_FIELDS = PlainSearchResult._fields[7:]


def result_type():
    """The search base's ``SearchResult``, or :data:`PlainSearchResult` on a base without one."""
    try:
        from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import SearchResult
    except ImportError:
        return PlainSearchResult
    return SearchResult


def make_result(outcome: str, proof: list, **counts) -> Any:
    """A search result (:func:`result_type`) from its fields by name; counts not given are 0, and
    ``replayed`` is None (this search does not replay its proofs: they are the tactics it ran).

    Every search result of this module is made here, so that fields the base's result gains
    are filled in one place."""
    SearchResult, fields, known = _result_layout()
    unknown = set(counts) - known
    if unknown:
        raise TypeError(f"SearchResult has no field {', '.join(sorted(unknown))}")
    values: dict = dict({"replayed": None}, **counts, outcome=outcome, proof=proof)
    items: List[Any] = [values.get(name, 0) for name in fields]
    return SearchResult(*items) if SearchResult is PlainSearchResult else SearchResult(items)


@functools.lru_cache(maxsize=None)
def _result_layout() -> Tuple[Any, Tuple[str, ...], frozenset]:
    """The result type, the fields it is made from in order, and the counts make_result takes."""
    SearchResult = result_type()
    named = NAMED_FIELDS if SearchResult is PlainSearchResult else \
        tuple(n for n in NAMED_FIELDS if n not in SearchResult.__match_args__ and hasattr(SearchResult, n))
    fields = (RESULT_FIELDS if SearchResult is PlainSearchResult else SearchResult.__match_args__) + named
    # cache_hits is also kept on the search object, for a result that has no such field
    return SearchResult, fields, frozenset(fields) | {"cache_hits"}


def _log(prob) -> float:
    """The logarithm of a probability; a probability that is not above 0 (or NaN) scores -inf."""
    p = float(prob)
    return math.log(p) if p > 0 else -math.inf


class _Stop(Exception):
    """A budget ran out in the middle of a round."""

    def __init__(self, outcome: str):
        super().__init__(outcome)
        self.outcome = outcome


# The fields of a node: [state, parent index (-1 at the root), tactic from the parent,
# cumulative log-probability, depth, expanded, the generator's pairs while its expansion is
# unfinished (a round cut short by a budget keeps them, so going on asks the generator no
# second time)].
_STATE, _PARENT, _TACTIC, _LOGP, _DEPTH, _EXPANDED, _PENDING = range(7)


class BestFirstSearch:
    """Best-first search by cumulative log-probability.

    ``num_tactics_to_expand``: the tactics asked of the generator for each expanded state (k).
    ``batch_size``: states expanded per round (one batched generator call when above 1).
    ``max_tree_nodes``: the search stops with "out_of_nodes" once it holds this many nodes (the
    root and every result of a tactic run that was not merged into a state met before, failures
    included, as in the guided-rollout search). ``max_time``: seconds, 0 for no limit.
    ``length_normalization``: α in the score ``log-probability / depth**α``; 0 (the default)
    scores by the cumulative log-probability, 1 by its mean per tactic. ``cache_size``: most
    (state, tactic) answers kept, 0 for no cache. ``exploration_weight``, ``max_rollout_depth``
    and any other keyword are settings of the guided-rollout search: accepted and ignored, so
    that one set of options runs either search.
    """

    # Settings besides those of the guided-rollout search, for the runner and its checkpoints.
    extra_settings = ("length_normalization", "cache_size")

    def __init__(self, env: Any, transformer: Any, exploration_weight: float = 1.4142135,
                 max_tree_nodes: int = 10000, batch_size: int = 1, num_tactics_to_expand: int = 8,
                 max_rollout_depth: int = 30, max_time: float = 300.0, *,
                 length_normalization: float = 0.0, cache_size: int = 100_000, **ignored: Any):
        self.env = env
        self.transformer = transformer
        self.exploration_weight = float(exploration_weight)
        self.max_tree_nodes = int(max_tree_nodes)
        self.batch_size = int(batch_size)
        self.num_tactics_to_expand = int(num_tactics_to_expand)
        self.max_rollout_depth = int(max_rollout_depth)
        self.max_time = float(max_time)
        self.length_normalization = float(length_normalization)
        self.cache_size = int(cache_size)
        self._check_settings()
        self.theorem = None
        self.theorem_pos = None
        self._clear()

    def _check_settings(self) -> None:
        for name in ("max_tree_nodes", "batch_size", "num_tactics_to_expand"):
            if getattr(self, name) < 1:
                raise ValueError(f"{name} must be at least 1, not {getattr(self, name)}")
        if not self.max_time >= 0:
            raise ValueError(f"max_time must be 0 (no limit) or a number of seconds, not {self.max_time!r}")
        if not (self.length_normalization >= 0 and math.isfinite(self.length_normalization)):
            raise ValueError(f"length_normalization must be 0 or more, not {self.length_normalization!r}")
        if self.cache_size < 0:
            raise ValueError(f"cache_size must be 0 (no cache) or more, not {self.cache_size}")

    def _clear(self) -> None:
        self.nodes: List[list] = []      # see _STATE ... _PENDING
        self.seen_states: dict = {}      # state key -> node index
        self.frontier: List[tuple] = []  # heap of (-score, order, node index)
        self.node_count = 0
        self.cache: dict = {}            # (state text, tactic) -> answer, oldest first
        self.cache_hits = 0
        self._order = 0
        self._proof: Optional[list] = None
        self._dead = False               # the initial state was a failure

    # ------------------------------------------------------------------------------ keys

    def _get_state_key(self, state: Any) -> Any:
        """The key under which equal states merge: the text of an unfinished state; None (never
        merged) for finished, failed or abandoned proofs."""
        return state.pp if isinstance(state, TacticState) else None

    def _score(self, logp: float, depth: int) -> float:
        if self.length_normalization and depth > 0:
            return logp / depth ** self.length_normalization
        return logp

    # ------------------------------------------------------------------------------ search

    def search(self, initial_state: Any = None, theorem: Any = None, theorem_pos: Any = None, *,
               progress: Optional[Callable[[Any], Any]] = None, progress_interval: float = 0.1,
               resume: Union[bool, Any] = False, max_tactic_runs: int = 0, max_generator_calls: int = 0):
        """Searches for a proof from ``initial_state`` (a LeanDojo TacticState) until one is
        found, nothing is left to expand ("failed"), or a budget is spent: ``max_time``
        ("timeout"), ``max_tree_nodes`` ("out_of_nodes"), ``max_tactic_runs`` environment calls
        ("out_of_tactic_runs") or ``max_generator_calls`` ("out_of_generator_calls"), 0 meaning
        no limit. ``progress``, when given, is called about every ``progress_interval`` seconds
        with the statistics so far (outcome "running"). ``resume=True`` goes on from the
        object's frontier instead of starting afresh; ``resume`` may also be the earlier
        search's SearchResult, whose counts are then carried on. Returns a SearchResult."""
        if progress is not None and not callable(progress):
            raise TypeError(f"progress must be callable, not {type(progress).__name__}")
        for name, value in (("max_tactic_runs", max_tactic_runs), ("max_generator_calls", max_generator_calls)):
            if not isinstance(value, int) or value < 0:
                raise ValueError(f"{name} must be 0 (no limit) or a whole number of calls, not {value!r}")
        self._check_settings()
        earlier = {"iterations": 0, "tactic_runs": 0, "generator_calls": 0, "elapsed": 0.0, "cache_hits": 0}
        if resume is not False and resume is not None:
            if resume is not True:
                for name in earlier:  # a result rebuilt from its sequence (a checkpoint's) has None by name
                    earlier[name] = getattr(resume, name, None) or earlier[name]
            if not self.nodes:
                raise ValueError("nothing to resume: this search object has no search graph")
            if initial_state is not None and initial_state != self.nodes[0][_STATE]:
                raise ValueError("resume: initial_state is not the state at the root of the search graph")
        else:
            if initial_state is None:
                raise TypeError("search() missing required argument 'initial_state' (needed unless resume=True)")
            if not isinstance(initial_state, (TacticState, ProofFinished, LeanError, ProofGivenUp)):
                raise TypeError("search() needs a LeanDojo TacticState as initial_state (the theorem's initial "
                                f"proof state), not {type(initial_state).__name__}")
            self._start(initial_state)
        if not resume or theorem is not None:
            self.theorem = theorem
        if not resume or theorem_pos is not None:
            self.theorem_pos = theorem_pos

        run = _Run(self, earlier, max_tactic_runs, max_generator_calls)
        outcome = run.loop(progress, progress_interval)
        return run.result(outcome)

    def _start(self, state: Any) -> None:
        self._clear()
        self.nodes.append([state, -1, None, 0.0, 0, False, None])
        self.node_count = 1
        if isinstance(state, ProofFinished):
            self._proof = []
        elif isinstance(state, TacticState):
            key = self._get_state_key(state)
            if key is not None:
                self.seen_states[key] = 0
            self._push(0)
        else:
            self._dead = True

    def _push(self, index: int) -> None:
        node = self.nodes[index]
        self._order += 1
        heapq.heappush(self.frontier, (-self._score(node[_LOGP], node[_DEPTH]), self._order, index))

    def _pop(self, wanted: int) -> List[int]:
        """Up to ``wanted`` best states of the frontier not yet expanded (stale entries, left by
        a state that moved to a better path, are dropped)."""
        chosen: List[int] = []
        while self.frontier and len(chosen) < wanted:
            neg, _, index = heapq.heappop(self.frontier)
            node = self.nodes[index]
            if node[_EXPANDED] or -neg != self._score(node[_LOGP], node[_DEPTH]):
                continue
            chosen.append(index)
        return chosen

    def _path(self, index: int) -> list:
        tactics = []
        while self.nodes[index][_PARENT] >= 0:
            tactics.append(self.nodes[index][_TACTIC])
            index = self.nodes[index][_PARENT]
        tactics.reverse()
        return tactics

    def _attach(self, parent: int, tactic: Any, prob: Any, result: Any) -> bool:
        """Adds the result of ``tactic`` on state ``parent``; True when it finished the proof."""
        node = self.nodes[parent]
        logp = node[_LOGP] + _log(prob)
        depth = node[_DEPTH] + 1
        if isinstance(result, ProofFinished):
            self.node_count += 1
            self._proof = self._path(parent) + [tactic]
            return True
        key = self._get_state_key(result)
        if key is not None and key in self.seen_states:
            index = self.seen_states[key]
            known = self.nodes[index]
            if not known[_EXPANDED] and self._score(logp, depth) > self._score(known[_LOGP], known[_DEPTH]):
                known[_PARENT], known[_TACTIC], known[_LOGP], known[_DEPTH] = parent, tactic, logp, depth
                self._push(index)
            return False
        self.node_count += 1
        if not isinstance(result, TacticState):
            return False  # a failed or abandoned step: counted, never expanded
        index = len(self.nodes)
        self.nodes.append([result, parent, tactic, logp, depth, False, None])
        if key is not None:
            self.seen_states[key] = index
        self._push(index)
        return False

    def __repr__(self) -> str:
        return (f"BestFirstSearch(num_tactics_to_expand={self.num_tactics_to_expand}, batch_size={self.batch_size}, "
                f"max_tree_nodes={self.max_tree_nodes}, max_time={self.max_time}, "
                f"length_normalization={self.length_normalization})")


class _Run:
    """One call of ``search``: its counts, budgets and deadline."""

    def __init__(self, search: BestFirstSearch, earlier: dict, max_tactic_runs: int, max_generator_calls: int):
        self.s = search
        self.earlier = earlier
        self.max_tactic_runs = max_tactic_runs
        self.max_generator_calls = max_generator_calls
        self.iterations = self.tactic_runs = self.generator_calls = self.cache_hits = 0
        self.started = time.monotonic()
        self.deadline = self.started + search.max_time if search.max_time > 0 else None

    def timed_out(self) -> bool:
        return self.deadline is not None and time.monotonic() >= self.deadline

    def loop(self, progress, progress_interval: float) -> str:
        s = self.s
        last_report = time.monotonic()
        while True:
            if s._proof is not None:
                return "proved"
            if s._dead:
                return "failed"
            if self.timed_out():
                return "timeout"
            if s.node_count >= s.max_tree_nodes:
                return "out_of_nodes"
            chosen = s._pop(s.batch_size)
            if not chosen:
                return "failed"
            try:
                self.expand(chosen)
            except _Stop as stop:
                return stop.outcome
            finally:
                self.iterations += 1
            if progress is not None and s._proof is None and time.monotonic() - last_report >= progress_interval:
                last_report = time.monotonic()
                progress(self.result("running"))

    def expand(self, chosen: List[int]) -> None:
        """Expands the chosen states. A budget that runs out stops the round with _Stop; the
        states not fully expanded go back to the frontier (their answers so far are cached)."""
        s = self.s
        done = 0
        try:
            ask = [i for i in chosen if s.nodes[i][_PENDING] is None]
            if ask:
                for index, pairs in zip(ask, self.generate([s.nodes[i][_STATE].pp for i in ask])):
                    s.nodes[index][_PENDING] = pairs
            for index in chosen:
                node = s.nodes[index]
                for tactic, prob in node[_PENDING]:
                    if s._attach(index, tactic, prob, self.run_tactic(node[_STATE], tactic)):
                        return
                node[_EXPANDED], node[_PENDING] = True, None
                done += 1
        finally:
            if s._proof is None:
                for index in chosen[done:]:
                    s._push(index)

    def generate(self, texts: List[str]) -> list:
        s = self.s
        if self.timed_out():
            raise _Stop("timeout")
        if self.max_generator_calls and self.generator_calls >= self.max_generator_calls:
            raise _Stop("out_of_generator_calls")
        self.generator_calls += 1
        n = s.num_tactics_to_expand
        if len(texts) == 1:
            return [_pairs(s.transformer.generate_tactics_with_probs(texts[0], n=n))]
        answer = s.transformer.generate_tactics_with_probs_batch(texts, n=n)
        answer = list(answer) if answer is not None else None
        if answer is None or len(answer) != len(texts):
            got = "None" if answer is None else f"{len(answer)} lists"
            raise ValueError(f"generate_tactics_with_probs_batch returned {got} for {len(texts)} states")
        return [_pairs(a) for a in answer]

    def run_tactic(self, state: Any, tactic: Any) -> Any:
        s = self.s
        key = (state.pp, tactic) if s.cache_size else None
        if key is not None:
            try:
                hit = s.cache.get(key, _MISS)
            except TypeError:  # an unhashable tactic is run, not cached
                key, hit = None, _MISS
            if hit is not _MISS:
                self.cache_hits += 1
                s.cache_hits += 1
                return hit
        if self.timed_out():
            raise _Stop("timeout")
        if self.max_tactic_runs and self.tactic_runs >= self.max_tactic_runs:
            raise _Stop("out_of_tactic_runs")
        self.tactic_runs += 1
        result = s.env.run_tactic_stateless(state, tactic)
        if key is not None:
            if len(s.cache) >= s.cache_size:
                del s.cache[next(iter(s.cache))]
            s.cache[key] = result
        return result

    def result(self, outcome: str):
        s = self.s
        e = self.earlier
        return make_result(
            outcome, list(cast(list, s._proof)) if outcome == "proved" else [],
            iterations=e["iterations"] + self.iterations, nodes=s.node_count,
            tactic_runs=e["tactic_runs"] + self.tactic_runs,
            generator_calls=e["generator_calls"] + self.generator_calls,
            elapsed=e["elapsed"] + time.monotonic() - self.started,
            cache_hits=e["cache_hits"] + self.cache_hits)


def _pairs(answer) -> list:
    """The generator's (tactic, probability) pairs as a list; ValueError for an element that
    is not a pair."""
    pairs = []
    for item in answer:
        pair = tuple(item)
        if len(pair) != 2:
            raise ValueError(f"the generator gave {item!r} where a (tactic, probability) pair belongs")
        pairs.append(pair)
    return pairs
