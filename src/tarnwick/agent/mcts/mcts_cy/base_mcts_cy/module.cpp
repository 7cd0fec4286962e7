// Module entry of our search base: multi-phase initialisation, one module object per process.
#include "base.hpp"
#include "cymodule.hpp"

namespace tw::base {

PyObject *module_dict = nullptr;
Names names;

extern PyMethodDef unpickle_node_def;
extern PyMethodDef unpickle_base_def;

namespace {

ModuleOnce once{"base_mcts_cy"};

bool intern_names() {
  struct {
    PyObject **slot;
    const char *text;
  } table[] = {
      {&names.pp, "pp"},
      {&names.TacticState, "TacticState"},
      {&names.ProofFinished, "ProofFinished"},
      {&names.LeanError, "LeanError"},
      {&names.ProofGivenUp, "ProofGivenUp"},
      {&names.run_tactic_stateless, "run_tactic_stateless"},
      {&names.generate_tactics, "generate_tactics"},
      {&names.generate_tactics_with_probs, "generate_tactics_with_probs"},
      {&names.generate_tactics_with_probs_batch, "generate_tactics_with_probs_batch"},
  };
  for (auto &entry : table)
    if (!*entry.slot && !(*entry.slot = PyUnicode_InternFromString(entry.text))) return false;
  return true;
}

int add_type(PyObject *module, PyTypeObject *type, const char *name) {
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(type));
}

int add_function(PyObject *module, PyMethodDef *def) {
  Ref modname = Ref::steal(PyUnicode_FromString(TW_BASE_MODULE));
  if (!modname) return -1;
  Ref f = Ref::steal(PyCFunction_NewEx(def, nullptr, modname.get()));
  if (!f) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, f.get());
}

int exec_steps(PyObject *module) {
  PyObject *dict = PyModule_GetDict(module);
  module_dict = dict;
  traceback_globals = dict;
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins || PyDict_SetItemString(dict, "__builtins__", builtins.get()) < 0) return -1;
  if (check_binary_version(TW_BASE_MODULE) < 0) return -1;
  if (!intern_names()) return -1;

  Ref lean_dojo = Ref::steal(PyImport_ImportModule("lean_dojo"));
  if (!lean_dojo) return -1;
  for (PyObject *name : {names.TacticState, names.ProofFinished, names.LeanError, names.ProofGivenUp}) {
    Ref value = import_from(lean_dojo.get(), name);
    if (!value || PyDict_SetItem(dict, name, value.get()) < 0) return -1;
  }

  node_type = &NodeType;
  if (prepare_node_type() < 0 || PyType_Ready(&NodeType) < 0 || finish_node_type() < 0 ||
      add_type(module, &NodeType, "Node") < 0)
    return -1;
  if (prepare_base_type() < 0 || PyType_Ready(&BaseMCTSType) < 0 || finish_base_type() < 0 ||
      add_type(module, &BaseMCTSType, "BaseMCTS") < 0)
    return -1;
  if (add_search_types(module) < 0) return -1;
  if (add_function(module, &unpickle_node_def) < 0 || add_function(module, &unpickle_base_def) < 0)
    return -1;
  return 0;
}

int exec_module(PyObject *module) {
  switch (begin_exec_once(module, once)) {
    case 1:
      return 0;
    case -1:
      return -1;
  }
  if (exec_steps(module) == 0) return 0;
  add_traceback("init " TW_BASE_MODULE, __FILE__, __LINE__);
  abandon_exec(once);
  return -1;
}

PyObject *create_module(PyObject *spec, PyModuleDef *) { return create_module_once(spec, once); }

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "base_mcts_cy",
    "The search base: Node, BaseMCTS and the search loop.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tw::base

PyMODINIT_FUNC PyInit_base_mcts_cy() { return PyModuleDef_Init(&tw::base::definition); }
