"""Pickling and deep-copying large search graphs.

A search object pickles with `pickle` and copies with `copy` like any other object. Python's
pickler and `copy.deepcopy` recurse along the links they follow, though, and in a search graph
with merged proof states (nodes with several parents) that path can run through most of the
graph: a graph of 100,000 nodes may need tens of thousands of recursion levels, far beyond the
default limit of 1,000, and a long chain needs about four levels per node. Such a call fails
cleanly with RecursionError. The functions here do the same work on a worker thread whose stack
and recursion limit are sized for the graph. Reading a pickle never recurses, so `pickle.loads`
needs no help.
"""

from __future__ import annotations

import copy
import pickle
import sys
import threading
from typing import Any, BinaryIO, Callable, Optional

__all__ = ["dump", "dumps", "deepcopy"]

# Recursion levels per node on the path the walk takes: the pickler's C code needs about four,
# copy.deepcopy's Python code about eight; both with room to spare.
_PICKLE_LEVELS = 5
_DEEPCOPY_LEVELS = 12
_STACK_PER_LEVEL = 1024     # bytes of C stack per level, with room to spare
_MAX_STACK = 4 << 30


def _nodes_of(obj: Any, nodes: Optional[int]) -> int:
    if nodes is not None:
        return max(int(nodes), 1)
    count = getattr(obj, "node_count", None)
    return count if isinstance(count, int) and count > 0 else 100_000


def _run_deep(fn: Callable[[], Any], nodes: int, per_node: int) -> Any:
    """Runs `fn` on a thread with room for a walk through `nodes` nodes; returns its result or
    raises its exception. The recursion limit is raised for the call and restored after."""
    levels = per_node * nodes + 1000
    stack = min(max(levels * _STACK_PER_LEVEL, 1 << 20), _MAX_STACK) & ~0xFFF
    outcome: dict = {}

    def work():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # handed to the caller's thread
            outcome["error"] = exc

    old_limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(old_limit, levels))
    try:
        # The stack size applies to threads started while it is set.
        old_stack = threading.stack_size(stack)
        try:
            worker = threading.Thread(target=work, name="tarnwick-deep-pickle")
            worker.start()
        finally:
            threading.stack_size(old_stack)
        worker.join()
    finally:
        sys.setrecursionlimit(old_limit)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def dumps(obj: Any, protocol: Optional[int] = None, *, nodes: Optional[int] = None) -> bytes:
    """`pickle.dumps(obj, protocol)` with room for a graph of `nodes` nodes (by default the
    object's `node_count`, or 100,000)."""
    return _run_deep(lambda: pickle.dumps(obj, protocol), _nodes_of(obj, nodes), _PICKLE_LEVELS)


def dump(obj: Any, file: BinaryIO, protocol: Optional[int] = None, *,
         nodes: Optional[int] = None) -> None:
    """`pickle.dump(obj, file, protocol)` with room for a graph of `nodes` nodes."""
    _run_deep(lambda: pickle.dump(obj, file, protocol), _nodes_of(obj, nodes), _PICKLE_LEVELS)


def deepcopy(obj: Any, *, nodes: Optional[int] = None) -> Any:
    """`copy.deepcopy(obj)` with room for a graph of `nodes` nodes."""
    return _run_deep(lambda: copy.deepcopy(obj), _nodes_of(obj, nodes), _DEEPCOPY_LEVELS)
