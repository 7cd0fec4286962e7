"""Prompt formats (where the tactic is in a model's answer) and the --generator texts.
Plain Python: no model, no server."""

import pytest

from tarnwick.generators.formats import PRESETS, PromptFormat, prompt_format
from tarnwick.generators.spec import generator_factory
from tarnwick.runner.factories import (HeuristicGeneratorFactory, HFGeneratorFactory, ImportedFactory,
                                       ServedGeneratorFactory)

STATE = "p q : Prop\nhp : p\n⊢ p ∨ q"


@pytest.mark.parametrize("preset, continuation, tactic", [
    ("bfs-prover", " left\nexact hp", "left"),
    ("bfs-prover", STATE + ":::left\n", "left"),                 # the state echoed, then the marker
    ("bfs-prover", "\n  exact Or.inl hp", "exact Or.inl hp"),     # a newline before the tactic ends nothing
    ("internlm2.5-stepprover", "left\n---\nNAME: x", "left"),
    ("internlm2.5-stepprover", "cases h with\n  | inl h => exact h\n\n---", "cases h with\n  | inl h => exact h"),
    ("internlm2-stepprover", "PROOFSTEP intro h\nDECL", "intro h"),  # the answer's marker repeated
    ("reprover", "  rw [h] at hp\nsimp  ", "rw [h] at hp\nsimp"),  # no stop: all of it
    ("bfs-prover", "", ""),
])
def test_the_tactic_is_the_continuation_without_echo_up_to_the_stop(preset, continuation, tactic):
    fmt = PRESETS[preset]
    prompt = fmt.render(STATE, "thm", "intro h")
    got, start, end = fmt.extract(continuation, prompt, STATE)
    assert got == tactic
    assert continuation[start:end].rstrip() == tactic


def test_the_whole_prompt_echoed_is_removed_too():
    fmt = PRESETS["internlm2-stepprover"]
    prompt = fmt.render(STATE, "thm")
    assert prompt == f"DECL thm\nGOAL {STATE}\nPROOFSTEP "
    assert fmt.extract(prompt + "simp\nDECL", prompt, STATE)[0] == "simp"


def test_templates_fill_their_fields():
    fmt = PRESETS["internlm2.5-stepprover"]
    assert fmt.render("⊢ p", "foo", "intro h").startswith("---\nNAME: foo\n\n---\nPROOF_BEFORE: intro h\n")
    assert PromptFormat("{{x}} {state}").render("s") == "{x} s"
    assert PromptFormat("{name}|{state}").render("s") == "|s"  # no theorem bound: empty


@pytest.mark.parametrize("template, message", [
    ("no field", "lacks the field"),
    ("{state} {goal}", "unknown fields"),
    ("{state", "literal brace"),
])
def test_bad_templates_are_refused(template, message):
    with pytest.raises(ValueError, match=message):
        PromptFormat(template)


def test_default_formats_and_conflicts():
    assert prompt_format(causal=False) == PRESETS["reprover"]
    assert prompt_format(causal=True) == PRESETS["bfs-prover"]
    assert prompt_format(template="S: {state} T:", causal=True).stop == ("\n",)
    assert prompt_format("bfs-prover", stop="###").stop == ("###",)
    with pytest.raises(ValueError, match="not both"):
        prompt_format("reprover", "{state}")
    with pytest.raises(ValueError, match="no preset named 'gpt'"):
        prompt_format("gpt")


# ------------------------------------------------------------------ --generator

@pytest.mark.parametrize("spec, factory", [
    ("heuristic", HeuristicGeneratorFactory()),
    ("hf:distilbert/distilgpt2", HFGeneratorFactory("distilbert/distilgpt2")),
    ("hf:/models/byt5,preset=reprover,beams=16,device=cuda:1,input_len=1024,output_len=64,rollout=sample",
     HFGeneratorFactory("/models/byt5", (("preset", "reprover"), ("num_beams", 16), ("device", "cuda:1"),
                                         ("max_input_len", 1024), ("max_output_len", 64), ("rollout", "sample")))),
    ("hf:gpt2,template=S\\n{state}\\nT:,stop=\\n|###,expansion=sample,samples=4,temperature=1.3,top_p=0.9",
     HFGeneratorFactory("gpt2", (("template", "S\n{state}\nT:"), ("stop", ("\n", "###")), ("expansion", "sample"),
                                 ("num_samples", 4), ("temperature", 1.3), ("top_p", 0.9)))),
    ("served:http://127.0.0.1:8000/v1,model=bfs,preset=bfs-prover,samples=4,temperature=1.3,timeout=12,retries=0",
     ServedGeneratorFactory("http://127.0.0.1:8000/v1", (("model", "bfs"), ("preset", "bfs-prover"),
                                                         ("num_samples", 4), ("temperature", 1.3), ("timeout", 12.0),
                                                         ("retries", 0)))),
    ("mypackage.gens:make", ImportedFactory("mypackage.gens:make")),
])
def test_generator_texts(spec, factory):
    assert generator_factory(spec) == factory


@pytest.mark.parametrize("spec, message", [
    ("hf:", "needs a model directory"),
    ("served:", "needs the server's URL"),
    ("hf:m,beams=0", "beams='0': must be a positive"),
    ("hf:m,beams=two", "beams='two'"),
    ("hf:m,temperature=nan", "finite"),
    ("hf:m,top_p=1.5", r"\(0, 1\]"),
    ("hf:m,rollout=best", "greedy, sample"),
    ("hf:m,preset=gpt", "one of reprover"),
    ("hf:m,template=no field", "lacks the field"),
    ("hf:m,preset=reprover,template={state}", "not both"),
    ("hf:m,num_beams=3", "no setting 'num_beams'"),
    ("hf:m,beams", "not KEY=VALUE"),
    ("served:localhost:8000", "http:// or https://"),
    ("served:http://h/v1,key_env=", "must not be empty"),
    ("served:http://h/v1,beams=4", "no setting 'beams'"),
])
def test_bad_generator_texts_are_refused(spec, message):
    with pytest.raises(ValueError, match=message):
        generator_factory(spec)


def test_factories_pickle_to_workers():
    import pickle
    factory = generator_factory("served:http://127.0.0.1:8000/v1,samples=4")
    assert pickle.loads(pickle.dumps(factory)) == factory
    generator = factory()
    copy = pickle.loads(pickle.dumps(generator))
    assert (copy.base_url, copy.num_samples, copy.format) == ("http://127.0.0.1:8000/v1", 4, PRESETS["bfs-prover"])
