#!/usr/bin/env python3
"""What batching buys a model-backed expansion: one batched beam search for 8 states against 8
single calls, with HFTacticGenerator and the tiny T5 model of tarnwick.generators.tiny.

    pip install torch==2.13.0 ".[hf]"        # the CPU build first (see the README)
    python bench/bench_generate.py            # trains the tiny model (seconds), then measures
    python bench/bench_generate.py --threads 4 --beams 8 --rounds 30 --model DIR

Each round times `generate_tactics_with_probs_batch(8 states, n=beams)` (one `generate` call
over the padded batch) and then the same 8 states through `generate_tactics_with_probs` one by
one; the figures are medians over the rounds. Nothing here is a test: it asserts only that both
ways give the same tactics. A standalone script (no `bench_*` functions), so `bench/run.py`
collects nothing from it and it needs torch only when run.
"""

import argparse
import os
import platform
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def _states(count):
    """`count` distinct proof states of different lengths, from the proofs the model learnt."""
    from tarnwick.generators.tiny import proof_pairs

    states = list(dict.fromkeys(state for state, _ in proof_pairs()))
    states.sort(key=len)
    step = max(1, len(states) // count)
    chosen = states[::step][:count]
    if len(chosen) < count:
        raise SystemExit(f"only {len(chosen)} distinct states to measure with")
    return chosen


def _cpu():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", help="a saved model directory (default: train the tiny model)")
    parser.add_argument("--threads", type=int, default=1, help="torch threads (default: %(default)s)")
    parser.add_argument("--beams", type=int, default=8, help="n, the beams per state (default: %(default)s)")
    parser.add_argument("--states", type=int, default=8, help="states per batch (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=20, help="timed rounds (default: %(default)s)")
    parser.add_argument("--device", default="cpu", help="torch device (default: %(default)s)")
    args = parser.parse_args(argv)

    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "src"))
    import torch
    import transformers

    from tarnwick.generators import HFTacticGenerator
    from tarnwick.generators.tiny import train_tiny_t5

    torch.set_num_threads(args.threads)
    with tempfile.TemporaryDirectory() as tmp:
        model_dir = args.model or train_tiny_t5(os.path.join(tmp, "tiny-t5"))
        gen = HFTacticGenerator(model_dir, max_output_len=32, device=args.device)
        states = _states(args.states)
        n = args.beams

        def batched():
            return gen.generate_tactics_with_probs_batch(states, n=n)

        def singles():
            return [gen.generate_tactics_with_probs(s, n=n) for s in states]

        for _ in range(3):  # warm-up
            batched(), singles()
        same = [[t for t, _ in g] for g in batched()] == [[t for t, _ in g] for g in singles()]
        if not same:
            raise SystemExit("the batched and the single calls proposed different tactics")
        times = {"batched": [], "singles": []}
        for _ in range(args.rounds):
            for name, fn in (("batched", batched), ("singles", singles)):
                start = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - start)
        params = sum(p.numel() for p in gen.model.parameters())

    batch_t, single_t = (statistics.median(times[k]) for k in ("batched", "singles"))
    print(f"model: T5 {params:,} parameters ({model_dir if args.model else 'tiny, trained here'}), "
          f"{args.device}, {args.threads} torch thread(s); torch {torch.__version__}, "
          f"transformers {transformers.__version__}; Python {platform.python_version()}, "
          f"{_cpu()}")
    print(f"{args.states} states, n = {n} beams each, median of {args.rounds} rounds:")
    print(f"  one batched generate call   {batch_t * 1e3:8.1f} ms")
    print(f"  {args.states} single calls             {single_t * 1e3:8.1f} ms")
    print(f"  single / batched            {single_t / batch_t:8.2f}x")


if __name__ == "__main__":
    main()
