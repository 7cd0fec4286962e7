// Expansion: the generator proposes tactics with priors for a leaf's proof state, each tactic is
// run in the environment, and each outcome is attached below the leaf — as a new child, or, when
// a node of the graph already holds a state with the same key, by linking that node below the
// leaf instead.
//
// The generator, the environment and the state keys are Python code that may do anything while
// they run (replace a node's `children` or `state`, rebind `seen_states`, drop references): every
// object used across such a call is held here, and fields are read again where they are used.
#include <vector>

#include "graph.hpp"
#include "policy.hpp"

namespace tw::policy {

namespace {

// A probability as the generator gave it (converted when a child is made) or already narrowed.
struct Prior {
  PyObject *given;  // borrowed; NULL when `value` holds the narrowed probability
  float value;
};

// Attaches the outcome `next_state` of running `tactic` on `node`. Like the other helpers here
// it leaves the traceback entry to the operation that called it.
Status attach(BaseMCTSObject *self, NodeObject *node, PyObject *tactic, Prior prob,
              PyObject *next_state) {
  Ref key = Ref::steal(self->vtab->_get_state_key(self, next_state, 0));
  if (!key) return Failed{};

  if (key.get() != Py_None) {
    Ref seen = Ref::borrow(self->seen_states);
    if (seen.get() == Py_None) {
      raise_none_used(NoneUse::Iterated);
      return Failed{};
    }
    const int known = PySequence_Contains(seen.get(), key.get());
    if (known < 0) return Failed{};
    if (known) {
      // Merge into the node that holds this state.
      seen = Ref::borrow(self->seen_states);
      if (seen.get() == Py_None) {
        raise_none_used(NoneUse::Subscripted);
        return Failed{};
      }
      Ref existing = Ref::steal(PyObject_GetItem(seen.get(), key.get()));
      if (!existing) return Failed{};
      if (!check_node(existing.get())) return Failed{};
      NodeObject *target = existing.as<NodeObject>();
      // A state that leads back to the node itself or to one of its ancestors adds nothing to
      // the search; linking it would close a cycle, so the outcome is dropped.
      if (reaches(target, node)) return kOk;
      AddParentOpt opt{1, tactic};
      target->vtab->add_parent(target, node, 0, &opt);
      if (PyErr_Occurred()) return Failed{};
      Ref kids = Ref::borrow(node->children);
      const int linked = PySequence_Contains(kids.get(), existing.get());
      if (linked < 0) return Failed{};
      if (!linked) {
        kids = Ref::borrow(node->children);
        if (kids.get() == Py_None) {
          raise_none_attribute("append");
          return Failed{};
        }
        if (PyList_Append(kids.get(), existing.get()) < 0) return Failed{};
      }
      return kOk;
    }
  }

  // A new child: construct, set the prior, append, count, register.
  PyObject *args[] = {nullptr, next_state, as_object(node), tactic};
  Ref child =
      Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(node_type), args + 1,
                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.kw_parent_action));
  if (!child) return Failed{};
  if (!check_node(child.get())) return Failed{};
  float prior = prob.value;
  if (prob.given) {
    prior = as_float(prob.given);
    if (prior == -1.0f && PyErr_Occurred()) return Failed{};
  }
  child.as<NodeObject>()->prior_p = prior;
  Ref kids = Ref::borrow(node->children);
  if (kids.get() == Py_None) {
    raise_none_attribute("append");
    return Failed{};
  }
  if (PyList_Append(kids.get(), child.get()) < 0) return Failed{};
  self->node_count = wrap_add(self->node_count, 1);
  if (key.get() != Py_None) {
    Ref seen = Ref::borrow(self->seen_states);
    if (seen.get() == Py_None) {
      raise_none_used(NoneUse::Subscripted);
      return Failed{};
    }
    if (PyObject_SetItem(seen.get(), key.get(), child.get()) < 0) return Failed{};
  }
  return kOk;
}

// Calls `f(item)` (a borrowed reference, held by the caller's container or by this loop) for
// each element: an exact list or tuple by position with its length re-read at every step, any
// other iterable through the iteration protocol. Stops at the first `f` that returns false.
template <class F>
bool for_each_item(PyObject *iterable, F &&f) {
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iterable); ++i) {
      Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(iterable, i));
      if (!f(item.get())) return false;
    }
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(iterable));
  if (!it) return false;
  while (Ref item = Ref::steal(PyIter_Next(it.get())))
    if (!f(item.get())) return false;
  return !PyErr_Occurred();
}

// Unpacks exactly two values, with the messages of tuple unpacking in compiled code.
bool unpack_pair(PyObject *pair, Ref &first, Ref &second) {
  auto need_more = [](Py_ssize_t found) {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                 found == 1 ? "" : "s");
    return false;
  };
  auto too_many = [] {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    return false;
  };
  if (PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(pair);
    if (size != 2) return size > 2 ? too_many() : need_more(size);
    first = Ref::borrow(PySequence_Fast_GET_ITEM(pair, 0));
    second = Ref::borrow(PySequence_Fast_GET_ITEM(pair, 1));
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(pair));
  if (!it) return false;
  iternextfunc next = Py_TYPE(it.get())->tp_iternext;
  auto finished = [] {  // after the iterator said "no more": true unless it raised
    if (!PyErr_Occurred()) return true;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    PyErr_Clear();
    return true;
  };
  first = Ref::steal(next(it.get()));
  if (!first) return finished() && need_more(0);
  second = Ref::steal(next(it.get()));
  if (!second) return finished() && need_more(1);
  Ref extra = Ref::steal(next(it.get()));
  if (extra) return too_many();
  return finished();
}

// Runs `tactic` on the node's state, with the environment as the field holds it now.
Ref run_on(BaseMCTSObject *self, NodeObject *node, PyObject *tactic) {
  Ref env = Ref::borrow(self->env);
  Ref state = Ref::borrow(node->state);
  return run_tactic(env.get(), state.get(), tactic);
}

// The node to value next: the best child of a node that has children, else the node itself.
NodeObject *choose(BaseMCTSObject *self, NodeObject *node) {
  PyObject *kids = node->children;
  if (PyList_Check(kids) && PyList_GET_SIZE(kids) > 0)
    return self->vtab->_get_best_child(self, node, 0);
  return as_node(Py_NewRef(as_object(node)));
}

Status reset_untried(NodeObject *node) {
  Ref empty = Ref::steal(PyList_New(0));
  if (!empty) return Failed{};
  set_field(node->untried_actions, empty.get());
  return kOk;
}

}  // namespace

NodeObject *ExpandOp::body(BaseMCTSObject *self, NodeObject *node) {
  if (as_object(node) == Py_None) return TW_REFUSE_NONE("node", qualname);
  Ref hold = Ref::borrow(node);
  {
    Ref state = Ref::borrow(node->state);
    const int open = is_lean(state.get(), lean.TacticState);
    if (open < 0) return TW_FAIL(qualname);
    if (!open) {
      PyErr_SetString(PyExc_TypeError, "Cannot expand a node without a TacticState.");
      return TW_FAIL(qualname);
    }
    Ref state_str = Ref::steal(PyObject_GetAttr(state.get(), lean.pp));
    if (!state_str) return TW_FAIL(qualname);
    Ref transformer = Ref::borrow(self->transformer);
    Ref proposals = call_method_n(transformer.get(), lean.generate_tactics_with_probs,
                                  state_str.get(), self->num_tactics_to_expand, names.kw_n);
    if (!proposals) return TW_FAIL(qualname);
    const bool attached = for_each_item(proposals.get(), [&](PyObject *pair) {
      Ref tactic, prob;
      if (!unpack_pair(pair, tactic, prob)) return false;
      Ref next_state = run_on(self, node, tactic.get());
      if (!next_state) return false;
      return attach(self, node, tactic.get(), Prior{prob.get(), 0.0f}, next_state.get()).ok;
    });
    if (!attached) return TW_FAIL(qualname);
  }
  if (!reset_untried(node).ok) return TW_FAIL(qualname);
  NodeObject *chosen = choose(self, node);
  if (!chosen) return TW_FAIL(qualname);
  return chosen;
}

PyObject *ExpandBatchOp::body(BaseMCTSObject *self, PyObject *nodes) {
  if (nodes == Py_None) {
    raise_none_used(NoneUse::Iterated);
    return TW_FAIL(qualname);
  }
  if (!check_exact_or_none(nodes, &PyList_Type)) return TW_FAIL(qualname);
  Ref hold = Ref::borrow(nodes);

  // Selection: the nodes holding an unfinished proof state, with their state texts.
  std::vector<Ref> selected;
  Ref states = Ref::steal(PyList_New(0));
  if (!states) return TW_FAIL(qualname);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes); ++i) {
    Ref node = Ref::borrow(PyList_GET_ITEM(nodes, i));
    if (!check_node(node.get())) return TW_FAIL(qualname);
    Ref state = Ref::borrow(node.as<NodeObject>()->state);
    const int open = is_lean(state.get(), lean.TacticState);
    if (open < 0) return TW_FAIL(qualname);
    if (!open) continue;
    Ref text = Ref::steal(PyObject_GetAttr(state.get(), lean.pp));
    if (!text || PyList_Append(states.get(), text.get()) < 0) return TW_FAIL(qualname);
    selected.push_back(std::move(node));
  }
  if (PyList_GET_SIZE(states.get()) == 0) return Py_NewRef(nodes);

  int t = timed_out(self);
  if (t) return t < 0 ? TW_FAIL(qualname) : Py_NewRef(nodes);

  Ref transformer = Ref::borrow(self->transformer);
  Ref answer = call_method_n(transformer.get(), lean.generate_tactics_with_probs_batch,
                             states.get(), self->num_tactics_to_expand, names.kw_n);
  if (!answer || !check_exact_or_none(answer.get(), &PyList_Type)) return TW_FAIL(qualname);
  t = timed_out(self);
  if (t) return t < 0 ? TW_FAIL(qualname) : Py_NewRef(nodes);
  if (answer.get() == Py_None) {
    raise_none_used(NoneUse::Measured);
    return TW_FAIL(qualname);
  }
  const Py_ssize_t entries = PyList_GET_SIZE(answer.get());
  if (entries > static_cast<Py_ssize_t>(selected.size())) {
    PyErr_Format(PyExc_ValueError,
                 "generate_tactics_with_probs_batch answered with %zd entries for %zd states",
                 entries, static_cast<Py_ssize_t>(selected.size()));
    return TW_FAIL(qualname);
  }

  // Tasks: every probability is narrowed before any tactic runs.
  struct Task {
    NodeObject *node;  // held by `selected`
    Ref tactic;
    float prob;
    Ref outcome;
  };
  std::vector<Task> tasks;
  for (Py_ssize_t i = 0; i < entries; ++i) {
    Ref proposals = Ref::borrow(PyList_GetItem(answer.get(), i));
    if (!proposals) return TW_FAIL(qualname);
    NodeObject *node = selected[i].as<NodeObject>();
    const bool built = for_each_item(proposals.get(), [&](PyObject *pair) {
      Ref tactic, prob;
      if (!unpack_pair(pair, tactic, prob)) return false;
      const float p = as_float(prob.get());
      if (p == -1.0f && PyErr_Occurred()) return false;
      tasks.push_back(Task{node, std::move(tactic), p, Ref{}});
      return true;
    });
    if (!built) return TW_FAIL(qualname);
  }

  // Running: all tactics before any outcome is attached, while time lasts.
  size_t ran = 0;
  for (; ran < tasks.size(); ++ran) {
    t = timed_out(self);
    if (t < 0) return TW_FAIL(qualname);
    if (t) break;
    tasks[ran].outcome = run_on(self, tasks[ran].node, tasks[ran].tactic.get());
    if (!tasks[ran].outcome) return TW_FAIL(qualname);
  }
  for (size_t k = 0; k < ran; ++k) {
    Task &task = tasks[k];
    if (!attach(self, task.node, task.tactic.get(), Prior{nullptr, task.prob}, task.outcome.get())
             .ok)
      return TW_FAIL(qualname);
  }
  for (Ref &node : selected)
    if (!reset_untried(node.as<NodeObject>()).ok) return TW_FAIL(qualname);

  // One node to value per node given, in order.
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return TW_FAIL(qualname);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes); ++i) {
    Ref node = Ref::borrow(PyList_GET_ITEM(nodes, i));
    if (!check_node(node.get())) return TW_FAIL(qualname);
    Ref chosen = Ref::steal(choose(self, node.as<NodeObject>()));
    if (!chosen || PyList_Append(result.get(), chosen.get()) < 0) return TW_FAIL(qualname);
  }
  return result.release();
}

}  // namespace tw::policy
