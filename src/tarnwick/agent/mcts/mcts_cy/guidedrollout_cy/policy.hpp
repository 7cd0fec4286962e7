// What the parts of the guided-rollout policy share. The search base is known only through
// mcts_layout.hpp and what the module imports at load (the types and their tables).
#pragma once

#include "calls.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "lean_dojo.hpp"
#include "mcts_layout.hpp"
#include "operation.hpp"
#include "refs.hpp"

#define TW_POLICY_MODULE "tarnwick.agent.mcts.mcts_cy.guidedrollout_cy"
#define TW_POLICY TW_POLICY_MODULE ".MCTS_GuidedRollout"

namespace tw::policy {

extern PyTypeObject GuidedType;
extern GuidedVTable vtable;
extern PyTypeObject *base_type;  // BaseMCTS, imported at load

// The module's dict: the LeanDojo types are looked up in it at every test, so that rebinding
// them in the module takes effect; pickles find the reconstruction function there.
extern PyObject *module_dict;

// Names of the policy's own, beside LeanDojo's (`lean`), interned at load.
struct Names {
  PyObject *parent;
  PyObject *kw_n;              // ("n",)
  PyObject *kw_parent_action;  // ("parent", "action")
};
extern Names names;

inline GuidedVTable *table_of(BaseMCTSObject *self) noexcept {
  return reinterpret_cast<GuidedVTable *>(self->vtab);
}

// The search's time check, through the table: 1 out of time, 0 not, -1 with an exception.
inline int timed_out(BaseMCTSObject *self) noexcept {
  const int t = self->vtab->_is_timeout(self, 0);
  return PyErr_Occurred() ? -1 : t;
}

// `env.run_tactic_stateless(state, tactic)`, with `env` held by the caller.
inline Ref run_tactic(PyObject *env, PyObject *state, PyObject *tactic) noexcept {
  PyObject *args[] = {env, state, tactic};
  return Ref::steal(PyObject_VectorcallMethod(lean.run_tactic_stateless, args,
                                              3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- the six operations (bodies in tree_policy.cpp, expand.cpp and rollout.cpp) ----

struct PuctScoreOp {
  static constexpr const char *name = "_puct_score";
  static constexpr const char *qualname = TW_POLICY "._puct_score";
  static constexpr const char *arg_names[] = {"node"};
  static constexpr const char *doc =
      "The PUCT score of `node` as a child of its `parent`, lowered by its virtual loss.";
  static float body(BaseMCTSObject *self, NodeObject *node);
};

struct GetBestChildOp {
  static constexpr const char *name = "_get_best_child";
  static constexpr const char *qualname = TW_POLICY "._get_best_child";
  static constexpr const char *arg_names[] = {"node"};
  static constexpr const char *doc = "The first child of `node` with the highest `_puct_score`.";
  static NodeObject *body(BaseMCTSObject *self, NodeObject *node);
};

struct ExpandOp {
  static constexpr const char *name = "_expand";
  static constexpr const char *qualname = TW_POLICY "._expand";
  static constexpr const char *arg_names[] = {"node"};
  static constexpr const char *doc =
      "Expands `node` from the generator's proposals: each tactic is run and its outcome attached "
      "as a new child or merged into the node holding the same state. Returns the best child, or "
      "`node` when it got none.";
  static NodeObject *body(BaseMCTSObject *self, NodeObject *node);
};

struct ExpandBatchOp {
  static constexpr const char *name = "_expand_batch";
  static constexpr const char *qualname = TW_POLICY "._expand_batch";
  static constexpr const char *arg_names[] = {"nodes"};
  static constexpr const char *doc =
      "Expands the nodes holding unfinished proof states with one generator call for all of them, "
      "under the deadline checks. Returns one node to value per node given.";
  static PyObject *body(BaseMCTSObject *self, PyObject *nodes);
};

struct SimulateOp {
  static constexpr const char *name = "_simulate";
  static constexpr const char *qualname = TW_POLICY "._simulate";
  static constexpr const char *arg_names[] = {"node"};
  static constexpr const char *doc =
      "The value of `node` by a guided rollout: 1.0 for a finished proof, 1 - 0.01 (k + 1) for a "
      "proof finished at rollout step k, -1.0 for a failure, 0.0 when time or the step budget runs "
      "out.";
  static float body(BaseMCTSObject *self, NodeObject *node);
};

struct SimulateBatchOp {
  static constexpr const char *name = "_simulate_batch";
  static constexpr const char *qualname = TW_POLICY "._simulate_batch";
  static constexpr const char *arg_names[] = {"nodes"};
  static constexpr const char *doc = "The rollout value of each of `nodes`, in order.";
  static PyObject *body(BaseMCTSObject *self, PyObject *nodes);
};

using PuctScore = Operation<PuctScoreOp, FloatResult(BaseMCTSObject *, NodeArg)>;
using GetBestChild = Operation<GetBestChildOp, NodeResult(BaseMCTSObject *, NodeArg)>;
using Expand = Operation<ExpandOp, NodeResult(BaseMCTSObject *, NodeArg)>;
using ExpandBatch = Operation<ExpandBatchOp, ListResult(BaseMCTSObject *, ListArg)>;
using Simulate = Operation<SimulateOp, FloatResult(BaseMCTSObject *, NodeArg)>;
using SimulateBatch = Operation<SimulateBatchOp, ListResult(BaseMCTSObject *, ListArg)>;

// Construction and pickling (init.cpp, pickle.cpp).
int policy_init(PyObject *self, PyObject *args, PyObject *kwds);
int install_pickling();                  // __reduce__, __setstate__
extern PyMethodDef *const unpickle_def;  // __pyx_unpickle_MCTS_GuidedRollout

}  // namespace tw::policy
