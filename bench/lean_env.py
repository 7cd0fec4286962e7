#!/usr/bin/env python3
"""What one tactic costs through DojoEnv, against the fake Lean REPL that answers at once.

    pip install ".[lean]" && python bench/lean_env.py            # about 40 seconds
    python bench/lean_env.py --quick                             # fewer rounds
    python bench/lean_env.py --json out.json                     # the figures as JSON too

LeanDojo's real ``Dojo`` runs the fake REPL of ``tarnwick.lean.fake`` (a Python program that
answers each request from the example prover's cache in microseconds), so the figures are what
the exchange costs on top of Lean's own time: pexpect's pseudo-terminal, LeanDojo's request and
parsing, and DojoEnv's bookkeeping. Rows, for a small state (~80 bytes of text) and a large one
(~1.2 KB):

- ``DojoEnv``: the defaults (pexpect's delays removed, reads of up to 4096 bytes);
- ``Dojo.run_tac`` alone, set up the same way: the floor, without DojoEnv around it;
- ``DojoEnv, byte-wise reads``: delays removed, but one byte per read as ``Dojo`` sets pexpect up;
- ``DojoEnv, pexpect's delays``: ``pexpect_delays=True, pexpect_maxread=1``, which is ``Dojo`` as
  LeanDojo ships it;
- ``DojoEnv's own work``: DojoEnv over a Dojo that answers from memory: its bookkeeping alone
  (type checks, the state's id in the running process, the replay record, the liveness check).

Each figure is the median over rounds of the time per tactic (one tactic run on the same state
again and again; Lean, like the fake, makes a new state each time). Not a test: nothing asserts.
"""

import argparse
import json
import os
import platform
import statistics
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")
if os.path.isdir(os.path.join(SRC, "tarnwick")) and not os.environ.get("TARNWICK_BENCH_INSTALLED"):
    sys.path.insert(0, SRC)

LARGE_VARS = [f"p{i}" for i in range(1, 61)]
THEOREMS = {
    "small": "p ∧ q → q ∧ p",
    "large": f"{' ∧ '.join(LARGE_VARS)} → {' ∧ '.join(reversed(LARGE_VARS))}",
}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer tactics and rounds")
    parser.add_argument("--json", metavar="FILE", help="also write the figures to FILE")
    args = parser.parse_args(argv)

    import tarnwick

    problem = tarnwick.lean_dojo_problem()
    if problem:
        print(f"bench/lean_env.py: {problem}", file=sys.stderr)
        return 2
    from lean_dojo import TacticState

    from tarnwick.lean import DojoEnv
    from tarnwick.lean.fake import FakeLean

    rounds = 3 if args.quick else 15
    fast = 100 if args.quick else 300
    configs = [  # (case, DojoEnv settings, tactics per round for the small and the large state)
        ("DojoEnv", {}, (fast, fast // 2), False),
        ("Dojo.run_tac alone (floor)", {}, (fast, fast // 2), True),
        ("DojoEnv, byte-wise reads", {"pexpect_maxread": 1}, (fast // 4, fast // 20), False),
        ("DojoEnv, pexpect's delays", {"pexpect_delays": True, "pexpect_maxread": 1}, (4, 2), False),
    ]
    rows = []
    with tempfile.TemporaryDirectory() as root, FakeLean(root, THEOREMS) as rig:
        for k, size in enumerate(THEOREMS):
            # One Lean per case, all running at once; the rounds of the cases take turns, so a
            # slow spell of the machine falls on all of them alike.
            envs = [DojoEnv(rig.theorem(size), tactic_timeout=60, **kw).__enter__()
                    for _, kw, _, _ in configs]
            runs = [env._dojo.run_tac if raw else env.run_tactic_stateless
                    for env, (_, _, _, raw) in zip(envs, configs)]
            times = [[] for _ in configs]
            texts = []
            for env, run in zip(envs, runs):
                result = run(env.initial_state, "intro h")
                assert isinstance(result, TacticState), result
                texts.append(result.pp)
            for _ in range(rounds):
                for i, (env, run) in enumerate(zip(envs, runs)):
                    count = configs[i][2][k]
                    state = env.initial_state
                    start = time.perf_counter()
                    for _ in range(count):
                        run(state, "intro h")
                    times[i].append((time.perf_counter() - start) / count)
            # DojoEnv's own work: the same calls with a Dojo that answers from memory (its real
            # process stays, for the liveness check DojoEnv makes before each tactic).
            env = envs[0]
            answer = env._dojo.run_tac(env.initial_state, "intro h")
            real, stub = env._dojo, types.SimpleNamespace(proc=env._dojo.proc,
                                                          run_tac=lambda state, tactic, a=answer: a)
            env._dojo = stub
            own = []
            for _ in range(rounds):
                start = time.perf_counter()
                for _ in range(20000):
                    env.run_tactic_stateless(env.initial_state, "intro h")
                own.append((time.perf_counter() - start) / 20000)
            env._dojo = real
            for env in envs:
                env.close()
            for (label, _, _, _), t in zip(configs, times):
                rows.append({"state": size, "state_bytes": len(texts[0].encode()), "case": label,
                             "seconds_per_tactic": statistics.median(t),
                             "rounds": [round(x, 9) for x in t]})
            rows.append({"state": size, "state_bytes": len(texts[0].encode()),
                         "case": "DojoEnv's own work (a Dojo answering from memory)",
                         "seconds_per_tactic": statistics.median(own), "rounds": own})
    floor = {r["state"]: r["seconds_per_tactic"] for r in rows if r["case"].startswith("Dojo.run_tac")}
    print(f"CPython {platform.python_version()}, {platform.machine()}, {os.cpu_count()} CPUs, "
          f"median of {rounds} rounds\n")
    print("| state | case | per tactic | over the floor |")
    print("|---|---|---|---|")
    for r in rows:
        t = r["seconds_per_tactic"]
        shown = f"{t * 1e3:.1f} ms" if t >= 0.01 else f"{t * 1e6:.0f} µs" if t >= 1e-4 else f"{t * 1e6:.1f} µs"
        extra = t - floor[r["state"]]
        over = "" if r["case"].startswith(("Dojo.run_tac", "DojoEnv's own")) else f"{extra * 1e6:+.0f} µs"
        print(f"| {r['state']} ({r['state_bytes']} B) | {r['case']} | {shown} | {over} |")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(rows, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
