// Valuation by guided rollout: from the node's proof state, ask the generator for one tactic,
// run it, and repeat until the proof is finished, a step fails, the step budget is spent or time
// runs out. The states walked through never enter the tree.
//
// Values: 1.0 for a terminal node holding a finished proof; 1.0 - 0.01 * (k + 1) for a proof
// finished at step k, never below the value at step 98 (the 32-bit float nearest 0.01), so that a
// proof found late still scores above a timeout and a failure; -1.0 for a failed or abandoned
// proof or a state that is not a TacticState; 0.0 when time or the step budget runs out.
#include <algorithm>

#include "policy.hpp"

namespace tw::policy {

namespace {

constexpr double proof_value(int step_idx) {
  return 1.0 - 0.01 * static_cast<double>(step_idx + 1);
}
const float kLowestProofValue = static_cast<float>(proof_value(98));

// The element 0 of the generator's answer, as indexing does (sequences, then mappings).
Ref first_element(PyObject *answer) {
  if (PyList_CheckExact(answer) || PyTuple_CheckExact(answer)) {
    if (PySequence_Fast_GET_SIZE(answer) > 0)
      return Ref::borrow(PySequence_Fast_GET_ITEM(answer, 0));
    PyErr_SetString(PyExc_IndexError, PyList_CheckExact(answer) ? "list index out of range"
                                                                : "tuple index out of range");
    return {};
  }
  PySequenceMethods *seq = Py_TYPE(answer)->tp_as_sequence;
  if (seq && seq->sq_item) return Ref::steal(PySequence_GetItem(answer, 0));
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return {};
  return Ref::steal(PyObject_GetItem(answer, zero.get()));
}

}  // namespace

float SimulateOp::body(BaseMCTSObject *self, NodeObject *node) {
  if (as_object(node) == Py_None) return TW_REFUSE_NONE("node", qualname);
  Ref hold = Ref::borrow(node);
  int t = timed_out(self);
  if (t) return t < 0 ? TW_FAIL(qualname) : 0.0f;

  if (node->is_terminal) {
    Ref state = Ref::borrow(node->state);
    int r = is_lean(state.get(), lean.ProofFinished);
    if (r) return r < 0 ? TW_FAIL(qualname) : 1.0f;
    if ((r = is_lean(state.get(), lean.LeanError)) == 0)
      r = is_lean(state.get(), lean.ProofGivenUp);
    if (r) return r < 0 ? TW_FAIL(qualname) : -1.0f;
  }
  Ref current = Ref::borrow(node->state);
  int open = is_lean(current.get(), lean.TacticState);
  if (open <= 0) return open < 0 ? TW_FAIL(qualname) : -1.0f;

  Ref env = Ref::borrow(self->env);
  const int budget = self->max_rollout_depth;
  for (int step_idx = 0; step_idx < budget; ++step_idx) {
    if ((t = timed_out(self))) return t < 0 ? TW_FAIL(qualname) : 0.0f;
    Ref state_str = Ref::steal(PyObject_GetAttr(current.get(), lean.pp));
    if (!state_str || !check_exact_or_none(state_str.get(), &PyUnicode_Type))
      return TW_FAIL(qualname);
    Ref transformer = Ref::borrow(self->transformer);
    Ref answer =
        call_method_n(transformer.get(), lean.generate_tactics, state_str.get(), 1, names.kw_n);
    if (!answer) return TW_FAIL(qualname);
    Ref tactic = first_element(answer.get());
    if (!tactic || !check_exact_or_none(tactic.get(), &PyUnicode_Type)) return TW_FAIL(qualname);
    if ((t = timed_out(self))) return t < 0 ? TW_FAIL(qualname) : 0.0f;

    Ref result = run_tactic(env.get(), current.get(), tactic.get());
    if (!result) return TW_FAIL(qualname);
    int r = is_lean(result.get(), lean.ProofFinished);
    if (r < 0) return TW_FAIL(qualname);
    if (r) return std::max(static_cast<float>(proof_value(step_idx)), kLowestProofValue);
    if ((r = is_lean(result.get(), lean.LeanError)) == 0)
      r = is_lean(result.get(), lean.ProofGivenUp);
    if (r) return r < 0 ? TW_FAIL(qualname) : -1.0f;
    if ((open = is_lean(result.get(), lean.TacticState)) <= 0)
      return open < 0 ? TW_FAIL(qualname) : -1.0f;
    current = std::move(result);
  }
  return 0.0f;
}

// One rollout per node, in order, each started through the table so that an override of the
// rollout is used for every node.
PyObject *SimulateBatchOp::body(BaseMCTSObject *self, PyObject *nodes) {
  if (nodes == Py_None) {
    raise_none_used(NoneUse::Iterated);
    return TW_FAIL(qualname);
  }
  if (!check_exact_or_none(nodes, &PyList_Type)) return TW_FAIL(qualname);
  Ref hold = Ref::borrow(nodes);
  Ref values = Ref::steal(PyList_New(0));
  if (!values) return TW_FAIL(qualname);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes); ++i) {
    Ref node = Ref::borrow(PyList_GET_ITEM(nodes, i));
    if (!check_node(node.get())) return TW_FAIL(qualname);
    const float v = self->vtab->_simulate(self, node.as<NodeObject>(), 0);
    if (PyErr_Occurred()) return TW_FAIL(qualname);
    Ref boxed = Ref::steal(PyFloat_FromDouble(v));
    if (!boxed || PyList_Append(values.get(), boxed.get()) < 0) return TW_FAIL(qualname);
  }
  return values.release();
}

}  // namespace tw::policy
