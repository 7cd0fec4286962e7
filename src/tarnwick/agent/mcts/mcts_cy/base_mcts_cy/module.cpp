// Module entry of our search base: multi-phase initialisation, one module object per process.
#include "base.hpp"
#include "module_loading.hpp"

namespace tw::base {

// Creates the Python module and fills it in a fixed order. The module dict, the interned names and
// the LeanDojo binding come first because the types rely on them; then Node, BaseMCTS, the search
// types and the two unpickling functions are added. The first step that fails ends the import with
// its exception.
PyObject *module_dict = nullptr;
Names names;

namespace {

ModuleOnce once{"base_mcts_cy", "init " TW_BASE_MODULE};

int add_type(PyObject *module, PyTypeObject *type, const char *name) {
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(type));
}

int exec_steps(PyObject *module) {
  const InternEntry interned[] = {
      {&names.append, "append"},
      {&names.reduce_ex, "__reduce_ex__"},
      {&names.reduce, "__reduce__"},
  };
  if (!(module_dict = begin_module_dict(module, TW_BASE_MODULE)) || !intern_table(interned) ||
      bind_lean_dojo(module_dict) < 0)
    return -1;
  node_type = &NodeType;
  // Slots are filled before PyType_Ready reads them, and the table is published after it.
  if (prepare_node_type() < 0 || PyType_Ready(&NodeType) < 0 || finish_node_type() < 0 ||
      add_type(module, &NodeType, "Node") < 0)
    return -1;
  if (prepare_base_type() < 0 || PyType_Ready(&BaseMCTSType) < 0 || finish_base_type() < 0 ||
      add_type(module, &BaseMCTSType, "BaseMCTS") < 0)
    return -1;
  if (add_search_types(module) < 0) return -1;
  if (add_module_function(module, TW_BASE_MODULE, unpickle_node_def) < 0 ||
      add_module_function(module, TW_BASE_MODULE, unpickle_base_def) < 0)
    return -1;
  return 0;
}

PyModuleDef definition = OnceModule<once, exec_steps>::definition(
    "base_mcts_cy", "The search base: Node, BaseMCTS and the search loop.");

}  // namespace
}  // namespace tw::base

PyMODINIT_FUNC PyInit_base_mcts_cy() {
  // Returns only the definition; the import system creates the module and runs exec_steps
  // afterwards.
  return PyModuleDef_Init(&tw::base::definition);
}
