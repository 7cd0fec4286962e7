"""A tiny tactic model, trained in seconds on proofs found by the example prover.

It is a real ``T5ForConditionalGeneration`` (about 190,000 parameters) with the byte-level
``ByT5Tokenizer`` (no vocabulary file to download), saved with ``save_pretrained`` so that
:class:`~tarnwick.generators.HFTacticGenerator` loads it like any trained model. It has learnt
the proofs of a handful of propositional theorems, so it proposes real tactics for their states;
it knows nothing else.

>>> from tarnwick.generators.tiny import train_tiny_t5          # doctest: +SKIP
>>> path = train_tiny_t5("/tmp/tiny-t5")                        # doctest: +SKIP
>>> HFTacticGenerator(path).generate_tactics_with_probs(initial_state("p → p").pp, n=2)  # doctest: +SKIP
[('intro hp', 0.97...), ...]
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, List, Optional, Sequence, Tuple, cast

if TYPE_CHECKING:
    from lean_dojo import TacticState

__all__ = ["THEOREMS", "proof_pairs", "train_tiny_t5"]

# Small theorems whose proofs the model learns: their states share hypotheses and goals, so the
# model must read the goal to tell "intro" (an arrow), "left"/"right" (a disjunction) and
# "exact" (a goal among the hypotheses) apart.
THEOREMS = (
    "p → p",
    "p → q → p",
    "p → q → q",
    "(p → q) → p → q",
    "p → p ∨ q",
    "q → p ∨ q",
)


def proof_pairs(formulas: Sequence[str] = THEOREMS, seed: int = 0) -> List[Tuple[str, str]]:
    """The distinct (state text, tactic) steps of a proof of each formula, found by the search
    with the example prover's heuristic generator."""
    from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout
    from tarnwick.prover import HeuristicTacticGenerator, PropositionalEnv, initial_state

    env, pairs = PropositionalEnv(), []
    for formula in formulas:
        search = MCTS_GuidedRollout(env, HeuristicTacticGenerator(seed=seed), batch_size=1, max_time=30)
        state = initial_state(formula)
        result = search.search(state)
        if result.outcome != "proved":
            raise ValueError(f"the example prover found no proof of {formula!r} to learn from")
        for tactic in result.proof:
            pairs.append((state.pp, tactic))
            state = cast("TacticState", env.run_tactic_stateless(state, tactic))  # a state until the last step
    return list(dict.fromkeys(pairs))  # a step shared by two proofs is learnt once


def train_tiny_t5(directory: "os.PathLike[str] | str", pairs: Optional[Sequence[Tuple[str, str]]] = None, *,
                  steps: int = 80, learning_rate: float = 1e-2, d_model: int = 64, seed: int = 0) -> str:
    """Trains the tiny model on ``pairs`` (default: :func:`proof_pairs`) and saves model and
    tokenizer to ``directory``; returns the directory. Trains on one thread, deterministically for
    a seed on a given machine."""
    import torch
    from transformers import ByT5Tokenizer, T5Config, T5ForConditionalGeneration

    pairs = list(proof_pairs() if pairs is None else pairs)
    tokenizer = ByT5Tokenizer()
    config = T5Config(vocab_size=len(tokenizer), d_model=d_model, d_ff=2 * d_model, d_kv=d_model // 2,
                      num_heads=2, num_layers=2, num_decoder_layers=2, dropout_rate=0.0,
                      pad_token_id=tokenizer.pad_token_id, eos_token_id=tokenizer.eos_token_id,
                      decoder_start_token_id=tokenizer.pad_token_id)
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        model = T5ForConditionalGeneration(config)
    inputs = tokenizer([s for s, _ in pairs], padding=True, return_tensors="pt")
    labels = tokenizer([t for _, t in pairs], padding=True, return_tensors="pt").input_ids
    labels[labels == tokenizer.pad_token_id] = -100  # padding is not to be learnt
    optimizer = torch.optim.Adam(model.parameters(), lr=learning_rate)
    schedule = torch.optim.lr_scheduler.LambdaLR(optimizer, lambda step: 1.0 - step / steps)
    # Tensors this small gain nothing from more threads, and on a busy machine many threads
    # make each step many times slower; one thread also makes the result the same everywhere.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        model.train()
        for _ in range(steps):
            loss = model(**inputs, labels=labels).loss
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            schedule.step()
        model.eval()
    finally:
        torch.set_num_threads(threads)
    directory = os.fspath(directory)
    model.save_pretrained(directory)
    tokenizer.save_pretrained(directory)
    return directory
