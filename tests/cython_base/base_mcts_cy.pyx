# cython: language_level=3
"""Search base compiled by Cython: ``Node`` and ``BaseMCTS`` with the shared binary layout.

This is the test build of ``tarnwick.agent.mcts.mcts_cy.base_mcts_cy`` that stands in for a
user's Cython-compiled sibling. Its observable choices follow our C++ base so that every test
not marked ``our_base`` passes on both. It has no search loop: the policy's own tests drive the
operations one by one.
"""

import time

# LeanDojo's result types are module globals, looked up at every use: rebinding one here
# takes effect on the next call.
try:
    from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState
except ImportError:
    import tarnwick  # noqa: F401  (puts the LeanDojo stand-in on sys.path)
    from lean_dojo import LeanError, ProofFinished, ProofGivenUp, TacticState


cdef inline int _need_node(Node node, str op) except -1:
    if node is None:
        raise TypeError(f"{op}() needs a Node, not None")
    return 0


cdef object _first_parent(Node node):
    parents = node.parents
    if not parents:
        return None
    return parents[0][0]


cdef class Node:
    """A node of the search graph; a proof state may be reached from several parents."""

    def __init__(self, state, Node parent=None, action=None):
        self.state = state
        self.parents = []
        if parent is not None:
            self.parents.append((parent, action))
        self.action = action
        self.prior_p = 0.0
        self.children = []
        self.visit_count = 0
        self.max_value = 0.0
        self.is_terminal = not isinstance(state, TacticState)
        self.untried_actions = None
        self.encoder_features = None

    @property
    def parent(self):
        """The first parent, or None for a root: what get_parent() answers."""
        return self.get_parent()

    cpdef float value(self) except *:
        if self.visit_count > 0:
            return self.max_value
        return 0.0

    cpdef bint is_fully_expanded(self) except *:
        return self.untried_actions is not None and len(self.untried_actions) == 0

    cpdef void add_parent(self, Node parent, object action=None) except *:
        if parent is None:
            raise TypeError("add_parent() needs a Node parent, not None")
        if self.parents is None:
            self.parents = []
        self.parents.append((parent, action))

    cpdef Node get_parent(self):
        return _first_parent(self)


cdef class BaseMCTS:
    """Fields and bookkeeping operations of a search; subclasses supply the policy."""

    def __init__(self, env, transformer, float exploration_weight=1.4142135,
                 int max_tree_nodes=10000, int batch_size=8, int num_tactics_to_expand=8,
                 int max_rollout_depth=30, float max_time=300.0):
        self.env = env
        self.transformer = transformer
        self.exploration_weight = exploration_weight
        self.max_tree_nodes = max_tree_nodes
        self.batch_size = batch_size
        self.num_tactics_to_expand = num_tactics_to_expand
        self.max_rollout_depth = max_rollout_depth
        self.max_time = max_time
        self.node_count = 0
        self.virtual_losses = {}
        self.seen_states = {}
        self.theorem = None
        self.theorem_pos = None
        self.root = None
        self._search_deadline = 0.0

    cpdef bint _is_timeout(self) except *:
        return self._search_deadline != 0 and time.monotonic() >= self._search_deadline

    # ---- virtual losses, keyed by the node object ----

    cpdef int _get_virtual_loss(self, Node node) except *:
        if self.virtual_losses is None:
            return 0
        return self.virtual_losses.get(node, 0)

    cpdef void _add_virtual_loss(self, Node node, int loss=1) except *:
        _need_node(node, "_add_virtual_loss")
        if self.virtual_losses is None:
            self.virtual_losses = {}
        self.virtual_losses[node] = self.virtual_losses.get(node, 0) + loss

    cpdef void _remove_virtual_loss(self, Node node, int loss=1) except *:
        _need_node(node, "_remove_virtual_loss")
        losses = self.virtual_losses
        remaining = (0 if losses is None else losses.get(node, 0)) - loss
        if remaining > 0:
            if losses is None:
                losses = self.virtual_losses = {}
            losses[node] = remaining
        elif losses is not None:
            losses.pop(node, None)

    cpdef object _get_state_key(self, object state):
        if isinstance(state, TacticState):
            return state.pp
        return None

    # ---- tree walks ----

    cpdef Node _select(self, Node node):
        _need_node(node, "_select")
        cdef Node current = node
        cdef Node child
        seen = {id(node)}
        while current.children:
            child = self._get_best_child(current)
            # The graph may hold a cycle through merged states: never enter a node twice.
            if child is None or id(child) in seen:
                break
            seen.add(id(child))
            current = child
        return current

    cpdef void _backpropagate(self, Node node, float value) except *:
        _need_node(node, "_backpropagate")
        cdef Node n
        # `reached` keeps every node alive while its id is in `seen`.
        reached = [node]
        seen = {id(node)}
        cdef Py_ssize_t i = 0
        while i < len(reached):
            n = reached[i]
            i += 1
            if n.visit_count == 0 or value > n.max_value:
                n.max_value = value
            n.visit_count += 1
            if n.parents:
                for entry in n.parents:
                    p = entry[0]
                    if p is not None and id(p) not in seen:
                        seen.add(id(p))
                        reached.append(<Node?>p)

    cpdef int _count_nodes(self, Node node) except *:
        _need_node(node, "_count_nodes")
        return len(_below(node))

    cpdef void _rebuild_seen_states(self, Node node) except *:
        _need_node(node, "_rebuild_seen_states")
        cdef Node n
        seen_states = {}
        for n in _below(node):
            key = self._get_state_key(n.state)
            if key is not None and key not in seen_states:
                seen_states[key] = n
        self.seen_states = seen_states

    # ---- the policy's operations ----

    cpdef Node _get_best_child(self, Node node):
        raise NotImplementedError("_get_best_child() is supplied by a subclass")

    cpdef Node _expand(self, Node node):
        raise NotImplementedError("_expand() is supplied by a subclass")

    cpdef list _expand_batch(self, list nodes):
        raise NotImplementedError("_expand_batch() is supplied by a subclass")

    cpdef float _simulate(self, Node node) except *:
        raise NotImplementedError("_simulate() is supplied by a subclass")

    cpdef list _simulate_batch(self, list nodes):
        raise NotImplementedError("_simulate_batch() is supplied by a subclass")


cdef list _below(Node node):
    """Every node reachable from `node` through `children` (itself included), breadth first."""
    cdef Node n
    reached = [node]
    seen = {id(node)}
    cdef Py_ssize_t i = 0
    while i < len(reached):
        n = reached[i]
        i += 1
        if not n.children:
            continue
        for child in n.children:
            if child is not None and id(child) not in seen:
                seen.add(id(child))
                reached.append(<Node?>child)
    return reached
