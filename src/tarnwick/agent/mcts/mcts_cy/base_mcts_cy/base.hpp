// What the parts of our search base share: the types, their tables, the names interned at
// load and the module's globals.
#pragma once

#include "cpdef.hpp"
#include "cymodule.hpp"
#include "cyfields.hpp"
#include "mcts_fields.hpp"
#include "mcts_layout.hpp"
#include "pyref.hpp"

#define TW_BASE_MODULE "tarnwick.agent.mcts.mcts_cy.base_mcts_cy"

namespace tw::base {

extern PyTypeObject NodeType;
extern PyTypeObject BaseMCTSType;
extern NodeVTable node_vtable;
extern BaseVTable base_vtable;

// The module's dictionary: LeanDojo's result types are looked up there at every use, so that
// rebinding them in the module takes effect.
extern PyObject *module_dict;

struct Names {
  PyObject *pp, *TacticState, *ProofFinished, *LeanError, *ProofGivenUp;
  PyObject *run_tactic_stateless, *generate_tactics, *generate_tactics_with_probs,
      *generate_tactics_with_probs_batch;
  PyObject *append, *reduce_ex, *reduce;
};
extern Names names;

// Set-up steps, run by the module's execution step in this order.
int prepare_node_type();      // before PyType_Ready(&NodeType)
int finish_node_type();       // after it: methods, capsule
int prepare_base_type();
int finish_base_type();
int add_search_types(PyObject *module);
// The search loop's Python methods (search.cpp), outside the table of operations.
extern PyMethodDef search_methods[];
extern const int search_method_count;

// isinstance against one of LeanDojo's types as bound in this module; -1 on error.
inline int is_lean(PyObject *obj, PyObject *name) noexcept {
  return isinstance_global(obj, module_dict, name);
}

// The first parent recorded in `parents`, or None (new reference; NULL on error).
PyObject *first_parent(NodeObject *node);

inline double monotonic_seconds() noexcept {
  return _PyTime_AsSecondsDouble(_PyTime_GetMonotonicClock());
}

}  // namespace tw::base
