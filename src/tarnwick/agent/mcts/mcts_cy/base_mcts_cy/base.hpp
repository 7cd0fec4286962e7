// What the parts of our search base share: the types, their tables, the names interned at
// load, the module's globals, and the pieces of the search loop that the operations reach.
#pragma once

#include <initializer_list>
#include <vector>

#include "calls.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "lean_dojo.hpp"
#include "mcts_fields.hpp"
#include "mcts_layout.hpp"
#include "operation.hpp"
#include "private_api.hpp"
#include "refs.hpp"

#define TW_BASE_MODULE "tarnwick.agent.mcts.mcts_cy.base_mcts_cy"

namespace tw::base {

extern PyTypeObject NodeType;
extern PyTypeObject BaseMCTSType;
extern NodeVTable node_vtable;
extern BaseVTable base_vtable;

// The module's dict: LeanDojo's result types are looked up there at every use, so that
// rebinding them in the module takes effect; pickles find the reconstruction functions there.
extern PyObject *module_dict;

// Names of the base's own, beside LeanDojo's (`lean`), interned at load.
struct Names {
  PyObject *append, *reduce_ex, *reduce;
};
extern Names names;

// Set-up steps, run by the module's execution step in this order.
int prepare_node_type();  // before PyType_Ready(&NodeType)
int finish_node_type();   // after it: methods, capsule
int prepare_base_type();
int finish_base_type();
int add_search_types(PyObject *module);
extern PyMethodDef *const unpickle_node_def;  // __pyx_unpickle_Node
extern PyMethodDef *const unpickle_base_def;  // __pyx_unpickle_BaseMCTS

// The search loop's Python method (search.cpp), outside the table of operations.
PyMethodDef search_method_def();

// The first parent recorded in `parents`, or None (new reference; NULL on error).
PyObject *first_parent(NodeObject *node);

// ---- the result of a search (search_result.cpp) ----
struct SearchCounts {
  long long iterations = 0;
  int nodes = 0;
  long long tactic_runs = 0;
  long long generator_calls = 0;
  double elapsed = 0.0;
  long long cache_hits = 0;
  long long shortening_runs = 0;
};
extern PyTypeObject SearchResultType;
int add_result_type(PyObject *module);
// A SearchResult; `proof` is a new reference (or NULL after a failure), consumed here.
PyObject *make_result(const SearchCounts &counts, const char *outcome, PyObject *proof,
                      bool replayed = false);
// The counts of an earlier SearchResult; false with an exception for anything else.
bool read_counts(PyObject *result, SearchCounts &out);

// ---- counting proxies (counting_proxy.cpp) ----
int ready_proxy_types();
// A proxy of `target` counting calls of the named methods; empty with an exception on failure.
Ref make_proxy(PyObject *target, std::initializer_list<PyObject *> counted);
// The calls a proxy counted; 0 for anything else.
Py_ssize_t proxy_calls(PyObject *proxy);

// What a running search asks of its proxies beyond counting: budgets, the cache of tactic runs,
// and the record of the environment's answers from which a proof found inside a rollout is
// rebuilt. The search owns it and detaches it from the proxies when it ends, so a proxy kept by
// other code never reaches a search that is gone.
struct ProxyWatch {
  enum class Stop { None, TacticRuns, GeneratorCalls, ProofFound };
  // One run of a tactic as the environment (or the cache) answered it.
  struct Run {
    Ref state, tactic, answer;
  };

  // Settings, fixed before the search starts. Limits count this search's calls (0: none).
  long long tactic_run_limit = 0;
  long long generator_call_limit = 0;
  bool watch_proofs = false;   // record the answers, and stop once one finishes the proof
  Py_ssize_t cache_limit = 0;  // entries of the cache (0: no cache)

  // While `replaying`, runs are counted in `replay_runs` and are neither recorded nor limited.
  bool replaying = false;
  long long replay_runs = 0;
  long long cache_hits = 0;  // of the search's own runs
  Stop stop = Stop::None;    // why the proxies refused a call
  std::vector<Run> runs;     // the answers of this round, when watching proofs
  long long finished = -1;   // index in `runs` of the first answer that finished the proof

  Ref cache;               // dict (state text, tactic) -> answer
  std::vector<Ref> order;  // the cache's keys in the order they came, for eviction
  size_t oldest = 0;

  void begin_round() {
    runs.clear();
    finished = -1;
  }
};
// The exception the proxies raise to end a search from inside an operation (a budget spent, a
// proof found): derived from BaseException, so that code catching Exception lets it through.
extern PyObject *search_stopped;
// Attaches `watch` to a proxy made by make_proxy (nullptr detaches it).
void watch_proxy(PyObject *proxy, ProxyWatch *watch, bool is_env);

// ---- what a running search shares with the operations of its object (search.cpp) ----
// While a search runs on `self`, `_select` records the path of its descent (root first) and
// `_backpropagate` backs a value up along the path the loop names for the node. Outside a
// search both answer NULL.
std::vector<Ref> *descent_record(BaseMCTSObject *self);
const std::vector<Ref> *backup_path(BaseMCTSObject *self, NodeObject *node);

}  // namespace tw::base
