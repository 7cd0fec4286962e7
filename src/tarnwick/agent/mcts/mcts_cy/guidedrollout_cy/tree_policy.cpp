// The tree policy: the PUCT score of a child, lowered by the virtual loss on it, and the choice
// of the child to descend to.
#include <cmath>

#include "policy.hpp"

namespace tw::policy {

namespace {

// `node.parent` exactly as ordinary attribute lookup gives it; for Node (and types like it),
// by calling the getter of its getset directly.
GetsetAttribute parent_attribute;

// Every score reads the child and its first (parent, action) link: the node, its parents list,
// the list's items, the link. Fetched for all children one step of that chain at a time, their
// cache misses overlap instead of queueing one behind another. Only hints: nothing here can
// fail or run code.
//
// Always inlined: as a function of its own it only reads memory and returns nothing, so GCC
// deems it pure and deletes every call to it, prefetches and all (the build then has no
// prefetch instruction left, and best child pays each miss of each child in turn).
[[gnu::always_inline]] inline void prefetch_first_links(PyObject *children) {
  const Py_ssize_t n = PyList_GET_SIZE(children);
  PyObject *const *items = &PyList_GET_ITEM(children, 0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    __builtin_prefetch(items[i]);
    __builtin_prefetch(reinterpret_cast<char *>(items[i]) + 64);
  }
  auto parents_of = [&](Py_ssize_t i) -> PyObject * {
    PyObject *c = items[i];
    if (!Py_IS_TYPE(c, node_type)) return nullptr;
    PyObject *p = as_node(c)->parents;
    return PyList_CheckExact(p) ? p : nullptr;
  };
  for (Py_ssize_t i = 0; i < n; ++i)
    if (Py_IS_TYPE(items[i], node_type)) __builtin_prefetch(as_node(items[i])->parents);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyObject *p = parents_of(i))
      __builtin_prefetch(reinterpret_cast<PyListObject *>(p)->ob_item);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyObject *p = parents_of(i); p && PyList_GET_SIZE(p) > 0)
      __builtin_prefetch(PyList_GET_ITEM(p, 0));
}

}  // namespace

// score = q + float(double(float(c * P)) * (sqrt(N) / (n + v + 1)))
//   with q = 0 when n + v == 0, else M - v / (n + v) in 32-bit floats;
//   c exploration weight, P prior, n child visits, v virtual loss, M best value, N the visits
//   of the child's `parent`. The grouping and widths fix the last bit of the score, on which
//   the strict comparison of the best-child choice depends.
float PuctScoreOp::body(BaseMCTSObject *self, NodeObject *node) {
  Ref hold = Ref::borrow(node);
  Ref parent = Ref::steal(parent_attribute.get(as_object(node), names.parent));
  if (!parent) return TW_FAIL(qualname);
  if (parent.get() == Py_None) return 0.0f;
  if (!check_instance_or_none(parent.get(), node_type)) return TW_FAIL(qualname);

  const int v_loss = self->vtab->_get_virtual_loss(self, node, 0);
  if (PyErr_Occurred()) return TW_FAIL(qualname);

  const int visit_count = wrap_add(node->visit_count, v_loss);
  const float q_value = visit_count == 0 ? 0.0f
                                         : node->max_value - static_cast<float>(v_loss) /
                                                                 static_cast<float>(visit_count);
  const float w = self->exploration_weight * node->prior_p;
  const double s = std::sqrt(static_cast<double>(parent.as<NodeObject>()->visit_count));
  const double d = static_cast<double>(wrap_add(visit_count, 1));
  const float exploration = static_cast<float>((s / d) * static_cast<double>(w));
  return q_value + exploration;
}

// The first child with the highest score, in list order; a later equal score or a NaN never
// replaces the choice. The list is walked by position with its length re-read at every step.
NodeObject *GetBestChildOp::body(BaseMCTSObject *self, NodeObject *node) {
  if (as_object(node) == Py_None) return TW_REFUSE_NONE("node", qualname);
  Ref hold = Ref::borrow(node);
  PyObject *kids = node->children;
  if (kids == Py_None || (PyList_Check(kids) && PyList_GET_SIZE(kids) == 0)) {
    PyErr_SetString(PyExc_ValueError, "Node has no children");
    return TW_FAIL(qualname);
  }
  if (!check_exact_or_none(kids, &PyList_Type)) return TW_FAIL(qualname);
  Ref children = Ref::borrow(kids);
  prefetch_first_links(children.get());
  auto *table = table_of(self);

  Ref best = Ref::borrow(Py_None);
  float max_score = 0.0f;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.get()); ++i) {
    Ref child = Ref::borrow(PyList_GET_ITEM(children.get(), i));
    if (!check_instance_or_none(child.get(), node_type)) return TW_FAIL(qualname);
    const float score = table->_puct_score(self, child.as<NodeObject>(), 0);
    if (PyErr_Occurred()) return TW_FAIL(qualname);
    if (best.get() == Py_None || score > max_score) {
      best = std::move(child);
      max_score = score;
    }
  }
  return best.release_as<NodeObject>();
}

}  // namespace tw::policy
