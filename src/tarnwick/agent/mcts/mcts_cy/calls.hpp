// Looking names up and calling Python code, as compiled extension code does: optional
// attributes, isinstance against a module global, and method calls with `n=`.
#pragma once

#include "private_api.hpp"
#include "refs.hpp"

namespace tw {

// getattr(o, name, None), catching AttributeError only: 1 found, 0 missing, -1 error.
inline int get_optional_attr(PyObject *o, const char *name, Ref &out) noexcept {
  out = Ref::steal(PyObject_GetAttrString(o, name));
  if (out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// isinstance(obj, <global name>); -1 on error. The class is held while the test runs, since
// __instancecheck__ may rebind the name.
inline int isinstance_global(PyObject *obj, PyObject *globals, PyObject *name) noexcept {
  Ref cls = lookup_global(globals, name);
  if (!cls) return -1;
  if (Py_IS_TYPE(obj, reinterpret_cast<PyTypeObject *>(cls.get()))) return 1;
  // A class whose metaclass is `type` itself has the standard __instancecheck__.
  if (PyType_CheckExact(cls.get()) && class_is_type(Py_TYPE(obj)))
    return PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject *>(cls.get()));
  return PyObject_IsInstance(obj, cls.get());
}

// Calls `receiver.<name>(arg, n=<n>)` through vectorcall; `kw_n` is the prebuilt ("n",).
inline Ref call_method_n(PyObject *receiver, PyObject *name, PyObject *arg, int n,
                         PyObject *kw_n) noexcept {
  Ref n_obj = Ref::steal(PyLong_FromLong(n));
  if (!n_obj) return {};
  PyObject *args[] = {receiver, arg, n_obj.get()};
  return Ref::steal(
      PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_n));
}

}  // namespace tw
