// LeanDojo as both modules see it: the names of its four result types and of the methods of
// the collaborators, interned once at load; the result types bound in the module's dict, where
// every type test looks them up (so rebinding them in the module takes effect); and that test.
#pragma once

#include "calls.hpp"
#include "module_loading.hpp"

namespace tw {

struct LeanNames {
  PyObject *pp, *TacticState, *ProofFinished, *LeanError, *ProofGivenUp;
  PyObject *run_tactic_stateless, *generate_tactics, *generate_tactics_with_probs,
      *generate_tactics_with_probs_batch;
};
// Each library has its own copy (symbols are hidden), filled once at load.
inline LeanNames lean{};
inline PyObject *lean_globals = nullptr;  // the module dict the result types are bound in

// Interns the names, imports `lean_dojo` and binds its four result types in `module_dict`.
inline int bind_lean_dojo(PyObject *module_dict) noexcept {
  const InternEntry interned[] = {
      {&lean.pp, "pp"},
      {&lean.TacticState, "TacticState"},
      {&lean.ProofFinished, "ProofFinished"},
      {&lean.LeanError, "LeanError"},
      {&lean.ProofGivenUp, "ProofGivenUp"},
      {&lean.run_tactic_stateless, "run_tactic_stateless"},
      {&lean.generate_tactics, "generate_tactics"},
      {&lean.generate_tactics_with_probs, "generate_tactics_with_probs"},
      {&lean.generate_tactics_with_probs_batch, "generate_tactics_with_probs_batch"},
  };
  if (!intern_table(interned)) return -1;
  Ref lean_dojo = Ref::steal(PyImport_ImportModule("lean_dojo"));
  if (!lean_dojo) return -1;
  for (PyObject *name : {lean.TacticState, lean.ProofFinished, lean.LeanError, lean.ProofGivenUp}) {
    Ref value = import_from(lean_dojo.get(), name);
    if (!value || PyDict_SetItem(module_dict, name, value.get()) < 0) return -1;
  }
  lean_globals = module_dict;
  return 0;
}

// isinstance(obj, <one of the four types, by its name in `lean`>); -1 on error.
inline int is_lean(PyObject *obj, PyObject *type_name) noexcept {
  return isinstance_global(obj, lean_globals, type_name);
}

}  // namespace tw
