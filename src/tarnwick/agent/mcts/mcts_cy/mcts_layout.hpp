// Node and BaseMCTS as native code sees them: the object structs and the tables of native
// operations, laid out exactly as Cython 3 lays out a `cdef class` with public fields and
// `cpdef` operations (object header, table pointer, fields in declared order).
//
// This header is the whole of what the policy module knows about the search base. Whether the
// base was compiled by Cython or is our own C++ module, the policy reads these structs and calls
// through these tables; it never includes or links the base's sources.
//
// Calling conventions of every table entry:
//   * arguments are borrowed; a Node argument may be Py_None (test before touching fields);
//   * object results (`PyObject *`, `NodeObject *`) are new references, NULL on error;
//   * number, flag and void results report failure by a pending exception only: test
//     PyErr_Occurred() after every call, never the value;
//   * `skip_dispatch` 0 lets a Python-level override run, 1 runs the native code;
//   * optional arguments come in a struct whose `n` counts the ones given (NULL: none).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace tw {

struct NodeVTable;
struct BaseVTable;

struct NodeObject {
  PyObject_HEAD NodeVTable *vtab;
  PyObject *state;
  PyObject *parents;
  PyObject *action;
  float prior_p;
  PyObject *children;  // list or None
  int visit_count;
  float max_value;
  int is_terminal;  // bint
  PyObject *untried_actions;
  PyObject *encoder_features;
};

struct BaseMCTSObject {
  PyObject_HEAD BaseVTable *vtab;
  PyObject *env;
  PyObject *transformer;
  float exploration_weight;
  int max_tree_nodes;
  int batch_size;
  int num_tactics_to_expand;
  int max_rollout_depth;
  float max_time;
  int node_count;
  PyObject *virtual_losses;  // dict or None
  PyObject *seen_states;     // dict or None
  PyObject *theorem;
  PyObject *theorem_pos;
  NodeObject *root;  // Node or None
  double _search_deadline;
};

// The optional-argument struct of an operation with one optional parameter: `n` is 1 when the
// value was given, 0 when the default applies.
template <class T>
struct OptArg {
  int n;
  T value;
};
using AddParentOpt = OptArg<PyObject *>;  // add_parent's `action`
using AddLossOpt = OptArg<int>;           // _add_virtual_loss's `loss`
using RemoveLossOpt = OptArg<int>;        // _remove_virtual_loss's `loss`

struct NodeVTable {
  float (*value)(NodeObject *self, int skip_dispatch);
  int (*is_fully_expanded)(NodeObject *self, int skip_dispatch);
  void (*add_parent)(NodeObject *self, NodeObject *parent, int skip_dispatch, AddParentOpt *opt);
  NodeObject *(*get_parent)(NodeObject *self, int skip_dispatch);
};

struct BaseVTable {
  int (*_is_timeout)(BaseMCTSObject *self, int skip_dispatch);
  int (*_get_virtual_loss)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch);
  void (*_add_virtual_loss)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch,
                            AddLossOpt *opt);
  void (*_remove_virtual_loss)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch,
                               RemoveLossOpt *opt);
  PyObject *(*_get_state_key)(BaseMCTSObject *self, PyObject *state, int skip_dispatch);
  NodeObject *(*_select)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch);
  NodeObject *(*_get_best_child)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch);
  NodeObject *(*_expand)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch);
  PyObject *(*_expand_batch)(BaseMCTSObject *self, PyObject *nodes, int skip_dispatch);
  float (*_simulate)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch);
  PyObject *(*_simulate_batch)(BaseMCTSObject *self, PyObject *nodes, int skip_dispatch);
  void (*_backpropagate)(BaseMCTSObject *self, NodeObject *node, float value, int skip_dispatch);
  int (*_count_nodes)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch);
  void (*_rebuild_seen_states)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch);
};

// The guided-rollout policy's table: the base's table, then its one appended operation.
struct GuidedVTable {
  BaseVTable base;
  float (*_puct_score)(BaseMCTSObject *self, NodeObject *node, int skip_dispatch);
};

// ---- the binary layout, checked against what Cython produces on a 64-bit target ----
static_assert(sizeof(void *) == 8 && sizeof(int) == 4 && sizeof(float) == 4,
              "the layout below is that of a 64-bit target");

static_assert(offsetof(NodeObject, vtab) == 16);
static_assert(offsetof(NodeObject, state) == 24);
static_assert(offsetof(NodeObject, parents) == 32);
static_assert(offsetof(NodeObject, action) == 40);
static_assert(offsetof(NodeObject, prior_p) == 48);
static_assert(offsetof(NodeObject, children) == 56);
static_assert(offsetof(NodeObject, visit_count) == 64);
static_assert(offsetof(NodeObject, max_value) == 68);
static_assert(offsetof(NodeObject, is_terminal) == 72);
static_assert(offsetof(NodeObject, untried_actions) == 80);
static_assert(offsetof(NodeObject, encoder_features) == 88);
static_assert(sizeof(NodeObject) == 96);

static_assert(offsetof(BaseMCTSObject, vtab) == 16);
static_assert(offsetof(BaseMCTSObject, env) == 24);
static_assert(offsetof(BaseMCTSObject, transformer) == 32);
static_assert(offsetof(BaseMCTSObject, exploration_weight) == 40);
static_assert(offsetof(BaseMCTSObject, max_tree_nodes) == 44);
static_assert(offsetof(BaseMCTSObject, batch_size) == 48);
static_assert(offsetof(BaseMCTSObject, num_tactics_to_expand) == 52);
static_assert(offsetof(BaseMCTSObject, max_rollout_depth) == 56);
static_assert(offsetof(BaseMCTSObject, max_time) == 60);
static_assert(offsetof(BaseMCTSObject, node_count) == 64);
static_assert(offsetof(BaseMCTSObject, virtual_losses) == 72);
static_assert(offsetof(BaseMCTSObject, seen_states) == 80);
static_assert(offsetof(BaseMCTSObject, theorem) == 88);
static_assert(offsetof(BaseMCTSObject, theorem_pos) == 96);
static_assert(offsetof(BaseMCTSObject, root) == 104);
static_assert(offsetof(BaseMCTSObject, _search_deadline) == 112);
static_assert(sizeof(BaseMCTSObject) == 120);

static_assert(sizeof(AddParentOpt) == 16 && offsetof(AddParentOpt, value) == 8);
static_assert(sizeof(AddLossOpt) == 8 && sizeof(RemoveLossOpt) == 8);

static_assert(sizeof(NodeVTable) == 32);
static_assert(offsetof(NodeVTable, value) == 0);
static_assert(offsetof(NodeVTable, is_fully_expanded) == 8);
static_assert(offsetof(NodeVTable, add_parent) == 16);
static_assert(offsetof(NodeVTable, get_parent) == 24);

static_assert(sizeof(BaseVTable) == 112);
static_assert(offsetof(BaseVTable, _is_timeout) == 0);
static_assert(offsetof(BaseVTable, _get_virtual_loss) == 8);
static_assert(offsetof(BaseVTable, _add_virtual_loss) == 16);
static_assert(offsetof(BaseVTable, _remove_virtual_loss) == 24);
static_assert(offsetof(BaseVTable, _get_state_key) == 32);
static_assert(offsetof(BaseVTable, _select) == 40);
static_assert(offsetof(BaseVTable, _get_best_child) == 48);
static_assert(offsetof(BaseVTable, _expand) == 56);
static_assert(offsetof(BaseVTable, _expand_batch) == 64);
static_assert(offsetof(BaseVTable, _simulate) == 72);
static_assert(offsetof(BaseVTable, _simulate_batch) == 80);
static_assert(offsetof(BaseVTable, _backpropagate) == 88);
static_assert(offsetof(BaseVTable, _count_nodes) == 96);
static_assert(offsetof(BaseVTable, _rebuild_seen_states) == 104);

static_assert(offsetof(GuidedVTable, _puct_score) == 112 && sizeof(GuidedVTable) == 120);

// The Node type this library works with: our own in the base module, the imported one in the
// policy module. Each library has its own copy (symbols are hidden), set once at load.
inline PyTypeObject *node_type = nullptr;

inline bool is_node(PyObject *o) {
  return PyObject_TypeCheck(o, node_type);
}

// While our base's search loop runs, `env` and `transformer` hold counting proxies that stand in
// for the collaborators (a base compiled elsewhere has none: the type stays NULL). A proxy's
// object starts with the collaborator it stands in for; a search object that is pickled or
// copied holds that collaborator, never the proxy.
struct CountingProxyHead {
  PyObject_HEAD PyObject *target;
};
inline PyTypeObject *counting_proxy_type = nullptr;

// The collaborator behind `o` when it is a counting proxy, else `o` itself (borrowed).
inline PyObject *collaborator_of(PyObject *o) {
  return counting_proxy_type && Py_IS_TYPE(o, counting_proxy_type)
             ? reinterpret_cast<CountingProxyHead *>(o)->target
             : o;
}
inline NodeObject *as_node(PyObject *o) {
  return reinterpret_cast<NodeObject *>(o);
}
inline PyObject *as_object(NodeObject *n) {
  return reinterpret_cast<PyObject *>(n);
}
inline PyObject *as_object(BaseMCTSObject *m) {
  return reinterpret_cast<PyObject *>(m);
}

}  // namespace tw
