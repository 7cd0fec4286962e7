// BaseMCTS: the search parameters and state, and the operations of the search that do not
// depend on the policy (time limit, virtual losses, state keys, selection, backpropagation,
// counting, re-indexing). The policy operations are left to subclasses.
//
// The graph traversals guard against cycles, which expansion never makes but other code can:
// each walk visits a node at most once.
#include <vector>

#include "base.hpp"
#include "graph.hpp"
#include "pickling.hpp"
#include "slots.hpp"

namespace tw::base {

// Implements the BaseMCTS extension type as small operation structs, each with a name, a doc text
// and a static body, which the Operation aliases turn into Python methods and table entries.
// Bodies call overridable operations through self->vtab, so descent and re-indexing run whatever a
// subclass put there. Selection leaves its path with the search running on the object, and
// backpropagation later asks that search which path to follow; outside a search both work from the
// graph alone. prepare_base_type has to run before PyType_Ready and finish_base_type after it.
#define TW_MCTS TW_BASE_MODULE ".BaseMCTS"

namespace {

// ---- time limit ----

struct IsTimeoutOp {
  static constexpr const char *name = "_is_timeout";
  static constexpr const char *qualname = TW_MCTS "._is_timeout";
  static constexpr const char *const *arg_names = nullptr;
  static constexpr const char *doc =
      "Whether the deadline (`_search_deadline`, a time.monotonic() reading; 0 for none) has "
      "passed.";
  // `_search_deadline` is a time.monotonic() reading; 0 means no deadline.
  static int body(BaseMCTSObject *self) {
    const double deadline = self->_search_deadline;
    // The zero test comes first, so without a deadline the clock is not read. Reaching the
    // deadline counts as passing it: with a deadline of 130.0, a reading of 130.0 is a timeout and
    // 129.9 is not.
    return deadline != 0.0 && monotonic_seconds() >= deadline;
  }
};

// ---- virtual losses: `virtual_losses` maps a node (the object itself) to its loss ----

// The recorded loss plus `delta`, exact as Python's integers are: a sum beyond 64 bits is
// computed on the integer objects. A new reference, NULL with an exception on error; `positive`
// tells whether the sum is above zero.
PyObject *loss_plus(PyObject *losses, NodeObject *node, long long delta, bool &positive) {
  // The lookup returns NULL both for a missing node and for a failed hash or comparison; only the
  // exception state tells them apart. A missing node counts as zero, so the total is then `delta`
  // itself.
  PyObject *v = PyDict_GetItemWithError(losses, as_object(node));
  long long total = delta;
  if (!v) {
    if (PyErr_Occurred()) return nullptr;
    positive = total > 0;
    return PyLong_FromLongLong(total);
  }
  // The dict only lends `v`; this reference keeps it alive should the conversion below run code
  // that drops the entry.
  Ref hold = Ref::borrow(v);
  Ref holder;
  PyObject *current = integer_of(v, holder);
  if (!current) return nullptr;
  int overflow = 0;
  const long long c = PyLong_AsLongLongAndOverflow(current, &overflow);
  // -1 can be a real loss, an error or the result of an overflow. Only an error leaves an
  // exception; an overflow sets the flag and goes on to the integer-object path.
  if (c == -1 && PyErr_Occurred()) return nullptr;
  // The builtin reports overflow instead of wrapping: 9223372036854775807 plus 1 fails here and is
  // computed below as the Python integer 9223372036854775808.
  if (!overflow && !__builtin_add_overflow(c, delta, &total)) {
    positive = total > 0;
    return PyLong_FromLongLong(total);
  }
  Ref d = Ref::steal(PyLong_FromLongLong(delta));
  Ref sum = d ? Ref::steal(PyNumber_Add(current, d.get())) : Ref{};
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!sum || !zero) return nullptr;
  // The sum may not fit a C integer, so its sign is found by comparing objects.
  const int above = PyObject_RichCompareBool(sum.get(), zero.get(), Py_GT);
  if (above < 0) return nullptr;
  positive = above;
  return sum.release();
}

// Shared by adding and removing, which differ only in the sign of `delta`. A total at or below
// zero deletes the entry, so a deficit is not remembered: a recorded 1 with a delta of -3 gives -2
// and is dropped, and a later add of 1 starts again at 1, not at -1.
Status change_loss(BaseMCTSObject *self, NodeObject *node, long long delta, const char *qualname) {
  if (as_object(node) == Py_None) return TW_REFUSE_NONE("node", qualname);
  // The dict is created on first use when the field is None; the field takes its own reference, so
  // `fresh` may go out of scope.
  if (self->virtual_losses == Py_None) {
    Ref fresh = Ref::steal(PyDict_New());
    if (!fresh) return TW_FAIL(qualname);
    set_field(self->virtual_losses, fresh.get());
  }
  // Reading, testing and writing all use this one dict, even if the field is rebound halfway
  // through.
  Ref losses = Ref::borrow(self->virtual_losses);
  bool positive = false;
  Ref total = Ref::steal(loss_plus(losses.get(), node, delta, positive));
  if (!total) return TW_FAIL(qualname);
  if (!positive) {
    // A node without virtual loss has no entry, so the dict only holds nodes in flight.
    int present = PyDict_Contains(losses.get(), as_object(node));
    // PyDict_DelItem raises KeyError for a missing key, so presence is tested first; removing a
    // loss from a node that has none is then a quiet no-op.
    if (present < 0 || (present && PyDict_DelItem(losses.get(), as_object(node)) < 0))
      return TW_FAIL(qualname);
    return kOk;
  }
  if (PyDict_SetItem(losses.get(), as_object(node), total.get()) < 0) return TW_FAIL(qualname);
  return kOk;
}

struct GetVirtualLossOp {
  static constexpr const char *name = "_get_virtual_loss";
  static constexpr const char *qualname = TW_MCTS "._get_virtual_loss";
  static constexpr const char *arg_names[] = {"node"};
  static constexpr const char *doc =
      "The virtual loss recorded for `node` in `virtual_losses` (0 when none).";
  static int body(BaseMCTSObject *self, NodeObject *node) {
    // A missing dict reads as no loss; unlike change_loss, reading does not create one.
    if (self->virtual_losses == Py_None) return 0;
    // No loss in flight (always so without batching): nothing to look up.
    if (PyDict_CheckExact(self->virtual_losses) && PyDict_GET_SIZE(self->virtual_losses) == 0)
      return 0;
    Ref losses = Ref::borrow(self->virtual_losses);  // a node's __hash__ may rebind the field
    PyObject *v = PyDict_GetItemWithError(losses.get(), as_object(node));
    // NULL without an exception means the node has no entry, which is a loss of 0.
    if (!v) return PyErr_Occurred() ? TW_FAIL(qualname) : 0;
    Ref hold = Ref::borrow(v);
    const int loss = as_c_int(v);
    // The value -1 is also the error mark, so the exception state has to confirm a failure.
    if (loss == -1 && PyErr_Occurred()) return TW_FAIL(qualname);
    return loss;
  }
};

struct AddVirtualLossOp {
  static constexpr const char *name = "_add_virtual_loss";
  static constexpr const char *qualname = TW_MCTS "._add_virtual_loss";
  static constexpr const char *arg_names[] = {"node", "loss"};
  static constexpr const char *doc =
      "Adds `loss` to the virtual loss of `node` (an entry at zero or below is removed).";
  static constexpr const char *default_text = "1";
  // Applies when the caller names no loss. Repeated adds accumulate: two default adds on a node
  // shared by two paths leave it at 2, and it takes two default removes to clear the entry.
  static int default_value() { return 1; }
  static Status body(BaseMCTSObject *self, NodeObject *node, int loss) {
    return change_loss(self, node, loss, qualname);
  }
};

struct RemoveVirtualLossOp {
  static constexpr const char *name = "_remove_virtual_loss";
  static constexpr const char *qualname = TW_MCTS "._remove_virtual_loss";
  static constexpr const char *arg_names[] = {"node", "loss"};
  static constexpr const char *doc =
      "Takes `loss` from the virtual loss of `node` (an entry at zero or below is removed).";
  static constexpr const char *default_text = "1";
  // Has to equal the default of `_add_virtual_loss`, so that a default remove cancels a default
  // add and the entry disappears.
  static int default_value() { return 1; }
  static Status body(BaseMCTSObject *self, NodeObject *node, int loss) {
    // Widened before negation, because the negative of the smallest int does not fit an int:
    // -(-2147483648) is 2147483648 only in the wider type.
    return change_loss(self, node, -static_cast<long long>(loss), qualname);
  }
};

// ---- state keys ----

struct GetStateKeyOp {
  static constexpr const char *name = "_get_state_key";
  static constexpr const char *qualname = TW_MCTS "._get_state_key";
  static constexpr const char *arg_names[] = {"state"};
  static constexpr const char *doc =
      "The key under which `seen_states` holds a proof state: the text of an unfinished state; "
      "None (never merged) for finished, failed or abandoned proofs.";
  // The text of an unfinished proof state; finished, failed and abandoned proofs have no key
  // and so are never merged.
  static PyObject *body(BaseMCTSObject *, PyObject *state) {
    // is_lean answers in three ways: negative for an error, zero for no, positive for yes. The
    // error has to be tested before the value is used as a truth value.
    int open = is_lean(state, lean.TacticState);
    if (open < 0) return TW_FAIL(qualname);
    // None is an answer, while NULL would mean an exception; callers such as _rebuild_seen_states
    // test the two separately.
    if (!open) return Py_NewRef(Py_None);
    // The attribute is returned as it is and serves as a dict key, so two states whose texts
    // compare equal share one entry in the index.
    PyObject *key = PyObject_GetAttr(state, lean.pp);
    if (!key) return TW_FAIL(qualname);
    return key;
  }
};

// ---- selection, backpropagation, counting ----

struct SelectOp {
  static constexpr const char *name = "_select";
  static constexpr const char *qualname = TW_MCTS "._select";
  static constexpr const char *arg_names[] = {"node"};
  static constexpr const char *doc =
      "The leaf reached from `node` by descending through `_get_best_child` while there are "
      "children.";
  // Descends through `_get_best_child` while the node has children; stops at a node whose
  // chosen child is None or already on the path (a cycle). A running search records the path.
  static NodeObject *body(BaseMCTSObject *self, NodeObject *node) {
    if (as_object(node) == Py_None) return TW_REFUSE_NONE("node", qualname);
    // The path owns its nodes, because choosing a child may run a subclass's Python code that
    // changes the graph and drops other references to them.
    std::vector<Ref> path;
    NodeSet on_path;
    path.push_back(Ref::borrow(node));
    on_path.insert(as_object(node));
    for (;;) {
      // This points to the node object, not into the vector, so it stays valid when push_back
      // moves the vector's storage.
      NodeObject *current = path.back().as<NodeObject>();
      // A node without a children list is treated like one with an empty list: it is the leaf.
      PyObject *kids = children_list(current);
      if (!kids || PyList_GET_SIZE(kids) == 0) break;
      Ref child = Ref::steal(self->vtab->_get_best_child(self, current, 0));
      if (!child) return TW_FAIL(qualname);
      // Inserting a node that is already on the path fails, which ends the descent on the current
      // node. With links A to B and B back to A, the walk from A stops at B instead of looping.
      if (child.get() == Py_None || !on_path.insert(child.get())) break;
      path.push_back(std::move(child));
    }
    // The result takes its own reference before the path is moved away on the next line; after
    // that move `path` can no longer be read.
    NodeObject *leaf = as_node(Py_NewRef(path.back().get()));
    // There is a record only while a search runs on this object. The search uses the path only if
    // it begins at the root and ends at the leaf it was given.
    if (std::vector<Ref> *record = descent_record(self)) *record = std::move(path);
    return leaf;
  }
};

// One more visit, and the best value.
inline void visit(NodeObject *n, float value) {
  // The first visit stores its value outright, so the initial 0.0 does not count as a result: a
  // first value of -0.5 gives -0.5, not 0.0. Later values only raise the maximum: 0.2, then 0.7,
  // then 0.5 leaves 0.7. The test needs the count as it was before this visit, so the increment
  // comes after.
  n->max_value = (n->visit_count <= 0 || value > n->max_value) ? value : n->max_value;
  n->visit_count = wrap_add(n->visit_count, 1);
}

struct BackpropagateOp {
  static constexpr const char *name = "_backpropagate";
  static constexpr const char *qualname = TW_MCTS "._backpropagate";
  static constexpr const char *arg_names[] = {"node", "value"};
  static constexpr const char *doc =
      "Visits `node` and its ancestors on one path to the root, each once, keeping the best "
      "`value`: in a search, the path of the descent that reached the node; otherwise the first "
      "parents.";
  // Visits the node and the ancestors on one path to the root, each once: in a search, the
  // path of the descent that reached the node this round; otherwise the chain of first parents
  // (the links that created each node). Runs no Python code, so the graph cannot change
  // under the walk.
  static Status body(BaseMCTSObject *self, NodeObject *node, float value) {
    if (as_object(node) == Py_None) return TW_REFUSE_NONE("node", qualname);
    // Guards both walks below, so a node that occurs twice on a path or in a cycle of parents gets
    // one visit.
    NodeSet seen;
    // A path is given only while the running search is backing up this very node; a call for
    // another node, or outside a search, gets NULL and follows first parents.
    if (const std::vector<Ref> *path = backup_path(self, node)) {
      // The path is stored root first and walked from the leaf upwards. It is read in place, since
      // the search keeps ownership of it for the length of the call.
      for (auto it = path->rbegin(); it != path->rend(); ++it)
        if (seen.insert(it->get())) visit(it->as<NodeObject>(), value);
      return kOk;
    }
    // Ends when there is no further parent, or at the first node met before, so a cycle made by
    // rewritten links cannot hold it.
    for (NodeObject *n = node; n && seen.insert(as_object(n)); n = first_parent_node(n))
      visit(n, value);
    return kOk;
  }
};

struct CountNodesOp {
  static constexpr const char *name = "_count_nodes";
  static constexpr const char *qualname = TW_MCTS "._count_nodes";
  static constexpr const char *arg_names[] = {"node"};
  static constexpr const char *doc =
      "The number of distinct nodes reachable from `node` through `children`, `node` included.";
  // Distinct nodes reachable through `children`, the node included.
  static int body(BaseMCTSObject *, NodeObject *node) {
    if (as_object(node) == Py_None) return TW_REFUSE_NONE("node", qualname);
    NodeSet seen;
    // Plain pointers are enough here: the walk calls no overridable operation, so the graph keeps
    // its nodes alive throughout.
    std::vector<NodeObject *> stack{node};
    seen.insert(as_object(node));
    long long count = 0;
    while (!stack.empty()) {
      NodeObject *n = stack.back();
      stack.pop_back();
      ++count;
      if (PyObject *kids = children_list(n)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kids); ++i) {
          PyObject *c = PyList_GET_ITEM(kids, i);
          // Nodes are marked when pushed, not when popped, so one with several parents is stacked
          // once. If a root has children A and B that share a child C, the count is 4, not 5.
          if (is_node(c) && seen.insert(c)) stack.push_back(as_node(c));
        }
      }
    }
    // Counted in a wider type and capped, so a huge graph gives INT_MAX rather than a negative
    // number.
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
  }
};

struct RebuildSeenStatesOp {
  static constexpr const char *name = "_rebuild_seen_states";
  static constexpr const char *qualname = TW_MCTS "._rebuild_seen_states";
  static constexpr const char *arg_names[] = {"node"};
  static constexpr const char *doc =
      "Rebuilds `seen_states` from the nodes reachable from `node`, breadth first; the first node "
      "met with a key keeps it.";
  // A fresh index from state key to node over everything reachable, breadth first; the first
  // node met with a key keeps it. The old index stays in place if a key cannot be computed.
  static Status body(BaseMCTSObject *self, NodeObject *node) {
    if (as_object(node) == Py_None) return TW_REFUSE_NONE("node", qualname);
    // Filled apart from the live index, so that an early return on an error just discards it.
    Ref index = Ref::steal(PyDict_New());
    if (!index) return TW_FAIL(qualname);
    std::vector<Ref> order;  // owns every node met, so no address is reused during the walk
    NodeSet seen;
    order.push_back(Ref::borrow(node));
    seen.insert(as_object(node));
    // `order` is both the queue and the owner of its nodes. It grows during the loop, which is why
    // it is walked by index: push_back would invalidate iterators.
    for (size_t i = 0; i < order.size(); ++i) {
      NodeObject *n = order[i].as<NodeObject>();
      // Held because the key operation may be a subclass's Python code that rebinds the node's
      // state while it is being read.
      Ref state = Ref::borrow(n->state);
      Ref key = Ref::steal(self->vtab->_get_state_key(self, state.get(), 0));
      if (!key) return TW_FAIL(qualname);
      // PyDict_SetDefault leaves an existing entry alone, which is how the node nearest the start
      // keeps a shared key. Its result is borrowed, so only NULL needs handling.
      if (key.get() != Py_None && !PyDict_SetDefault(index.get(), key.get(), as_object(n)))
        return TW_FAIL(qualname);
      Ref kids = Ref::borrow(children_list(n));
      if (!kids) continue;
      // The size is read again on each pass rather than cached, so the index stays within the list
      // as it is now.
      for (Py_ssize_t j = 0; j < PyList_GET_SIZE(kids.get()); ++j) {
        PyObject *c = PyList_GET_ITEM(kids.get(), j);
        if (is_node(c) && seen.insert(c)) order.push_back(Ref::borrow(c));
      }
    }
    // The only change to the object, made once the whole walk has succeeded.
    set_field(self->seen_states, index.get());
    return kOk;
  }
};

// ---- the policy's operations, which a search policy subclass provides ----

template <class R>
R not_implemented(const char *name, const char *qualname) {
  // Failed converts to the return type in use, so one template serves node, list and float
  // results. A float cannot show failure by itself, so the caller of `_simulate` has to check for
  // a pending exception.
  PyErr_Format(PyExc_NotImplementedError, "%s is provided by a search policy subclass", name);
  add_traceback(qualname, __FILE__, __LINE__);
  return Failed{};
}

// Defines one stub operation that raises NotImplementedError. The stubs fill the policy slots of
// the base table, so calling an operation that a subclass did not provide gives a Python exception
// instead of a jump through an empty entry.
#define TW_POLICY_OP(Op, op_name, arg, Arg, Ret)                                \
  struct Op {                                                                   \
    static constexpr const char *name = op_name;                                \
    static constexpr const char *qualname = TW_MCTS "." op_name;                \
    static constexpr const char *arg_names[] = {arg};                           \
    static constexpr const char *doc = "Provided by a search policy subclass."; \
    static Ret body(BaseMCTSObject *, Arg) {                                    \
      return not_implemented<Ret>(name, qualname);                              \
    }                                                                           \
  };

// The single forms take a node and the batch forms a list. The search loop uses the single forms
// when batch_size is 1 and the batch forms above that, even for a round with just one leaf.
TW_POLICY_OP(GetBestChildOp, "_get_best_child", "node", NodeObject *, NodeObject *)
TW_POLICY_OP(ExpandOp, "_expand", "node", NodeObject *, NodeObject *)
TW_POLICY_OP(ExpandBatchOp, "_expand_batch", "nodes", PyObject *, PyObject *)
TW_POLICY_OP(SimulateOp, "_simulate", "node", NodeObject *, float)
TW_POLICY_OP(SimulateBatchOp, "_simulate_batch", "nodes", PyObject *, PyObject *)
#undef TW_POLICY_OP

using IsTimeout = Operation<IsTimeoutOp, BoolResult(BaseMCTSObject *)>;
using GetVirtualLoss = Operation<GetVirtualLossOp, IntResult(BaseMCTSObject *, NodeArg)>;
using AddVirtualLoss =
    Operation<AddVirtualLossOp, VoidResult(BaseMCTSObject *, NodeArg), Optional<IntArg>>;
using RemoveVirtualLoss =
    Operation<RemoveVirtualLossOp, VoidResult(BaseMCTSObject *, NodeArg), Optional<IntArg>>;
using GetStateKey = Operation<GetStateKeyOp, ObjectResult(BaseMCTSObject *, ObjectArg)>;
using Select = Operation<SelectOp, NodeResult(BaseMCTSObject *, NodeArg)>;
using GetBestChild = Operation<GetBestChildOp, NodeResult(BaseMCTSObject *, NodeArg)>;
using Expand = Operation<ExpandOp, NodeResult(BaseMCTSObject *, NodeArg)>;
using ExpandBatch = Operation<ExpandBatchOp, ListResult(BaseMCTSObject *, ListArg)>;
using Simulate = Operation<SimulateOp, FloatResult(BaseMCTSObject *, NodeArg)>;
using SimulateBatch = Operation<SimulateBatchOp, ListResult(BaseMCTSObject *, ListArg)>;
using Backpropagate = Operation<BackpropagateOp, VoidResult(BaseMCTSObject *, NodeArg, FloatArg)>;
using CountNodes = Operation<CountNodesOp, IntResult(BaseMCTSObject *, NodeArg)>;
using RebuildSeenStates = Operation<RebuildSeenStatesOp, VoidResult(BaseMCTSObject *, NodeArg)>;

// ---- construction ----

// BaseMCTS(env, transformer, exploration_weight=√2, max_tree_nodes=10000, batch_size=8,
//          num_tactics_to_expand=8, max_rollout_depth=30, max_time=300.0)
int base_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static constexpr const char *cnames[] = {
      "env",        "transformer",           "exploration_weight", "max_tree_nodes",
      "batch_size", "num_tactics_to_expand", "max_rollout_depth",  "max_time"};
  static PyObject *arg_names[8] = {};
  // Two required arguments, then six optional ones; an optional argument that was not passed
  // leaves its place in `v` NULL, and the default below stands.
  static const Params params{"__init__", arg_names, 2, 6, false};
  constexpr const char *qualname = TW_MCTS ".__init__";
  PyObject *v[8];
  if (!intern_all(cnames, 8, arg_names) || !parse_tuple_args(params, args, kwds, v))
    return TW_FAIL_SLOT(qualname);
  float exploration_weight = 1.4142135f, max_time = 300.0f;
  // Defaults for max_tree_nodes, batch_size, num_tactics_to_expand and max_rollout_depth, in the
  // order of the arguments from v[3] on: i = 1 converts v[4], the batch size. Ranges are not
  // checked here; search() rejects a batch size or node budget below 1 when it starts.
  int counts[4] = {10000, 8, 8, 30};
  // -1.0 is a value a caller may pass, so it counts as a failure only together with an exception.
  if (v[2] && (exploration_weight = as_float(v[2])) == -1.0f && PyErr_Occurred())
    return TW_FAIL_SLOT(qualname);
  for (int i = 0; i < 4; ++i)
    if (v[3 + i] && (counts[i] = as_c_int(v[3 + i])) == -1 && PyErr_Occurred())
      return TW_FAIL_SLOT(qualname);
  if (v[7] && (max_time = as_float(v[7])) == -1.0f && PyErr_Occurred())
    return TW_FAIL_SLOT(qualname);
  // All that can fail is done before the first field is written, so a failing second call of
  // __init__ leaves the object as it was.
  Ref losses = Ref::steal(PyDict_New());
  Ref seen = Ref::steal(PyDict_New());
  if (!losses || !seen) return TW_FAIL_SLOT(qualname);
  auto *m = reinterpret_cast<BaseMCTSObject *>(self);
  set_field(m->env, v[0]);
  set_field(m->transformer, v[1]);
  m->exploration_weight = exploration_weight;
  m->max_tree_nodes = counts[0];
  m->batch_size = counts[1];
  m->num_tactics_to_expand = counts[2];
  m->max_rollout_depth = counts[3];
  m->max_time = max_time;
  m->node_count = 0;
  set_field(m->virtual_losses, losses.get());
  set_field(m->seen_states, seen.get());
  set_field(m->theorem, Py_None);
  set_field(m->theorem_pos, Py_None);
  set_field(m->root, Py_None);
  // No deadline until search() sets one from max_time, so `_is_timeout` answers false on a new
  // object.
  m->_search_deadline = 0.0;
  return 0;
}

// ---- slots ----

constexpr PickleFormat kBasePickle = base_pickle_format("__pyx_unpickle_BaseMCTS");
// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char kBaseName[] = TW_MCTS;
constexpr char kModuleName[] = TW_BASE_MODULE;
using Pickling = PickleMethods<kBasePickle, &BaseMCTSType, &module_dict, kBaseName, kModuleName>;

// `search` is listed as a plain method and has no entry in the operation table. The null entry
// marks the end of the array for Python.
PyMethodDef base_methods[] = {
    IsTimeout::method_def(),      GetVirtualLoss::method_def(),
    AddVirtualLoss::method_def(), RemoveVirtualLoss::method_def(),
    GetStateKey::method_def(),    Select::method_def(),
    GetBestChild::method_def(),   Expand::method_def(),
    ExpandBatch::method_def(),    Simulate::method_def(),
    SimulateBatch::method_def(),  Backpropagate::method_def(),
    CountNodes::method_def(),     RebuildSeenStates::method_def(),
    search_method_def(),          {nullptr, nullptr, 0, nullptr},
};

constinit auto base_getset = getset_table(kBaseFields);

}  // namespace

// Empty until prepare_base_type fills it; the type's slots are installed with its address, so it
// has to outlive every object.
BaseVTable base_vtable;
PyTypeObject BaseMCTSType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// A const object at namespace scope is local to its source file by default; `extern` makes this
// one visible to the module's setup code.
extern PyMethodDef *const unpickle_base_def = &Pickling::unpickle_def;

int prepare_base_type() {
  // The entries are matched to the table's members by position, so their order has to follow the
  // declaration of BaseVTable. Two swapped entries with the same signature would compile and call
  // the wrong operation.
  base_vtable = BaseVTable{IsTimeout::entry,         GetVirtualLoss::entry,   AddVirtualLoss::entry,
                           RemoveVirtualLoss::entry, GetStateKey::entry,      Select::entry,
                           GetBestChild::entry,      Expand::entry,           ExpandBatch::entry,
                           Simulate::entry,          SimulateBatch::entry,    Backpropagate::entry,
                           CountNodes::entry,        RebuildSeenStates::entry};
  // Stops at the first operation that fails to prepare, leaving that exception as the one
  // reported.
  const bool prepared = IsTimeout::prepare() && GetVirtualLoss::prepare() &&
                        AddVirtualLoss::prepare() && RemoveVirtualLoss::prepare() &&
                        GetStateKey::prepare() && Select::prepare() && GetBestChild::prepare() &&
                        Expand::prepare() && ExpandBatch::prepare() && Simulate::prepare() &&
                        SimulateBatch::prepare() && Backpropagate::prepare() &&
                        CountNodes::prepare() && RebuildSeenStates::prepare();
  if (!prepared) return -1;

  PyTypeObject &t = BaseMCTSType;
  t.tp_name = TW_MCTS;
  t.tp_basicsize = sizeof(BaseMCTSObject);
  // The object holds references that can form cycles, so it takes part in garbage collection;
  // BASETYPE allows the subclasses that supply the policy.
  t.tp_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc =
      "BaseMCTS(env, transformer, exploration_weight=1.4142135, max_tree_nodes=10000, "
      "batch_size=8, num_tactics_to_expand=8, max_rollout_depth=30, max_time=300.0)\n--\n\n"
      "Monte Carlo tree search over proof states: the search parameters and state, the "
      "search loop, and the operations that do not depend on the search policy.";
  t.tp_methods = base_methods;
  t.tp_getset = base_getset.data();
  t.tp_init = base_init;
  FieldSlots<kBaseFields, kBaseFieldCount, BaseVTable, &base_vtable>::install(t);
  return 0;
}

// Runs once PyType_Ready has succeeded, since the table is published on the finished type and the
// pickling support is installed after it.
int finish_base_type() {
  if (publish_vtable(&BaseMCTSType, &base_vtable) < 0) return -1;
  return Pickling::install();
}

}  // namespace tw::base
