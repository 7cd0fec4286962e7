"""Tactic generators for trained models.

- :class:`HFTacticGenerator`: a Hugging Face sequence-to-sequence model (extra ``tarnwick[hf]``:
  torch and transformers), with beam search for expansion and one ``generate`` call per batch.
- :class:`LeanDojoGeneratorAdapter`: a generator written for LeanDojo's best-first prover
  (``generate(state, file_path, theorem_full_name, theorem_pos, num_samples)``, sync or async).
- :mod:`tarnwick.generators.tiny`: a tiny model trained in seconds on the example prover's
  proofs, for tests, benchmarks and trying things out without downloading weights.

Importing this package imports neither torch nor transformers; they are loaded when an
:class:`HFTacticGenerator` is made.
"""

from .hf import HFTacticGenerator, ModelLoadError
from .leandojo import LeanDojoGeneratorAdapter

__all__ = ["HFTacticGenerator", "ModelLoadError", "LeanDojoGeneratorAdapter"]
