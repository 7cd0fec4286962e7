// Failures: the failure values operations return, the traceback entries they add, and the
// messages compiled extension code raises for wrong types and missing values.
//
// A function that fails sets a Python exception and returns its failure value: `Failed`
// converts to each one a table entry or body returns (NULL, 0, 0.0f, a failed Status); a type
// slot returns -1 (`TW_FAIL_SLOT`). C++ exceptions never leave a slot or table entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include "mcts_layout.hpp"
#include "refs.hpp"

namespace tw {

// Result of a void operation's body.
struct Status {
  bool ok;
};
inline constexpr Status kOk{true};

// The failure value of whatever the enclosing function returns.
struct Failed {
  operator float() const noexcept { return 0.0f; }
  operator int() const noexcept { return 0; }
  operator Status() const noexcept { return Status{false}; }
  template <class T>
  operator T *() const noexcept {
    return nullptr;
  }
};

// ---- traceback entries ----

// The globals that traceback frames of this library refer to (its module's dictionary).
inline PyObject *traceback_globals = nullptr;

// Adds a traceback entry naming `funcname` at `file`:`line` to the pending exception, the way
// a compiled extension reports where a native operation failed.
inline void add_traceback(const char *funcname, const char *file, int line) noexcept {
  Ref frame;
  {
    ErrorStash pending;  // describing the failure must not replace it
    Ref code = Ref::steal(PyCode_NewEmpty(file, funcname, line));
    Ref own_globals = traceback_globals ? Ref{} : Ref::steal(PyDict_New());
    PyObject *globals = traceback_globals ? traceback_globals : own_globals.get();
    if (code && globals)
      frame =
          Ref::steal(PyFrame_New(PyThreadState_Get(), code.as<PyCodeObject>(), globals, nullptr));
    PyErr_Clear();
  }
  if (frame) PyTraceBack_Here(frame.as<PyFrameObject>());
}

// `return TW_FAIL(kName);` inside an operation: adds the traceback entry for this source line
// and returns the enclosing function's failure value.
#define TW_FAIL(funcname) (::tw::add_traceback((funcname), __FILE__, __LINE__), ::tw::Failed{})
// `return TW_FAIL_SLOT(kName);` inside a type slot that reports failure by -1.
#define TW_FAIL_SLOT(funcname) (::tw::add_traceback((funcname), __FILE__, __LINE__), -1)

// ---- the messages of compiled extension code ----

// TypeError "Cannot convert X to T": a value taken into a variable typed as an extension class.
inline void raise_cannot_convert(PyObject *value, PyTypeObject *type) noexcept {
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
               type->tp_name);
}

// A value taken as an instance of `type` (or None): TypeError "Cannot convert X to T".
inline bool check_instance_or_none(PyObject *o, PyTypeObject *type) noexcept {
  if (o == Py_None || PyObject_TypeCheck(o, type)) return true;
  raise_cannot_convert(o, type);
  return false;
}

// A value taken as exactly a built-in type (or None): TypeError "Expected T, got X".
inline bool check_exact_or_none(PyObject *o, PyTypeObject *type) noexcept {
  if (o == Py_None || Py_IS_TYPE(o, type)) return true;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(o)->tp_name);
  return false;
}

// A node where one is needed: Cannot convert X to Node, for None as well (None passes a typed
// assignment, but nothing can be done with it).
inline bool check_node(PyObject *o) noexcept {
  if (o != Py_None && is_node(o)) return true;
  raise_cannot_convert(o, node_type);
  return false;
}

// What Python says when None is used as a container.
enum class NoneUse { Iterated, Subscripted, Measured };
inline void raise_none_used(NoneUse use) noexcept {
  PyErr_SetString(PyExc_TypeError, use == NoneUse::Iterated ? "'NoneType' object is not iterable"
                                   : use == NoneUse::Subscripted
                                       ? "'NoneType' object is not subscriptable"
                                       : "object of type 'NoneType' has no len()");
}
inline void raise_none_attribute(const char *attr) noexcept {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
}

// TypeError of an argument of the wrong type to a Python method.
inline void raise_arg_type(const char *argname, PyTypeObject *expected, PyObject *got) noexcept {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
               expected->tp_name, Py_TYPE(got)->tp_name);
}

// `return TW_REFUSE_NONE("node", kName);`: the TypeError of a wrong argument type for a node
// argument that is None, where the operation needs a node.
#define TW_REFUSE_NONE(argname, funcname) \
  (::tw::raise_arg_type((argname), ::tw::node_type, Py_None), TW_FAIL(funcname))

}  // namespace tw
