"""The Hugging Face generator as the runner uses it (imported only when one is made)."""

import random

from tarnwick.generators.hf import HFTacticGenerator

__all__ = ["ReseedableHFTacticGenerator"]


class ReseedableHFTacticGenerator(HFTacticGenerator):
    """HFTacticGenerator with ``reseed``: sampled rollouts come from its own random stream,
    which the worker sets from each theorem's seed."""

    def reseed(self, seed: int) -> None:
        self.seed = seed
        self._rng = random.Random(seed)
