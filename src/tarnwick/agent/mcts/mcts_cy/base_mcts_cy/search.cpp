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
//
// Values are backed up along the path of the descent that reached the leaf, each node once,
// so that an iteration costs the same however many paths lead to a merged state.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base.hpp"
#include "gc_deferral.hpp"
#include "graph.hpp"

namespace tw::base {

namespace {

#define TW_SEARCH TW_BASE_MODULE ".BaseMCTS.search"

enum class Outcome {
  Running,
  Proved,
  Failed,
  Timeout,
  OutOfNodes,
  OutOfTacticRuns,
  OutOfGeneratorCalls
};

const char *outcome_text(Outcome o) {
  switch (o) {
    case Outcome::Proved:
      return "proved";
    case Outcome::Failed:
      return "failed";
    case Outcome::Timeout:
      return "timeout";
    case Outcome::OutOfNodes:
      return "out_of_nodes";
    case Outcome::OutOfTacticRuns:
      return "out_of_tactic_runs";
    case Outcome::OutOfGeneratorCalls:
      return "out_of_generator_calls";
    case Outcome::Running:
      break;
  }
  return "running";
}

// A leaf chosen for this round, with the path of the descent that reached it (root first;
// empty when the descent is not known, as when a Python override of `_select` chose it).
struct Leaf {
  Ref node;
  std::vector<Ref> path;
};

// The settings a search is given beside the object's own fields (the object's layout is fixed).
struct Settings {
  long long max_tactic_runs = 0;      // 0: no limit; counted with the earlier searches' runs
  long long max_generator_calls = 0;  // likewise
  bool keep_rollout_proofs = true;    // a rollout that finishes the proof ends the search
  long long shorten_runs = 100;       // replayed tactics for shortening a proof (0: none)
  long long tactic_cache = 0;         // entries of the cache of tactic runs (0: no cache)
};

class Search;
// The searches in progress, at most one per search object.
std::vector<Search *> running;

class Search {
 public:
  Search(BaseMCTSObject *self, const Settings &settings) : self_(self), settings_(settings) {
    running.push_back(this);
  }
  Search(const Search &) = delete;
  Search &operator=(const Search &) = delete;
  // Gives back, on every path (a C++ exception included), what the search lent out: the
  // collaborators, this round's virtual losses and the collector's thresholds.
  ~Search();

  // Runs the search (afresh from `initial_state`, or on from the object's graph when
  // `resuming`); the result, or NULL with an exception.
  PyObject *run(PyObject *initial_state, bool resuming, const SearchCounts &earlier,
                PyObject *progress, double progress_interval);

  BaseMCTSObject *owner() const { return self_; }
  std::vector<Ref> descent;           // the path `_select` took last, root first
  NodeObject *backup_node = nullptr;  // the node being backed up, and along which path
  const std::vector<Ref> *backup = nullptr;

 private:
  bool start(PyObject *initial_state);
  bool adopt(PyObject *initial_state);
  bool lend_collaborators();
  void give_back_collaborators();
  bool step();  // one round; false on error
  bool collect(std::vector<Leaf> &leaves);
  bool expand_and_value(std::vector<Leaf> &leaves);
  bool value_and_back_up(std::vector<Leaf> &leaves, PyObject *to_value);
  bool back_up(NodeObject *node, float value, const Leaf *from);
  bool remove_round_losses();
  bool is_exhausted(PyObject *n) const { return exhausted_.contains(n); }
  bool all_children_exhausted(NodeObject *n) const;
  bool remember_expanded(NodeObject *n);
  int is_dead(NodeObject *n);
  void mark_exhausted(NodeObject *n);
  int live_leaf(Ref &out, std::vector<Ref> &path);
  bool note_results(NodeObject *leaf, Py_ssize_t first_new);
  bool add_path_loss(const Leaf &leaf);
  PyObject *snapshot(Outcome outcome);
  PyObject *proof_tactics(PyObject *target);
  bool budget_spent();
  bool take_rollout_proof(const std::vector<Leaf> &leaves);
  bool finish_proof();
  int replay(const std::vector<Ref> &tactics, long long limit);
  bool absorb_stop();
  bool conclude(const std::vector<Leaf> &leaves, ProxyWatch::Stop stop);
  bool shortest_candidates(std::vector<std::vector<Ref>> &out);
  bool node_holding(PyObject *state, Ref &node);

  BaseMCTSObject *self_;
  Settings settings_;
  ProxyWatch watch_;
  // A proof finished inside a rollout (or a run whose answer is not in the graph): the node it
  // started from, the tactics from there, and the state before each of them.
  Ref rollout_start_;
  std::vector<Ref> rollout_tactics_, rollout_states_;
  Ref final_proof_;  // the proof the result reports, once the search is proved
  long long replay_steps_ = 0;
  bool replayed_ = false;
  FullCollectionsDeferred deferred_;
  Ref root_;
  Outcome outcome_ = Outcome::Running;
  Ref proof_node_;
  const Leaf *proof_leaf_ = nullptr;  // the leaf whose expansion found the proof
  SearchCounts earlier_;              // what the searches this one continues counted
  long long iterations_ = 0;
  double started_ = 0.0;
  NodeSet exhausted_;
  NodeSet expanded_;         // leaves handed to an expansion that left them without children
  std::vector<Ref> keep_;    // owns the nodes in both sets: their addresses stay theirs
  std::vector<Ref> losses_;  // nodes carrying a virtual loss from this round
  Ref env_proxy_, gen_proxy_;
  Ref env_, gen_;  // the collaborators the proxies stand in for
};

Search *running_on(BaseMCTSObject *self) {
  for (Search *s : running)
    if (s->owner() == self) return s;
  return nullptr;
}

Search::~Search() {
  {
    ErrorStash stash;
    if (!losses_.empty() && !remove_round_losses()) PyErr_WriteUnraisable(as_object(self_));
    give_back_collaborators();
  }
  std::erase(running, this);
}

int Search::is_dead(NodeObject *n) {
  if (is_exhausted(as_object(n)) || n->is_terminal) return 1;
  Ref state = Ref::borrow(n->state);  // the test may run code that rebinds the field
  int open = is_lean(state.get(), lean.TacticState);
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
void Search::mark_exhausted(NodeObject *n) {
  std::vector<NodeObject *> stack{n};
  while (!stack.empty()) {
    NodeObject *cur = stack.back();
    stack.pop_back();
    if (!exhausted_.insert(as_object(cur))) continue;
    keep_.push_back(Ref::borrow(cur));
    for_each_parent(cur, [&](NodeObject *p) {
      if (!is_exhausted(as_object(p)) && all_children_exhausted(p)) stack.push_back(p);
    });
  }
}

// Whether `n` has children and every one that is a node is exhausted.
bool Search::all_children_exhausted(NodeObject *n) const {
  PyObject *kids = children_list(n);
  if (!kids || PyList_GET_SIZE(kids) == 0) return false;
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(kids); ++j)
    if (is_node(PyList_GET_ITEM(kids, j)) && !is_exhausted(PyList_GET_ITEM(kids, j))) return false;
  return true;
}

// A leaf that can still be expanded, found by descending from the root through the policy's
// choice of child and, where that child is exhausted, the first one that is not. Each node is
// tried once per call, so a cycle made by other code cannot hold the descent. 1 found (with
// the path to it), 0 none.
int Search::live_leaf(Ref &out, std::vector<Ref> &path_out) {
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
        path_out = std::move(path);
        return 1;
      }
      mark_exhausted(n);
      path.pop_back();
      continue;
    }
    // Whichever child the policy chooses is looked up among the exhausted nodes next; the
    // lookups' misses overlap with the choice.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kids.get()); ++i)
      exhausted_.prefetch(PyList_GET_ITEM(kids.get(), i));
    Ref next;
    Ref best = Ref::steal(self_->vtab->_get_best_child(self_, n, 0));
    if (!best) return -1;
    auto usable = [&](PyObject *c) { return is_node(c) && !is_exhausted(c) && !tried.contains(c); };
    if (usable(best.get())) {
      next = std::move(best);
    } else {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kids.get()) && !next; ++i)
        if (usable(PyList_GET_ITEM(kids.get(), i)))
          next = Ref::borrow(PyList_GET_ITEM(kids.get(), i));
    }
    if (!next) {
      // Children made exhausted by other means than this loop's marking (links added by
      // other code) leave their parent unmarked; it is marked here, once it is seen.
      if (all_children_exhausted(n)) mark_exhausted(n);
      path.pop_back();
      continue;
    }
    tried.insert(next.get());
    path.push_back(std::move(next));
  }
  return 0;
}

// A virtual loss on every node of the leaf's path (leaf first), or along first parents when
// the path is not known.
bool Search::add_path_loss(const Leaf &leaf) {
  NodeSet on_path;
  auto add = [&](PyObject *n) {
    if (!on_path.insert(n)) return true;
    self_->vtab->_add_virtual_loss(self_, as_node(n), 0, nullptr);
    if (PyErr_Occurred()) return false;
    losses_.push_back(Ref::borrow(n));
    return true;
  };
  if (!leaf.path.empty()) {
    for (auto it = leaf.path.rbegin(); it != leaf.path.rend(); ++it)
      if (!add(it->get())) return false;
    return true;
  }
  Ref n = Ref::borrow(leaf.node.get());
  while (n && n.get() != Py_None && !on_path.contains(n.get())) {
    if (!add(n.get())) return false;
    Ref parent = Ref::steal(first_parent(n.as<NodeObject>()));
    if (!parent) return false;
    n = std::move(parent);
  }
  return true;
}

// Virtual losses last only for the round that applied them: all are removed, whatever fails;
// the first error is the one reported.
bool Search::remove_round_losses() {
  std::vector<Ref> losses;
  losses.swap(losses_);
  bool ok = true;
  for (const Ref &n : losses) {
    ErrorStash stash;
    self_->vtab->_remove_virtual_loss(self_, n.as<NodeObject>(), 0, nullptr);
    ok = ok && !PyErr_Occurred();
  }
  return ok;
}

// Up to `batch_size` distinct live leaves, with virtual losses on their paths when batching so
// that each selection steers away from the ones before it.
bool Search::collect(std::vector<Leaf> &leaves) {
  const int wanted = self_->batch_size > 1 ? self_->batch_size : 1;
  while (static_cast<int>(leaves.size()) < wanted) {
    descent.clear();
    Leaf leaf{Ref::steal(self_->vtab->_select(self_, root_.as<NodeObject>(), 0)), {}};
    if (!leaf.node) return false;
    // The recorded descent counts only when it is the one that chose this leaf, from the root.
    if (!descent.empty() && descent.back().get() == leaf.node.get() &&
        descent.front().get() == root_.get())
      leaf.path = std::move(descent);
    descent.clear();
    PyObject *chosen = leaf.node.get();
    int dead = chosen == Py_None ? 1 : is_dead(as_node(chosen));
    if (dead < 0) return false;
    PyObject *kids = chosen == Py_None ? nullptr : children_list(as_node(chosen));
    if (dead || (kids && PyList_GET_SIZE(kids) > 0)) {
      if (dead && chosen != Py_None) mark_exhausted(as_node(chosen));
      if (is_exhausted(root_.get())) break;
      int found = live_leaf(leaf.node, leaf.path);
      if (found < 0) return false;
      if (!found) break;
    }
    bool repeated = false;
    for (const Leaf &l : leaves) repeated = repeated || l.node.get() == leaf.node.get();
    if (repeated) break;
    if (wanted > 1 && !add_path_loss(leaf)) return false;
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
    if (expanded || !remember_expanded(leaf)) mark_exhausted(leaf);
    return true;
  }
  const Py_ssize_t first = first_new < 0 ? 0 : first_new;
  for (Py_ssize_t i = first; i < size; ++i) exhausted_.prefetch(PyList_GET_ITEM(kids.get(), i));
  for (Py_ssize_t i = first; i < PyList_GET_SIZE(kids.get()); ++i) {
    PyObject *c = PyList_GET_ITEM(kids.get(), i);
    if (!is_node(c)) continue;
    Ref child = Ref::borrow(c);
    Ref state = Ref::borrow(as_node(c)->state);
    int finished = is_lean(state.get(), lean.ProofFinished);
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
  // Merged into nodes that were exhausted already, the leaf may have nothing left below it
  // although no child was marked just now.
  if (all_children_exhausted(leaf)) mark_exhausted(leaf);
  return true;
}

// Backs `value` up from `node`, which the expansion of `from` chose (the leaf or one of its
// children), along that leaf's descent; without a known descent, the base backs it up along
// first parents.
bool Search::back_up(NodeObject *node, float value, const Leaf *from) {
  std::vector<Ref> path;
  if (from && !from->path.empty()) {
    bool linked = as_object(node) == from->node.get();
    if (!linked) {
      PyObject *kids = children_list(from->node.as<NodeObject>());
      for (Py_ssize_t i = 0; kids && !linked && i < PyList_GET_SIZE(kids); ++i)
        linked = PyList_GET_ITEM(kids, i) == as_object(node);
    }
    if (linked) {
      path.reserve(from->path.size() + 1);
      for (const Ref &n : from->path) path.push_back(Ref::borrow(n.get()));
      if (as_object(node) != from->node.get()) path.push_back(Ref::borrow(node));
    }
  }
  backup_node = node;
  backup = path.empty() ? nullptr : &path;
  self_->vtab->_backpropagate(self_, node, value, 0);
  backup_node = nullptr;
  backup = nullptr;
  return !PyErr_Occurred();
}

bool Search::expand_and_value(std::vector<Leaf> &leaves) {
  std::vector<Py_ssize_t> before;
  for (const Leaf &l : leaves) {
    PyObject *kids = children_list(l.node.as<NodeObject>());
    before.push_back(kids ? PyList_GET_SIZE(kids) : 0);
  }
  Ref to_value;  // a list of nodes
  if (leaves.size() == 1 && self_->batch_size <= 1) {
    Ref chosen = Ref::steal(self_->vtab->_expand(self_, leaves[0].node.as<NodeObject>(), 0));
    if (!chosen) return false;
    to_value = Ref::steal(PyList_New(0));
    if (!to_value || (chosen.get() != Py_None && PyList_Append(to_value.get(), chosen.get()) < 0))
      return false;
  } else {
    Ref batch = Ref::steal(PyList_New(0));
    if (!batch) return false;
    for (const Leaf &l : leaves)
      if (PyList_Append(batch.get(), l.node.get()) < 0) return false;
    to_value = Ref::steal(self_->vtab->_expand_batch(self_, batch.get(), 0));
    if (!to_value) return false;
    if (to_value.get() == Py_None) to_value = std::move(batch);
  }
  for (size_t i = 0; i < leaves.size(); ++i) {
    const bool had_proof = static_cast<bool>(proof_node_);
    if (!note_results(leaves[i].node.as<NodeObject>(), before[i])) return false;
    if (!had_proof && proof_node_) proof_leaf_ = &leaves[i];
  }
  if (proof_node_) {
    // The proof is in the graph: back its value up and stop; there is nothing left to value.
    return back_up(proof_node_.as<NodeObject>(), 1.0f, proof_leaf_);
  }
  return value_and_back_up(leaves, to_value.get());
}

// Valuation and backpropagation of the nodes the expansion chose: one per leaf, in order, when
// the expansion answered one per leaf (the descent is known for each); otherwise as they came.
bool Search::value_and_back_up(std::vector<Leaf> &leaves, PyObject *to_value) {
  struct Valued {
    Ref node;
    const Leaf *from;
  };
  const bool aligned = static_cast<size_t>(PyList_GET_SIZE(to_value)) == leaves.size();
  std::vector<Valued> nodes;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(to_value); ++i) {
    PyObject *n = PyList_GET_ITEM(to_value, i);
    if (!check_instance_or_none(n, &NodeType)) return false;
    if (n != Py_None) nodes.push_back(Valued{Ref::borrow(n), aligned ? &leaves[i] : nullptr});
  }
  if (self_->batch_size <= 1) {
    for (const Valued &v : nodes) {
      float value = self_->vtab->_simulate(self_, v.node.as<NodeObject>(), 0);
      if (PyErr_Occurred() || !back_up(v.node.as<NodeObject>(), value, v.from)) return false;
    }
    return true;
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return false;
  for (const Valued &v : nodes)
    if (PyList_Append(list.get(), v.node.get()) < 0) return false;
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
  for (size_t i = 0; i < nodes.size(); ++i)
    if (!back_up(nodes[i].node.as<NodeObject>(), converted[i], nodes[i].from)) return false;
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
  int finished = is_lean(initial_state, lean.ProofFinished);
  if (finished < 0) return false;
  if (finished) proof_node_ = Ref::borrow(root_.get());
  return true;
}

// Continues from the object's graph (after an earlier search, or after unpickling): the root and
// the graph stay, the loop's own bookkeeping (which nodes are exhausted, whether a proof is
// already in the graph) is rebuilt from the nodes, and virtual losses start afresh.
bool Search::adopt(PyObject *initial_state) {
  if (!is_node(as_object(self_->root))) {
    PyErr_SetString(PyExc_ValueError, "nothing to resume: this search object has no search graph");
    return false;
  }
  root_ = Ref::borrow(self_->root);
  if (initial_state && initial_state != Py_None) {
    Ref state = Ref::borrow(root_.as<NodeObject>()->state);
    int same = PyObject_RichCompareBool(initial_state, state.get(), Py_EQ);
    if (same < 0) return false;
    if (!same) {
      PyErr_SetString(PyExc_ValueError,
                      "resume: initial_state is not the state at the root of the search graph");
      return false;
    }
  }
  Ref losses = Ref::steal(PyDict_New());
  if (!losses) return false;
  set_field(self_->virtual_losses, losses.get());
  if (!PyDict_Check(self_->seen_states)) {
    self_->vtab->_rebuild_seen_states(self_, root_.as<NodeObject>(), 0);
    if (PyErr_Occurred()) return false;
  }
  if (self_->node_count < 1) {
    const int count = self_->vtab->_count_nodes(self_, root_.as<NodeObject>(), 0);
    if (PyErr_Occurred()) return false;
    self_->node_count = count;
  }
  std::vector<Ref> order;  // owns every node met: the walk may run code (type tests)
  NodeSet seen;
  order.push_back(Ref::borrow(root_.get()));
  seen.insert(root_.get());
  for (size_t i = 0; i < order.size(); ++i) {
    NodeObject *n = order[i].as<NodeObject>();
    Ref state = Ref::borrow(n->state);
    int finished = is_lean(state.get(), lean.ProofFinished);
    if (finished < 0) return false;
    if (finished && !proof_node_) proof_node_ = Ref::borrow(n);
    int dead = is_dead(n);
    if (dead < 0) return false;
    if (dead) mark_exhausted(n);
    Ref kids = Ref::borrow(children_list(n));
    for (Py_ssize_t j = 0; kids && j < PyList_GET_SIZE(kids.get()); ++j) {
      PyObject *c = PyList_GET_ITEM(kids.get(), j);
      if (is_node(c) && seen.insert(c)) order.push_back(Ref::borrow(c));
    }
  }
  return true;
}

bool Search::lend_collaborators() {
  env_ = Ref::borrow(collaborator_of(self_->env));
  gen_ = Ref::borrow(collaborator_of(self_->transformer));
  env_proxy_ = make_proxy(env_.get(), {lean.run_tactic_stateless});
  gen_proxy_ = make_proxy(gen_.get(), {lean.generate_tactics, lean.generate_tactics_with_probs,
                                       lean.generate_tactics_with_probs_batch});
  if (!env_proxy_ || !gen_proxy_) return false;
  watch_.watch_proofs = settings_.keep_rollout_proofs;
  watch_.cache_limit = static_cast<Py_ssize_t>(settings_.tactic_cache);
  // Budgets count the searches this one continues: the proxies get what is left of them.
  if (settings_.max_tactic_runs > 0)
    watch_.tactic_run_limit = std::max(1LL, settings_.max_tactic_runs - earlier_.tactic_runs);
  if (settings_.max_generator_calls > 0)
    watch_.generator_call_limit =
        std::max(1LL, settings_.max_generator_calls - earlier_.generator_calls);
  watch_proxy(env_proxy_.get(), &watch_, true);
  watch_proxy(gen_proxy_.get(), &watch_, false);
  set_field(self_->env, env_proxy_.get());
  set_field(self_->transformer, gen_proxy_.get());
  return true;
}

// Gives the collaborators back, unless other code rebound the fields meanwhile.
void Search::give_back_collaborators() {
  watch_proxy(env_proxy_.get(), nullptr, true);
  watch_proxy(gen_proxy_.get(), nullptr, false);
  if (env_proxy_ && self_->env == env_proxy_.get()) set_field(self_->env, env_.get());
  if (gen_proxy_ && self_->transformer == gen_proxy_.get())
    set_field(self_->transformer, gen_.get());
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
  if (budget_spent()) return true;
  std::vector<Leaf> leaves;
  watch_.begin_round();
  bool ok = collect(leaves);
  if (ok && leaves.empty()) {
    mark_exhausted(root_.as<NodeObject>());
    outcome_ = Outcome::Failed;
    return remove_round_losses();
  }
  if (ok) {
    ok = expand_and_value(leaves);
    ++iterations_;
  }
  proof_leaf_ = nullptr;  // it pointed into this round's leaves
  // A collaborator refused a call (a budget spent, or the proof found): the round ends here,
  // with what it did so far in the graph.
  const ProxyWatch::Stop stop = watch_.stop;
  if (!ok) ok = absorb_stop();
  ok = remove_round_losses() && ok;
  if (!ok) return false;
  return conclude(leaves, stop);
}

// Whether the pending exception is the proxies' refusal, which is then cleared.
bool Search::absorb_stop() {
  if (watch_.stop == ProxyWatch::Stop::None || !PyErr_ExceptionMatches(search_stopped))
    return false;
  PyErr_Clear();
  return true;
}

// What a round (or code run between rounds, such as the progress callback) that the proxies
// stopped leaves: the outcome it gives the search.
bool Search::conclude(const std::vector<Leaf> &leaves, ProxyWatch::Stop stop) {
  watch_.stop = ProxyWatch::Stop::None;
  // A round cut short did not look at what its expansions added: a finished proof among the
  // leaves' children still ends the search as proved.
  for (size_t i = 0; stop != ProxyWatch::Stop::None && !proof_node_ && i < leaves.size(); ++i) {
    Ref kids = Ref::borrow(children_list(leaves[i].node.as<NodeObject>()));
    for (Py_ssize_t j = 0; kids && !proof_node_ && j < PyList_GET_SIZE(kids.get()); ++j) {
      PyObject *c = PyList_GET_ITEM(kids.get(), j);
      if (!is_node(c)) continue;
      Ref state = Ref::borrow(as_node(c)->state);
      int done = is_lean(state.get(), lean.ProofFinished);
      if (done < 0) return false;
      if (done) proof_node_ = Ref::borrow(c);
    }
  }
  if (watch_.finished >= 0 && !rollout_start_ && !take_rollout_proof(leaves)) return false;
  watch_.finished = -1;
  if (proof_node_ || rollout_start_) {
    outcome_ = Outcome::Proved;
  } else if (stop == ProxyWatch::Stop::TacticRuns) {
    outcome_ = Outcome::OutOfTacticRuns;
  } else if (stop == ProxyWatch::Stop::GeneratorCalls) {
    outcome_ = Outcome::OutOfGeneratorCalls;
  }
  return true;
}

bool Search::budget_spent() {
  if (settings_.max_tactic_runs > 0 &&
      earlier_.tactic_runs + proxy_calls(env_proxy_.get()) >= settings_.max_tactic_runs)
    outcome_ = Outcome::OutOfTacticRuns;
  else if (settings_.max_generator_calls > 0 &&
           earlier_.generator_calls + proxy_calls(gen_proxy_.get()) >=
               settings_.max_generator_calls)
    outcome_ = Outcome::OutOfGeneratorCalls;
  return outcome_ != Outcome::Running;
}

// A run of this round finished the proof: the chain of runs that led to it is followed back,
// answer to the state it was run on, to a node of this round (the leaf a rollout or an
// expansion started from, or one of its children). A chain that reaches no node is left alone.
bool Search::take_rollout_proof(const std::vector<Leaf> &leaves) {
  std::unordered_map<PyObject *, Ref> known;  // state -> node
  for (const Leaf &l : leaves) {
    NodeObject *n = l.node.as<NodeObject>();
    known.emplace(n->state, Ref::borrow(n));
    PyObject *kids = children_list(n);
    for (Py_ssize_t i = 0; kids && i < PyList_GET_SIZE(kids); ++i)
      if (is_node(PyList_GET_ITEM(kids, i)))
        known.emplace(as_node(PyList_GET_ITEM(kids, i))->state,
                      Ref::borrow(PyList_GET_ITEM(kids, i)));
  }
  const std::vector<ProxyWatch::Run> &runs = watch_.runs;
  long long at = watch_.finished;
  std::vector<Ref> tactics, states;
  tactics.push_back(Ref::borrow(runs[at].tactic.get()));
  states.push_back(Ref::borrow(runs[at].state.get()));
  Ref start;
  while (!start) {
    PyObject *state = states.back().get();
    auto found = known.find(state);
    if (found != known.end()) {
      start = Ref::borrow(found->second.get());
      break;
    }
    long long from = at - 1;
    while (from >= 0 && runs[from].answer.get() != state) --from;
    if (from < 0) {
      // Not reached from a run of this round: a state some node of the graph holds, if any.
      if (!node_holding(state, start)) return false;
      if (!start) return true;
      break;
    }
    at = from;
    tactics.push_back(Ref::borrow(runs[at].tactic.get()));
    states.push_back(Ref::borrow(runs[at].state.get()));
  }
  std::reverse(tactics.begin(), tactics.end());
  std::reverse(states.begin(), states.end());
  rollout_start_ = std::move(start);
  rollout_tactics_ = std::move(tactics);
  rollout_states_ = std::move(states);
  return true;
}

// The node of the graph that holds `state` (found by its key in `seen_states`), in `node`; left
// empty when none does. False on error.
bool Search::node_holding(PyObject *state, Ref &node) {
  node = Ref{};
  if (!PyDict_Check(self_->seen_states)) return true;
  Ref key = Ref::steal(self_->vtab->_get_state_key(self_, state, 0));
  if (!key) return false;
  if (key.get() == Py_None) return true;
  Ref index = Ref::borrow(self_->seen_states);
  PyObject *found = PyDict_GetItemWithError(index.get(), key.get());
  if (!found) return !PyErr_Occurred();
  if (is_node(found)) node = Ref::borrow(found);
  return true;
}

// The tactics along the creating links (the first of each node's `parents`) from the root to
// the finished proof. Links that other code rewrote so that they no longer lead to the root
// are reported, never read as nodes or returned as a partial proof.
PyObject *Search::proof_tactics(PyObject *target) {
  Ref proof = Ref::steal(PyList_New(0));
  if (!proof || !target) return proof.release();
  auto unlinked = [] {
    PyErr_SetString(PyExc_RuntimeError, "the finished proof is no longer linked back to the root");
    return nullptr;
  };
  NodeSet seen;
  Ref n = Ref::borrow(target);
  while (n.get() != root_.get()) {
    PyObject *parents = n.as<NodeObject>()->parents;
    PyObject *link = PyList_Check(parents) && PyList_GET_SIZE(parents) > 0
                         ? PyList_GET_ITEM(parents, 0)
                         : nullptr;
    if (!seen.insert(n.get()) || !link || !PyTuple_Check(link) || PyTuple_GET_SIZE(link) < 2)
      return unlinked();
    Ref hold = Ref::borrow(link);
    if (!check_instance_or_none(PyTuple_GET_ITEM(link, 0), &NodeType) ||
        PyList_Append(proof.get(), PyTuple_GET_ITEM(link, 1)) < 0)
      return nullptr;
    if (PyTuple_GET_ITEM(link, 0) == Py_None) return unlinked();
    n = Ref::borrow(PyTuple_GET_ITEM(link, 0));
  }
  if (PyList_Reverse(proof.get()) < 0) return nullptr;
  return proof.release();
}

// Runs `tactics` from the root's state through the environment (the cache answers runs it has
// seen). The number of tactics after which the proof was finished (a proof that finishes early
// is a shorter one), 0 when it does not replay, -1 on error, -2 when `limit` (of replay steps; -1
// none) was reached first. Steps count the runs the cache answers too, so that what the
// shortening finds does not depend on what the cache holds. An environment that raises an ordinary
// exception fails the candidate: the proof found must not be lost to it.
int Search::replay(const std::vector<Ref> &tactics, long long limit) {
  if (PyErr_CheckSignals() < 0) return -1;
  Ref state = Ref::borrow(root_.as<NodeObject>()->state);
  for (size_t i = 0; i < tactics.size(); ++i) {
    if (limit >= 0) {  // beyond the first replay, the budgets of steps and of time hold
      if (replay_steps_ >= limit) return -2;
      int late = self_->vtab->_is_timeout(self_, 0);
      if (PyErr_Occurred()) return -1;
      if (late) return -2;
    }
    ++replay_steps_;
    Ref answer = Ref::steal(PyObject_CallMethodObjArgs(env_proxy_.get(), lean.run_tactic_stateless,
                                                       state.get(), tactics[i].get(), nullptr));
    if (!answer) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
      PyErr_Clear();
      return 0;
    }
    int done = is_lean(answer.get(), lean.ProofFinished);
    if (done) return done < 0 ? -1 : static_cast<int>(i + 1);
    int open = is_lean(answer.get(), lean.TacticState);
    if (open <= 0) return open < 0 ? -1 : 0;
    state = std::move(answer);
  }
  return 0;
}

// The proofs the graph and the rollout offer, shortest first: the shortest path (by links of
// the merged graph, breadth first from the root) to each node holding a finished proof, and to
// each state of the rollout's chain that a node holds, followed by the rest of the chain.
bool Search::shortest_candidates(std::vector<std::vector<Ref>> &out) {
  struct Reach {
    Ref node, action;
    long long pred;
    long long depth;
  };
  std::vector<Reach> reached;
  std::unordered_map<PyObject *, size_t> where;
  reached.push_back({Ref::borrow(root_.get()), {}, -1, 0});
  where.emplace(root_.get(), 0);
  for (size_t i = 0; i < reached.size(); ++i) {
    Ref n = Ref::borrow(reached[i].node.get());
    Ref kids = Ref::borrow(children_list(n.as<NodeObject>()));
    for (Py_ssize_t j = 0; kids && j < PyList_GET_SIZE(kids.get()); ++j) {
      PyObject *c = PyList_GET_ITEM(kids.get(), j);
      if (!is_node(c) || where.contains(c)) continue;
      // The action of this link is the one the child records for this parent.
      PyObject *parents = as_node(c)->parents;
      PyObject *action = nullptr;
      for (Py_ssize_t k = 0; !action && PyList_Check(parents) && k < PyList_GET_SIZE(parents);
           ++k) {
        PyObject *link = PyList_GET_ITEM(parents, k);
        if (PyTuple_Check(link) && PyTuple_GET_SIZE(link) >= 2 &&
            PyTuple_GET_ITEM(link, 0) == n.get())
          action = PyTuple_GET_ITEM(link, 1);
      }
      if (!action) continue;
      where.emplace(c, reached.size());
      reached.push_back(
          {Ref::borrow(c), Ref::borrow(action), static_cast<long long>(i), reached[i].depth + 1});
    }
  }
  struct Candidate {
    long long length;
    size_t node;
    size_t suffix;  // the chain's tactics from this index on follow the path
  };
  std::vector<Candidate> found;
  const size_t none = static_cast<size_t>(-1);
  for (size_t i = 0; i < reached.size(); ++i) {
    Ref state = Ref::borrow(reached[i].node.as<NodeObject>()->state);
    int done = is_lean(state.get(), lean.ProofFinished);
    if (done < 0) return false;
    if (done) found.push_back({reached[i].depth, i, none});
  }
  if (rollout_start_) {
    for (size_t k = 0; k < rollout_states_.size(); ++k) {
      Ref node;
      if (k == 0)
        node = Ref::borrow(rollout_start_.get());
      else if (!node_holding(rollout_states_[k].get(), node))
        return false;
      auto at = node ? where.find(node.get()) : where.end();
      if (at == where.end()) continue;
      found.push_back(
          {reached[at->second].depth + static_cast<long long>(rollout_tactics_.size() - k),
           at->second, k});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate &a, const Candidate &b) { return a.length < b.length; });
  for (const Candidate &c : found) {
    std::vector<Ref> tactics;
    for (long long i = static_cast<long long>(c.node); reached[i].pred >= 0; i = reached[i].pred)
      tactics.push_back(Ref::borrow(reached[i].action.get()));
    std::reverse(tactics.begin(), tactics.end());
    if (c.suffix != none)
      for (size_t k = c.suffix; k < rollout_tactics_.size(); ++k)
        tactics.push_back(Ref::borrow(rollout_tactics_[k].get()));
    out.push_back(std::move(tactics));
  }
  return true;
}

// The proof the result reports. Without shortening: the tactics along the creating links to
// the finished proof in the graph, else to the node the rollout started from, then the
// rollout's. With it: the shortest candidate that replays (the first one tried is always
// replayed; later ones and the shortening share the budget of extra runs), then tactics
// dropped one at a time while the rest still replays.
bool Search::finish_proof() {
  auto as_list = [](const std::vector<Ref> &tactics) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tactics.size())));
    for (size_t i = 0; list && i < tactics.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(tactics[i].get()));
    return list;
  };
  Ref found;
  if (proof_node_ || !rollout_start_) {
    found = Ref::steal(proof_tactics(proof_node_.get()));
  } else {
    found = Ref::steal(proof_tactics(rollout_start_.get()));
    Ref rest = as_list(rollout_tactics_);
    const Py_ssize_t end = found ? PyList_GET_SIZE(found.get()) : 0;
    if (found && (!rest || PyList_SetSlice(found.get(), end, end, rest.get()) < 0)) found = Ref{};
  }
  if (!found) return false;
  final_proof_ = std::move(found);
  if (settings_.shorten_runs <= 0 || !env_proxy_) return true;
  std::vector<std::vector<Ref>> candidates;
  if (!shortest_candidates(candidates)) return false;
  if (candidates.empty()) {
    std::vector<Ref> as_found;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(final_proof_.get()); ++i)
      as_found.push_back(Ref::borrow(PyList_GET_ITEM(final_proof_.get(), i)));
    candidates.push_back(std::move(as_found));
  }
  // Replays share their prefixes: without the search's cache, one of their own spares the
  // environment the runs that the replays before made already.
  watch_.replaying = true;
  if (watch_.cache_limit == 0) watch_.cache_limit = 4096;
  struct Done {
    ProxyWatch &w;
    ~Done() { w.replaying = false; }
  } done{watch_};
  const long long limit = settings_.shorten_runs;
  std::vector<Ref> best;
  bool have = false;
  for (size_t c = 0; c < candidates.size() && !have; ++c) {
    int k = replay(candidates[c], c == 0 ? -1 : limit);
    if (k == -1) return false;
    if (k == -2) break;
    if (k > 0) {
      best.assign(std::make_move_iterator(candidates[c].begin()),
                  std::make_move_iterator(candidates[c].begin() + k));
      have = true;
    }
  }
  if (!have) return true;  // nothing replayed: the proof as found, reported as not replayed
  // Counted from after the first replay, which is always made. Blocks of tactics are dropped,
  // the longest first at each position: with the cache a candidate costs only the runs after
  // the block, so the candidates that would shorten most are also the cheapest.
  const long long budget_end = std::max(limit, replay_steps_);
  bool spent = false;
  for (size_t i = 0; i < best.size() && best.size() > 1 && !spent;) {
    bool shortened = false;
    for (size_t j = best.size(); j > i + 1 && !shortened; --j) {
      // The tactics before i, then those from j - 1 on: the j - 1 - i from i on are dropped.
      std::vector<Ref> shorter;
      for (size_t k = 0; k < best.size(); ++k)
        if (k < i || k >= j - 1) shorter.push_back(Ref::borrow(best[k].get()));
      int k = replay(shorter, budget_end);
      if (k == -1) return false;
      if (k == -2) {
        spent = true;
        break;
      }
      if (k > 0) {
        shorter.resize(static_cast<size_t>(k));
        best = std::move(shorter);
        shortened = true;
      }
    }
    if (!shortened) ++i;
  }
  Ref list = as_list(best);
  if (!list) return false;
  final_proof_ = std::move(list);
  replayed_ = true;
  return true;
}

PyObject *Search::snapshot(Outcome outcome) {
  SearchCounts counts = earlier_;
  counts.iterations += iterations_;
  counts.nodes = self_->node_count;
  counts.tactic_runs += proxy_calls(env_proxy_.get());
  counts.generator_calls += proxy_calls(gen_proxy_.get());
  counts.elapsed += monotonic_seconds() - started_;
  counts.cache_hits += watch_.cache_hits;
  counts.shortening_runs += watch_.replay_runs;
  PyObject *proof =
      outcome == Outcome::Proved && final_proof_ ? Py_NewRef(final_proof_.get()) : PyList_New(0);
  return make_result(counts, outcome_text(outcome), proof, replayed_);
}

PyObject *Search::run(PyObject *initial_state, bool resuming, const SearchCounts &earlier,
                      PyObject *progress, double progress_interval) {
  earlier_ = earlier;
  bool ok = resuming ? adopt(initial_state) : start(initial_state);
  started_ = monotonic_seconds();
  const float budget = self_->max_time;
  self_->_search_deadline = budget > 0.0f ? started_ + static_cast<double>(budget) : 0.0;
  ok = ok && lend_collaborators();
  if (ok && proof_node_) outcome_ = Outcome::Proved;
  double last_report = monotonic_seconds();
  while (ok && outcome_ == Outcome::Running) {
    ok = step();
    // A refusal met where the round could not take it (in the loop's own calls of operations
    // that other code replaced) still ends the search as the refusal says.
    const ProxyWatch::Stop refused = watch_.stop;
    if (!ok && absorb_stop()) ok = conclude({}, refused);
    if (ok && progress != Py_None && outcome_ == Outcome::Running &&
        monotonic_seconds() - last_report >= progress_interval) {
      last_report = monotonic_seconds();
      Ref stats = Ref::steal(snapshot(Outcome::Running));
      ok = stats && Ref::steal(PyObject_CallOneArg(progress, stats.get()));
      // Operations that the callback ran may have met a spent budget or a finished proof.
      const ProxyWatch::Stop stop = watch_.stop;
      if (!ok && absorb_stop())
        ok = conclude({}, stop);
      else if (ok && (stop != ProxyWatch::Stop::None || watch_.finished >= 0))
        ok = conclude({}, stop);
    }
  }
  ok = ok && (outcome_ != Outcome::Proved || finish_proof());
  Ref result = ok ? Ref::steal(snapshot(outcome_)) : Ref{};
  give_back_collaborators();
  bool restored;
  {
    ErrorStash stash;  // an earlier failure is the one to report
    restored = deferred_.restore();
  }
  if (!result || !restored) return nullptr;
  return result.release();
}

// The initial state of a fresh search: one of LeanDojo's four results (a finished proof is
// proved at once; an error or an abandoned proof fails at once).
bool check_initial_state(PyObject *state) {
  for (PyObject *name : {lean.TacticState, lean.ProofFinished, lean.LeanError, lean.ProofGivenUp}) {
    int is = is_lean(state, name);
    if (is) return is > 0;
  }
  PyErr_Format(PyExc_TypeError,
               "search() needs a LeanDojo TacticState as initial_state (the theorem's initial "
               "proof state), not %.200s",
               Py_TYPE(state)->tp_name);
  return false;
}

bool check_budgets(BaseMCTSObject *m) {
  if (m->batch_size < 1)
    PyErr_Format(PyExc_ValueError, "batch_size must be at least 1, not %d", m->batch_size);
  else if (m->max_tree_nodes < 1)
    PyErr_Format(PyExc_ValueError, "max_tree_nodes must be at least 1, not %d", m->max_tree_nodes);
  else if (!(m->max_time >= 0.0f))
    PyErr_Format(PyExc_ValueError, "max_time must be 0 (no limit) or a number of seconds, not %R",
                 Ref::steal(PyFloat_FromDouble(m->max_time)).get());
  return !PyErr_Occurred();
}

// A count given to search(): a whole number from 0 up (`what` says what 0 means).
bool read_setting(PyObject *value, const char *name, const char *what, long long &out) {
  if (!value) return true;
  if (PyBool_Check(value) || !PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be a whole number, not %.200s", name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (out == -1 && PyErr_Occurred()) return false;
  if (overflow || out < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be 0 (%s) or a positive whole number, not %R", name,
                 what, value);
    return false;
  }
  return true;
}

// search(initial_state=None, theorem=None, theorem_pos=None, *, progress=None,
//        progress_interval=0.1, resume=False, max_tactic_runs=0, max_generator_calls=0,
//        keep_rollout_proofs=True, shorten_runs=100, tactic_cache=0)
PyObject *search_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
  static constexpr int kParams = 11;
  static constexpr const char *cnames[kParams] = {
      "initial_state",       "theorem",      "theorem_pos",     "progress",
      "progress_interval",   "resume",       "max_tactic_runs", "max_generator_calls",
      "keep_rollout_proofs", "shorten_runs", "tactic_cache"};
  static PyObject *arg_names[kParams] = {};
  static const Params params{"search", arg_names, 0, kParams, false};
  PyObject *v[kParams];
  if (!intern_all(cnames, kParams, arg_names) || !parse_args(params, args, nargs, kwnames, v))
    return TW_FAIL(TW_SEARCH);
  if (nargs > 3) {
    PyErr_SetString(PyExc_TypeError,
                    "search() takes progress, progress_interval, resume and the settings after "
                    "them by keyword only");
    return TW_FAIL(TW_SEARCH);
  }
  Settings settings;
  if (!read_setting(v[6], "max_tactic_runs", "no limit", settings.max_tactic_runs) ||
      !read_setting(v[7], "max_generator_calls", "no limit", settings.max_generator_calls) ||
      !read_setting(v[9], "shorten_runs", "no shortening", settings.shorten_runs) ||
      !read_setting(v[10], "tactic_cache", "no cache", settings.tactic_cache))
    return TW_FAIL(TW_SEARCH);
  if (v[8]) {
    int keep = PyObject_IsTrue(v[8]);
    if (keep < 0) return TW_FAIL(TW_SEARCH);
    settings.keep_rollout_proofs = keep;
  }
  auto *m = reinterpret_cast<BaseMCTSObject *>(self);
  if (running_on(m)) {
    PyErr_SetString(PyExc_RuntimeError,
                    "search() is already running on this search object (called again from inside "
                    "the search, or from another thread); a search object runs one search at a "
                    "time");
    return TW_FAIL(TW_SEARCH);
  }
  PyObject *initial_state = v[0];
  PyObject *progress = v[3] ? v[3] : Py_None;
  double interval = 0.1;
  if (v[4] && (interval = as_double(v[4])) == -1.0 && PyErr_Occurred()) return TW_FAIL(TW_SEARCH);
  if (progress != Py_None && !PyCallable_Check(progress)) {
    PyErr_Format(PyExc_TypeError, "progress must be callable, not %.200s",
                 Py_TYPE(progress)->tp_name);
    return TW_FAIL(TW_SEARCH);
  }
  PyObject *resume = v[5] ? v[5] : Py_False;
  SearchCounts earlier;
  const bool resuming = resume != Py_False && resume != Py_None;
  if (resuming && resume != Py_True && !read_counts(resume, earlier)) return TW_FAIL(TW_SEARCH);
  if (!resuming && !initial_state) {
    PyErr_SetString(
        PyExc_TypeError,
        "search() missing required argument 'initial_state' (needed unless resume=True)");
    return TW_FAIL(TW_SEARCH);
  }
  if (!check_budgets(m) || (!resuming && !check_initial_state(initial_state)))
    return TW_FAIL(TW_SEARCH);
  // A resumed search keeps the theorem it was given, unless it is given another.
  if (!resuming || v[1]) set_field(m->theorem, v[1] ? v[1] : Py_None);
  if (!resuming || v[2]) set_field(m->theorem_pos, v[2] ? v[2] : Py_None);
  Ref hold = Ref::borrow(self);
  PyObject *r = guarded([&]() -> PyObject * {
    return Search(m, settings).run(initial_state, resuming, earlier, progress, interval);
  });
  if (!r) return TW_FAIL(TW_SEARCH);
  return r;
}

}  // namespace

std::vector<Ref> *descent_record(BaseMCTSObject *self) {
  Search *s = running_on(self);
  return s ? &s->descent : nullptr;
}

const std::vector<Ref> *backup_path(BaseMCTSObject *self, NodeObject *node) {
  Search *s = running_on(self);
  return s && s->backup_node == node ? s->backup : nullptr;
}

PyMethodDef search_method_def() {
  return {
      "search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(search_method)),
      METH_FASTCALL | METH_KEYWORDS,
      "search($self, /, initial_state=None, theorem=None, theorem_pos=None, *, progress=None, "
      "progress_interval=0.1, resume=False, max_tactic_runs=0, max_generator_calls=0, "
      "keep_rollout_proofs=True, shorten_runs=100, tactic_cache=0)\n--\n\n"
      "Searches for a proof from `initial_state` (a LeanDojo TacticState) until one is found, "
      "the time budget (`max_time` seconds, none when 0) or the node budget (`max_tree_nodes`) "
      "is spent, or nothing is left to expand. With `batch_size` above 1 each round expands up "
      "to that many leaves at once. `progress`, when given, is called about every "
      "`progress_interval` seconds with the statistics so far. With `resume=True` the search "
      "goes on from the object's existing graph (after an earlier search, or after unpickling) "
      "instead of starting afresh; `resume` may also be the earlier search's SearchResult, whose "
      "counts are then carried on. `max_tactic_runs` and `max_generator_calls` (0: no limit) end "
      "the search with 'out_of_tactic_runs' / 'out_of_generator_calls' when spent. With "
      "`keep_rollout_proofs` a rollout that finishes the proof ends the search with it. "
      "`shorten_runs` bounds the tactics replayed to check and shorten the proof, beyond the "
      "first replay of the proof found (0: the proof as found, not replayed). `tactic_cache` "
      "entries of (state text, tactic) "
      "answers spare the environment repeated runs (0: no cache). Returns a SearchResult. One "
      "search runs on an object at a time."};
}

int add_search_types(PyObject *module) {
  if (ready_proxy_types() < 0 || add_result_type(module) < 0) return -1;
  return PyModule_AddObjectRef(module, "_CountingProxy",
                               reinterpret_cast<PyObject *>(counting_proxy_type));
}

}  // namespace tw::base
