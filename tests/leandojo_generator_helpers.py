"""A generator written the way LeanDojo's prover wants one, for the runner's tests; in a module
of its own so that worker processes (which import it by name) load nothing else of the suite."""

import json
import math


class LeanDojoStyleGenerator:
    """``generate(state, file_path, theorem_full_name, theorem_pos, num_samples)`` answering the
    heuristic generator's tactics as (tactic, log-probability) pairs. Each call appends what it
    was told of the theorem to the file ``log``, as a JSON line."""

    def __init__(self, log):
        from tarnwick.runner.factories import HeuristicGeneratorFactory
        self.log, self.inner = log, HeuristicGeneratorFactory()()

    def generate(self, state, file_path, theorem_full_name, theorem_pos, num_samples):
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps([None if file_path is None else str(file_path), theorem_full_name,
                                repr(theorem_pos)]) + "\n")
        return [(t, math.log(max(p, 1e-300)))
                for t, p in self.inner.generate_tactics_with_probs(state, num_samples)]


class AdaptedGeneratorFactory:
    """The runner's generator factory: the generator above inside LeanDojoGeneratorAdapter,
    bound to no theorem (the runner binds it)."""

    def __init__(self, log):
        self.log = str(log)

    def __call__(self):
        from tarnwick.generators import LeanDojoGeneratorAdapter
        return LeanDojoGeneratorAdapter(LeanDojoStyleGenerator(self.log))

    def seen(self):
        """The distinct (file, name, position) the generator was told, in the order first told."""
        with open(self.log, encoding="utf-8") as f:
            return list(dict.fromkeys(tuple(json.loads(line)) for line in f))

    def __repr__(self):
        return "AdaptedGeneratorFactory()"
