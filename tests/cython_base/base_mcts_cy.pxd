# cython: language_level=3
#
# Declaration of the search base as a Cython build of it lays it out. The order of the fields
# and of the cpdef operations is the binary layout that the policy module reads
# (src/tarnwick/agent/mcts/mcts_cy/mcts_layout.hpp): do not reorder them, and do not add cdef or
# cpdef methods here, since each one would become a table entry and shift the entries that a
# subclass appends. Plain `def` methods belong in the .pyx only.
#
# Our C++ base has the same layout, so a Cython subclass can cimport these declarations and run
# on either build.


cdef class Node:
    cdef public object state
    cdef public object parents
    cdef public object action
    cdef public float prior_p
    cdef public list children
    cdef public int visit_count
    cdef public float max_value
    cdef public bint is_terminal
    cdef public object untried_actions
    cdef public object encoder_features

    cpdef float value(self) except *
    cpdef bint is_fully_expanded(self) except *
    cpdef void add_parent(self, Node parent, object action=*) except *
    cpdef Node get_parent(self)


cdef class BaseMCTS:
    cdef public object env
    cdef public object transformer
    cdef public float exploration_weight
    cdef public int max_tree_nodes
    cdef public int batch_size
    cdef public int num_tactics_to_expand
    cdef public int max_rollout_depth
    cdef public float max_time
    cdef public int node_count
    cdef public dict virtual_losses
    cdef public dict seen_states
    cdef public object theorem
    cdef public object theorem_pos
    cdef public Node root
    cdef public double _search_deadline

    cpdef bint _is_timeout(self) except *
    cpdef int _get_virtual_loss(self, Node node) except *
    cpdef void _add_virtual_loss(self, Node node, int loss=*) except *
    cpdef void _remove_virtual_loss(self, Node node, int loss=*) except *
    cpdef object _get_state_key(self, object state)
    cpdef Node _select(self, Node node)
    cpdef Node _get_best_child(self, Node node)
    cpdef Node _expand(self, Node node)
    cpdef list _expand_batch(self, list nodes)
    cpdef float _simulate(self, Node node) except *
    cpdef list _simulate_batch(self, list nodes)
    cpdef void _backpropagate(self, Node node, float value) except *
    cpdef int _count_nodes(self, Node node) except *
    cpdef void _rebuild_seen_states(self, Node node) except *
