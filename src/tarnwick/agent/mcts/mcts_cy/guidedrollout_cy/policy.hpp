// What the parts of the guided-rollout policy share. The search base is known only through
// mcts_layout.hpp and what the module imports at load (the types and their tables).
#pragma once

#include "cpdef.hpp"
#include "mcts_layout.hpp"
#include "pyref.hpp"

#define TW_POLICY_MODULE "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy"
#define TW_POLICY TW_POLICY_MODULE ".MCTS_GuidedRollout"

namespace tw::policy {

extern PyTypeObject GuidedType;
extern GuidedVTable vtable;
extern PyTypeObject *base_type;  // BaseMCTS, imported at load

// The module's dictionary: the LeanDojo types are looked up in it at every test, so that
// rebinding them in the module takes effect.
extern PyObject *module_dict;

struct Names {
  PyObject *pp, *parent, *TacticState, *ProofFinished, *LeanError, *ProofGivenUp;
  PyObject *run_tactic_stateless, *generate_tactics, *generate_tactics_with_probs,
      *generate_tactics_with_probs_batch;
  PyObject *kw_n;              // ("n",)
  PyObject *kw_parent_action;  // ("parent", "action")
};
extern Names names;

inline GuidedVTable *table_of(BaseMCTSObject *self) noexcept {
  return reinterpret_cast<GuidedVTable *>(self->vtab);
}

inline int is_lean(PyObject *obj, PyObject *name) noexcept {
  return isinstance_global(obj, module_dict, name);
}

// ---- the six operations (bodies in tree_policy.cpp, expand.cpp and rollout.cpp) ----

struct PuctScoreOp {
  static constexpr const char *name = "_puct_score";
  static constexpr const char *qualname = TW_POLICY "._puct_score";
  static constexpr const char *arg_names[] = {"node"};
  static float body(BaseMCTSObject *self, NodeObject *node);
};

struct GetBestChildOp {
  static constexpr const char *name = "_get_best_child";
  static constexpr const char *qualname = TW_POLICY "._get_best_child";
  static constexpr const char *arg_names[] = {"node"};
  static NodeObject *body(BaseMCTSObject *self, NodeObject *node);
};

struct ExpandOp {
  static constexpr const char *name = "_expand";
  static constexpr const char *qualname = TW_POLICY "._expand";
  static constexpr const char *arg_names[] = {"node"};
  static NodeObject *body(BaseMCTSObject *self, NodeObject *node);
};

struct ExpandBatchOp {
  static constexpr const char *name = "_expand_batch";
  static constexpr const char *qualname = TW_POLICY "._expand_batch";
  static constexpr const char *arg_names[] = {"nodes"};
  static PyObject *body(BaseMCTSObject *self, PyObject *nodes);
};

struct SimulateOp {
  static constexpr const char *name = "_simulate";
  static constexpr const char *qualname = TW_POLICY "._simulate";
  static constexpr const char *arg_names[] = {"node"};
  static float body(BaseMCTSObject *self, NodeObject *node);
};

struct SimulateBatchOp {
  static constexpr const char *name = "_simulate_batch";
  static constexpr const char *qualname = TW_POLICY "._simulate_batch";
  static constexpr const char *arg_names[] = {"nodes"};
  static PyObject *body(BaseMCTSObject *self, PyObject *nodes);
};

using PuctScore = Cpdef<PuctScoreOp, FloatResult(BaseMCTSObject *, NodeArg)>;
using GetBestChild = Cpdef<GetBestChildOp, NodeResult(BaseMCTSObject *, NodeArg)>;
using Expand = Cpdef<ExpandOp, NodeResult(BaseMCTSObject *, NodeArg)>;
using ExpandBatch = Cpdef<ExpandBatchOp, ListResult(BaseMCTSObject *, ListArg)>;
using Simulate = Cpdef<SimulateOp, FloatResult(BaseMCTSObject *, NodeArg)>;
using SimulateBatch = Cpdef<SimulateBatchOp, ListResult(BaseMCTSObject *, ListArg)>;

// Construction and pickling (init.cpp, pickle.cpp).
int policy_init(PyObject *self, PyObject *args, PyObject *kwds);
int install_pickling(PyTypeObject *type);  // __reduce__, __setstate__
extern PyMethodDef *const unpickle_def;   // __pyx_unpickle_MCTS_GuidedRollout

}  // namespace tw::policy
