// Construction: the parameters are converted to the widths of the search fields and handed to
// the base initializer, which stores them.
#include "policy.hpp"

namespace tw::policy {

namespace {
constexpr const char *kQualname = TW_POLICY ".__init__";
constexpr const char *kParams[] = {
    "env",        "transformer",           "exploration_weight", "max_tree_nodes",
    "batch_size", "num_tactics_to_expand", "max_rollout_depth",  "max_time"};
PyObject *param_names[8] = {};
PyObject *base_kwnames = nullptr;  // the first seven names, as the base initializer gets them
}  // namespace

// MCTS_GuidedRollout(env, transformer, exploration_weight=√2 (as a 32-bit float),
//                    max_tree_nodes=10000, batch_size=8, num_tactics_to_expand=8,
//                    max_rollout_depth=30, max_time=..., **kwargs); other keywords are ignored.
int policy_init(PyObject *self, PyObject *args, PyObject *kwds) {
  static const Params params{"__init__", param_names, 2, 6, true};
  if (!intern_all(kParams, 8, param_names)) return TW_FAIL_SLOT(kQualname);
  if (!base_kwnames) {
    base_kwnames = PyTuple_New(7);
    if (!base_kwnames) return TW_FAIL_SLOT(kQualname);
    for (int i = 0; i < 7; ++i) PyTuple_SET_ITEM(base_kwnames, i, Py_NewRef(param_names[i]));
  }
  PyObject *v[8];
  if (!parse_tuple_args(params, args, kwds, v)) return TW_FAIL_SLOT(kQualname);

  // Converted in parameter order; the first failure stops before the base is called.
  float exploration_weight = 1.4142135f;
  int counts[4] = {10000, 8, 8, 30};  // max_tree_nodes, batch_size, num_tactics, rollout depth
  double max_time = 0.0;
  if (v[2] && (exploration_weight = as_float(v[2])) == -1.0f && PyErr_Occurred())
    return TW_FAIL_SLOT(kQualname);
  for (int i = 0; i < 4; ++i)
    if (v[3 + i] && (counts[i] = as_c_int(v[3 + i])) == -1 && PyErr_Occurred())
      return TW_FAIL_SLOT(kQualname);
  if (v[7] && (max_time = as_double(v[7])) == -1.0 && PyErr_Occurred())
    return TW_FAIL_SLOT(kQualname);

  Ref weight = Ref::steal(PyFloat_FromDouble(exploration_weight));
  Ref boxed[4];
  for (int i = 0; i < 4; ++i) boxed[i] = Ref::steal(PyLong_FromLong(counts[i]));
  Ref super = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                                      reinterpret_cast<PyObject *>(&GuidedType),
                                                      self, nullptr));
  if (!weight || !boxed[0] || !boxed[1] || !boxed[2] || !boxed[3] || !super)
    return TW_FAIL_SLOT(kQualname);
  Ref base_init = Ref::steal(PyObject_GetAttrString(super.get(), "__init__"));
  if (!base_init) return TW_FAIL_SLOT(kQualname);
  PyObject *kwvalues[] = {v[0],           v[1],           weight.get(),  boxed[0].get(),
                          boxed[1].get(), boxed[2].get(), boxed[3].get()};
  Ref result = Ref::steal(PyObject_Vectorcall(base_init.get(), kwvalues, 0, base_kwnames));
  if (!result) return TW_FAIL_SLOT(kQualname);

  // The base initializer is not told the time budget; it is kept in the search's own field, so
  // that a caller's budget is not silently dropped.
  if (v[7]) reinterpret_cast<BaseMCTSObject *>(self)->max_time = static_cast<float>(max_time);
  return 0;
}

}  // namespace tw::policy
