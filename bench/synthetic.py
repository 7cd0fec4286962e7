"""Deterministic collaborators for the benchmarks: proof spaces, generators, slow wrappers.

Everything here is a pure function of its parameters, so the native policy, the pure-Python
reference and the bare-loop floor see exactly the same states, tactics and priors, and a search
makes the same calls whichever implementation runs it. Results are cached on first use: a warm-up
run creates every proof state once, so that timed runs pay only for lookups and the states are not
counted in the memory of a tree.
"""

from __future__ import annotations

import random
from time import perf_counter_ns

import tarnwick  # noqa: F401  (puts the LeanDojo stand-in on sys.path when needed)
from lean_dojo import LeanError, ProofFinished, TacticState

MASK64 = (1 << 64) - 1


def mix(x: int) -> int:
    """splitmix64's finaliser: a well-spread 64-bit hash of an integer, stable across runs."""
    x = (x + 0x9E3779B97F4A7C15) & MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK64
    return x ^ (x >> 31)


def prior_lists(k: int, count: int, seed: int) -> list[list[tuple[str, float]]]:
    """`count` lists of k (tactic, prior) pairs with tactics t0..t{k-1}, priors summing to 1."""
    rng = random.Random(seed)
    tactics = [f"t{j}" for j in range(k)]
    lists = []
    for _ in range(count):
        w = [rng.random() + 0.05 for _ in range(k)]
        total = sum(w)
        lists.append([(t, x / total) for t, x in zip(tactics, w)])
    return lists


ROLLOUT_TACTIC = "r"
FAILED = LeanError("synthetic failure")
FINISHED = ProofFinished(0)
# search() keywords that make a search spend its whole node budget, as the loop did before it
# kept the proofs its rollouts find (which would end these searches early): what the loop
# benchmarks measure is the cost per node.
WHOLE_BUDGET = {"keep_rollout_proofs": False, "shorten_runs": 0}


class ProofSpace:
    """An unbounded synthetic proof space.

    Every state `s<id>` offers k expansion tactics t0..t{k-1}. Running one gives, by a hash of
    (state, tactic): a failure (`fail_share`), a state already reached as a sibling of the state
    (`merge_share`: the transposition case, merged into that node by expansion), or a new state.
    Expansion tactics never finish the proof, so a search runs until its node budget is spent.

    Rollouts ask for one tactic, always "r"; a rollout step fails with `rollout_fail`, finishes
    with `rollout_finish` and otherwise goes on to a new state that never enters the tree, so
    rollouts last a few steps (5 on average with the defaults), up to the depth budget.
    """

    def __init__(self, k=8, merge_share=0.1, fail_share=0.1, rollout_fail=0.15,
                 rollout_finish=0.05, seed=0):
        self.k = k
        self.merge = int(merge_share * 1000)
        self.fail = int(fail_share * 1000)
        self.r_fail = int(rollout_fail * 1000)
        self.r_finish = int(rollout_finish * 1000)
        self.seed = seed
        self.priors = prior_lists(k, 16, seed)
        self.tactic_index = {t: j for j, (t, _) in enumerate(self.priors[0])}
        self.states: dict[int, TacticState] = {}
        self.parent_of: dict[int, int] = {}
        self.results: dict[tuple[int, str], object] = {}
        self.proposals: dict[str, list] = {}
        self.root = self.state(1)

    def state(self, sid: int) -> TacticState:
        s = self.states.get(sid)
        if s is None:
            s = self.states[sid] = TacticState(f"s{sid}", sid)
        return s

    def child_id(self, sid: int, j: int) -> int:
        return mix((sid << 6 | j) ^ self.seed) | 2  # never the root's id

    def outcome(self, state: TacticState, tactic: str):
        sid = state.id
        rollout = tactic == ROLLOUT_TACTIC
        j = 63 if rollout else self.tactic_index[tactic]
        h = mix((sid << 7 | j) ^ (self.seed << 1) ^ 0x5BD1E995)
        roll = h % 1000
        if rollout:
            if roll < self.r_fail:
                return FAILED
            if roll < self.r_fail + self.r_finish:
                return FINISHED
        else:
            if roll < self.fail:
                return FAILED
            if roll < self.fail + self.merge and sid in self.parent_of:
                # A sibling of this state: a child of its parent by another tactic.
                return self.state(self.child_id(self.parent_of[sid], (h >> 10) % self.k))
        nid = self.child_id(sid, j)
        self.parent_of.setdefault(nid, sid)
        return self.state(nid)

    def env(self) -> "SpaceEnv":
        return SpaceEnv(self)

    def generator(self) -> "SpaceGenerator":
        return SpaceGenerator(self)


class SpaceEnv:
    """The environment of a proof space: its `outcome` of each (state, tactic) made once, then a
    dict lookup per call."""

    def __init__(self, space):
        self.space = space
        self.results = space.results

    def run_tactic_stateless(self, state, tactic):
        key = (state.id, tactic)
        r = self.results.get(key)
        if r is None:
            r = self.results[key] = self.space.outcome(state, tactic)
        return r


class SpaceGenerator:
    """The tactic generator of a ProofSpace: the k tactics with one of 16 prior lists."""

    def __init__(self, space: ProofSpace):
        self.space = space
        self.proposals = space.proposals
        self.rollout = [ROLLOUT_TACTIC]

    def _for(self, state_str):
        p = self.proposals.get(state_str)
        if p is None:
            p = self.proposals[state_str] = self.space.priors[mix(int(state_str[1:])) & 15]
        return p

    def generate_tactics_with_probs(self, state_str, n):
        p = self.proposals.get(state_str)
        return p if p is not None else self._for(state_str)

    def generate_tactics_with_probs_batch(self, state_strs, n):
        return [self._for(s) for s in state_strs]

    def generate_tactics(self, state_str, n):
        return self.rollout


# ---------------------------------------------------------------- slow collaborators


def busy_wait_until(end_ns: int) -> None:
    while perf_counter_ns() < end_ns:
        pass


class SlowEnv:
    """Wraps an environment so that every call takes `delay_ns` in all (a busy wait)."""

    def __init__(self, inner, delay_ns: int):
        self.inner, self.delay = inner, delay_ns

    def run_tactic_stateless(self, state, tactic):
        end = perf_counter_ns() + self.delay
        r = self.inner.run_tactic_stateless(state, tactic)
        while perf_counter_ns() < end:
            pass
        return r


class SlowGenerator:
    """Wraps a generator so that every call of its three methods takes `delay_ns` in all."""

    def __init__(self, inner, delay_ns: int):
        self.inner, self.delay = inner, delay_ns

    def generate_tactics_with_probs(self, state_str, n):
        end = perf_counter_ns() + self.delay
        r = self.inner.generate_tactics_with_probs(state_str, n=n)
        while perf_counter_ns() < end:
            pass
        return r

    def generate_tactics_with_probs_batch(self, state_strs, n):
        end = perf_counter_ns() + self.delay
        r = self.inner.generate_tactics_with_probs_batch(state_strs, n=n)
        while perf_counter_ns() < end:
            pass
        return r

    def generate_tactics(self, state_str, n):
        end = perf_counter_ns() + self.delay
        r = self.inner.generate_tactics(state_str, n=n)
        while perf_counter_ns() < end:
            pass
        return r


# ---------------------------------------------------------------- recording and replay

RUN, PROBS, BATCH, ROLL = range(4)


class Recorder:
    """Wraps an environment and a generator and logs every call, for the bare-loop floor."""

    def __init__(self, env, gen):
        self.env_inner, self.gen_inner = env, gen
        self.calls: list[tuple[int, object, object]] = []
        log = self.calls.append
        rec = self

        class Env:
            def run_tactic_stateless(self, state, tactic):
                log((RUN, state, tactic))
                return rec.env_inner.run_tactic_stateless(state, tactic)

        class Gen:
            def generate_tactics_with_probs(self, state_str, n):
                log((PROBS, state_str, n))
                return rec.gen_inner.generate_tactics_with_probs(state_str, n=n)

            def generate_tactics_with_probs_batch(self, state_strs, n):
                log((BATCH, list(state_strs), n))
                return rec.gen_inner.generate_tactics_with_probs_batch(state_strs, n=n)

            def generate_tactics(self, state_str, n):
                log((ROLL, state_str, n))
                return rec.gen_inner.generate_tactics(state_str, n=n)

        self.env, self.gen = Env(), Gen()


# ---------------------------------------------------------------- a chain for rollouts


class ChainEnv:
    """States c0..c{length}; the one tactic goes from c_i to c_{i+1}, and from the last state it
    finishes the proof. A rollout from c_{length+1-d} finishes at its d-th step."""

    def __init__(self, length=30):
        self.states = [TacticState(f"c{i}", i) for i in range(length + 1)]
        self.next = self.states[1:] + [FINISHED]

    def run_tactic_stateless(self, state, tactic):
        return self.next[state.id]

    def start(self, depth):
        return self.states[len(self.states) - depth]


class ChainGenerator:
    def __init__(self):
        self.answer = ["step"]

    def generate_tactics(self, state_str, n):
        return self.answer


def counting_proxies(search_class, env, gen):
    """The counting proxies that a search puts around `env` and `gen` while it runs, caught from
    inside a search that expands nothing. They keep forwarding to `env` and `gen` afterwards."""
    caught = []

    class Catch(search_class):
        def _expand(self, node):
            caught.append((self.env, self.transformer))
            return node

        def _simulate(self, node):
            return 0.0

    Catch(env, gen, max_tree_nodes=2, batch_size=1, max_time=0).search(TacticState("catch", 0))
    return caught[0]
