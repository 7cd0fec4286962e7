// Pickled state: the fifteen fields of the search in byte order of their names, and the
// instance dict when a subclass instance has a non-empty one.
#include "pickling.hpp"
#include "policy.hpp"

namespace tw::policy {

namespace {

constexpr PickleFormat kFormat = base_pickle_format("__pyx_unpickle_MCTS_GuidedRollout");
constexpr char kClassName[] = TW_POLICY;
constexpr char kModuleName[] = TW_POLICY_MODULE;
using Pickling = PickleMethods<kFormat, &GuidedType, &module_dict, kClassName, kModuleName>;

}  // namespace

int install_pickling() {
  return Pickling::install();
}
extern PyMethodDef *const unpickle_def = &Pickling::unpickle_def;

}  // namespace tw::policy
