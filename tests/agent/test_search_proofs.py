"""Our base's loop beyond the policy: proofs found by rollouts, proofs replayed and shortened, the
cache of tactic runs, and budgets counted in tactic runs and generator calls."""

import hashlib

import pytest
from conftest import ProofFinished, ScriptedEnv, ScriptedGen, TacticState, ts

from tarnwick.prover import HeuristicTacticGenerator, PropositionalEnv, initial_state

pytestmark = pytest.mark.our_base

TODAY = dict(keep_rollout_proofs=False, shorten_runs=0)  # the loop as it was before these settings

FORMULAS = ["(p → q) → (q → r) → p → r", "(p ∧ q → r) ↔ (p → q → r)", "¬(p ∧ q) ↔ ¬p ∨ ¬q",
            "((p → q) → p) → p", "(p ∧ q → r) ∧ (r ∨ s → t) → p → q → t ∧ (s ∨ r)"]


class Digest:
    """The example prover's environment, keeping a digest of every run asked of it."""

    def __init__(self):
        self.env, self.hash, self.runs = PropositionalEnv(), hashlib.sha256(), 0

    def run_tactic_stateless(self, state, tactic):
        self.hash.update(f"{state.pp}\x00{tactic}\x01".encode())
        self.runs += 1
        return self.env.run_tactic_stateless(state, tactic)


def prover_search(Policy, formula, seed, batch, nodes=300, **settings):
    env = Digest()
    m = Policy(env, HeuristicTacticGenerator(seed=seed), batch_size=batch, max_tree_nodes=nodes, max_time=0,
               max_rollout_depth=6, num_tactics_to_expand=4)
    return m.search(initial_state(formula), **settings), env


def replays(proof, formula=None, *, env=None, start=None):
    env = env if env is not None else PropositionalEnv()
    state = start if start is not None else initial_state(formula)
    for tactic in proof:
        if not isinstance(state, TacticState):
            return False
        state = env.run_tactic_stateless(state, tactic)
    return isinstance(state, ProofFinished)


# Recorded with the loop as it was before rollout proofs, shortening, the cache and the budgets:
# (formula, seed, batch size, node budget, outcome, digest of the proof, iterations, nodes,
# tactic runs, generator calls, digest of every tactic run in order).
BEFORE = [
    (0, 0, 1, 300, "proved", "a132e929630f", 11, 44, 85, 53, "27450b9bc31d97a5"),
    (0, 2, 4, 300, "proved", "636d92852813", 6, 61, 121, 67, "e698814cabcaca47"),
    (1, 0, 1, 300, "proved", "05efe0e4994e", 26, 91, 239, 173, "cded35e3fa72c329"),
    (1, 2, 4, 300, "proved", "05efe0e4994e", 11, 86, 250, 167, "ee725b7571ffc447"),
    (2, 1, 1, 300, "proved", "4591f497ad31", 7, 25, 51, 34, "e4465e94a7303e0e"),
    (3, 2, 4, 300, "proved", "d68a229ed5d4", 4, 16, 24, 12, "7e8e64f5cc1844a0"),
    (4, 0, 1, 300, "proved", "55297b9eed86", 29, 117, 273, 186, "a4d46219a56444fb"),
    (4, 1, 1, 300, "proved", "ff1a03ae7b23", 46, 185, 446, 308, "5f4d679fa43ba080"),
    (4, 2, 4, 300, "proved", "cbfe61a1a942", 13, 166, 402, 247, "4c148fc24373c118"),
    (1, 0, 1, 40, "out_of_nodes", "e3b0c44298fc", 11, 41, 106, 77, "0a5e3c47aa469b94"),
    (4, 1, 1, 60, "out_of_nodes", "e3b0c44298fc", 15, 61, 150, 105, "e465a1c662aa58ea"),
    (4, 2, 4, 60, "out_of_nodes", "e3b0c44298fc", 5, 69, 170, 107, "722744112de8b5ec"),
]


@pytest.mark.parametrize("row", BEFORE, ids=lambda row: "-".join(map(str, row[:4])))
def test_the_old_settings_give_the_old_search_exactly(Policy, row):
    formula, seed, batch, nodes, *expected = row
    r, env = prover_search(Policy, FORMULAS[formula], seed, batch, nodes, **TODAY)
    proof = hashlib.sha256("\n".join(r.proof).encode()).hexdigest()[:12]
    got = [r.outcome, proof, r.iterations, r.nodes, r.tactic_runs, r.generator_calls, env.hash.hexdigest()[:16]]
    assert got == expected
    assert (r.cache_hits, r.shortening_runs, r.replayed) == (0, 0, False)


# ---------------------------------------------------------------- proofs found by rollouts

def ladder(depth=4):
    """s0 -t0-> s1 -t1-> ... -> finished; expansion and rollout both propose the next rung."""
    table = {(f"s{i}", f"t{i}"): ts(f"s{i + 1}") for i in range(depth - 1)}
    table[(f"s{depth - 1}", f"t{depth - 1}")] = ProofFinished(0)
    probs = {f"s{i}": [(f"t{i}", 1.0)] for i in range(depth)}
    rollout = {f"s{i}": [f"t{i}"] for i in range(depth)}
    return ScriptedEnv(table), ScriptedGen(probs=probs, rollout=rollout)


@pytest.mark.parametrize("batch_size", [1, 4])
def test_a_rollout_that_finishes_the_proof_ends_the_search_with_the_whole_proof(Policy, batch_size):
    env, gen = ladder()
    m = Policy(env, gen, batch_size=batch_size, max_time=0)
    r = m.search(ts("s0"))
    # One round: the expansion makes s1, the rollout from s1 runs t1, t2, t3 and finishes.
    assert (r.outcome, r.proof, r.iterations, r.tactic_runs) == ("proved", ["t0", "t1", "t2", "t3"], 1, 4)
    assert r.replayed and replays(r.proof, env=ScriptedEnv(env.table), start=ts("s0"))
    assert m.env is env and m.transformer is gen and m.virtual_losses == {}
    # Without: the expansions walk down the ladder, one rung per round.
    env, gen = ladder()
    old = Policy(env, gen, batch_size=batch_size, max_time=0).search(ts("s0"), **TODAY)
    assert (old.outcome, old.proof, old.iterations) == ("proved", ["t0", "t1", "t2", "t3"], 4)


def test_nothing_more_is_asked_once_a_rollout_finished_the_proof(Policy):
    # Two leaves valued in one batch: the first one's rollout proves; the second is not rolled out.
    env = ScriptedEnv({("s0", "a"): ts("A"), ("s0", "b"): ts("B"), ("A", "win"): ProofFinished(0),
                       ("B", "x"): ts("B1"), ("B1", "x"): ts("B2")})
    gen = ScriptedGen(probs={"s0": [("a", 0.5), ("b", 0.5)]}, rollout={"A": ["win"], "B": ["x"], "B1": ["x"]})
    r = Policy(env, gen, batch_size=4, max_time=0).search(ts("s0"), shorten_runs=0)
    assert (r.outcome, r.proof) == ("proved", ["a", "win"])
    assert [t for _, t in env.calls] == ["a", "b", "win"] and r.tactic_runs == 3


def test_a_rollout_proof_is_cut_short_where_it_passes_a_state_of_the_graph(Policy):
    # The rollout from A wanders to C, which the root's expansion already holds one step away.
    env = ScriptedEnv({("s0", "a"): ts("A"), ("s0", "c"): ts("C"), ("A", "w"): ts("W"), ("W", "v"): ts("C"),
                       ("C", "done"): ProofFinished(0)})
    gen = ScriptedGen(probs={"s0": [("a", 0.9), ("c", 0.1)]}, rollout={"A": ["w"], "W": ["v"], "C": ["done"]})
    m = Policy(env, gen, batch_size=1, max_time=0)
    r = m.search(ts("s0"))
    assert (r.outcome, r.proof, r.replayed) == ("proved", ["c", "done"], True)
    as_found = Policy(env, gen, batch_size=1, max_time=0).search(ts("s0"), shorten_runs=0)
    assert as_found.proof == ["a", "w", "v", "done"] and not as_found.replayed


# ---------------------------------------------------------------- shorter proofs, checked

def test_unneeded_tactics_are_dropped_and_each_candidate_is_replayed(Policy):
    # The generator goes the long way round; "done" also works at the start, "skip" never does.
    env = ScriptedEnv({("s0", "noise"): ts("s1"), ("s1", "more"): ts("s2"), ("s2", "done"): ProofFinished(0),
                       ("s0", "done"): ProofFinished(0), ("s1", "done"): ts("s9")})
    gen = ScriptedGen(probs={"s0": [("noise", 1.0)], "s1": [("more", 1.0)], "s2": [("done", 1.0)]})
    m = Policy(env, gen, batch_size=1, max_time=0, max_rollout_depth=0)
    r = m.search(ts("s0"))
    assert (r.outcome, r.proof, r.replayed) == ("proved", ["done"], True)
    runs = len(env.calls)
    assert runs == r.tactic_runs + r.shortening_runs and r.shortening_runs > 0
    # With no budget for shortening the found proof is still replayed, and only that.
    env.calls.clear()
    r = Policy(env, gen, batch_size=1, max_time=0, max_rollout_depth=0).search(ts("s0"), shorten_runs=1)
    assert r.proof == ["noise", "more", "done"] and r.replayed and r.shortening_runs == 3
    assert not Policy(env, gen, batch_size=1, max_time=0, max_rollout_depth=0).search(
        ts("s0"), shorten_runs=0).replayed


def test_the_shortest_path_of_the_merged_graph_is_used(Policy, mcts_modules):
    """A graph whose creating links lead the long way to the proof, with a merge that is shorter."""
    Node = mcts_modules[0].Node
    env = ScriptedEnv({("s0", "a"): ts("s1"), ("s1", "b"): ts("s2"), ("s2", "x"): ts("s3"),
                       ("s0", "c"): ts("s4"), ("s4", "e"): ts("s3"), ("s3", "d"): ProofFinished(0)})

    def link(parent, state, action):
        child = Node(state, parent=parent, action=action)
        parent.children.append(child)
        return child

    def graph(m):
        root = Node(ts("s0"))
        s3 = link(link(link(root, ts("s1"), "a"), ts("s2"), "b"), ts("s3"), "x")
        s4 = link(root, ts("s4"), "c")
        s3.add_parent(s4, "e")
        s4.children.append(s3)
        link(s3, ProofFinished(0), "d")
        m.root, m.seen_states, m.node_count = root, None, 0

    found = []
    for shorten in (0, 100):
        m = Policy(env, ScriptedGen(), batch_size=1, max_time=0)
        graph(m)
        found.append(m.search(resume=True, shorten_runs=shorten).proof)
    assert found == [["a", "b", "x", "d"], ["c", "e", "d"]]


class Forgetful:
    """Answers as the example prover does until told to forget: then every tactic fails, or
    raises."""

    def __init__(self, how):
        self.env, self.forget, self.how = PropositionalEnv(), False, how

    def run_tactic_stateless(self, state, tactic):
        from conftest import LeanError
        if not self.forget:
            return self.env.run_tactic_stateless(state, tactic)
        if self.how == "raises":
            raise OSError("Lean is gone")
        return LeanError("forgotten")


@pytest.mark.parametrize("how", ["fails", "raises"])
def test_a_proof_that_does_not_replay_is_reported_so(Policy, how):
    env = Forgetful(how)

    class Turn(Policy):  # the environment changes its mind once the search has ended
        def _backpropagate(self, node, value):
            super()._backpropagate(node, value)
            if isinstance(node.state, ProofFinished):  # the loop backs the proof's value up
                env.forget = True

    r = Turn(env, HeuristicTacticGenerator(seed=0), batch_size=1, max_time=0).search(
        initial_state(FORMULAS[0]), keep_rollout_proofs=False)
    assert r.outcome == "proved" and not r.replayed and replays(r.proof, FORMULAS[0])


@pytest.mark.parametrize("formula", range(len(FORMULAS)))
@pytest.mark.parametrize("seed, batch", [(0, 1), (3, 1), (5, 4)])
def test_shortened_proofs_replay_and_are_never_longer(Policy, formula, seed, batch):
    found, _ = prover_search(Policy, FORMULAS[formula], seed, batch, shorten_runs=0)
    short, env = prover_search(Policy, FORMULAS[formula], seed, batch, shorten_runs=40)
    assert found.outcome == short.outcome == "proved"
    assert short.replayed and replays(short.proof, FORMULAS[formula])
    assert len(short.proof) <= len(found.proof)
    # The search itself is the same; the extra runs are bounded and counted apart.
    assert (short.iterations, short.nodes, short.tactic_runs) == (found.iterations, found.nodes, found.tactic_runs)
    assert short.shortening_runs <= max(40, len(found.proof)) and env.runs == short.tactic_runs + short.shortening_runs


# ---------------------------------------------------------------- the cache of tactic runs

@pytest.mark.parametrize("settings", [TODAY, {}], ids=["old settings", "defaults"])
@pytest.mark.parametrize("size", [100_000, 7])
@pytest.mark.parametrize("formula, seed, batch", [(1, 0, 1), (4, 1, 1), (4, 2, 4), (2, 1, 1)])
def test_the_cache_changes_nothing_but_the_runs_asked_of_the_environment(Policy, settings, size, formula, seed,
                                                                         batch):
    plain, plain_env = prover_search(Policy, FORMULAS[formula], seed, batch, **settings)
    cached, cached_env = prover_search(Policy, FORMULAS[formula], seed, batch, tactic_cache=size, **settings)
    same = ("outcome", "proof", "iterations", "nodes", "generator_calls", "replayed")
    assert [getattr(cached, k) for k in same] == [getattr(plain, k) for k in same]
    assert cached_env.runs == cached.tactic_runs + cached.shortening_runs
    if size > 7:  # a cache that holds everything saves runs; one of 7 entries may hold none in time
        assert cached.cache_hits > 0 and cached.tactic_runs < plain.tactic_runs
    # Every run of the search is either asked of the environment or answered from the cache.
    assert cached.tactic_runs + cached.cache_hits == plain.tactic_runs


def test_the_cache_lasts_one_search(Policy):
    env, gen = ladder(depth=6)
    m = Policy(env, gen, batch_size=1, max_time=0, max_rollout_depth=0)
    first = m.search(ts("s0"), tactic_cache=100, shorten_runs=0)
    second = m.search(ts("s0"), tactic_cache=100, shorten_runs=0)
    assert first.tactic_runs == second.tactic_runs == 6 and second.cache_hits == 0


# ---------------------------------------------------------------- budgets

def hard(Policy, **kw):
    return Policy(Digest(), HeuristicTacticGenerator(seed=1), batch_size=kw.pop("batch", 1), max_time=0,
                  max_rollout_depth=6, num_tactics_to_expand=4)


@pytest.mark.parametrize("batch", [1, 4])
@pytest.mark.parametrize("budget, field, outcome", [
    ("max_tactic_runs", "tactic_runs", "out_of_tactic_runs"),
    ("max_generator_calls", "generator_calls", "out_of_generator_calls")])
@pytest.mark.parametrize("limit", [1, 7, 60])
def test_a_spent_budget_ends_the_search_with_its_own_outcome(Policy, batch, budget, field, outcome, limit):
    m = hard(Policy, batch=batch)
    r = m.search(initial_state(FORMULAS[4]), **{budget: limit}, **TODAY)
    assert r.outcome == outcome and getattr(r, field) == limit
    assert m.virtual_losses == {} and m.env.__class__ is Digest and m.env.runs == r.tactic_runs
    # Cache hits are free: the budget counts what reached the environment.
    c = hard(Policy, batch=batch).search(initial_state(FORMULAS[4]), tactic_cache=1000, **{budget: limit}, **TODAY)
    assert c.outcome == outcome and getattr(c, field) == limit


def test_a_budget_counts_the_searches_a_resumed_one_continues(Policy):
    m = hard(Policy)
    first = m.search(initial_state(FORMULAS[4]), max_tactic_runs=20, **TODAY)
    assert first.tactic_runs == 20
    again = m.search(resume=first, max_tactic_runs=30, **TODAY)
    assert (again.outcome, again.tactic_runs) == ("out_of_tactic_runs", 30) and m.env.runs == 30
    spent = m.search(resume=again, max_tactic_runs=30, **TODAY)
    assert (spent.outcome, spent.tactic_runs, spent.iterations) == ("out_of_tactic_runs", 30, again.iterations)


@pytest.mark.parametrize("settings", [{}, TODAY], ids=["defaults", "old settings"])
def test_a_proof_found_within_the_budget_is_kept(Policy, settings):
    env, gen = ladder()
    r = Policy(env, gen, batch_size=1, max_time=0, max_rollout_depth=0).search(ts("s0"), max_tactic_runs=4,
                                                                               **settings)
    assert (r.outcome, r.tactic_runs) == ("proved", 4)
    # An expansion cut short by the budget right after the run that finished the proof.
    env = ScriptedEnv({("s0", "a"): ProofFinished(0), ("s0", "b"): ts("B")})
    gen = ScriptedGen(probs={"s0": [("a", 0.6), ("b", 0.4)]})
    r = Policy(env, gen, batch_size=1, max_time=0).search(ts("s0"), max_tactic_runs=1, **settings)
    assert (r.outcome, r.proof, r.tactic_runs) == ("proved", ["a"], 1)


@pytest.mark.parametrize("setting, value, error, message", [
    ("max_tactic_runs", -1, ValueError, "max_tactic_runs must be 0 (no limit) or a positive whole number, not -1"),
    ("max_generator_calls", 2**70, ValueError, "max_generator_calls must be 0 (no limit)"),
    ("shorten_runs", 1.5, TypeError, "shorten_runs must be a whole number, not float"),
    ("tactic_cache", True, TypeError, "tactic_cache must be a whole number, not bool"),
    ("tactic_cache", "9", TypeError, "tactic_cache must be a whole number, not str"),
])
def test_settings_are_checked(Policy, env, gen, setting, value, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        Policy(env, gen).search(ts("s0"), **{setting: value})
    assert env.calls == []


def test_settings_are_keywords_only(Policy, env, gen):
    with pytest.raises(TypeError, match="by keyword only"):
        Policy(env, gen).search(ts("s0"), None, None, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'max_runs'"):
        Policy(env, gen).search(ts("s0"), max_runs=3)


def test_the_result_keeps_its_first_seven_fields(mcts_modules):
    SearchResult = mcts_modules[0].SearchResult
    old = SearchResult(("proved", [], 1, 2, 3, 4, 0.5))
    assert len(old) == 7 and (old.cache_hits, old.shortening_runs, old.replayed) == (None, None, None)
    assert SearchResult.n_fields == 10
