// Walking the search graph natively: a set of visited nodes that costs nothing for the short
// paths of a descent and stays fast on large trees, and a test of whether one node can reach
// another through `children` links (which is what a merge below a node must not close a cycle
// with).
#pragma once

#include <unordered_set>
#include <vector>

#include "mcts_layout.hpp"

namespace tw {

// A set of object addresses: a linear scan while small, a hash set beyond that. The caller
// keeps the objects alive while they are in the set (an address may otherwise be reused).
class NodeSet {
 public:
  // True when `o` was not in the set yet.
  bool insert(PyObject *o) {
    if (big_.empty()) {
      for (PyObject *p : small_)
        if (p == o) return false;
      if (small_.size() < kSmall) {
        small_.push_back(o);
        return true;
      }
      big_.insert(small_.begin(), small_.end());
    }
    return big_.insert(o).second;
  }
  bool contains(PyObject *o) const {
    if (big_.empty()) {
      for (PyObject *p : small_)
        if (p == o) return true;
      return false;
    }
    return big_.count(o) != 0;
  }

 private:
  static constexpr size_t kSmall = 32;
  std::vector<PyObject *> small_;
  std::unordered_set<PyObject *> big_;
};

// The node's children as a list, or NULL when it has none that can be walked (None, or
// anything but a list). Borrowed.
inline PyObject *children_list(NodeObject *node) noexcept {
  PyObject *c = node->children;
  return (c && PyList_Check(c)) ? c : nullptr;
}

// Whether `target` can be reached from `start` by following `children` (start included).
// Runs no Python code, so the tree cannot change while it walks; elements that are not nodes
// are passed over.
inline bool reaches(NodeObject *start, NodeObject *target) {
  if (start == target) return true;
  PyObject *first = children_list(start);
  if (!first || PyList_GET_SIZE(first) == 0) return false;
  NodeSet seen;
  std::vector<NodeObject *> stack{start};
  seen.insert(as_object(start));
  while (!stack.empty()) {
    NodeObject *n = stack.back();
    stack.pop_back();
    PyObject *kids = children_list(n);
    if (!kids) continue;
    for (Py_ssize_t i = 0, size = PyList_GET_SIZE(kids); i < size; ++i) {
      PyObject *c = PyList_GET_ITEM(kids, i);
      if (!is_node(c)) continue;
      if (c == as_object(target)) return true;
      if (seen.insert(c)) stack.push_back(as_node(c));
    }
  }
  return false;
}

}  // namespace tw
