"""Sizes and times of pickling large search graphs: the README's table "Pickling large graphs".

    PYTHONPATH=src python bench/pickle_graphs.py            # every row, about two minutes
    PYTHONPATH=src python bench/pickle_graphs.py --quick    # small graphs: does it all run?
    PYTHONPATH=src python bench/pickle_graphs.py --helper old_pickling.py   # another version
    PYTHONPATH=src python bench/pickle_graphs.py --base DIR/base_mcts_cy.<abi>.so  # another base

For each graph: whether plain `pickle.dumps` writes it at the default recursion limit, the size
of what `tarnwick.agent.mcts.pickling.dumps` writes (protocol 5), the time to write it, to read
it back with `pickle.loads`, and the time of `pickling.deepcopy`. Each time is the best of
`--rounds` runs, with the collector off while timing (as `timeit` does). The graphs are built
the way a search leaves them: `Node`s with `TacticState`s, an action per link, `seen_states`
holding every node.
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import pickle
import random
import sys
import time

BASE_NAME = "tarnwick.agent.mcts.mcts_cy.base_mcts_cy"
if "--base" in sys.argv[:-1]:
    # Another build of the search base (such as tests/cython_base/build.py makes), loaded under
    # the base's name before anything imports the policy.
    _path = sys.argv[sys.argv.index("--base") + 1]
    _spec = importlib.util.spec_from_file_location(BASE_NAME, _path)
    sys.modules[BASE_NAME] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules[BASE_NAME])

import tarnwick  # noqa: E402,F401  (makes lean_dojo importable)
from lean_dojo import TacticState  # noqa: E402
from tarnwick.agent.mcts.mcts_cy.base_mcts_cy import Node  # noqa: E402
from tarnwick.agent.mcts.mcts_cy.guidedrollout_cy import MCTS_GuidedRollout  # noqa: E402


def tree(size, branching=8, merged=0.0, seed=1):
    """`size` nodes breadth first, `branching` children each; a fraction `merged` of them is
    also linked under a second, earlier parent, as merging does."""
    rng = random.Random(seed)
    m = MCTS_GuidedRollout(None, None)
    nodes = [Node(TacticState("n0", 0))]
    m.root = nodes[0]
    m.seen_states["n0"] = nodes[0]
    for k in range(1, size):
        parent = nodes[(k - 1) // branching]
        child = Node(TacticState(f"n{k}", k), parent=parent, action=f"t{k}")
        child.prior_p = 1.0 / branching
        child.visit_count = k % 7
        parent.children.append(child)
        if merged and k > branching and rng.random() < merged:
            other = nodes[rng.randrange(k // branching)]
            if other is not parent:
                child.add_parent(other, f"m{k}")
                other.children.append(child)
        nodes.append(child)
        m.seen_states[f"n{k}"] = child
    m.node_count = size
    return m


def chain(depth):
    return tree(depth, branching=1)


def plain_outcome(m):
    try:
        pickle.dumps(m, 5)
        return "works"
    except RecursionError:
        return "RecursionError"


def deepest_plain_chain(hi=2_000):
    """The longest chain that plain `pickle.dumps` writes at the current recursion limit."""
    lo = 1
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if plain_outcome(chain(mid)) == "works":
            lo = mid
        else:
            hi = mid - 1
    return lo


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            out = fn()
            times.append(time.perf_counter() - t0)
        finally:
            gc.enable()
        del out
    return min(times)


def fmt_time(s):
    return f"{s * 1000:.0f} ms" if s < 1 else f"{s:.1f} s"


def fmt_size(n):
    return f"{n / 1e6:.1f} MB" if n >= 1e5 else f"{n / 1e3:.0f} kB"


def measure(helper, m, args):
    """One row of the table, but for the graph's name."""
    plain = plain_outcome(m)
    data = helper.dumps(m, 5)
    write = best(lambda: helper.dumps(m, 5), args.rounds)
    read = best(lambda: pickle.loads(data), args.rounds)
    copied = "" if args.no_deepcopy else fmt_time(best(lambda: helper.deepcopy(m), 1))
    return " | ".join([plain, fmt_size(len(data)), fmt_time(write), fmt_time(read), copied])


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="graphs of a few thousand nodes")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--helper", help="path of another pickling.py to measure instead")
    ap.add_argument("--no-deepcopy", action="store_true")
    ap.add_argument("--base", help="path of another build of the search base to run on")
    ap.add_argument("-k", dest="only", help="only the rows whose name contains this text")
    args = ap.parse_args(argv)

    if args.helper:
        spec = importlib.util.spec_from_file_location("pickling_under_test", args.helper)
        helper = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = helper
        spec.loader.exec_module(helper)
    else:
        from tarnwick.agent.mcts import pickling as helper

    k = 100 if args.quick else 1
    rows = [
        ("tree, 100,000 nodes, 8 children each", lambda: tree(100_000 // k)),
        ("tree, 1,000,000 nodes", lambda: tree(1_000_000 // k)),
        ("100,000 nodes, 1% merged", lambda: tree(100_000 // k, merged=0.01)),
        ("100,000 nodes, 30% merged", lambda: tree(100_000 // k, merged=0.30)),
        ("chain, 10,000 deep", lambda: chain(10_000 // k)),
        ("chain, 100,000 deep", lambda: chain(100_000 // k)),
    ]
    print(f"plain pickle.dumps writes chains up to {deepest_plain_chain()} deep "
          f"at the recursion limit of {sys.getrecursionlimit()}")
    print("| graph | plain `pickle.dumps` | size | write | read | deepcopy |")
    print("|---|---|---|---|---|---|")
    limit = sys.getrecursionlimit()
    for name, build in rows:
        if args.only and args.only not in name:
            continue
        print(f"| {name} | {measure(helper, build(), args)} |", flush=True)
        assert sys.getrecursionlimit() == limit
        gc.collect()


if __name__ == "__main__":
    main()
