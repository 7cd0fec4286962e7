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
  // Starts loading the slot where a lookup of `o` begins: a large set misses the caches on
  // every lookup, and a caller that knows its candidates ahead can overlap those misses with
  // other work. Always inlined, since GCC deems a function that only prefetches pure and
  // deletes the calls.
  [[gnu::always_inline]] void prefetch(PyObject *o) const {
    if (!table_.empty()) __builtin_prefetch(&table_[slot_of(o, table_.size() - 1)]);
  }

 private:
  static constexpr size_t kSmall = 32;

  static size_t slot_of(PyObject *o, size_t mask) {
    // Fibonacci hashing of the address (objects are 16-byte aligned: the low bits carry
    // nothing).
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(o) >> 4) * 0x9E3779B97F4A7C15ull >>
                               20) &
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

// Calls `f(parent)` for every node recorded in `node.parents`. Links that are not
// (parent, action) pairs with a node first are passed over: a walk never fails on them.
template <class F>
void for_each_parent(NodeObject *node, F &&f) {
  PyObject *parents = node->parents;
  if (!PyList_Check(parents) && !PyTuple_Check(parents)) return;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(parents); ++i) {
    PyObject *link = PySequence_Fast_GET_ITEM(parents, i);
    if (!PyTuple_Check(link) || PyTuple_GET_SIZE(link) < 1) continue;
    PyObject *parent = PyTuple_GET_ITEM(link, 0);
    if (is_node(parent)) f(as_node(parent));
  }
}

// The node of the first (parent, action) link in `node.parents`, or NULL when there is none or
// it has another shape. Borrowed.
inline NodeObject *first_parent_node(NodeObject *node) noexcept {
  PyObject *parents = node->parents;
  if (!(PyList_Check(parents) || PyTuple_Check(parents)) || PySequence_Fast_GET_SIZE(parents) == 0)
    return nullptr;
  PyObject *link = PySequence_Fast_GET_ITEM(parents, 0);
  if (!PyTuple_Check(link) || PyTuple_GET_SIZE(link) < 1) return nullptr;
  PyObject *parent = PyTuple_GET_ITEM(link, 0);
  return is_node(parent) ? as_node(parent) : nullptr;
}

// Whether `target` can be reached from `start` by following `children` (start included): is
// `start` an ancestor of `target`? Searched from both ends in turn, one node at a time: down
// from `start` through `children`, and up from `target` through `parents`. Each side alone
// decides the question, so the first to finish ends the search, and the cost is bounded by the
// smaller of the two sides (a link below a state reached along many paths, whose ancestors
// are few and whose descendants are many, or the reverse, costs little).
//
// The upward side reads `parents` only in the shape both bases give it, a list of
// (parent, action) tuples with a node first; at any other shape it gives up and the downward
// side decides alone. Runs no Python code, so the graph cannot change while it walks; elements
// that are not nodes are passed over.
inline bool reaches(NodeObject *start, NodeObject *target) {
  if (start == target) return true;
  PyObject *first = children_list(start);
  if (!first || PyList_GET_SIZE(first) == 0) return false;
  NodeSet down_seen, up_seen;
  std::vector<NodeObject *> down{start}, up{target};
  down_seen.insert(as_object(start));
  up_seen.insert(as_object(target));
  size_t down_next = 0, up_next = 0;
  bool upward = true;  // false once the upward side met a shape it cannot read
  for (;;) {
    // One node down.
    if (down_next == down.size()) return false;
    if (PyObject *kids = children_list(down[down_next++])) {
      for (Py_ssize_t i = 0, size = PyList_GET_SIZE(kids); i < size; ++i) {
        PyObject *c = PyList_GET_ITEM(kids, i);
        if (!is_node(c)) continue;
        if (c == as_object(target)) return true;
        if (down_seen.insert(c)) down.push_back(as_node(c));
      }
    }
    if (!upward) continue;
    // One node up.
    if (up_next == up.size()) return false;
    PyObject *parents = up[up_next++]->parents;
    if (!PyList_CheckExact(parents)) {
      upward = false;
      continue;
    }
    for (Py_ssize_t i = 0, size = PyList_GET_SIZE(parents); i < size && upward; ++i) {
      PyObject *link = PyList_GET_ITEM(parents, i);
      if (!PyTuple_CheckExact(link) || PyTuple_GET_SIZE(link) != 2 ||
          !is_node(PyTuple_GET_ITEM(link, 0))) {
        upward = false;
        break;
      }
      PyObject *p = PyTuple_GET_ITEM(link, 0);
      if (p == as_object(start)) return true;
      if (up_seen.insert(p)) up.push_back(as_node(p));
    }
  }
}

}  // namespace tw
