"""Tactic generators for trained models.

- :class:`HFTacticGenerator`: a Hugging Face model in process, sequence-to-sequence or causal
  (extra ``tarnwick[hf]``: torch and transformers), with beam search or sampling for expansion
  and one ``generate`` call per batch; prompt formats of today's step provers by name
  (:mod:`tarnwick.generators.formats`).
- :class:`ServedTacticGenerator`: a model behind an OpenAI-compatible completions server such
  as vLLM (extra ``tarnwick[served]``: httpx), a batch of states as concurrent requests.
- :class:`LeanDojoGeneratorAdapter`: a generator written for LeanDojo's best-first prover
  (``generate(state, file_path, theorem_full_name, theorem_pos, num_samples)``, sync or async).
- :mod:`tarnwick.generators.tiny`: a tiny model trained in seconds on the example prover's
  proofs, for tests, benchmarks and trying things out without downloading weights.

Importing this package imports neither torch, transformers nor httpx; they are loaded when a
generator that needs them is made or first used.
"""

from .formats import PRESETS, PromptFormat
from .hf import HFTacticGenerator, ModelLoadError
from .leandojo import LeanDojoGeneratorAdapter
from .served import ServedTacticGenerator, ServerError

__all__ = ["HFTacticGenerator", "ModelLoadError", "LeanDojoGeneratorAdapter", "ServedTacticGenerator",
           "ServerError", "PRESETS", "PromptFormat"]
