// Walking the search graph natively: a set of visited nodes that costs nothing for the short
// paths of a descent and stays fast on large trees, and a test of whether one node can reach
// another through `children` links (which is what a merge below a node must not close a cycle
// with).
#pragma once

#include <cstdint>
#include <vector>

#include "mcts_layout.hpp"

namespace tw {

// A set of object addresses: a linear scan while small (a descent's path), then an
// open-addressing hash table (a walk over a large subtree visits every node once, so the set
// must cost a few nanoseconds per node). The caller keeps the objects alive while they are in
// the set, since an address may otherwise be reused.
class NodeSet {
 public:
  // True when `o` was not in the set yet.
  bool insert(PyObject *o) {
    if (table_.empty()) {
      for (PyObject *p : small_)
        if (p == o) return false;
      if (small_.size() < kSmall) {
        small_.push_back(o);
        return true;
      }
      grow();
    }
    if ((count_ + 1) * 2 > table_.size()) grow();
    return place(o);
  }
  bool contains(PyObject *o) const {
    if (table_.empty()) {
      for (PyObject *p : small_)
        if (p == o) return true;
      return false;
    }
    const size_t mask = table_.size() - 1;
    for (size_t i = slot_of(o, mask);; i = (i + 1) & mask) {
      if (table_[i] == o) return true;
      if (!table_[i]) return false;
    }
  }

 private:
  static constexpr size_t kSmall = 32;

  static size_t slot_of(PyObject *o, size_t mask) {
    // Fibonacci hashing of the address (objects are 16-byte aligned: the low bits carry
    // nothing).
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(o) >> 4) * 0x9E3779B97F4A7C15ull >> 20) &
           mask;
  }
  bool place(PyObject *o) {
    const size_t mask = table_.size() - 1;
    for (size_t i = slot_of(o, mask);; i = (i + 1) & mask) {
      if (table_[i] == o) return false;
      if (!table_[i]) {
        table_[i] = o;
        ++count_;
        return true;
      }
    }
  }
  void grow() {
    std::vector<PyObject *> old;
    old.swap(table_);
    table_.assign(old.empty() ? kSmall * 4 : old.size() * 2, nullptr);
    count_ = 0;
    for (PyObject *p : old.empty() ? small_ : old)
      if (p) place(p);
    small_.clear();
  }

  std::vector<PyObject *> small_;
  std::vector<PyObject *> table_;  // power-of-two size, NULL = free
  size_t count_ = 0;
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
