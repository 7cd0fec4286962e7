# cython: language_level=3
"""A Cython subclass of the search base, compiled against the base's declarations.

It replaces two entries of the base's table natively and adds two counters, so tests can see
the base's own native loops reach the subclass's code. It works on any base with the shared
layout: our C++ base or the Cython build in this directory.
"""

from tarnwick.agent.mcts.mcts_cy.base_mcts_cy cimport BaseMCTS, Node

FIXED_VALUE = 0.25


cdef class FixedValueMCTS(BaseMCTS):
    """Values every node at FIXED_VALUE and keys states as ("native", base key)."""

    cdef public int simulate_calls
    cdef public int key_calls

    cpdef float _simulate(self, Node node) except *:
        if node is None:
            raise TypeError("_simulate() needs a Node, not None")
        self.simulate_calls += 1
        return FIXED_VALUE

    cpdef object _get_state_key(self, object state):
        self.key_calls += 1
        # The base's own entry, called natively with the override check skipped.
        key = BaseMCTS._get_state_key(self, state)
        return None if key is None else ("native", key)
