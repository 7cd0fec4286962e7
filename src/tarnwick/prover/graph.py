"""The search graph as Graphviz DOT.

Each search node becomes one DOT node labelled with a short form of its state, and each
(parent, tactic) link of a node becomes an edge labelled with the tactic, so a state that the
search reached along several paths shows as a node with several incoming edges. The proof, when
there is one, is drawn in bold red from the root along its tactics; the steps a rollout found
beyond the stored graph are summed up in one dashed red edge.

Nodes are recognised by their state (the search keeps one node per proof state), so the
graph comes out the same however the search hands out its node objects.
"""

from __future__ import annotations

from collections import deque
from typing import Dict, List, Sequence, Tuple

import tarnwick  # noqa: F401
from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState

from tarnwick.errors import first_line

from .goals import GoalTextError, parse_goals
from .logic import to_lean

__all__ = ["search_graph_dot", "short_state"]

_RED = 'color="#d62728", fontcolor="#d62728", penwidth=2.5'
_MAX_GOALS = 3
_MAX_WIDTH = 60


def _clip(text: str, width: int = _MAX_WIDTH) -> str:
    return text if len(text) <= width else text[: width - 1] + "…"


def short_state(state) -> str:
    """A few lines for a state: per goal its hypotheses and target, as in ``hp : p ⊢ p ∨ q``."""
    if isinstance(state, ProofFinished):
        return "no goals"
    if isinstance(state, LeanError):
        return "error: " + _clip(first_line(state.error), 40)
    if isinstance(state, ProofGivenUp):
        return "given up"
    if not isinstance(state, TacticState):
        return _clip(str(state))
    try:
        goals = parse_goals(state.pp)
    except GoalTextError:  # text from elsewhere: show its lines without the variable declarations
        lines = [ln for ln in state.pp.splitlines() if ln.strip() and not ln.endswith(": Prop")]
        return "\n".join(_clip(ln) for ln in lines[:6])
    lines = []
    for goal in goals[:_MAX_GOALS]:
        hyps = ", ".join(f"{h.name if h.accessible else h.name + '✝'} : {to_lean(h.formula)}" for h in goal.hyps)
        lines.append(_clip((hyps + " " if hyps else "") + "⊢ " + to_lean(goal.target)))
    if len(goals) > _MAX_GOALS:
        lines.append(f"(+{len(goals) - _MAX_GOALS} more goals)")
    return "\n".join(lines)


def _quote(text: str) -> str:
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\r", "")
    return '"' + escaped.replace("\n", "\\n") + '"'


def _key(node, keep: List[object]):
    state = getattr(node, "state", None)
    if isinstance(state, (TacticState, ProofFinished)):
        return (type(state).__name__, state)
    keep.append(node)  # keeps id() unique while the graph is built
    return ("node", id(node))


def search_graph_dot(root, proof: Sequence[str] = (), name: str = "search") -> str:
    """DOT text for the graph under ``root``, with ``proof`` (tactics from the root) highlighted."""
    keep: List[object] = []
    index: Dict[object, int] = {}
    nodes: List[object] = []
    queue = deque([root])
    index[_key(root, keep)] = 0
    nodes.append(root)
    while queue:
        node = queue.popleft()
        for child in getattr(node, "children", ()) or ():
            k = _key(child, keep)
            if k not in index:
                index[k] = len(nodes)
                nodes.append(child)
                queue.append(child)

    edges: Dict[Tuple[int, int, str], None] = {}
    for child_id, child in enumerate(nodes):
        for parent, tactic in getattr(child, "parents", ()) or ():
            parent_id = index.get(_key(parent, keep))
            if parent_id is not None:
                edges.setdefault((parent_id, child_id, tactic))

    # Follow the proof from the root for as long as the stored graph goes.
    on_path_nodes, on_path_edges = {0}, set()
    current, followed = 0, 0
    for tactic in proof:
        step = next((e for e in edges if e[0] == current and e[2] == tactic), None)
        if step is None:
            break
        on_path_edges.add(step)
        current = step[1]
        on_path_nodes.add(current)
        followed += 1

    out = [f"digraph {_quote(name)} {{",
           '  graph [rankdir=TB, fontname="monospace"];',
           '  node [shape=box, style=rounded, fontname="monospace", fontsize=10];',
           '  edge [fontname="monospace", fontsize=9];']
    for i, node in enumerate(nodes):
        state = getattr(node, "state", None)
        attrs = [f"label={_quote(short_state(state))}"]
        on_path = bool(proof) and i in on_path_nodes
        tooltip = getattr(state, "pp", None) or short_state(state)
        visits, value = getattr(node, "visit_count", None), getattr(node, "max_value", None)
        if visits is not None:
            tooltip += f"\n\nvisits: {visits}, max value: {value}"
        attrs.append(f"tooltip={_quote(tooltip)}")
        if isinstance(state, ProofFinished):
            attrs.append("shape=doubleoctagon, style=bold" if on_path else 'shape=doubleoctagon, style=""')
        elif isinstance(state, (LeanError, ProofGivenUp)):
            attrs.append('color=gray, fontcolor=gray, style="rounded,dashed"')
        elif on_path:
            attrs.append('style="rounded,bold"')
        if on_path:
            attrs.append(_RED)
        out.append(f"  n{i} [{', '.join(attrs)}];")
    for (a, b, tactic) in edges:
        extra = f", style=bold, {_RED}" if (a, b, tactic) in on_path_edges else ""
        out.append(f"  n{a} -> n{b} [label={_quote(_clip(tactic, 50))}{extra}];")
    rest = list(proof[followed:])
    if rest:
        out.append(f'  rollout [label={_quote("no goals")}, shape=doubleoctagon, style=bold, {_RED}];')
        summary = rest[0] if len(rest) == 1 else f"{rest[0]} … ({len(rest)} steps)"
        out.append(f"  n{current} -> rollout [label={_quote(_clip(summary, 50))}, style=dashed, {_RED}];")
    out.append("}")
    return "\n".join(out) + "\n"
