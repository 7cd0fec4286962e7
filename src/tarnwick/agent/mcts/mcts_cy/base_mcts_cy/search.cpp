// The search loop of the base: `BaseMCTS.search(...)`, a plain Python method outside the table
// of operations (the table stays exactly as declared). It drives selection, expansion, valuation
// and backpropagation through the object's table, so whatever a subclass replaces — natively or
// in Python — is what runs.
//
// A node is exhausted when nothing is left to expand below it: it is terminal (a finished,
// failed or abandoned proof), or its expansion gave it no children, or all of its children are
// exhausted. The loop keeps that set itself (the node layout has no room for it) and uses it to
// stop when the whole graph is exhausted, and to find a live leaf when the policy's descent ends
// on an exhausted one.
#include <vector>

#include "base.hpp"
#include "graph.hpp"

namespace tw::base {

namespace {

#define TW_SEARCH TW_BASE_MODULE ".BaseMCTS.search"

// ---------------------------------------------------------------- the result

PyStructSequence_Field result_fields[] = {
    {"outcome", "'proved', 'failed' (nothing left to expand), 'timeout', 'out_of_nodes'; "
                "'running' in progress reports"},
    {"proof", "the tactics from the root to the finished proof (empty unless proved)"},
    {"iterations", "rounds of selection, expansion, valuation and backpropagation"},
    {"nodes", "nodes in the search graph (node_count)"},
    {"tactic_runs", "calls of the environment's run_tactic_stateless"},
    {"generator_calls", "calls of the tactic generator's three methods"},
    {"elapsed", "seconds since the search started"},
    {nullptr, nullptr},
};

PyStructSequence_Desc result_desc = {
    TW_BASE_MODULE ".SearchResult",
    "What a search found: its outcome, the proof, and statistics.",
    result_fields,
    7,
};

PyTypeObject SearchResultType;

// ---------------------------------------------------------------- counting proxies

// Stands in for the environment or the generator while a search runs, counting calls of the
// named methods. Every other attribute, `__class__` included (so isinstance still holds), is the
// target's; setting an attribute sets it on the target, and pickling or copying it gives the
// target (a search pickled from a progress report keeps its collaborators shared).
struct ProxyObject {
  PyObject_HEAD
  PyObject *target;
  PyObject *names;    // tuple of the counted method names
  PyObject *methods;  // tuple of counting callables, one per name
  Py_ssize_t calls;
};

struct CountedMethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  ProxyObject *proxy;  // strong
  PyObject *name;
};

PyTypeObject ProxyType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CountedMethodType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject *counted_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  auto *m = reinterpret_cast<CountedMethodObject *>(callable);
  ++m->proxy->calls;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  PyObject *small[8];
  PyObject **full = total + 1 <= 8 ? small : PyMem_New(PyObject *, total + 1);
  if (!full) return PyErr_NoMemory();
  full[0] = m->proxy->target;
  for (Py_ssize_t i = 0; i < total; ++i) full[i + 1] = args[i];
  PyObject *r = PyObject_VectorcallMethod(m->name, full, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames);
  if (full != small) PyMem_Free(full);
  return r;
}

void counted_dealloc(PyObject *o) {
  auto *m = reinterpret_cast<CountedMethodObject *>(o);
  PyObject_GC_UnTrack(o);
  Py_CLEAR(m->proxy);
  Py_CLEAR(m->name);
  PyObject_GC_Del(o);
}

int counted_traverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<CountedMethodObject *>(o)->proxy);
  return 0;
}

Ref make_proxy(PyObject *target, std::initializer_list<PyObject *> counted) {
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(counted.size())));
  Ref methods = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(counted.size())));
  auto *p = PyObject_GC_New(ProxyObject, &ProxyType);
  if (!p) return {};
  p->target = Py_NewRef(target);
  p->names = names.release();
  p->methods = methods.release();
  p->calls = 0;
  Ref proxy = Ref::steal(p);
  if (!p->names || !p->methods) return {};
  Py_ssize_t i = 0;
  for (PyObject *name : counted) {
    PyTuple_SET_ITEM(p->names, i, Py_NewRef(name));
    auto *m = PyObject_GC_New(CountedMethodObject, &CountedMethodType);
    if (!m) return {};
    m->vectorcall = counted_call;
    m->proxy = reinterpret_cast<ProxyObject *>(Py_NewRef(proxy.get()));
    m->name = Py_NewRef(name);
    PyObject_GC_Track(m);
    PyTuple_SET_ITEM(p->methods, i++, reinterpret_cast<PyObject *>(m));
  }
  PyObject_GC_Track(p);
  return proxy;
}

PyObject *proxy_getattro(PyObject *o, PyObject *name) {
  auto *p = reinterpret_cast<ProxyObject *>(o);
  // pickle and copy ask the instance how to reduce it: that answer is the proxy's own.
  if (same_name(name, names.reduce_ex) || same_name(name, names.reduce))
    return PyObject_GenericGetAttr(o, name);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p->names); ++i)
    if (same_name(name, PyTuple_GET_ITEM(p->names, i))) {
      // Only a method the target really has is counted and forwarded. A plain function found
      // on the target's class is there whatever the instance holds (generic lookup gives the
      // instance's own attribute or the bound function, and neither can fail), so the lookup,
      // which would make a bound method only to drop it, is needed only in other cases.
      PyTypeObject *tp = Py_TYPE(p->target);
      PyObject *found = tp->tp_getattro == PyObject_GenericGetAttr ? _PyType_Lookup(tp, name)
                                                                  : nullptr;
      if (!found || !PyFunction_Check(found)) {
        Ref check = Ref::steal(PyObject_GetAttr(p->target, name));
        if (!check) return nullptr;
      }
      return Py_NewRef(PyTuple_GET_ITEM(p->methods, i));
    }
  return PyObject_GetAttr(p->target, name);
}

int proxy_setattro(PyObject *o, PyObject *name, PyObject *value) {
  return PyObject_SetAttr(reinterpret_cast<ProxyObject *>(o)->target, name, value);
}

// Pickled and copied as the target itself: `operator.itemgetter(0)((target,))` rebuilds it, and
// as an ordinary argument the target shares the memo with every other reference to it.
PyObject *proxy_reduce_ex(PyObject *o, PyObject *) {
  Ref operator_module = Ref::steal(PyImport_ImportModule("operator"));
  if (!operator_module) return nullptr;
  Ref getter = Ref::steal(PyObject_CallMethod(operator_module.get(), "itemgetter", "i", 0));
  if (!getter) return nullptr;
  return Py_BuildValue("(O((O)))", getter.get(), reinterpret_cast<ProxyObject *>(o)->target);
}

PyObject *proxy_repr(PyObject *o) {
  return PyUnicode_FromFormat("<counting proxy of %R>", reinterpret_cast<ProxyObject *>(o)->target);
}

void proxy_dealloc(PyObject *o) {
  auto *p = reinterpret_cast<ProxyObject *>(o);
  PyObject_GC_UnTrack(o);
  Py_CLEAR(p->target);
  Py_CLEAR(p->names);
  Py_CLEAR(p->methods);
  PyObject_GC_Del(o);
}

int proxy_traverse(PyObject *o, visitproc visit, void *arg) {
  auto *p = reinterpret_cast<ProxyObject *>(o);
  Py_VISIT(p->target);
  Py_VISIT(p->methods);
  return 0;
}

int proxy_clear(PyObject *o) {
  Py_CLEAR(reinterpret_cast<ProxyObject *>(o)->methods);
  return 0;
}

PyMethodDef proxy_methods[] = {
    {"__reduce_ex__", proxy_reduce_ex, METH_O, nullptr},
    {"__reduce__", proxy_reduce_ex, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Py_ssize_t proxy_calls(PyObject *o) {
  return Py_IS_TYPE(o, &ProxyType) ? reinterpret_cast<ProxyObject *>(o)->calls : 0;
}

// ---------------------------------------------------------------- the loop

enum class Outcome { Running, Proved, Failed, Timeout, OutOfNodes };

const char *outcome_text(Outcome o) {
  switch (o) {
    case Outcome::Proved: return "proved";
    case Outcome::Failed: return "failed";
    case Outcome::Timeout: return "timeout";
    case Outcome::OutOfNodes: return "out_of_nodes";
    case Outcome::Running: break;
  }
  return "running";
}

class Search {
 public:
  explicit Search(BaseMCTSObject *self) : self_(self) {}

  // Runs the search from `initial_state`; the result, or NULL with an exception.
  PyObject *run(PyObject *initial_state, PyObject *progress, double progress_interval);

 private:
  bool start(PyObject *initial_state);
  bool step();                     // one round; false on error
  bool collect(std::vector<Ref> &leaves);
  bool expand_and_value(std::vector<Ref> &leaves);
  void finish();                   // gives the collaborators back; keeps a pending error
  bool is_exhausted(PyObject *n) const { return exhausted_.contains(n); }
  bool remember_expanded(NodeObject *n);
  int is_dead(NodeObject *n);
  bool mark_exhausted(NodeObject *n);
  int live_leaf(Ref &out);
  bool note_results(NodeObject *leaf, Py_ssize_t first_new);
  bool add_path_loss(NodeObject *leaf);
  PyObject *snapshot(Outcome outcome);
  PyObject *proof_tactics();

  BaseMCTSObject *self_;
  Ref root_;
  Outcome outcome_ = Outcome::Running;
  Ref proof_node_;
  long long iterations_ = 0;
  double started_ = 0.0;
  NodeSet exhausted_;
  NodeSet expanded_;       // leaves handed to an expansion that left them without children
  std::vector<Ref> keep_;  // owns the nodes in both sets: their addresses stay theirs
  std::vector<Ref> losses_;  // nodes carrying a virtual loss from this round
  Ref env_proxy_, gen_proxy_;
  Ref env_, gen_;  // the collaborators the proxies stand in for
};

int Search::is_dead(NodeObject *n) {
  if (is_exhausted(as_object(n)) || n->is_terminal) return 1;
  Ref state = Ref::borrow(n->state);  // the test may run code that rebinds the field
  int open = is_lean(state.get(), names.TacticState);
  if (open <= 0) return open < 0 ? -1 : 1;
  PyObject *kids = children_list(n);
  if (kids && PyList_GET_SIZE(kids) > 0) return 0;
  int expanded = n->vtab->is_fully_expanded(n, 0);
  if (PyErr_Occurred()) return -1;
  return expanded;
}

// True the first time a leaf is seen here.
bool Search::remember_expanded(NodeObject *n) {
  if (!expanded_.insert(as_object(n))) return false;
  keep_.push_back(Ref::borrow(n));
  return true;
}

// Marks `n`, then every parent whose children are all exhausted, and so on upwards.
bool Search::mark_exhausted(NodeObject *n) {
  std::vector<NodeObject *> stack{n};
  while (!stack.empty()) {
    NodeObject *cur = stack.back();
    stack.pop_back();
    if (!exhausted_.insert(as_object(cur))) continue;
    keep_.push_back(Ref::borrow(cur));
    PyObject *parents = cur->parents;
    if (!PyList_Check(parents)) continue;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parents); ++i) {
      PyObject *link = PyList_GET_ITEM(parents, i);
      if (!PyTuple_Check(link) || PyTuple_GET_SIZE(link) < 1 || !is_node(PyTuple_GET_ITEM(link, 0)))
        continue;
      NodeObject *p = as_node(PyTuple_GET_ITEM(link, 0));
      PyObject *kids = children_list(p);
      if (!kids || is_exhausted(as_object(p))) continue;
      bool all = PyList_GET_SIZE(kids) > 0;
      for (Py_ssize_t j = 0; all && j < PyList_GET_SIZE(kids); ++j)
        all = !is_node(PyList_GET_ITEM(kids, j)) || is_exhausted(PyList_GET_ITEM(kids, j));
      if (all) stack.push_back(p);
    }
  }
  return true;
}

// A leaf that can still be expanded, found by descending from the root through the policy's
// choice of child and, where that child is exhausted, the first one that is not. Each node is
// tried once per call, so a cycle made by other code cannot hold the descent. 1 found, 0 none.
int Search::live_leaf(Ref &out) {
  NodeSet tried;
  std::vector<Ref> path;
  path.push_back(Ref::borrow(root_.get()));
  tried.insert(root_.get());
  while (!path.empty()) {
    NodeObject *n = path.back().as<NodeObject>();
    Ref kids = Ref::borrow(children_list(n));
    if (!kids || PyList_GET_SIZE(kids.get()) == 0) {
      int dead = is_dead(n);
      if (dead < 0) return -1;
      if (!dead) {
        out = Ref::borrow(n);
        return 1;
      }
      mark_exhausted(n);
      path.pop_back();
      continue;
    }
    Ref next;
    Ref best = Ref::steal(self_->vtab->_get_best_child(self_, n, 0));
    if (!best) return -1;
    auto usable = [&](PyObject *c) { return is_node(c) && !is_exhausted(c) && !tried.contains(c); };
    if (usable(best.get())) {
      next = std::move(best);
    } else {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kids.get()) && !next; ++i)
        if (usable(PyList_GET_ITEM(kids.get(), i))) next = Ref::borrow(PyList_GET_ITEM(kids.get(), i));
    }
    if (!next) {
      path.pop_back();
      continue;
    }
    tried.insert(next.get());
    path.push_back(std::move(next));
  }
  return 0;
}

bool Search::add_path_loss(NodeObject *leaf) {
  NodeSet on_path;
  Ref n = Ref::borrow(leaf);
  while (n && n.get() != Py_None && on_path.insert(n.get())) {
    self_->vtab->_add_virtual_loss(self_, n.as<NodeObject>(), 0, nullptr);
    if (PyErr_Occurred()) return false;
    losses_.push_back(Ref::borrow(n.get()));
    Ref parent = Ref::steal(first_parent(n.as<NodeObject>()));
    if (!parent) return false;
    n = std::move(parent);
  }
  return true;
}

// Up to `batch_size` distinct live leaves (one without batching), with virtual losses on their
// paths when batching so that each selection steers away from the ones before it.
bool Search::collect(std::vector<Ref> &leaves) {
  const int wanted = self_->batch_size > 1 ? self_->batch_size : 1;
  while (static_cast<int>(leaves.size()) < wanted) {
    Ref leaf = Ref::steal(self_->vtab->_select(self_, root_.as<NodeObject>(), 0));
    if (!leaf) return false;
    int dead = leaf.get() == Py_None ? 1 : is_dead(leaf.as<NodeObject>());
    if (dead < 0) return false;
    PyObject *kids = leaf.get() == Py_None ? nullptr : children_list(leaf.as<NodeObject>());
    if (dead || (kids && PyList_GET_SIZE(kids) > 0)) {
      if (dead && leaf.get() != Py_None) mark_exhausted(leaf.as<NodeObject>());
      if (is_exhausted(root_.get())) break;
      int found = live_leaf(leaf);
      if (found < 0) return false;
      if (!found) break;
    }
    bool repeated = false;
    for (const Ref &l : leaves) repeated = repeated || l.get() == leaf.get();
    if (repeated) break;
    if (wanted > 1 && !add_path_loss(leaf.as<NodeObject>())) return false;
    leaves.push_back(std::move(leaf));
  }
  return true;
}

// After `leaf` was expanded: a finished proof among its new children ends the search; dead new
// children and a leaf left without children are exhausted.
bool Search::note_results(NodeObject *leaf, Py_ssize_t first_new) {
  Ref kids = Ref::borrow(children_list(leaf));
  const Py_ssize_t size = kids ? PyList_GET_SIZE(kids.get()) : 0;
  if (size == 0) {
    // Expanded without children: exhausted. A batch cut short by the deadline leaves its
    // leaves unexpanded, so they count only once they come back childless a second time.
    int expanded = leaf->vtab->is_fully_expanded(leaf, 0);
    if (PyErr_Occurred()) return false;
    if (expanded || !remember_expanded(leaf)) return mark_exhausted(leaf);
    return true;
  }
  for (Py_ssize_t i = first_new < 0 ? 0 : first_new; i < PyList_GET_SIZE(kids.get()); ++i) {
    PyObject *c = PyList_GET_ITEM(kids.get(), i);
    if (!is_node(c)) continue;
    Ref child = Ref::borrow(c);
    Ref state = Ref::borrow(as_node(c)->state);
    int finished = is_lean(state.get(), names.ProofFinished);
    if (finished < 0) return false;
    if (finished) {
      if (!proof_node_) proof_node_ = Ref::borrow(c);
      continue;
    }
    int dead = is_dead(child.as<NodeObject>());
    if (dead < 0) return false;
    if (dead) {
      // A failed or abandoned step is worth -1 without a rollout; recorded as one visit of the
      // child, it steers the choice of child away from it instead of leaving it unvisited.
      NodeObject *n = child.as<NodeObject>();
      if (n->visit_count == 0) {
        n->visit_count = 1;
        n->max_value = -1.0f;
      }
      mark_exhausted(n);
    }
  }
  return true;
}

bool Search::expand_and_value(std::vector<Ref> &leaves) {
  std::vector<Py_ssize_t> before;
  for (const Ref &l : leaves) {
    PyObject *kids = children_list(l.as<NodeObject>());
    before.push_back(kids ? PyList_GET_SIZE(kids) : 0);
  }
  Ref to_value;  // a list of nodes
  if (leaves.size() == 1 && self_->batch_size <= 1) {
    Ref chosen = Ref::steal(self_->vtab->_expand(self_, leaves[0].as<NodeObject>(), 0));
    if (!chosen) return false;
    to_value = Ref::steal(PyList_New(0));
    if (!to_value || (chosen.get() != Py_None && PyList_Append(to_value.get(), chosen.get()) < 0))
      return false;
  } else {
    Ref batch = Ref::steal(PyList_New(0));
    if (!batch) return false;
    for (const Ref &l : leaves)
      if (PyList_Append(batch.get(), l.get()) < 0) return false;
    to_value = Ref::steal(self_->vtab->_expand_batch(self_, batch.get(), 0));
    if (!to_value) return false;
    if (to_value.get() == Py_None) to_value = std::move(batch);
  }
  for (size_t i = 0; i < leaves.size(); ++i)
    if (!note_results(leaves[i].as<NodeObject>(), before[i])) return false;
  if (proof_node_) {
    // The proof is in the graph: back its value up and stop; there is nothing left to value.
    self_->vtab->_backpropagate(self_, proof_node_.as<NodeObject>(), 1.0f, 0);
    return !PyErr_Occurred();
  }

  // Valuation and backpropagation of the nodes the expansion chose.
  std::vector<Ref> nodes;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(to_value.get()); ++i) {
    PyObject *n = PyList_GET_ITEM(to_value.get(), i);
    if (!check_instance_or_none(n, &NodeType)) return false;
    if (n != Py_None) nodes.push_back(Ref::borrow(n));
  }
  if (self_->batch_size <= 1) {
    for (const Ref &n : nodes) {
      float value = self_->vtab->_simulate(self_, n.as<NodeObject>(), 0);
      if (PyErr_Occurred()) return false;
      self_->vtab->_backpropagate(self_, n.as<NodeObject>(), value, 0);
      if (PyErr_Occurred()) return false;
    }
    return true;
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return false;
  for (const Ref &n : nodes)
    if (PyList_Append(list.get(), n.get()) < 0) return false;
  Ref values = Ref::steal(self_->vtab->_simulate_batch(self_, list.get(), 0));
  if (!values) return false;
  if (values.get() == Py_None) return true;
  // The values as returned: taken out of the list before any is converted (a conversion or a
  // backpropagation may run code that changes the list), all converted before any is backed up.
  std::vector<Ref> items;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i)
    items.push_back(Ref::borrow(PyList_GET_ITEM(values.get(), i)));
  std::vector<float> converted;
  for (const Ref &item : items) {
    const float value = as_float(item.get());
    if (value == -1.0f && PyErr_Occurred()) return false;
    converted.push_back(value);
  }
  if (converted.size() != nodes.size()) {
    PyErr_Format(PyExc_ValueError, "_simulate_batch gave %zd values for %zd nodes",
                 static_cast<Py_ssize_t>(converted.size()), static_cast<Py_ssize_t>(nodes.size()));
    return false;
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    self_->vtab->_backpropagate(self_, nodes[i].as<NodeObject>(), converted[i], 0);
    if (PyErr_Occurred()) return false;
  }
  return true;
}

bool Search::start(PyObject *initial_state) {
  root_ = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&NodeType), initial_state));
  if (!root_) return false;
  Ref seen = Ref::steal(PyDict_New());
  Ref losses = Ref::steal(PyDict_New());
  if (!seen || !losses) return false;
  set_field(self_->root, root_.get());
  set_field(self_->seen_states, seen.get());
  set_field(self_->virtual_losses, losses.get());
  self_->node_count = 1;
  Ref key = Ref::steal(self_->vtab->_get_state_key(self_, initial_state, 0));
  if (!key) return false;
  if (key.get() != Py_None) {
    Ref index = Ref::borrow(self_->seen_states);
    if (PyObject_SetItem(index.get(), key.get(), root_.get()) < 0) return false;
  }
  started_ = monotonic_seconds();
  const float budget = self_->max_time;
  self_->_search_deadline = budget > 0.0f ? started_ + static_cast<double>(budget) : 0.0;

  env_ = Ref::borrow(self_->env);
  gen_ = Ref::borrow(self_->transformer);
  env_proxy_ = make_proxy(env_.get(), {names.run_tactic_stateless});
  gen_proxy_ = make_proxy(gen_.get(), {names.generate_tactics, names.generate_tactics_with_probs,
                                       names.generate_tactics_with_probs_batch});
  if (!env_proxy_ || !gen_proxy_) return false;
  set_field(self_->env, env_proxy_.get());
  set_field(self_->transformer, gen_proxy_.get());

  int finished = is_lean(initial_state, names.ProofFinished);
  if (finished < 0) return false;
  if (finished) {
    proof_node_ = Ref::borrow(root_.get());
    outcome_ = Outcome::Proved;
  }
  return true;
}

bool Search::step() {
  if (PyErr_CheckSignals() < 0) return false;
  int t = self_->vtab->_is_timeout(self_, 0);
  if (PyErr_Occurred()) return false;
  if (t) {
    outcome_ = Outcome::Timeout;
    return true;
  }
  if (self_->node_count >= self_->max_tree_nodes) {
    outcome_ = Outcome::OutOfNodes;
    return true;
  }
  if (is_exhausted(root_.get())) {
    outcome_ = Outcome::Failed;
    return true;
  }
  std::vector<Ref> leaves;
  bool ok = collect(leaves);
  if (ok && leaves.empty()) {
    mark_exhausted(root_.as<NodeObject>());
    outcome_ = Outcome::Failed;
    return true;
  }
  if (ok) {
    ok = expand_and_value(leaves);
    ++iterations_;
  }
  // Virtual losses last only for the round that applied them, also when it failed.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  for (const Ref &n : losses_) {
    self_->vtab->_remove_virtual_loss(self_, n.as<NodeObject>(), 0, nullptr);
    if (PyErr_Occurred()) {
      if (type) PyErr_Clear();  // the first error is the one to report
      else PyErr_Fetch(&type, &value, &tb);
    }
  }
  losses_.clear();
  PyErr_Restore(type, value, tb);
  if (!ok || PyErr_Occurred()) return false;
  if (proof_node_) outcome_ = Outcome::Proved;
  return true;
}

void Search::finish() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Give the collaborators back, unless other code rebound the fields meanwhile.
  if (env_proxy_ && self_->env == env_proxy_.get()) set_field(self_->env, env_.get());
  if (gen_proxy_ && self_->transformer == gen_proxy_.get()) set_field(self_->transformer, gen_.get());
  PyErr_Restore(type, value, tb);
}

// The tactics along the creating links (the first of each node's `parents`) from the root to
// the finished proof. Links that other code rewrote so that they no longer lead to the root
// are reported, never read as nodes or returned as a partial proof.
PyObject *Search::proof_tactics() {
  Ref proof = Ref::steal(PyList_New(0));
  if (!proof || !proof_node_) return proof.release();
  NodeSet seen;
  Ref n = Ref::borrow(proof_node_.get());
  while (n.get() != root_.get()) {
    PyObject *parents = n.as<NodeObject>()->parents;
    PyObject *link = PyList_Check(parents) && PyList_GET_SIZE(parents) > 0
                         ? PyList_GET_ITEM(parents, 0) : nullptr;
    if (!seen.insert(n.get()) || !link || !PyTuple_Check(link) || PyTuple_GET_SIZE(link) < 2) {
      PyErr_SetString(PyExc_RuntimeError,
                      "the finished proof is no longer linked back to the root");
      return nullptr;
    }
    Ref hold = Ref::borrow(link);
    if (!check_instance_or_none(PyTuple_GET_ITEM(link, 0), &NodeType) ||
        PyList_Append(proof.get(), PyTuple_GET_ITEM(link, 1)) < 0)
      return nullptr;
    if (PyTuple_GET_ITEM(link, 0) == Py_None) {
      PyErr_SetString(PyExc_RuntimeError,
                      "the finished proof is no longer linked back to the root");
      return nullptr;
    }
    n = Ref::borrow(PyTuple_GET_ITEM(link, 0));
  }
  if (PyList_Reverse(proof.get()) < 0) return nullptr;
  return proof.release();
}

PyObject *Search::snapshot(Outcome outcome) {
  Ref result = Ref::steal(PyStructSequence_New(&SearchResultType));
  if (!result) return nullptr;
  PyObject *items[] = {
      PyUnicode_FromString(outcome_text(outcome)),
      outcome == Outcome::Proved ? proof_tactics() : PyList_New(0),
      PyLong_FromLongLong(iterations_),
      PyLong_FromLong(self_->node_count),
      PyLong_FromSsize_t(proxy_calls(env_proxy_.get())),
      PyLong_FromSsize_t(proxy_calls(gen_proxy_.get())),
      PyFloat_FromDouble(monotonic_seconds() - started_),
  };
  bool ok = true;
  for (int i = 0; i < 7; ++i) {
    ok = ok && items[i];
    PyStructSequence_SetItem(result.get(), i, items[i] ? items[i] : Py_NewRef(Py_None));
  }
  return ok ? result.release() : nullptr;
}

// While a search runs, the collector's oldest generation is collected less often: a full
// collection walks the whole search graph (several containers per node), which would make a
// search of many nodes cost more per node the longer it runs. Younger generations are collected
// as usual. The thresholds are given back afterwards, unless other code changed them meanwhile.
class FullCollectionsDeferred {
 public:
  FullCollectionsDeferred() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    gc_ = Ref::steal(PyImport_ImportModule("gc"));
    Ref old = gc_ ? Ref::steal(PyObject_CallMethod(gc_.get(), "get_threshold", nullptr)) : Ref{};
    if (old && PyArg_ParseTuple(old.get(), "iii", &t0_, &t1_, &t2_) && t2_ > 0 && t2_ < kDeferred) {
      Ref set = Ref::steal(PyObject_CallMethod(gc_.get(), "set_threshold", "iii", t0_, t1_, kDeferred));
      active_ = static_cast<bool>(set);
    }
    PyErr_Clear();  // collecting as usual is always correct
    PyErr_Restore(type, value, tb);
  }
  ~FullCollectionsDeferred() {
    if (!active_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref now = Ref::steal(PyObject_CallMethod(gc_.get(), "get_threshold", nullptr));
    int a, b, c;
    if (now && PyArg_ParseTuple(now.get(), "iii", &a, &b, &c) && a == t0_ && b == t1_ &&
        c == kDeferred)
      Ref::steal(PyObject_CallMethod(gc_.get(), "set_threshold", "iii", t0_, t1_, t2_));
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }

 private:
  static constexpr int kDeferred = 1000;
  Ref gc_;
  int t0_ = 0, t1_ = 0, t2_ = 0;
  bool active_ = false;
};

PyObject *Search::run(PyObject *initial_state, PyObject *progress, double progress_interval) {
  FullCollectionsDeferred deferred;
  bool ok = start(initial_state);
  double last_report = monotonic_seconds();
  while (ok && outcome_ == Outcome::Running) {
    ok = step();
    if (ok && progress != Py_None && outcome_ == Outcome::Running &&
        monotonic_seconds() - last_report >= progress_interval) {
      last_report = monotonic_seconds();
      Ref stats = Ref::steal(snapshot(Outcome::Running));
      ok = stats && Ref::steal(PyObject_CallOneArg(progress, stats.get()));
    }
  }
  finish();
  if (!ok) return nullptr;
  return snapshot(outcome_);
}

// search(initial_state, theorem=None, theorem_pos=None, *, progress=None, progress_interval=0.1)
PyObject *search_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  static constexpr const char *cnames[] = {"initial_state", "theorem", "theorem_pos", "progress",
                                           "progress_interval"};
  static PyObject *arg_names[5] = {};
  static const Params params{"search", arg_names, 1, 4, false};
  PyObject *v[5];
  if (!intern_all(cnames, 5, arg_names) || !parse_args(params, args, nargs, kwnames, v))
    return TW_FAIL(TW_SEARCH);
  if (nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "search() takes progress and progress_interval by keyword only");
    return TW_FAIL(TW_SEARCH);
  }
  PyObject *progress = v[3] ? v[3] : Py_None;
  double interval = 0.1;
  if (v[4] && (interval = as_double(v[4])) == -1.0 && PyErr_Occurred()) return TW_FAIL(TW_SEARCH);
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_Format(PyExc_TypeError, "progress must be callable, not %.200s", Py_TYPE(progress)->tp_name);
    return TW_FAIL(TW_SEARCH);
  }
  auto *m = reinterpret_cast<BaseMCTSObject *>(self);
  set_field(m->theorem, v[1] ? v[1] : Py_None);
  set_field(m->theorem_pos, v[2] ? v[2] : Py_None);
  Ref hold = Ref::borrow(self);
  PyObject *r = guarded([&]() -> PyObject * { return Search(m).run(v[0], progress, interval); });
  if (!r) return TW_FAIL(TW_SEARCH);
  return r;
}

bool ready_types() {
  PyTypeObject &p = ProxyType;
  p.tp_name = TW_BASE_MODULE "._CountingProxy";
  p.tp_basicsize = sizeof(ProxyObject);
  p.tp_dealloc = proxy_dealloc;
  p.tp_repr = proxy_repr;
  p.tp_getattro = proxy_getattro;
  p.tp_setattro = proxy_setattro;
  p.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  p.tp_doc = "Forwards to the collaborator of a running search, counting calls of its methods.";
  p.tp_traverse = proxy_traverse;
  p.tp_clear = proxy_clear;
  p.tp_methods = proxy_methods;
  PyTypeObject &c = CountedMethodType;
  c.tp_name = TW_BASE_MODULE "._CountedMethod";
  c.tp_basicsize = sizeof(CountedMethodObject);
  c.tp_dealloc = counted_dealloc;
  c.tp_vectorcall_offset = offsetof(CountedMethodObject, vectorcall);
  c.tp_call = PyVectorcall_Call;
  c.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
  c.tp_traverse = counted_traverse;
  return PyType_Ready(&ProxyType) == 0 && PyType_Ready(&CountedMethodType) == 0;
}

}  // namespace

PyMethodDef search_methods[] = {
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(search_method)),
     METH_FASTCALL | METH_KEYWORDS,
     "search($self, /, initial_state, theorem=None, theorem_pos=None, *, progress=None, "
     "progress_interval=0.1)\n--\n\n"
     "Searches for a proof from `initial_state` until one is found, the time budget "
     "(`max_time` seconds, none when 0) or the node budget (`max_tree_nodes`) is spent, or "
     "nothing is left to expand. With `batch_size` above 1 each round expands up to that many "
     "leaves at once. `progress`, when given, is called about every `progress_interval` "
     "seconds with the statistics so far. Returns a SearchResult."},
};
extern const int search_method_count = 1;

int add_search_types(PyObject *module) {
  if (!ready_types()) return -1;
  if (PyStructSequence_InitType2(&SearchResultType, &result_desc) < 0) return -1;
  return PyModule_AddObjectRef(module, "SearchResult", reinterpret_cast<PyObject *>(&SearchResultType));
}

}  // namespace tw::base
