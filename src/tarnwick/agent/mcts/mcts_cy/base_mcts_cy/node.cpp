// Node: a vertex of the search graph. Equal proof states are merged, so a node can have several
// parents; `parents` records the (parent, action) links in the order they were made, the first
// being the one that created the node.
#include "base.hpp"
#include "pickling.hpp"
#include "slots.hpp"

namespace tw::base {

// Implements the Node extension type. Both ways of constructing a node, tp_init and the direct
// vectorcall, end in init_node, so they leave the same state. Links are written by init_node and
// add_parent and read back by first_parent, which serves get_parent, the `parent` attribute and
// the search's upward walk when no descent is known. prepare_node_type has to run before
// PyType_Ready and finish_node_type after it.
#define TW_NODE TW_BASE_MODULE ".Node"

// Returns a new reference: the parent, or None when there is no link; NULL means an exception.
// `parents` can be rebound by other code, so its shape is checked rather than assumed.
PyObject *first_parent(NodeObject *node) {
  PyObject *parents = node->parents;
  if (parents == Py_None) return Py_NewRef(Py_None);
  Ref link;
  if (PyList_CheckExact(parents) || PyTuple_CheckExact(parents)) {
    if (PySequence_Fast_GET_SIZE(parents) == 0) return Py_NewRef(Py_None);
    link = Ref::borrow(PySequence_Fast_GET_ITEM(parents, 0));
  } else {
    // Other sequence types are asked for item 0. An IndexError means an empty sequence, hence no
    // parent; other errors are passed on.
    link = Ref::steal(PySequence_GetItem(parents, 0));
    if (!link) {
      if (!PyErr_ExceptionMatches(PyExc_IndexError)) return nullptr;
      PyErr_Clear();
      return Py_NewRef(Py_None);
    }
  }
  // Only the first element is needed here, so a one-element tuple is accepted too.
  if (!PyTuple_Check(link.get()) || PyTuple_GET_SIZE(link.get()) < 1) {
    PyErr_Format(PyExc_TypeError, "Node.parents must hold (parent, action) pairs, not %.200s",
                 Py_TYPE(link.get())->tp_name);
    return nullptr;
  }
  PyObject *parent = PyTuple_GET_ITEM(link.get(), 0);
  if (!check_instance_or_none(parent, &NodeType)) return nullptr;
  return Py_NewRef(parent);
}

namespace {

struct ValueOp {
  static constexpr const char *name = "value";
  static constexpr const char *qualname = TW_NODE ".value";
  static constexpr const char *const *arg_names = nullptr;
  static constexpr const char *doc =
      "The best value backed up through the node; 0.0 before its first visit.";
  // The count decides, not the stored value: a node whose only result is -1 answers -1, while an
  // unvisited one answers 0.0.
  static float body(NodeObject *self) { return self->visit_count > 0 ? self->max_value : 0.0f; }
};

struct IsFullyExpandedOp {
  static constexpr const char *name = "is_fully_expanded";
  static constexpr const char *qualname = TW_NODE ".is_fully_expanded";
  static constexpr const char *const *arg_names = nullptr;
  static constexpr const char *doc =
      "Whether the node was expanded: expansion replaces `untried_actions` (None on a new node) "
      "by an empty list.";
  static int body(NodeObject *self) {
    PyObject *untried = self->untried_actions;
    if (untried == Py_None) return 0;
    // Taking the size may run Python code that rebinds the field, so the object is held meanwhile.
    Ref hold = Ref::borrow(untried);
    Py_ssize_t n = PyObject_Size(untried);
    if (n < 0) return TW_FAIL(qualname);
    // Only an empty container counts as expanded; one that still holds actions gives false, just
    // as None does.
    return n == 0;
  }
};

struct AddParentOp {
  static constexpr const char *name = "add_parent";
  static constexpr const char *qualname = TW_NODE ".add_parent";
  static constexpr const char *arg_names[] = {"parent", "action"};
  static constexpr const char *doc =
      "Records one more link to the node: (parent, action) at the end of `parents`.";
  static constexpr const char *default_text = "None";
  static PyObject *default_value() { return Py_None; }
  static Status body(NodeObject *self, NodeObject *parent, PyObject *action) {
    if (as_object(parent) == Py_None) return TW_REFUSE_NONE("parent", qualname);
    // The tuple is built before `parents` is touched, so a failure here leaves the links
    // unchanged.
    Ref link = Ref::steal(PyTuple_Pack(2, as_object(parent), action));
    if (!link) return TW_FAIL(qualname);
    if (self->parents == Py_None) {
      Ref list = Ref::steal(PyList_New(0));
      if (!list) return TW_FAIL(qualname);
      set_field(self->parents, list.get());
    }
    // An exact list is appended to directly; a list subclass or another container goes through its
    // own `append` below, so that an override is respected.
    if (PyList_CheckExact(self->parents)) {
      if (PyList_Append(self->parents, link.get()) < 0) return TW_FAIL(qualname);
      return kOk;
    }
    Ref parents = Ref::borrow(self->parents);
    Ref r = Ref::steal(PyObject_CallMethodOneArg(parents.get(), names.append, link.get()));
    if (!r) return TW_FAIL(qualname);
    return kOk;
  }
};

struct GetParentOp {
  static constexpr const char *name = "get_parent";
  static constexpr const char *qualname = TW_NODE ".get_parent";
  static constexpr const char *const *arg_names = nullptr;
  static constexpr const char *doc =
      "The first parent (the node this one was expanded from), or None for a root.";
  static NodeObject *body(NodeObject *self) {
    // first_parent has already checked that the result is a Node or None, so the cast needs no
    // further test; its new reference passes to the caller.
    PyObject *p = first_parent(self);
    if (!p) return TW_FAIL(qualname);
    return as_node(p);
  }
};

using Value = Operation<ValueOp, FloatResult(NodeObject *)>;
using IsFullyExpanded = Operation<IsFullyExpandedOp, BoolResult(NodeObject *)>;
using AddParent = Operation<AddParentOp, VoidResult(NodeObject *, NodeArg), Optional<ObjectArg>>;
using GetParent = Operation<GetParentOp, NodeResult(NodeObject *)>;

// ---- slots ----

using Slots = FieldSlots<kNodeFields, kNodeFieldCount, NodeVTable, &node_vtable>;

// Node(state, parent=None, action=None)
constexpr const char *kInitQualname = TW_NODE ".__init__";
constexpr const char *kInitNames[] = {"state", "parent", "action"};
PyObject *init_names[3] = {};
// One required argument and up to two optional ones; the names are interned by prepare_node_type
// before a node can be constructed.
const Params init_params{"__init__", init_names, 1, 2, false};

// Fills the fields from three argument places, where NULL stands for an omitted parent or action.
// Fields are set only after every check and allocation has succeeded.
int init_node(PyObject *self, PyObject *const *values) {
  PyObject *state = values[0];
  PyObject *parent = values[1] ? values[1] : Py_None;
  PyObject *action = values[2] ? values[2] : Py_None;
  if (parent != Py_None && !is_node(parent)) {
    raise_arg_type("parent", &NodeType, parent);
    return TW_FAIL_SLOT(kInitQualname);
  }
  // A finished, failed or abandoned proof is terminal: nothing can be expanded from it.
  int open = is_lean(state, lean.TacticState);
  if (open < 0) return TW_FAIL_SLOT(kInitQualname);
  // With a parent, the list is created with one empty place, which has to be filled before other
  // code can see the list.
  Ref parents = Ref::steal(PyList_New(parent == Py_None ? 0 : 1));
  if (parents && parent != Py_None) {
    PyObject *link = PyTuple_Pack(2, parent, action);
    if (!link) return TW_FAIL_SLOT(kInitQualname);
    // PyList_SET_ITEM takes over the reference to `link`, so it is not released here.
    PyList_SET_ITEM(parents.get(), 0, link);
  }
  Ref children = Ref::steal(PyList_New(0));
  if (!parents || !children) return TW_FAIL_SLOT(kInitQualname);
  NodeObject *n = as_node(self);
  set_field(n->state, state);
  set_field(n->parents, parents.get());
  set_field(n->action, action);
  n->prior_p = 0.0f;
  set_field(n->children, children.get());
  n->visit_count = 0;
  n->max_value = 0.0f;
  // `open` is 1 for a state that still has goals to work on, which makes the node not terminal,
  // and 0 for the other results.
  n->is_terminal = !open;
  // None means not yet expanded; is_fully_expanded becomes true once this is an empty list.
  set_field(n->untried_actions, Py_None);
  set_field(n->encoder_features, Py_None);
  return 0;
}

int node_init(PyObject *self, PyObject *args, PyObject *kwds) {
  PyObject *values[3];
  if (!parse_tuple_args(init_params, args, kwds, values)) return TW_FAIL_SLOT(kInitQualname);
  return init_node(self, values);
}

// Calling Node itself (expansion makes every child this way) skips the generic type call,
// which would pack the arguments into a tuple and a dict only to unpack them again.
PyObject *node_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  PyObject *values[3];
  if (!parse_args(init_params, args, PyVectorcall_NARGS(nargsf), kwnames, values))
    return TW_FAIL(kInitQualname);
  // `self` owns the new object, so it is released if init_node fails.
  Ref self = Ref::steal(Slots::tp_new(reinterpret_cast<PyTypeObject *>(type), nullptr, nullptr));
  if (!self || init_node(self.get(), values) < 0) return nullptr;
  return self.release();
}

// `parent` is what `get_parent()` answers: through the node's table, so that a subclass's
// override (a Python one included) is honoured. A plain Node overrides nothing.
PyObject *node_parent(PyObject *self, void *) {
  NodeObject *n = as_node(self);
  // The exact type test skips the table call for plain nodes; a subclass goes through its table
  // and may answer differently.
  if (Py_IS_TYPE(self, &NodeType)) return first_parent(n);
  return as_object(n->vtab->get_parent(n, 0));
}

constexpr char kNodeName[] = TW_NODE;
constexpr char kModuleName[] = TW_BASE_MODULE;
using Pickling = PickleMethods<kNodePickle, &NodeType, &module_dict, kNodeName, kModuleName>;

PyMethodDef node_methods[] = {
    Value::method_def(),     IsFullyExpanded::method_def(),  AddParent::method_def(),
    GetParent::method_def(), {nullptr, nullptr, 0, nullptr},
};

constinit auto node_getset = getset_table(
    kNodeFields,
    std::array{PyGetSetDef{
        "parent", node_parent, nullptr,
        "The first parent (the node this one was expanded from), or None for a root.", nullptr}});

}  // namespace

// Filled in prepare_node_type; the slots installed on the type refer to it by address.
NodeVTable node_vtable;

PyTypeObject NodeType = {PyVarObject_HEAD_INIT(nullptr, 0)};

extern PyMethodDef *const unpickle_node_def = &Pickling::unpickle_def;

int prepare_node_type() {
  PyTypeObject &t = NodeType;
  t.tp_name = TW_NODE;
  t.tp_basicsize = sizeof(NodeObject);
  t.tp_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  t.tp_doc =
      "Node(state, parent=None, action=None)\n--\n\nA node of the search graph: a proof state, "
      "the (parent, action) links that lead to it and the children expanded from it.";
  t.tp_methods = node_methods;
  t.tp_getset = node_getset.data();
  t.tp_init = node_init;
  Slots::install(t);
  // Python does not pass this slot on to subclasses, so a subclass with its own __init__ is still
  // constructed through tp_new and tp_init.
  t.tp_vectorcall = node_vectorcall;
  if (!intern_all(kInitNames, 3, init_names)) return -1;
  // Matched by position, so the order has to follow the members of NodeVTable.
  node_vtable =
      NodeVTable{Value::entry, IsFullyExpanded::entry, AddParent::entry, GetParent::entry};
  if (!Value::prepare() || !IsFullyExpanded::prepare() || !AddParent::prepare() ||
      !GetParent::prepare())
    return -1;
  return 0;
}

int finish_node_type() {
  if (publish_vtable(&NodeType, &node_vtable) < 0) return -1;
  return Pickling::install();
}

}  // namespace tw::base
