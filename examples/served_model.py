"""A model behind an OpenAI-compatible server (vLLM, SGLang) as the search's tactic generator.

Start a server first, for example on a GPU:

    vllm serve bytedance-research/BFS-Prover --served-model-name bfs --host 127.0.0.1 --port 8000

then:

    pip install 'tarnwick[served]'
    python examples/served_model.py http://127.0.0.1:8000/v1

The generator sends one request per state of a batch, all at once, and scores each tactic by the
sum of its token log-probabilities; this prints what it proposes for the example prover's states
and how a short search with it ends (a general model such as gpt2 proposes no useful tactic: the
search ends without a proof, which is what the tests check against their CPU server).
"""

import sys

from tarnwick import MCTS_GuidedRollout
from tarnwick.generators import ServedTacticGenerator
from tarnwick.prover import PropositionalEnv, initial_state


def main(url):
    generator = ServedTacticGenerator(url, preset="bfs-prover", num_samples=4, max_output_len=16)
    states = [initial_state("p ∧ q → q ∧ p"), initial_state("p → p ∨ q")]
    answers = generator.generate_tactics_with_probs_batch([s.pp for s in states], n=4)
    for state, answer in zip(states, answers):
        scores = [p for _, p in answer]
        print(f"{state.pp.splitlines()[-1]}: at most 4 distinct tactics {len(answer) <= 4}, "
              f"best first {scores == sorted(scores, reverse=True)}")
    search = MCTS_GuidedRollout(PropositionalEnv(), generator, batch_size=2, num_tactics_to_expand=4,
                                max_rollout_depth=3, max_time=0)
    result = search.search(states[0], max_tactic_runs=40)
    print(f"a search of at most 40 tactic runs: {result.tactic_runs <= 40}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "http://127.0.0.1:8000/v1")
