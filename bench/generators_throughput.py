#!/usr/bin/env python3
"""States answered per second by the tactic generators: a causal model in process (batched and
one state at a time), and the same kind of model behind a vLLM server with 1, 4 and 8 runner
workers asking at once, which shows the server batching across workers.

    bash .ci/vllm.sh start /tmp/vllm.env && . /tmp/vllm.env   # a CPU server of openai-community/gpt2
    python bench/generators_throughput.py --url "$TARNWICK_TEST_VLLM_URL"
    python bench/generators_throughput.py --in-process-only  # no server

Workload: expansion as the search asks for it, ``generate_tactics_with_probs_batch`` of
``--batch`` states (the runner's ``batch_size``, 8) with ``n = --samples`` (8) sampled tactics of at
most ``--tokens`` (32) tokens each, at temperature 1 with no stop (so every sample is as long as
the limit allows and the work does not depend on what the model writes). In process:
HFTacticGenerator on ``--model`` (openai-community/gpt2, the model the server serves) with
``--threads`` torch threads. Served: ``--workers`` processes, each with its own
ServedTacticGenerator, all started together and each asking ``--rounds`` batches; the figure is
all their states over the wall time from the first request to the last answer. Pin the server to
as many cores as the in-process run's threads (TARNWICK_VLLM_CPUS for .ci/vllm.sh) for a fair
comparison. Figures are of one run; nothing here is a test.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import platform
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

TEMPLATE = "Lean goal:\n{state}\nNext tactic:"


def _states(count):
    """``count`` distinct proof states of the example prover, of different lengths."""
    from tarnwick.prover import initial_state
    formulas = ["p → p", "p ∧ q → q ∧ p", "(p → q) → ¬q → ¬p", "p ∨ q → q ∨ p", "(p → q) → (q → r) → p → r",
                "p ∧ (q ∨ r) → (p ∧ q) ∨ (p ∧ r)", "¬(p ∨ q) → ¬p ∧ ¬q", "((p → q) → p) → p"]
    return [initial_state(formulas[i % len(formulas)] + " ∧ p" * (i // len(formulas))).pp for i in range(count)]


def in_process(args):
    import torch
    from tarnwick.generators import HFTacticGenerator

    torch.set_num_threads(args.threads)
    gen = HFTacticGenerator(args.model, template=TEMPLATE, stop=("\0",), expansion="sample",
                            max_output_len=args.tokens, device="cpu", quiet=True)
    states = _states(args.batch)
    gen.generate_tactics_with_probs_batch(states, n=args.samples)  # warm-up
    batched, single = [], []
    for _ in range(args.rounds):
        started = time.perf_counter()
        gen.generate_tactics_with_probs_batch(states, n=args.samples)
        batched.append(time.perf_counter() - started)
        started = time.perf_counter()
        for s in states:
            gen.generate_tactics_with_probs(s, n=args.samples)
        single.append(time.perf_counter() - started)
    return {"batched": args.batch / statistics.median(batched), "single": args.batch / statistics.median(single)}


def _served_worker(url, model, batch, samples, tokens, rounds, offset, barrier, out):
    from tarnwick.generators import ServedTacticGenerator

    gen = ServedTacticGenerator(url, model, template=TEMPLATE, stop=("\0",), max_output_len=tokens,
                                seed=offset, timeout=600)
    states = _states(batch + offset)[offset:]
    gen.generate_tactics_with_probs_batch(states[:1], n=1)  # connections open, the model's name known
    barrier.wait()
    started = time.perf_counter()
    for _ in range(rounds):
        gen.generate_tactics_with_probs_batch(states, n=samples)
    out.put((started, time.perf_counter(), rounds * batch))


def served(args, workers):
    ctx = mp.get_context("spawn")
    barrier, out = ctx.Barrier(workers), ctx.Queue()
    procs = [ctx.Process(target=_served_worker, args=(args.url, args.served_model, args.batch, args.samples,
                                                      args.tokens, args.rounds, w, barrier, out))
             for w in range(workers)]
    for p in procs:
        p.start()
    results = [out.get(timeout=3600) for _ in procs]
    for p in procs:
        p.join()
    start, end = min(r[0] for r in results), max(r[1] for r in results)
    return sum(r[2] for r in results) / (end - start)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--url", default=os.environ.get("TARNWICK_TEST_VLLM_URL"), help="the server's base URL")
    p.add_argument("--served-model", default="gpt2", help="the served model's name (default: %(default)s)")
    p.add_argument("--model", default="openai-community/gpt2", help="the in-process model (default: %(default)s)")
    p.add_argument("--threads", type=int, default=4, help="torch threads in process (default: %(default)s)")
    p.add_argument("--batch", type=int, default=8, help="states per call (default: %(default)s)")
    p.add_argument("--samples", type=int, default=8, help="tactics per state (default: %(default)s)")
    p.add_argument("--tokens", type=int, default=32, help="tokens per tactic (default: %(default)s)")
    p.add_argument("--rounds", type=int, default=5, help="calls per measurement (default: %(default)s)")
    p.add_argument("--workers", type=int, nargs="+", default=[1, 4, 8], help="served: workers at once")
    p.add_argument("--in-process-only", action="store_true")
    p.add_argument("--served-only", action="store_true")
    args = p.parse_args(argv)
    cpu = platform.processor() or platform.machine()
    print(f"# {cpu}, {os.cpu_count()} cores; Python {platform.python_version()}; "
          f"{args.batch} states a call, {args.samples} samples of {args.tokens} tokens each")
    print("| generator | workers | states/s |")
    print("|---|---:|---:|")
    if not args.served_only:
        rates = in_process(args)
        print(f"| in process, {args.model}, {args.threads} threads, batched | 1 | {rates['batched']:.2f} |")
        print(f"| in process, {args.model}, {args.threads} threads, one state a call | 1 | {rates['single']:.2f} |")
    if args.in_process_only:
        return
    if not args.url:
        p.error("no server: give --url (or TARNWICK_TEST_VLLM_URL), or --in-process-only")
    for w in args.workers:
        print(f"| served by vLLM on the CPU ({args.served_model}) | {w} | {served(args, w):.2f} |", flush=True)


if __name__ == "__main__":
    main()
