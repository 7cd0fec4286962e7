"""The guided-rollout policy written in Python: the baseline the native operations are measured
against.

`PyGuidedRollout` subclasses the native `MCTS_GuidedRollout` and overrides all six operations
in Python, so the native search loop of the base calls these instead (through its table, which
honours Python-level overrides), on the same `Node` objects, with the same collaborators.

The code is what a careful Python developer would write to get exactly the results of the native
class, bit for bit: every 32-bit float operation is rounded through `struct`, counts wrap at 32
bits, the LeanDojo names are looked up in the policy module at every test, and the errors carry
the native messages. It is also reasonably quick: hoisted lookups, no needless allocation.
tests/agent/test_bench_reference.py checks that it agrees with the native class.
"""

from __future__ import annotations

import math
import struct

from tarnwick.agent.mcts.mcts_cy import base_mcts_cy, guidedrollout_cy

Node = base_mcts_cy.Node
MCTS_GuidedRollout = guidedrollout_cy.MCTS_GuidedRollout

# The LeanDojo types are module-level names of the policy module, looked up at every test, so
# rebinding them in the module changes the tests for both implementations.
_G = guidedrollout_cy.__dict__


_F32 = struct.Struct("f")
_pack, _unpack = _F32.pack, _F32.unpack
_ldexp = math.ldexp
_sqrt = math.sqrt
_INF = math.inf
# The NaN that the hardware makes for 0/0 or the root of a negative number, as C gets it.
_NAN = _INF - _INF
INT_MIN, INT_MAX = -(1 << 31), (1 << 31) - 1


def f32(x: float) -> float:
    """`x` rounded to the nearest 32-bit float (overflowing to infinity, as a C cast does)."""
    try:
        return _unpack(_pack(x))[0]
    except OverflowError:
        return math.copysign(_INF, x)


def as_double(x) -> float:
    """A number as a 64-bit float, as the native conversion takes it (`__float__`, then
    `__index__`; strings and other objects are refused with the interpreter's TypeError)."""
    return x if type(x) is float else _ldexp(x, 0)


def wrap32(x: int) -> int:
    """A sum of 32-bit integers as C computes it: wrapping around."""
    return ((x - INT_MIN) & 0xFFFFFFFF) + INT_MIN


_HEAPTYPE = 1 << 9


def _tp_name(t: type) -> str:
    """The name a native error message gives a type (its C-level `tp_name`)."""
    if t.__flags__ & _HEAPTYPE or t.__module__ == "builtins":
        return t.__name__
    return f"{t.__module__}.{t.__name__}"


def _type_name(obj) -> str:
    return _tp_name(type(obj))


_NODE_NAME = _tp_name(Node)


def _not_a_node(obj) -> TypeError:
    return TypeError(f"Cannot convert {_type_name(obj)} to {_NODE_NAME}")


def _expected(type_name: str, obj) -> TypeError:
    return TypeError(f"Expected {type_name}, got {_type_name(obj)}")


def _refuse_none(argname: str) -> TypeError:
    return TypeError(f"Argument '{argname}' has incorrect type (expected {_NODE_NAME}, got NoneType)")


def _unpack_pair(pair):
    """(tactic, prob) from a pair, with the messages of compiled tuple unpacking."""
    if type(pair) is tuple or type(pair) is list:
        size = len(pair)
        if size == 2:
            return pair[0], pair[1]
        found = size
    else:
        it = iter(pair)
        values = []
        for v in it:
            values.append(v)
            if len(values) == 3:
                break
        if len(values) == 2:
            return values[0], values[1]
        found = len(values)
    if found > 2:
        raise ValueError("too many values to unpack (expected 2)")
    raise ValueError(f"need more than {found} value{'' if found == 1 else 's'} to unpack")


def _first_element(answer):
    """Element 0 of the generator's answer, as indexing takes it."""
    if type(answer) is list or type(answer) is tuple:
        if answer:
            return answer[0]
        raise IndexError(f"{type(answer).__name__} index out of range")
    return answer[0]


def reaches(start, target) -> bool:
    """Whether `target` can be reached from `start` by following `children` (start included).

    Searched from both ends in turn, one node at a time, as the native test does: down from
    `start` through `children`, and up from `target` through `parents` while they have the shape
    both bases give them (a list of (node, action) tuples); the first side to run out decides."""
    if start is target:
        return True
    kids = start.children
    if not isinstance(kids, list) or not kids:
        return False
    down, up = [start], [target]
    down_seen, up_seen = {id(start)}, {id(target)}
    down_next = up_next = 0
    upward = True
    while True:
        if down_next == len(down):
            return False
        kids = down[down_next].children
        down_next += 1
        if isinstance(kids, list):
            for c in kids:
                if not isinstance(c, Node):
                    continue
                if c is target:
                    return True
                if id(c) not in down_seen:
                    down_seen.add(id(c))
                    down.append(c)
        if not upward:
            continue
        if up_next == len(up):
            return False
        parents = up[up_next].parents
        up_next += 1
        if type(parents) is not list:
            upward = False
            continue
        for link in parents:
            if type(link) is not tuple or len(link) != 2 or not isinstance(link[0], Node):
                upward = False
                break
            p = link[0]
            if p is start:
                return True
            if id(p) not in up_seen:
                up_seen.add(id(p))
                up.append(p)


def puct_formula(c: float, prior: float, n: int, v: int, value: float, big_n: int) -> float:
    """The score of a child with every intermediate at the width C computes it in, including
    C's answers where Python would raise (root of a negative count, division by zero)."""
    visit_count = wrap32(n + v)
    if visit_count == 0:
        q_value = 0.0
    else:
        q_value = f32(value - f32(f32(v) / f32(visit_count)))
    w = f32(c * prior)
    s = _sqrt(big_n) if big_n >= 0 else _NAN
    d = float(wrap32(visit_count + 1))
    if d != 0.0:
        quotient = s / d
    else:
        quotient = _NAN if s == 0.0 or s != s else math.copysign(_INF, s) * math.copysign(1.0, d)
    return f32(q_value + f32(quotient * w))


# The lowest value a proof found by a rollout gets (that of step 98): a proof found late still
# ranks above a timeout (0.0) and a failure (-1.0).
_LOWEST_PROOF_VALUE = f32(1.0 - 0.01 * 99.0)
_PROOF_VALUE = [max(f32(1.0 - 0.01 * float(k + 1)), _LOWEST_PROOF_VALUE) for k in range(100)]


class PyGuidedRollout(MCTS_GuidedRollout):
    """`MCTS_GuidedRollout` with all six operations written in Python."""

    # ---------------------------------------------------------------- tree policy

    def _puct_score(self, node):
        parent = node.parent
        if parent is None:
            return 0.0
        if not isinstance(parent, Node):
            raise _not_a_node(parent)
        v_loss = self._get_virtual_loss(node)
        n = node.visit_count
        visit_count = n + v_loss
        big = parent.visit_count
        if 0 < visit_count < INT_MAX and big >= 0:
            # Every value in range: 64-bit arithmetic, rounded to 32 bits where C rounds.
            try:
                if v_loss:
                    q_value = _unpack(_pack(node.max_value - _unpack(_pack(
                        _unpack(_pack(v_loss))[0] / _unpack(_pack(visit_count))[0]))[0]))[0]
                else:
                    q_value = node.max_value
                w = _unpack(_pack(self.exploration_weight * node.prior_p))[0]
                return _unpack(_pack(
                    q_value + _unpack(_pack((_sqrt(big) / (visit_count + 1)) * w))[0]))[0]
            except OverflowError:
                pass
        return puct_formula(self.exploration_weight, node.prior_p, n, v_loss, node.max_value, big)

    def _get_best_child(self, node):
        if node is None:
            raise _refuse_none("node")
        children = node.children
        if children is None or (isinstance(children, list) and not children):
            raise ValueError("Node has no children")
        if type(children) is not list:
            raise _expected("list", children)
        score = self._puct_score
        best = None
        max_score = 0.0
        for child in children:
            if child is not None and not isinstance(child, Node):
                raise _not_a_node(child)
            s = score(child)
            if best is None or s > max_score:
                best = child
                max_score = s
        return best

    # ---------------------------------------------------------------- expansion

    def _attach(self, node, tactic, prob, next_state, narrowed):
        """Attaches the outcome of one tactic: a new child, or a merge into the node that already
        holds a state with the same key. `prob` is already 32-bit when `narrowed`."""
        key = self._get_state_key(next_state)
        if key is not None:
            seen = self.seen_states
            if seen is None:
                raise TypeError("'NoneType' object is not iterable")
            if key in seen:
                seen = self.seen_states
                if seen is None:
                    raise TypeError("'NoneType' object is not subscriptable")
                existing = seen[key]
                if existing is None or not isinstance(existing, Node):
                    raise _not_a_node(existing)
                # A state leading back to the node or to an ancestor would close a cycle.
                if reaches(existing, node):
                    return
                existing.add_parent(node, tactic)
                if existing not in node.children:
                    kids = node.children
                    if kids is None:
                        raise AttributeError("'NoneType' object has no attribute 'append'")
                    kids.append(existing)
                return
        child = Node(next_state, parent=node, action=tactic)
        if not isinstance(child, Node):
            raise _not_a_node(child)
        child.prior_p = prob  # the field narrows to 32 bits, with the native conversion
        kids = node.children
        if kids is None:
            raise AttributeError("'NoneType' object has no attribute 'append'")
        kids.append(child)
        count = self.node_count
        self.node_count = count + 1 if count != INT_MAX else INT_MIN
        if key is not None:
            seen = self.seen_states
            if seen is None:
                raise TypeError("'NoneType' object is not subscriptable")
            seen[key] = child

    def _choose(self, node):
        kids = node.children
        if isinstance(kids, list) and kids:
            return self._get_best_child(node)
        return node

    def _expand(self, node):
        if node is None:
            raise _refuse_none("node")
        state = node.state
        if not isinstance(state, _G["TacticState"]):
            raise TypeError("Cannot expand a node without a TacticState.")
        proposals = self.transformer.generate_tactics_with_probs(
            state.pp, n=self.num_tactics_to_expand)
        attach = self._attach
        for pair in proposals:
            if type(pair) is tuple and len(pair) == 2:
                tactic, prob = pair
            else:
                tactic, prob = _unpack_pair(pair)
            next_state = self.env.run_tactic_stateless(node.state, tactic)
            attach(node, tactic, prob, next_state, False)
        node.untried_actions = []
        return self._choose(node)

    def _expand_batch(self, nodes):
        if nodes is None:
            raise TypeError("'NoneType' object is not iterable")
        if type(nodes) is not list:
            raise _expected("list", nodes)
        TacticState = _G["TacticState"]
        selected = []
        states = []
        for node in nodes:
            if node is None or not isinstance(node, Node):
                raise _not_a_node(node)
            state = node.state
            if not isinstance(state, TacticState):
                continue
            states.append(state.pp)
            selected.append(node)
        if not states:
            return nodes
        if self._is_timeout():
            return nodes
        answer = self.transformer.generate_tactics_with_probs_batch(
            states, n=self.num_tactics_to_expand)
        if answer is not None and type(answer) is not list:
            raise _expected("list", answer)
        if self._is_timeout():
            return nodes
        if answer is None:
            raise TypeError("object of type 'NoneType' has no len()")
        entries = len(answer)
        if entries > len(selected):
            raise ValueError(f"generate_tactics_with_probs_batch answered with {entries} "
                             f"entries for {len(selected)} states")
        tasks = []
        for i in range(entries):
            node = selected[i]
            for pair in answer[i]:
                if type(pair) is tuple and len(pair) == 2:
                    tactic, prob = pair
                else:
                    tactic, prob = _unpack_pair(pair)
                tasks.append((node, tactic, f32(as_double(prob))))
        results = []
        timeout = self._is_timeout
        for node, tactic, prob in tasks:
            if timeout():
                break
            results.append((node, tactic, prob, self.env.run_tactic_stateless(node.state, tactic)))
        attach = self._attach
        for node, tactic, prob, next_state in results:
            attach(node, tactic, prob, next_state, True)
        for node in selected:
            node.untried_actions = []
        choose = self._choose
        out = []
        for node in nodes:
            if node is None or not isinstance(node, Node):
                raise _not_a_node(node)
            out.append(choose(node))
        return out

    # ---------------------------------------------------------------- rollout

    def _simulate(self, node):
        if node is None:
            raise _refuse_none("node")
        timeout = self._is_timeout
        if timeout():
            return 0.0
        if node.is_terminal:
            state = node.state
            if isinstance(state, _G["ProofFinished"]):
                return 1.0
            if isinstance(state, _G["LeanError"]) or isinstance(state, _G["ProofGivenUp"]):
                return -1.0
        current = node.state
        if not isinstance(current, _G["TacticState"]):
            return -1.0
        env = self.env
        for step_idx in range(self.max_rollout_depth):
            if timeout():
                return 0.0
            state_str = current.pp
            if state_str is not None and type(state_str) is not str:
                raise _expected("str", state_str)
            answer = self.transformer.generate_tactics(state_str, n=1)
            tactic = _first_element(answer)
            if tactic is not None and type(tactic) is not str:
                raise _expected("str", tactic)
            if timeout():
                return 0.0
            result = env.run_tactic_stateless(current, tactic)
            if isinstance(result, _G["ProofFinished"]):
                return _PROOF_VALUE[step_idx] if step_idx < 100 else _LOWEST_PROOF_VALUE
            if isinstance(result, _G["LeanError"]) or isinstance(result, _G["ProofGivenUp"]):
                return -1.0
            if not isinstance(result, _G["TacticState"]):
                return -1.0
            current = result
        return 0.0

    def _simulate_batch(self, nodes):
        if nodes is None:
            raise TypeError("'NoneType' object is not iterable")
        if type(nodes) is not list:
            raise _expected("list", nodes)
        simulate = self._simulate
        values = []
        for node in nodes:
            if node is None or not isinstance(node, Node):
                raise _not_a_node(node)
            values.append(simulate(node))
        return values
