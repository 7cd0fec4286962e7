// Pickled state: the fifteen fields of the search in byte order of their names, and the
// instance dictionary when a subclass instance has a non-empty one.
#include "cyslots.hpp"
#include "mcts_fields.hpp"
#include "policy.hpp"

namespace tw::policy {

namespace {

constexpr PickleFormat kFormat = base_pickle_format("__pyx_unpickle_MCTS_GuidedRollout");

struct Traits {
  static constexpr const PickleFormat &format = kFormat;
  static PyTypeObject *type() { return &GuidedType; }
  static PyObject *globals() { return module_dict; }
  static constexpr const char *reduce_qualname = TW_POLICY ".__reduce_cython__";
  static constexpr const char *setstate_qualname = TW_POLICY ".__setstate_cython__";
  static constexpr const char *unpickle_qualname =
      TW_POLICY_MODULE ".__pyx_unpickle_MCTS_GuidedRollout";
};
using Pickling = PickleMethods<Traits>;

}  // namespace

int install_pickling(PyTypeObject *type) { return Pickling::install(type); }
extern PyMethodDef *const unpickle_def = &Pickling::unpickle_def;

}  // namespace tw::policy
