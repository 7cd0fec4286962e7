// Pickled state: the fifteen fields of the search in byte order of their names, and the
// instance dictionary when a subclass instance has a non-empty one.
#include "cyfields.hpp"
#include "mcts_fields.hpp"
#include "policy.hpp"

namespace tw::policy {

namespace {

constexpr PickleFormat kFormat = base_pickle_format("__pyx_unpickle_MCTS_GuidedRollout");

PyObject *reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *r = reduce_call(self, kFormat, module_dict, args, nargs, kwnames);
  if (!r) add_traceback(TW_POLICY ".__reduce_cython__", __FILE__, __LINE__);
  return r;
}

PyObject *setstate(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *r = setstate_call(self, kFormat, args, nargs, kwnames);
  if (!r) add_traceback(TW_POLICY ".__setstate_cython__", __FILE__, __LINE__);
  return r;
}

PyObject *unpickle(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  PyObject *r = unpickle_call(&GuidedType, kFormat, args, nargs, kwnames);
  if (!r) add_traceback(TW_POLICY_MODULE ".__pyx_unpickle_MCTS_GuidedRollout", __FILE__, __LINE__);
  return r;
}

}  // namespace

// Both take their arguments the way compiled methods do (keywords included), not as METH_NOARGS
// and METH_O, whose refusals read differently.
PyMethodDef pickle_methods[2] = {
    {"__reduce_cython__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduce)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate_cython__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setstate)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
};

PyMethodDef unpickle_def = {
    "__pyx_unpickle_MCTS_GuidedRollout",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpickle)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace tw::policy
