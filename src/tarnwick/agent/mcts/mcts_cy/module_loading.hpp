// Loading a module that holds static types: at most one module object per process, created in
// the first interpreter that imports it; the version check; importing a type and its table of
// native operations from another extension module, with the checks compiled code makes; and
// publishing a type's table and methods.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "errors.hpp"
#include "refs.hpp"

namespace tw {

// The process-wide state of a module that can be loaded once: the interpreter that created it
// and the module object.
struct ModuleOnce {
  const char *short_name;  // e.g. "guidedrollout_cy"
  const char *init_name;   // traceback entry of a failed load, e.g. "init <module>"
  int64_t interpreter = -1;
  PyObject *module = nullptr;  // set by a successful (or running) execution step
};

inline int copy_spec_attr(PyObject *spec, PyObject *module_dict, const char *from, const char *to,
                          bool allow_none) noexcept {
  Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (value.get() == Py_None && !allow_none) return 0;
  return PyDict_SetItemString(module_dict, to, value.get());
}

// The creation step: refuses a second interpreter, hands back the existing module object, or
// makes a new one from the import spec.
inline PyObject *create_module_once(PyObject *spec, ModuleOnce &once) noexcept {
  int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (once.interpreter == -1) {
    once.interpreter = current;
  } else if (once.interpreter != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (once.module) return Py_NewRef(once.module);
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject *dict = PyModule_GetDict(module.get());
  if (copy_spec_attr(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attr(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attr(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false) < 0)
    return nullptr;
  return module.release();
}

// The start of the execution step: 1 when this module object is already set up (nothing to
// do), 0 to go on (the module is bound), -1 when another module object holds the state.
inline int begin_exec_once(PyObject *module, ModuleOnce &once) noexcept {
  if (once.module) {
    if (once.module == module) return 1;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 once.short_name);
    return -1;
  }
  once.module = Py_NewRef(module);
  return 0;
}

// The execution step: runs `steps` once per module object; a failure unbinds the module, so
// that a later import starts afresh.
inline int exec_module_once(PyObject *module, ModuleOnce &once, int (*steps)(PyObject *)) noexcept {
  switch (begin_exec_once(module, once)) {
    case 1:
      return 0;
    case -1:
      return -1;
  }
  if (steps(module) == 0) return 0;
  add_traceback(once.init_name, __FILE__, __LINE__);
  Py_CLEAR(once.module);
  return -1;
}

// The module definition of a once-per-process module whose execution step runs `Steps`:
// multi-phase initialisation with no per-module state and no functions in the definition.
template <ModuleOnce &Once, int (*Steps)(PyObject *)>
struct OnceModule {
  static PyObject *create(PyObject *spec, PyModuleDef *) noexcept {
    return create_module_once(spec, Once);
  }
  static int exec(PyObject *module) noexcept { return exec_module_once(module, Once, Steps); }
  static inline PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void *>(create)},
      {Py_mod_exec, reinterpret_cast<void *>(exec)},
      {0, nullptr},
  };
  static PyModuleDef definition(const char *name, const char *doc) noexcept {
    return PyModuleDef{
        PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr};
  }
};

// Interns each text into its slot (once); false with an exception on failure.
struct InternEntry {
  PyObject **slot;
  const char *text;
};
template <size_t N>
inline bool intern_table(const InternEntry (&table)[N]) noexcept {
  for (const InternEntry &e : table)
    if (!*e.slot && !(*e.slot = PyUnicode_InternFromString(e.text))) return false;
  return true;
}

// Binds a module-level function whose `__module__` is `module_name`.
inline int add_module_function(PyObject *module, const char *module_name,
                               PyMethodDef *def) noexcept {
  Ref name = Ref::steal(PyUnicode_FromString(module_name));
  if (!name) return -1;
  Ref f = Ref::steal(PyCFunction_NewEx(def, nullptr, name.get()));
  if (!f) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, f.get());
}

// Warns (RuntimeWarning) when the running interpreter is not the 3.11 this was compiled for.
inline int check_binary_version(const char *module_name) noexcept {
  const int rt_major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int rt_minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (rt_major == PY_MAJOR_VERSION && rt_minor == PY_MINOR_VERSION) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match", rt_major,
                rt_minor);
  return PyErr_WarnEx(nullptr, message, 1);
}

// Fetches a type from an imported module and checks that its instances are at least as large
// as the struct this library reads (smaller: ValueError; larger: a RuntimeWarning).
inline Ref import_type(PyObject *module, const char *module_name, const char *class_name,
                       size_t size, size_t alignment) noexcept {
  Ref result = Ref::steal(PyObject_GetAttrString(module, class_name));
  if (!result) return {};
  if (!PyType_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    return {};
  }
  auto *type = reinterpret_cast<PyTypeObject *>(result.get());
  Py_ssize_t basicsize = type->tp_basicsize;
  Py_ssize_t itemsize = type->tp_itemsize;
  if (itemsize) {
    if (size % alignment) alignment = size % alignment;
    if (itemsize < static_cast<Py_ssize_t>(alignment))
      itemsize = static_cast<Py_ssize_t>(alignment);
  }
  if (static_cast<size_t>(basicsize + itemsize) < size) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd "
                 "from C header, got %zd from PyObject",
                 module_name, class_name, static_cast<Py_ssize_t>(size), basicsize + itemsize);
    return {};
  }
  if (static_cast<size_t>(basicsize) > size) {
    char warning[200];
    PyOS_snprintf(warning, sizeof warning,
                  "%s.%s size changed, may indicate binary incompatibility. Expected %zd from C "
                  "header, got %zd from PyObject",
                  module_name, class_name, static_cast<Py_ssize_t>(size), basicsize);
    if (PyErr_WarnEx(nullptr, warning, 0) < 0) return {};
  }
  return result;
}

// The table of native operations a type publishes under `__pyx_vtable__`.
inline void *import_vtable(PyTypeObject *type) noexcept {
  Ref key = Ref::steal(PyUnicode_FromString("__pyx_vtable__"));
  if (!key) return nullptr;
  Ref capsule = Ref::steal(PyObject_GetItem(type->tp_dict, key.get()));
  if (!capsule) return nullptr;
  void *table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (!table && !PyErr_Occurred())
    PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
  return table;
}

// Publishes a ready static type's table: an unnamed capsule in the type's own dictionary.
inline int publish_vtable(PyTypeObject *type, void *table) noexcept {
  Ref capsule = Ref::steal(PyCapsule_New(table, nullptr, nullptr));
  if (!capsule) return -1;
  return PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get());
}

// Puts methods into a ready static type's dictionary (which Python code cannot write). Each
// entry is stored under `key`, the method's own name unless given.
struct MethodEntry {
  PyMethodDef *def;
  const char *key;
};
inline int add_methods(PyTypeObject *type, const MethodEntry *entries, int count) noexcept {
  for (int i = 0; i < count; ++i) {
    Ref descr = Ref::steal(PyDescr_NewMethod(type, entries[i].def));
    if (!descr) return -1;
    const char *key = entries[i].key ? entries[i].key : entries[i].def->ml_name;
    if (PyDict_SetItemString(type->tp_dict, key, descr.get()) < 0) return -1;
  }
  PyType_Modified(type);
  return 0;
}

// The same for a method table ending in a sentinel, each method under its own name.
inline int add_methods(PyTypeObject *type, PyMethodDef *table) noexcept {
  for (PyMethodDef *def = table; def->ml_name; ++def) {
    const MethodEntry entry{def, nullptr};
    if (add_methods(type, &entry, 1) < 0) return -1;
  }
  return 0;
}

// `from <package> import <name>`: the package's attribute, else an already loaded submodule
// `<package>.<name>`; ImportError "cannot import name" when neither exists.
inline Ref import_from(PyObject *package, PyObject *name) noexcept {
  Ref value = Ref::steal(PyObject_GetAttr(package, name));
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
  PyErr_Clear();
  Ref package_name = Ref::steal(PyObject_GetAttrString(package, "__name__"));
  if (package_name) {
    Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), name));
    if (!full) return {};
    PyObject *submodule = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get());
    if (submodule) return Ref::borrow(submodule);
    if (PyErr_Occurred()) return {};
  } else {
    PyErr_Clear();
  }
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return {};
}

// Binds `__builtins__`, publishes the dictionary for traceback frames, and checks the version:
// the first steps of either module's execution.
inline PyObject *begin_module_dict(PyObject *module, const char *module_name) noexcept {
  PyObject *dict = PyModule_GetDict(module);
  traceback_globals = dict;
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins || PyDict_SetItemString(dict, "__builtins__", builtins.get()) < 0) return nullptr;
  if (check_binary_version(module_name) < 0) return nullptr;
  return dict;
}

}  // namespace tw
