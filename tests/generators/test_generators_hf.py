"""HFTacticGenerator and the LeanDojo adapter on a real (tiny) seq2seq model.

The model is a T5ForConditionalGeneration with a ByT5 tokenizer, trained for a few seconds at
the start of the module on the example prover's proofs (tarnwick.generators.tiny), saved to a
temporary directory and loaded back by path, the way a user loads a trained model. Nothing is
downloaded: HF_HUB_OFFLINE=1, and the one test that needs the hub to be online points it at a
closed port on this machine.
"""

import math
import os
import pickle
import shutil

import pytest

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

from lean_dojo import LeanError, ProofFinished, TacticState  # noqa: E402

from tarnwick.generators import HFTacticGenerator, LeanDojoGeneratorAdapter, ModelLoadError  # noqa: E402
from tarnwick.generators.tiny import train_tiny_t5  # noqa: E402
from tarnwick.prover import PropositionalEnv, initial_state  # noqa: E402

# The tiny model is trained on proofs that our base's search loop finds.
pytestmark = pytest.mark.our_base

MAX_OUT = 24  # bytes; the longest tactic the model has seen is 9


@pytest.fixture(scope="module", autouse=True)
def offline_one_thread():
    saved_env, saved_threads = os.environ.get("HF_HUB_OFFLINE"), torch.get_num_threads()
    os.environ["HF_HUB_OFFLINE"] = "1"
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(saved_threads)
    if saved_env is None:
        os.environ.pop("HF_HUB_OFFLINE", None)
    else:
        os.environ["HF_HUB_OFFLINE"] = saved_env


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory, offline_one_thread):
    return train_tiny_t5(tmp_path_factory.mktemp("tiny-t5"))


@pytest.fixture(scope="module")
def gen(model_dir):
    return HFTacticGenerator(model_dir, max_output_len=MAX_OUT, device="cpu")


def _states():
    """States of different lengths, seen and unseen in training."""
    env = PropositionalEnv()
    start = initial_state("p → q → p")
    one = env.run_tactic_stateless(start, "intro hp")
    two = env.run_tactic_stateless(one, "intro hq")
    return [start.pp, one.pp, two.pp, initial_state("p → p ∨ q").pp, initial_state("q → p → p").pp]


STATES = _states()


class GenerateSpy:
    """Wraps model.generate to record each call's inputs and options."""

    def __init__(self, monkeypatch, model):
        self.calls = []
        real = model.generate

        def generate(**kwargs):
            self.calls.append(kwargs)
            return real(**kwargs)

        monkeypatch.setattr(model, "generate", generate)


def log_likelihood(gen, state, tactic):
    """log p(tactic | state) under the model, by teacher forcing (end of sequence included)."""
    enc = gen.tokenizer([state], return_tensors="pt")
    labels = gen.tokenizer([tactic], return_tensors="pt").input_ids
    with torch.no_grad():
        logits = gen.model(**enc, labels=labels).logits
    return logits.log_softmax(-1).gather(-1, labels[..., None]).sum().item()


# ---------------------------------------------------------------- expansion

@pytest.mark.parametrize("state", STATES)
def test_probabilities_are_the_models_probabilities_of_whole_tactics(gen, state):
    pairs = gen.generate_tactics_with_probs(state, n=4)
    tactics, probs = [t for t, _ in pairs], [p for _, p in pairs]
    assert 1 <= len(pairs) <= 4
    assert len(set(tactics)) == len(tactics) and all(t and t == t.strip() for t in tactics)
    assert probs == sorted(probs, reverse=True) and sum(probs) <= 1 + 1e-6
    for tactic, prob in pairs:
        assert math.log(prob) == pytest.approx(log_likelihood(gen, state, tactic), abs=1e-4)
    # the model has learnt real tactics: some of them work
    env_state = TacticState(pp=state, id=0)
    assert any(not isinstance(PropositionalEnv().run_tactic_stateless(env_state, t), LeanError) for t in tactics)


def test_a_batch_is_one_padded_generate_call_grouped_per_state(gen, monkeypatch):
    spy = GenerateSpy(monkeypatch, gen.model)
    batch = STATES + [STATES[0]]
    answer = gen.generate_tactics_with_probs_batch(batch, n=3)
    assert len(spy.calls) == 1
    call = spy.calls[0]
    assert call["input_ids"].shape[0] == len(batch) and call["num_return_sequences"] == 3
    assert (call["attention_mask"] == 0).any()  # states of different lengths were padded
    assert len(answer) == len(batch)
    for state, group in zip(batch, answer):
        alone = gen.generate_tactics_with_probs(state, n=3)
        assert [t for t, _ in group] == [t for t, _ in alone]
        assert [p for _, p in group] == pytest.approx([p for _, p in alone], rel=1e-4)
    assert answer[0] == answer[-1]


@pytest.mark.parametrize("num_beams, n, width", [(None, 1, 1), (None, 3, 3), (6, 2, 6), (2, 5, 5)])
def test_beam_width_is_at_least_n(gen, monkeypatch, num_beams, n, width):
    monkeypatch.setattr(gen, "num_beams", num_beams)
    spy = GenerateSpy(monkeypatch, gen.model)
    state = STATES[1]
    pairs = gen.generate_tactics_with_probs(state, n=n)
    assert 1 <= len(pairs) <= n
    assert (spy.calls[0]["num_beams"], spy.calls[0]["num_return_sequences"]) == (width, width)
    assert spy.calls[0].get("length_penalty", 0.0) == 0.0
    for tactic, prob in pairs:  # width 1 is greedy decoding, scored the same way
        assert math.log(prob) == pytest.approx(log_likelihood(gen, state, tactic), abs=1e-4)


def test_nothing_asked_means_no_generate_call(gen, monkeypatch):
    spy = GenerateSpy(monkeypatch, gen.model)
    assert gen.generate_tactics_with_probs(STATES[0], n=0) == []
    assert gen.generate_tactics_with_probs_batch([], n=4) == []
    assert gen.generate_tactics_with_probs_batch(STATES[:2], n=0) == [[], []]
    assert gen.generate_tactics(STATES[0], n=0) == []
    assert spy.calls == []
    with pytest.raises(TypeError, match="its text"):
        gen.generate_tactics_with_probs_batch([STATES[0], None], n=2)
    with pytest.raises(ValueError, match="non-negative"):
        gen.generate_tactics_with_probs(STATES[0], n=-1)


@pytest.mark.parametrize("side", ["left", "right"])
def test_long_states_are_cut_on_the_chosen_side(model_dir, monkeypatch, side):
    cut = HFTacticGenerator(model_dir, max_input_len=8, max_output_len=MAX_OUT, truncation_side=side)
    spy = GenerateSpy(monkeypatch, cut.model)
    cut.generate_tactics_with_probs("abcdefghijklmnop", n=1)
    ids = spy.calls[0]["input_ids"][0].tolist()
    assert len(ids) == 8 and ids[-1] == cut.tokenizer.eos_token_id
    kept = cut.tokenizer.decode(ids, skip_special_tokens=True)
    assert kept == ("jklmnop" if side == "left" else "abcdefg")


# ---------------------------------------------------------------- rollouts

def test_greedy_rollout_tactics(gen):
    first = gen.generate_tactics(STATES[1], n=1)
    assert len(first) == 1 and first == gen.generate_tactics(STATES[1], n=1)
    assert len(gen.generate_tactics(STATES[1], n=3)) == 3


def test_sampling_is_seeded_and_leaves_torchs_random_state_alone(model_dir):
    def draws(seed):
        g = HFTacticGenerator(model_dir, rollout="sample", temperature=2.0, seed=seed, max_output_len=MAX_OUT)
        return [g.generate_tactics(s, n=4) for s in STATES[:3]]

    before = torch.get_rng_state()
    first = draws(seed=7)
    assert torch.equal(torch.get_rng_state(), before)
    assert all(len(d) == 4 for d in first)
    assert draws(seed=7) == first
    assert draws(seed=8) != first


def test_pickles_as_settings_and_loads_again_when_used(model_dir):
    g = HFTacticGenerator(model_dir, rollout="sample", seed=3, max_output_len=MAX_OUT)
    g.generate_tactics(STATES[0], n=2)
    data = pickle.dumps(g)
    assert len(data) < 20_000  # settings and a random state, no weights
    copy = pickle.loads(data)
    assert copy.model is None
    assert [copy.generate_tactics(s, n=2) for s in STATES] == [g.generate_tactics(s, n=2) for s in STATES]
    assert copy.generate_tactics_with_probs(STATES[2], n=3) == g.generate_tactics_with_probs(STATES[2], n=3)


# ---------------------------------------------------------------- loading

def _hub_cache(cache, repo_id, model_dir):
    """A hub cache holding `repo_id` as the files of model_dir (the layout the hub client writes)."""
    repo = cache / ("models--" + repo_id.replace("/", "--"))
    snapshot = repo / "snapshots" / ("0" * 40)
    shutil.copytree(model_dir, snapshot)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text("0" * 40)
    return cache


@pytest.mark.parametrize("online", [False, True], ids=["HF_HUB_OFFLINE", "hub-unreachable"])
def test_hub_names_come_from_the_cache_offline_or_unreachable(model_dir, tmp_path, monkeypatch, online):
    cache = _hub_cache(tmp_path / "hub", "tarnwick-tests/tiny", model_dir)
    if online:
        from huggingface_hub import constants

        monkeypatch.delenv("HF_HUB_OFFLINE")
        monkeypatch.setattr(constants, "ENDPOINT", "http://127.0.0.1:9")  # nothing listens there
    g = HFTacticGenerator("tarnwick-tests/tiny", cache_dir=cache, max_output_len=MAX_OUT)
    assert g.generate_tactics_with_probs(STATES[0], n=2)
    assert HFTacticGenerator(model_dir, tokenizer="tarnwick-tests/tiny", cache_dir=cache).tokenizer is not None
    with pytest.raises(ModelLoadError, match="cannot be reached" if online else "HF_HUB_OFFLINE") as info:
        HFTacticGenerator("tarnwick-tests/not-cached", cache_dir=cache)
    assert "tarnwick-tests/not-cached" in str(info.value)


def test_a_directory_without_a_model_fails_clearly(tmp_path):
    with pytest.raises(ModelLoadError, match="from the directory"):
        HFTacticGenerator(tmp_path)


# ---------------------------------------------------------------- LeanDojo-style generators

class BeamGenerator:
    """A generator written for LeanDojo's best-first prover: beam search, (tactic, log-prob)."""

    def __init__(self, model_dir):
        self.tokenizer = transformers.AutoTokenizer.from_pretrained(model_dir)
        self.model = transformers.AutoModelForSeq2SeqLM.from_pretrained(model_dir).eval()
        self.seen = []

    def generate(self, state, file_path, theorem_full_name, theorem_pos, num_samples):
        self.seen.append((file_path, theorem_full_name, theorem_pos))
        with torch.no_grad():
            out = self.model.generate(**self.tokenizer([state], return_tensors="pt"), num_beams=max(num_samples, 2),
                                      num_return_sequences=num_samples, length_penalty=0.0,
                                      max_new_tokens=MAX_OUT, output_scores=True, return_dict_in_generate=True)
        texts = self.tokenizer.batch_decode(out.sequences, skip_special_tokens=True)
        return list(zip(texts, out.sequences_scores.tolist()))


class AsyncBeamGenerator(BeamGenerator):
    async def generate(self, state, file_path, theorem_full_name, theorem_pos, num_samples):
        return BeamGenerator.generate(self, state, file_path, theorem_full_name, theorem_pos, num_samples)


@pytest.mark.parametrize("kind", [BeamGenerator, AsyncBeamGenerator], ids=["sync", "async"])
def test_adapter_gives_the_models_probabilities(gen, model_dir, kind):
    wrapped = kind(model_dir)
    adapter = LeanDojoGeneratorAdapter(wrapped, theorem_full_name="imp_self", theorem_pos=(3, 1))
    for state, group in zip(STATES, adapter.generate_tactics_with_probs_batch(STATES, n=4)):
        ours = dict(gen.generate_tactics_with_probs(state, n=4))
        assert group and [p for _, p in group] == sorted((p for _, p in group), reverse=True)
        for tactic, prob in group:
            if tactic in ours:
                assert prob == pytest.approx(ours[tactic], rel=1e-4)
            assert math.log(prob) == pytest.approx(log_likelihood(gen, state, tactic), abs=1e-4)
    assert set(wrapped.seen) == {(None, "imp_self", (3, 1))}


# ---------------------------------------------------------------- whole searches

def _replays(proof, formula):
    state, env = initial_state(formula), PropositionalEnv()
    for tactic in proof:
        state = env.run_tactic_stateless(state, tactic)
    return isinstance(state, ProofFinished)


@pytest.mark.parametrize("make, batch_size", [
    (lambda d: HFTacticGenerator(d, max_output_len=MAX_OUT), 1),
    (lambda d: HFTacticGenerator(d, rollout="sample", max_output_len=MAX_OUT), 4),
    (lambda d: LeanDojoGeneratorAdapter(AsyncBeamGenerator(d)), 1),
], ids=["hf-greedy", "hf-sample-batched", "adapter-async"])
def test_a_whole_search_proves_a_theorem_with_the_model(Policy, model_dir, make, batch_size):
    formula = "p → q → p"
    search = Policy(PropositionalEnv(), make(model_dir), batch_size=batch_size, num_tactics_to_expand=4,
                    max_rollout_depth=4, max_time=60)
    result = search.search(initial_state(formula))
    assert result.outcome == "proved" and _replays(result.proof, formula)
    assert result.generator_calls > 0
    if isinstance(search.transformer, HFTacticGenerator):
        copy = pickle.loads(pickle.dumps(search))  # the whole search pickles, without weights
        assert copy.transformer.model is None and copy.root.state == search.root.state
