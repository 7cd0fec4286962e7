// The result of a search: a struct sequence of its outcome, the proof and statistics.
#include "base.hpp"

namespace tw::base {

namespace {

// Builds the Python object that reports a search and reads one back so that a later search can
// resume from its counts. The slot positions tie the code together: make_result fills slots 0 to 9
// in the order of this table, and read_counts fetches by the same numbers, so a field moved here
// must move in both. add_result_type has to run first, because it fills in the type the other two
// use.
PyStructSequence_Field result_fields[] = {
    {"outcome",
     "'proved', 'failed' (nothing left to expand), 'timeout', 'out_of_nodes', "
     "'out_of_tactic_runs', 'out_of_generator_calls'; 'running' in progress reports"},
    {"proof", "the tactics from the root to the finished proof (empty unless proved)"},
    {"iterations", "rounds of selection, expansion, valuation and backpropagation"},
    {"nodes", "nodes in the search graph (node_count)"},
    {"tactic_runs",
     "calls of the environment's run_tactic_stateless that reached it (cache hits and the runs "
     "that shortened the proof are counted apart)"},
    {"generator_calls", "calls of the tactic generator's three methods"},
    {"elapsed", "seconds spent searching"},
    // By name only: the first seven stay the sequence they always were.
    {"cache_hits", "tactic runs answered by the search's cache instead of the environment"},
    {"shortening_runs", "tactic runs spent replaying and shortening the proof found"},
    {"replayed", "whether the proof returned was replayed from the initial state"},
    {nullptr, nullptr},
};

PyStructSequence_Desc result_desc = {
    TW_BASE_MODULE ".SearchResult",
    "What a search found: its outcome, the proof, and statistics.",
    result_fields,
    7,
};

}  // namespace

PyTypeObject SearchResultType;

// Takes over the caller's reference to `proof` on every path, failures included. A null `proof`
// gives a null result.
PyObject *make_result(const SearchCounts &counts, const char *outcome, PyObject *proof,
                      bool replayed) {
  Ref hold = Ref::steal(proof);
  Ref result = Ref::steal(PyStructSequence_New(&SearchResultType));
  if (!result || !proof) return nullptr;
  PyObject *items[] = {
      PyUnicode_FromString(outcome),
      hold.release(),
      PyLong_FromLongLong(counts.iterations),
      PyLong_FromLong(counts.nodes),
      PyLong_FromLongLong(counts.tactic_runs),
      PyLong_FromLongLong(counts.generator_calls),
      PyFloat_FromDouble(counts.elapsed),
      PyLong_FromLongLong(counts.cache_hits),
      PyLong_FromLongLong(counts.shortening_runs),
      PyBool_FromLong(replayed),
  };
  bool ok = true;
  // Every slot is filled even after a failed conversion, with None in place of the null, so the
  // objects already made pass to `result` and are freed with it.
  for (int i = 0; i < 10; ++i) {
    ok = ok && items[i];
    PyStructSequence_SetItem(result.get(), i, items[i] ? items[i] : Py_NewRef(Py_None));
  }
  return ok ? result.release() : nullptr;
}

// The node count in slot 3 is not read back. On failure `out` may already be partly overwritten.
bool read_counts(PyObject *result, SearchCounts &out) {
  // An exact type match, so subclasses are refused too; the unchecked slot reads below rely on it.
  if (!Py_IS_TYPE(result, &SearchResultType)) {
    PyErr_Format(PyExc_TypeError, "resume takes True, False or a %s, not %.200s",
                 SearchResultType.tp_name, Py_TYPE(result)->tp_name);
    return false;
  }
  auto item = [&](int i) { return PyStructSequence_GET_ITEM(result, i); };
  out.iterations = PyLong_AsLongLong(item(2));
  out.tactic_runs = PyLong_AsLongLong(item(4));
  out.generator_calls = PyLong_AsLongLong(item(5));
  out.elapsed = PyFloat_AsDouble(item(6));
  // Absent from a result rebuilt from its first seven fields.
  if (item(7) != Py_None) out.cache_hits = PyLong_AsLongLong(item(7));
  if (item(8) != Py_None) out.shortening_runs = PyLong_AsLongLong(item(8));
  // Must precede the sign test: a failed conversion yields -1, and its own exception would be
  // replaced by the ValueError.
  if (PyErr_Occurred()) return false;
  // Written as !(elapsed >= 0) so that NaN is refused as well; elapsed < 0 would let it through.
  if (out.iterations < 0 || out.tactic_runs < 0 || out.generator_calls < 0 || !(out.elapsed >= 0) ||
      out.cache_hits < 0 || out.shortening_runs < 0) {
    PyErr_SetString(PyExc_ValueError, "resume: the earlier result's counts must not be negative");
    return false;
  }
  return true;
}

int add_result_type(PyObject *module) {
  if (PyStructSequence_InitType2(&SearchResultType, &result_desc) < 0) return -1;
  return PyModule_AddObjectRef(module, "SearchResult",
                               reinterpret_cast<PyObject *>(&SearchResultType));
}

}  // namespace tw::base
