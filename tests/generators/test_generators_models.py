"""HFTacticGenerator on real models downloaded by name from the hub: the causal
distilbert/distilgpt2 and the sequence-to-sequence google-t5/t5-small (neither knows Lean; the
tests check what the generator makes of their answers, not the answers)."""

import math
import os
import subprocess
import sys
import warnings

import pytest

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

import tarnwick  # noqa: E402
from tarnwick.generators import HFTacticGenerator, ModelLoadError  # noqa: E402

GPT = "distilbert/distilgpt2"
T5 = "google-t5/t5-small"
TEMPLATE = "Lean goal:\n{state}\nNext tactic:"
STATES = ["p q : Prop\nhp : p\n⊢ p ∨ q", "⊢ p → p", "a b : Nat\nh : a = b\n⊢ b = a ∧ a = a"]


@pytest.fixture(scope="module", autouse=True)
def few_threads():
    saved = torch.get_num_threads()
    torch.set_num_threads(2)
    yield
    torch.set_num_threads(saved)


@pytest.fixture(scope="module")
def gpt():
    return HFTacticGenerator(GPT, template=TEMPLATE, max_output_len=12, device="cpu")


@pytest.fixture(scope="module")
def t5():
    return HFTacticGenerator(T5, max_output_len=12, device="cpu")


class GenerateSpy:
    """Records each model.generate call's inputs and output."""

    def __init__(self, monkeypatch, model):
        self.calls, self.outputs = [], []
        real = model.generate

        def generate(**kwargs):
            self.calls.append(kwargs)
            self.outputs.append(real(**kwargs))
            return self.outputs[-1]

        monkeypatch.setattr(model, "generate", generate)


def teacher_forced_scores(gen, spy, state):
    """{tactic: its best score} recomputed from the sequences generate wrote, by a forward pass
    of the model over the prompt and each continuation: the log-probabilities of the tokens from
    the tactic's first through the one that ends it (holding the stop, or the end of sequence).
    Continuations cut by the length limit are left out."""
    out = spy.outputs[-1]
    eos = gen.tokenizer.eos_token_id
    prompt = gen.format.render(state, gen.theorem_name)
    enc = gen.tokenizer([prompt], return_tensors="pt")
    best = {}
    start = spy.calls[-1]["input_ids"].shape[1] if gen.causal else 1  # after the prompt, or the decoder's start
    for row in out.sequences.tolist():
        new = row[start:]
        with torch.no_grad():
            if gen.causal:
                full = torch.tensor([enc.input_ids[0].tolist() + new])
                logp = gen.model(full).logits.log_softmax(-1)[0, enc.input_ids.shape[1] - 1:-1]
            else:
                logp = gen.model(**enc, labels=torch.tensor([new])).logits.log_softmax(-1)[0]
        token_logp = [logp[k, t].item() for k, t in enumerate(new)]
        pieces = [gen.tokenizer.decode([t]) for t in new]
        first = next((k for k, p in enumerate(pieces) if p.strip()), None)
        ends = [k for k in range(first or 0, len(new))
                if new[k] == eos or any(s in pieces[k] for s in gen.format.stop)]
        if first is None or not ends:
            continue
        tactic = gen.format.extract(gen.tokenizer.decode(new, skip_special_tokens=True), prompt, state)[0]
        score = sum(token_logp[first:ends[0] + 1])
        best[tactic] = max(score, best.get(tactic, -math.inf))
    return best


# ---------------------------------------------------------------- causal models

def test_a_causal_batch_is_one_left_padded_generate_call(gpt, monkeypatch):
    spy = GenerateSpy(monkeypatch, gpt.model)
    answer = gpt.generate_tactics_with_probs_batch(STATES, n=3)
    assert len(spy.calls) == 1
    mask = spy.calls[0]["attention_mask"]
    assert mask.shape[0] == len(STATES) and (mask[:, -1] == 1).all() and (mask[:, 0] == 0).any()
    assert gpt.causal and len(answer) == len(STATES)
    for state, pairs in zip(STATES, answer):
        alone = gpt.generate_tactics_with_probs(state, n=3)  # unpadded: the same answer
        assert [t for t, _ in pairs] == [t for t, _ in alone]
        assert [p for _, p in pairs] == pytest.approx([p for _, p in alone], rel=1e-3)
        tactics = [t for t, _ in pairs]
        assert len(set(tactics)) == len(tactics) and all(t and "\n" not in t for t in tactics)


@pytest.mark.parametrize("expansion", ["beam", "sample"])
def test_causal_scores_are_the_models_log_probabilities_of_tactic_and_stop(gpt, monkeypatch, expansion):
    # temperature and top-p shape the sampling, not the score: it is the model's own
    for name, value in (("expansion", expansion), ("temperature", 1.7), ("top_p", 0.9)):
        monkeypatch.setattr(gpt, name, value)
    gpt.reseed(5)
    spy = GenerateSpy(monkeypatch, gpt.model)
    state = STATES[0]
    pairs = gpt.generate_tactics_with_probs(state, n=4)
    assert pairs and [p for _, p in pairs] == sorted((p for _, p in pairs), reverse=True)
    expected = teacher_forced_scores(gpt, spy, state)
    assert expected
    for tactic, prob in pairs:
        if tactic in expected:
            assert math.log(prob) == pytest.approx(expected[tactic], abs=1e-3)


def test_sampled_expansion_is_seeded_and_length_normalisation_divides_by_the_token_count(gpt, monkeypatch):
    monkeypatch.setattr(gpt, "expansion", "sample")

    def draw(length_penalty=0.0):
        monkeypatch.setattr(gpt, "length_penalty", length_penalty)
        gpt.reseed(3)
        return gpt.generate_tactics_with_probs_batch(STATES[:2], n=4)

    first = draw()
    assert draw() == first
    for a, b in zip(first, draw(length_penalty=1.0)):
        scores = dict(b)
        for tactic, prob in a:
            count = len(gpt.tokenizer(" " + tactic + "\n", add_special_tokens=False).input_ids)
            assert math.log(scores[tactic]) == pytest.approx(math.log(prob) / count, rel=0.35)
            assert math.log(scores[tactic]) >= math.log(prob)


def test_rollouts_are_n_tactics_and_reproducible(gpt, monkeypatch):
    assert len(gpt.generate_tactics(STATES[1], n=1)) == 1
    assert gpt.generate_tactics(STATES[1], n=3) == gpt.generate_tactics(STATES[1], n=3)
    monkeypatch.setattr(gpt, "rollout", "sample")
    gpt.reseed(1)
    draws = [gpt.generate_tactics(STATES[1], n=4) for _ in range(2)]
    assert all(len(d) == 4 for d in draws)
    gpt.reseed(1)
    assert [gpt.generate_tactics(STATES[1], n=4) for _ in range(2)] == draws


def test_bind_fills_the_theorem_name(gpt, monkeypatch):
    from tarnwick.generators import PRESETS

    monkeypatch.setattr(gpt, "format", PRESETS["internlm2-stepprover"])
    monkeypatch.setattr(gpt, "max_output_len", 4)
    monkeypatch.setattr(gpt, "theorem_name", None)
    gpt.bind("Nat.add_comm")
    spy = GenerateSpy(monkeypatch, gpt.model)
    gpt.generate_tactics(STATES[1])
    prompt = gpt.tokenizer.decode(spy.calls[0]["input_ids"][0], skip_special_tokens=True)
    assert prompt == "DECL Nat.add_comm\nGOAL ⊢ p → p\nPROOFSTEP "
    gpt.bind(theorem_full_name="Other.name", file_path="X.lean", theorem_pos=(1, 2))
    assert gpt.theorem_name == "Other.name"


# ---------------------------------------------------------------- sequence-to-sequence models

def test_t5_warns_once_of_the_characters_it_cannot_read(t5):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t5.generate_tactics_with_probs_batch(STATES, n=2)
        t5.generate_tactics(STATES[2])
    ours = [str(w.message) for w in caught if "cannot see them" in str(w.message)]
    assert len(ours) == 1
    for char in ("'⊢'", "'→'", "'∨'", "'\\n'"):
        assert char in ours[0]
    assert "ByT5" in ours[0] and "'p'" not in ours[0]


def test_gpt2_reads_every_character(gpt):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        gpt.generate_tactics_with_probs(STATES[2], n=2)


def test_t5_beams_are_scored_by_the_sum_of_log_probabilities(t5, monkeypatch):
    monkeypatch.setattr(t5, "max_output_len", 40)
    spy = GenerateSpy(monkeypatch, t5.model)
    state = "translate English to German: the proof is done."
    pairs = t5.generate_tactics_with_probs(state, n=3)
    expected = teacher_forced_scores(t5, spy, state)
    assert pairs and set(dict(pairs)) <= set(expected)
    for tactic, prob in pairs:
        assert math.log(prob) == pytest.approx(expected[tactic], abs=1e-3)


# ---------------------------------------------------------------- loading errors

def test_a_model_the_hub_refuses_is_one_line():
    with pytest.raises(ModelLoadError) as info:
        HFTacticGenerator("tarnwick-tests/no-such-model")
    message = str(info.value)
    assert "\n" not in message and "no model 'tarnwick-tests/no-such-model' available (HTTP 4" in message
    assert info.value.__cause__ is None and info.value.__suppress_context__


@pytest.fixture(scope="module")
def tiny_gpt2(tmp_path_factory):
    """A tiny randomly initialised GPT-2 with distilgpt2's tokenizer, saved as a user would."""
    path = tmp_path_factory.mktemp("tiny-gpt2")
    config = transformers.GPT2Config(n_layer=1, n_head=2, n_embd=16, n_positions=128)
    transformers.GPT2LMHeadModel(config).save_pretrained(path)
    transformers.AutoTokenizer.from_pretrained(GPT).save_pretrained(path)
    return path


@pytest.mark.parametrize("damage", ["cut in half", "random bytes", "empty"])
def test_damaged_weights_raise_model_load_error_naming_the_directory(tiny_gpt2, tmp_path, damage):
    import shutil

    broken = tmp_path / "broken"
    shutil.copytree(tiny_gpt2, broken)
    weights = broken / "model.safetensors"
    data = weights.read_bytes()
    weights.write_bytes({"cut in half": data[:len(data) // 2], "random bytes": os.urandom(len(data)),
                         "empty": b""}[damage])
    assert HFTacticGenerator(tiny_gpt2, max_output_len=2).causal
    with pytest.raises(ModelLoadError, match="from the directory") as info:
        HFTacticGenerator(broken)
    assert str(broken) in str(info.value)


# ---------------------------------------------------------------- runner workers

def test_runner_workers_load_quietly(tmp_path):
    """Two worker processes each load distilgpt2: no progress bars, no warnings on the terminal."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__)))  # the tarnwick under test
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    spec = f"hf:{GPT},template=Goal {{state}} Tactic:,output_len=4,beams=2,device=cpu"
    run = subprocess.run([sys.executable, "-m", "tarnwick", "prove-many", "--examples", "--only", "identity",
                          "--only", "and_swap", "--workers", "2", "--time", "5", "--nodes", "4", "--tactics", "2",
                          "--batch-size", "2", "--no-progress", "--generator", spec, "-o", str(tmp_path / "r.jsonl")],
                         env=env, capture_output=True, text=True, timeout=600, cwd=os.getcwd())
    assert run.returncode in (0, 1), run.stderr
    assert run.stderr.strip() == "", run.stderr
