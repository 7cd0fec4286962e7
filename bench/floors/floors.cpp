// The floors of the benchmarks: only the work that each operation's behaviour demands, driven
// from C with nothing around it. No boxing of numbers that native code keeps unboxed, no argument
// parsing of Python-level methods, no lists that only a Python loop would need.
//
// Operations of the search object are called through its table of native operations (with the
// override check, skip_dispatch 0, as the policy calls them), so the floors hold on any base with
// the layout of mcts_layout.hpp: ours or one compiled by Cython. Collaborators are called as the
// policy calls them: a method looked up on the object, positional arguments and `n=` by keyword.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "mcts_layout.hpp"

namespace {

using tw::BaseMCTSObject;
using tw::NodeObject;

PyObject *s_parent, *s_pp, *s_run, *s_probs, *s_batch, *s_roll;
PyObject *kw_n;                     // ("n",)
PyObject *kw_node;                  // ("parent", "action") for Node(state, parent=, action=)
PyTypeObject *node_type = nullptr;  // the base's Node, taken from the first search object

// One owned reference, released at the end of its scope.
struct Ref {
  PyObject *p;
  explicit Ref(PyObject *o = nullptr) : p(o) {}
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  ~Ref() { Py_XDECREF(p); }
  explicit operator bool() const { return p != nullptr; }
  PyObject *get() const { return p; }
};

BaseMCTSObject *as_search(PyObject *o) {
  return reinterpret_cast<BaseMCTSObject *>(o);
}
NodeObject *as_node(PyObject *o) {
  return reinterpret_cast<NodeObject *>(o);
}

// obj.name(arg, n=count)
PyObject *call_n(PyObject *obj, PyObject *name, PyObject *arg, PyObject *count) {
  PyObject *args[] = {obj, arg, count};
  return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_n);
}

// obj.name(a, b)
PyObject *call_2(PyObject *obj, PyObject *name, PyObject *a, PyObject *b) {
  PyObject *args[] = {obj, a, b};
  return PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// What scoring one child demands: its `parent` attribute and its virtual loss.
bool score_child(BaseMCTSObject *search, PyObject *child) {
  Ref parent(PyObject_GetAttr(child, s_parent));
  if (!parent) return false;
  search->vtab->_get_virtual_loss(search, as_node(child), 0);
  return !PyErr_Occurred();
}

bool score_children(BaseMCTSObject *search, PyObject *children) {
  if (!PyList_Check(children)) {
    PyErr_SetString(PyExc_TypeError, "children must be a list");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); i++) {
    if (!score_child(search, PyList_GET_ITEM(children, i))) return false;
  }
  return true;
}

bool check_search(PyObject *search) {
  if (PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(search)), "_get_virtual_loss")) {
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "expected a search object of the base");
  return false;
}

// best_child(search, parents): score the children of every parent.
PyObject *best_child(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2 || !check_search(args[0]) || !PyList_Check(args[1])) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "best_child(search, parents)");
    return nullptr;
  }
  BaseMCTSObject *search = as_search(args[0]);
  PyObject *parents = args[1];
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parents); i++) {
    if (!score_children(search, as_node(PyList_GET_ITEM(parents, i))->children)) return nullptr;
  }
  Py_RETURN_NONE;
}

// score_each(search, children): score every child of one list.
PyObject *score_each(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 2 || !check_search(args[0])) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "score_each(search, children)");
    return nullptr;
  }
  if (!score_children(as_search(args[0]), args[1])) return nullptr;
  Py_RETURN_NONE;
}

// One tactic's outcome: its state key, a lookup in the index, then a merge (add_parent) or a
// new child (Node(state, parent=leaf, action=tactic)); the child goes to `kids`.
bool attach(BaseMCTSObject *search, PyObject *index, PyObject *leaf, PyObject *tactic,
            PyObject *next_state, PyObject *kids) {
  Ref key(search->vtab->_get_state_key(search, next_state, 0));
  if (!key) return false;
  PyObject *existing = key.get() == Py_None ? nullptr : PyDict_GetItemWithError(index, key.get());
  if (existing) {
    tw::AddParentOpt opt{1, tactic};
    as_node(existing)->vtab->add_parent(as_node(existing), as_node(leaf), 0, &opt);
    if (PyErr_Occurred()) return false;
    return PyList_Append(kids, existing) == 0;
  }
  if (PyErr_Occurred()) return false;
  PyObject *args[] = {nullptr, next_state, leaf, tactic};
  Ref child(PyObject_Vectorcall(reinterpret_cast<PyObject *>(node_type), args + 1,
                                1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_node));
  return child && PyList_Append(kids, child.get()) == 0;
}

// Every (tactic, prob) pair of one leaf: run the tactic, attach the outcome, then score the
// children. Deadline checks before each tactic when `checks`.
bool expand_leaf(BaseMCTSObject *search, PyObject *index, PyObject *leaf, PyObject *pairs,
                 bool checks) {
  PyObject *state = as_node(leaf)->state;
  Ref seq(PySequence_Fast(pairs, "the generator's answer must be a sequence"));
  if (!seq) return false;
  Ref kids(PyList_New(0));
  if (!kids) return false;
  for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq.get()); j++) {
    PyObject *pair = PySequence_Fast_GET_ITEM(seq.get(), j);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, "expected (tactic, prob) pairs");
      return false;
    }
    PyObject *tactic = PyTuple_GET_ITEM(pair, 0);
    if (checks) {
      search->vtab->_is_timeout(search, 0);
      if (PyErr_Occurred()) return false;
    }
    Ref next(call_2(search->env, s_run, state, tactic));
    if (!next || !attach(search, index, leaf, tactic, next.get(), kids.get())) return false;
  }
  return score_children(search, kids.get());
}

// expand(search, leaves, k): one generator call per leaf, then its tactics.
PyObject *expand(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 3 || !check_search(args[0]) || !PyList_Check(args[1])) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expand(search, leaves, k)");
    return nullptr;
  }
  BaseMCTSObject *search = as_search(args[0]);
  PyObject *leaves = args[1], *k = args[2];
  PyObject *index = search->seen_states;
  if (!node_type || !PyDict_Check(index)) {
    PyErr_SetString(PyExc_TypeError, "bind(Node) first, and give the search a seen_states dict");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(leaves); i++) {
    PyObject *leaf = PyList_GET_ITEM(leaves, i);
    Ref pp(PyObject_GetAttr(as_node(leaf)->state, s_pp));
    if (!pp) return nullptr;
    Ref pairs(call_n(search->transformer, s_probs, pp.get(), k));
    if (!pairs || !expand_leaf(search, index, leaf, pairs.get(), false)) return nullptr;
  }
  Py_RETURN_NONE;
}

// expand_batch(search, leaves, k, batch): per group of `batch` leaves one batched generator call
// between two deadline checks, then every tactic after a check of its own.
PyObject *expand_batch(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 4 || !check_search(args[0]) || !PyList_Check(args[1])) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_TypeError, "expand_batch(search, leaves, k, batch)");
    }
    return nullptr;
  }
  BaseMCTSObject *search = as_search(args[0]);
  PyObject *leaves = args[1], *k = args[2];
  const Py_ssize_t batch = PyLong_AsSsize_t(args[3]);
  if (batch < 1) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "batch must be at least 1");
    return nullptr;
  }
  PyObject *index = search->seen_states;
  if (!node_type || !PyDict_Check(index)) {
    PyErr_SetString(PyExc_TypeError, "bind(Node) first, and give the search a seen_states dict");
    return nullptr;
  }
  const Py_ssize_t count = PyList_GET_SIZE(leaves);
  for (Py_ssize_t g = 0; g < count; g += batch) {
    const Py_ssize_t end = g + batch < count ? g + batch : count;
    Ref states(PyList_New(end - g));
    if (!states) return nullptr;
    for (Py_ssize_t i = g; i < end; i++) {
      PyObject *pp = PyObject_GetAttr(as_node(PyList_GET_ITEM(leaves, i))->state, s_pp);
      if (!pp) return nullptr;
      PyList_SET_ITEM(states.get(), i - g, pp);
    }
    search->vtab->_is_timeout(search, 0);
    if (PyErr_Occurred()) return nullptr;
    Ref answer(call_n(search->transformer, s_batch, states.get(), k));
    if (!answer) return nullptr;
    search->vtab->_is_timeout(search, 0);
    if (PyErr_Occurred()) return nullptr;
    if (!PyList_Check(answer.get()) || PyList_GET_SIZE(answer.get()) != end - g) {
      PyErr_SetString(PyExc_TypeError, "expected one list of pairs per state");
      return nullptr;
    }
    for (Py_ssize_t i = g; i < end; i++) {
      if (!expand_leaf(search, index, PyList_GET_ITEM(leaves, i),
                       PyList_GET_ITEM(answer.get(), i - g), true)) {
        return nullptr;
      }
    }
  }
  Py_RETURN_NONE;
}

// rollouts(search, start_states, depth): per rollout one deadline check; per step two, `pp`, the
// generator's one tactic (element 0 of its answer) and the environment's next state.
PyObject *rollouts(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 3 || !check_search(args[0]) || !PyList_Check(args[1])) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "rollouts(search, states, depth)");
    return nullptr;
  }
  BaseMCTSObject *search = as_search(args[0]);
  PyObject *starts = args[1];
  const long depth = PyLong_AsLong(args[2]);
  if (depth == -1 && PyErr_Occurred()) return nullptr;
  Ref one(PyLong_FromLong(1));
  if (!one) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(starts); i++) {
    search->vtab->_is_timeout(search, 0);
    if (PyErr_Occurred()) return nullptr;
    PyObject *state = PyList_GET_ITEM(starts, i);
    Py_INCREF(state);
    Ref current(state);
    for (long step = 0; step < depth; step++) {
      search->vtab->_is_timeout(search, 0);
      if (PyErr_Occurred()) return nullptr;
      Ref pp(PyObject_GetAttr(current.get(), s_pp));
      if (!pp) return nullptr;
      Ref answer(call_n(search->transformer, s_roll, pp.get(), one.get()));
      if (!answer) return nullptr;
      Ref tactic(PySequence_GetItem(answer.get(), 0));
      if (!tactic) return nullptr;
      search->vtab->_is_timeout(search, 0);
      if (PyErr_Occurred()) return nullptr;
      PyObject *next = call_2(search->env, s_run, current.get(), tactic.get());
      if (!next) return nullptr;
      Py_SETREF(current.p, next);
    }
  }
  Py_RETURN_NONE;
}

// replay(calls, env, gen): the collaborator calls a search made, each (kind, a, b) with kind 0
// run_tactic_stateless(a, b), 1 generate_tactics_with_probs(a, n=b), 2 the batched form, 3
// generate_tactics(a, n=b); every method looked up at its call, as native code calls them.
PyObject *replay(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
  if (nargs != 3 || !PyList_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "replay(calls, env, gen)");
    return nullptr;
  }
  PyObject *calls = args[0], *env = args[1], *gen = args[2];
  PyObject *const names[] = {s_run, s_probs, s_batch, s_roll};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(calls); i++) {
    PyObject *call = PyList_GET_ITEM(calls, i);
    if (!PyTuple_Check(call) || PyTuple_GET_SIZE(call) != 3) {
      PyErr_SetString(PyExc_TypeError, "expected (kind, a, b) calls");
      return nullptr;
    }
    const long kind = PyLong_AsLong(PyTuple_GET_ITEM(call, 0));
    if (kind < 0 || kind > 3) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "unknown kind of call");
      return nullptr;
    }
    PyObject *a = PyTuple_GET_ITEM(call, 1), *b = PyTuple_GET_ITEM(call, 2);
    Ref out(kind == 0 ? call_2(env, s_run, a, b) : call_n(gen, names[kind], a, b));
    if (!out) return nullptr;
  }
  Py_RETURN_NONE;
}

// bind(node_type): the Node class whose constructor the expansion floors call.
PyObject *bind(PyObject *, PyObject *cls) {
  if (!PyType_Check(cls)) {
    PyErr_SetString(PyExc_TypeError, "bind(Node)");
    return nullptr;
  }
  Py_INCREF(cls);
  Py_XSETREF(node_type, reinterpret_cast<PyTypeObject *>(cls));
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"bind", bind, METH_O, "bind(Node): the node class the expansion floors construct."},
    {"best_child", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(best_child)),
     METH_FASTCALL, "best_child(search, parents): score every child of every parent."},
    {"score_each", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(score_each)),
     METH_FASTCALL, "score_each(search, children): score every child of one list."},
    {"expand", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(expand)), METH_FASTCALL,
     "expand(search, leaves, k): the calls of expanding every leaf."},
    {"expand_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(expand_batch)),
     METH_FASTCALL, "expand_batch(search, leaves, k, batch): the same, in batches."},
    {"rollouts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rollouts)),
     METH_FASTCALL, "rollouts(search, states, depth): the calls of a rollout from each state."},
    {"replay", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(replay)), METH_FASTCALL,
     "replay(calls, env, gen): the recorded collaborator calls of a search."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_floors", "The benchmarks' floors, in C.", -1,
                      methods};

}  // namespace

PyMODINIT_FUNC PyInit__floors() {
  struct Name {
    PyObject **slot;
    const char *text;
  };
  const Name names[] = {{&s_parent, "parent"},
                        {&s_pp, "pp"},
                        {&s_run, "run_tactic_stateless"},
                        {&s_probs, "generate_tactics_with_probs"},
                        {&s_batch, "generate_tactics_with_probs_batch"},
                        {&s_roll, "generate_tactics"}};
  for (const Name &n : names) {
    if (!(*n.slot = PyUnicode_InternFromString(n.text))) return nullptr;
  }
  if (!(kw_n = Py_BuildValue("(s)", "n"))) return nullptr;
  if (!(kw_node = Py_BuildValue("(ss)", "parent", "action"))) return nullptr;
  return PyModule_Create(&module);
}
