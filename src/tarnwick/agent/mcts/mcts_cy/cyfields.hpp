// Typed fields of an extension object and what is built from a table of them: the public
// attribute descriptors (get, typed set, delete) and the pickled state that compiled extension
// classes use (every field in byte order of the names, a layout tag, a reconstruction function).
#pragma once

#include <cstring>

#include "cpdef.hpp"
#include "mcts_layout.hpp"
#include "pyref.hpp"

namespace tw {

enum class Kind { Object, Dict, List, Node, Int, Float, Double, Bool };

struct Field {
  const char *name;
  Py_ssize_t offset;
  Kind kind;
};

inline bool is_object_kind(Kind k) noexcept {
  return k == Kind::Object || k == Kind::Dict || k == Kind::List || k == Kind::Node;
}

template <class T>
inline T &slot(PyObject *self, const Field &f) noexcept {
  return *reinterpret_cast<T *>(reinterpret_cast<char *>(self) + f.offset);
}

// The field's value as a Python object (a new reference; numbers are boxed, floats widened).
inline PyObject *get_field(PyObject *self, const Field &f) noexcept {
  switch (f.kind) {
    case Kind::Int:
      return PyLong_FromLong(slot<int>(self, f));
    case Kind::Float:
      return PyFloat_FromDouble(slot<float>(self, f));
    case Kind::Double:
      return PyFloat_FromDouble(slot<double>(self, f));
    case Kind::Bool:
      return PyBool_FromLong(slot<int>(self, f));
    default:
      return Py_NewRef(slot<PyObject *>(self, f));
  }
}

// Assigns a Python value to the field, converting it as a typed assignment does: a Node field
// takes a Node (or subclass) or None, a dict or list field exactly that type or None, a number
// field goes through the number conversions. 0 on success, -1 with an exception.
inline int assign_field(PyObject *self, const Field &f, PyObject *value) noexcept {
  switch (f.kind) {
    case Kind::Int: {
      int v = as_c_int(value);
      if (v == -1 && PyErr_Occurred()) return -1;
      slot<int>(self, f) = v;
      return 0;
    }
    case Kind::Float: {
      float v = as_float(value);
      if (v == -1.0f && PyErr_Occurred()) return -1;
      slot<float>(self, f) = v;
      return 0;
    }
    case Kind::Double: {
      double v = as_double(value);
      if (v == -1.0 && PyErr_Occurred()) return -1;
      slot<double>(self, f) = v;
      return 0;
    }
    case Kind::Bool: {
      int v = as_bool(value);
      if (v < 0) return -1;
      slot<int>(self, f) = v;
      return 0;
    }
    case Kind::Dict:
      if (!check_exact_or_none(value, &PyDict_Type)) return -1;
      break;
    case Kind::List:
      if (!check_exact_or_none(value, &PyList_Type)) return -1;
      break;
    case Kind::Node:
      if (!check_instance_or_none(value, node_type)) return -1;
      break;
    case Kind::Object:
      break;
  }
  set_field(slot<PyObject *>(self, f), value);
  return 0;
}

// ---- public attribute descriptors ----

inline PyObject *field_getter(PyObject *self, void *closure) noexcept {
  return get_field(self, *static_cast<const Field *>(closure));
}

// Deleting an object field stores None; a number field cannot be deleted.
inline int field_setter(PyObject *self, PyObject *value, void *closure) noexcept {
  const Field &f = *static_cast<const Field *>(closure);
  if (value) return assign_field(self, f, value);
  if (!is_object_kind(f.kind)) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
  }
  set_field(slot<PyObject *>(self, f), Py_None);
  return 0;
}

// Fills `out` (count + 1 entries, the last one the terminator) with one descriptor per field.
inline void make_getsets(const Field *fields, int count, PyGetSetDef *out) noexcept {
  for (int i = 0; i < count; ++i)
    out[i] = PyGetSetDef{fields[i].name, field_getter, field_setter, nullptr,
                         const_cast<Field *>(&fields[i])};
  out[count] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
}

// ---- garbage collection over the object fields ----

inline int traverse_fields(PyObject *self, const Field *fields, int count, visitproc visit,
                           void *arg) noexcept {
  for (int i = 0; i < count; ++i)
    if (is_object_kind(fields[i].kind)) Py_VISIT(slot<PyObject *>(self, fields[i]));
  return 0;
}

// Resets every object field to None (not NULL): native readers never meet a NULL field.
inline void clear_fields(PyObject *self, const Field *fields, int count) noexcept {
  for (int i = 0; i < count; ++i)
    if (is_object_kind(fields[i].kind)) set_field(slot<PyObject *>(self, fields[i]), Py_None);
}

// New objects start with every object field None and every number 0.
inline void init_fields(PyObject *self, const Field *fields, int count) noexcept {
  for (int i = 0; i < count; ++i)
    if (is_object_kind(fields[i].kind)) slot<PyObject *>(self, fields[i]) = Py_NewRef(Py_None);
}

inline void release_fields(PyObject *self, const Field *fields, int count) noexcept {
  for (int i = 0; i < count; ++i)
    if (is_object_kind(fields[i].kind)) Py_CLEAR(slot<PyObject *>(self, fields[i]));
}

// ---- pickled state ----

// How one class pickles: its fields sorted by name in byte order and the layout tags (the
// first seven hex digits of the SHA-256, SHA-1 and MD5 digests of the sorted names joined by
// spaces; the SHA-256 one is written, all three are accepted).
struct PickleFormat {
  const Field *sorted;   // the fields in byte order of their names
  int count;
  long tags[3];          // sha256, sha1, md5
  const char *names;     // "a, b, c": the sorted names, for the message of a wrong tag
  const char *unpickle;  // name of the module-level reconstruction function
};

// `__reduce__`: (unpickle, (type, tag, state)) when no object field is set and there is no
// non-empty instance dictionary, else (unpickle, (type, tag, None), state) so that the pickler
// calls `__setstate__`; a non-empty instance dictionary is appended to the state.
inline PyObject *reduce_object(PyObject *self, const PickleFormat &fmt,
                               PyObject *module_globals) noexcept {
  Ref state = Ref::steal(PyTuple_New(fmt.count));
  if (!state) return nullptr;
  bool any_object = false;
  for (int i = 0; i < fmt.count; ++i) {
    const Field &f = fmt.sorted[i];
    // A search pickled or copied while it runs holds its collaborators, not the loop's proxies.
    PyObject *v = is_object_kind(f.kind) ? Py_NewRef(collaborator_of(slot<PyObject *>(self, f)))
                                         : get_field(self, f);
    if (!v) return nullptr;
    if (is_object_kind(f.kind) && v != Py_None) any_object = true;
    PyTuple_SET_ITEM(state.get(), i, v);
  }
  Ref dict;
  if (get_optional_attr(self, "__dict__", dict) < 0) return nullptr;
  bool use_setstate = any_object;
  if (dict && dict.get() != Py_None) {
    int truth = PyObject_IsTrue(dict.get());
    if (truth < 0) return nullptr;
    if (truth) {
      Ref longer = Ref::steal(PyTuple_New(fmt.count + 1));
      if (!longer) return nullptr;
      for (int i = 0; i < fmt.count; ++i)
        PyTuple_SET_ITEM(longer.get(), i, Py_NewRef(PyTuple_GET_ITEM(state.get(), i)));
      PyTuple_SET_ITEM(longer.get(), fmt.count, dict.release());
      state = std::move(longer);
      use_setstate = true;
    }
  }
  Ref name = Ref::steal(PyUnicode_FromString(fmt.unpickle));
  if (!name) return nullptr;
  Ref func = lookup_global(module_globals, name.get());
  if (!func) return nullptr;
  Ref tag = Ref::steal(PyLong_FromLong(fmt.tags[0]));
  if (!tag) return nullptr;
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
  if (use_setstate) {
    Ref args = Ref::steal(PyTuple_Pack(3, type, tag.get(), Py_None));
    if (!args) return nullptr;
    return PyTuple_Pack(3, func.get(), args.get(), state.get());
  }
  Ref args = Ref::steal(PyTuple_Pack(3, type, tag.get(), state.get()));
  if (!args) return nullptr;
  return PyTuple_Pack(2, func.get(), args.get());
}

// Restores the fields from a state tuple, each converted like an assignment to it, in order;
// a failure leaves the fields before it restored. Item `count`, when present and true, is
// merged into the instance dictionary (AttributeError when the object has none).
inline int set_state(PyObject *self, const PickleFormat &fmt, PyObject *state) noexcept {
  if (state == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return -1;
  }
  Py_ssize_t size = PyTuple_GET_SIZE(state);
  if (size < fmt.count) {
    PyErr_Format(PyExc_ValueError,
                 "pickled state of a %.200s has %zd items, expected at least %d",
                 Py_TYPE(self)->tp_name, size, fmt.count);
    return -1;
  }
  for (int i = 0; i < fmt.count; ++i)
    if (assign_field(self, fmt.sorted[i], PyTuple_GET_ITEM(state, i)) < 0) return -1;
  if (size == fmt.count) return 0;
  PyObject *extra = PyTuple_GET_ITEM(state, fmt.count);
  int truth = PyObject_IsTrue(extra);
  if (truth <= 0) return truth;
  Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
  if (!dict) return -1;
  if (PyDict_CheckExact(dict.get())) return PyDict_Update(dict.get(), extra);
  // One argument, whatever it is: a "O" format would spread a tuple into several arguments.
  Ref update = Ref::steal(PyObject_GetAttrString(dict.get(), "update"));
  if (!update) return -1;
  Ref r = Ref::steal(PyObject_CallOneArg(update.get(), extra));
  return r ? 0 : -1;
}

// `__setstate__(self, __pyx_state)`: exactly a tuple.
inline PyObject *setstate_method(PyObject *self, PyObject *state, const PickleFormat &fmt) noexcept {
  if (state != Py_None && !PyTuple_CheckExact(state)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
    return nullptr;
  }
  if (set_state(self, fmt, state) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The same two methods as compiled code exposes them (`METH_FASTCALL | METH_KEYWORDS`): their
// names in messages are `__reduce_cython__` and `__setstate_cython__`, argument counts fail
// with "takes exactly N positional argument(s)", and the state may be given as `__pyx_state=`.
inline PyObject *reduce_call(PyObject *self, const PickleFormat &fmt, PyObject *module_globals,
                             PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
  static PyObject *no_names[1] = {};
  static const Params params{"__reduce_cython__", no_names, 0, 0, false};
  PyObject *unused[1];
  if (!parse_args(params, args, nargs, kwnames, unused))
    return nullptr;
  return reduce_object(self, fmt, module_globals);
}

inline PyObject *setstate_call(PyObject *self, const PickleFormat &fmt, PyObject *const *args,
                               Py_ssize_t nargs, PyObject *kwnames) noexcept {
  static const char *const cnames[] = {"__pyx_state"};
  static PyObject *names[1] = {};
  if (!intern_all(cnames, 1, names)) return nullptr;
  const Params params{"__setstate_cython__", names, 1, 0, false};
  PyObject *values[1];
  if (!parse_args(params, args, nargs, kwnames, values))
    return nullptr;
  return setstate_method(self, values[0], fmt);
}

// The reconstruction function's body, after argument parsing: checks the tag, creates the
// object with `cls.__new__(type)` (no `__init__`) and restores the state when there is one.
inline PyObject *unpickle_object(PyTypeObject *cls, PyObject *type, long tag, PyObject *state,
                                 const PickleFormat &fmt) noexcept {
  if (tag != fmt.tags[0] && tag != fmt.tags[1] && tag != fmt.tags[2]) {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    if (!pickle) return nullptr;
    Ref error = Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError"));
    if (!error) return nullptr;
    PyErr_Format(error.get(), "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))",
                 static_cast<unsigned>(tag & 0xffffffffL), static_cast<unsigned>(fmt.tags[0]),
                 static_cast<unsigned>(fmt.tags[1]), static_cast<unsigned>(fmt.tags[2]),
                 fmt.names);
    return nullptr;
  }
  // `cls.__new__(type)` with exactly one argument: a tuple given as the type must be refused
  // by `__new__`, not spread into its arguments (as a "O" call format would do).
  Ref make = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(cls), "__new__"));
  if (!make) return nullptr;
  Ref result = Ref::steal(PyObject_CallOneArg(make.get(), type));
  if (!result) return nullptr;
  if (state != Py_None && set_state(result.get(), fmt, state) < 0) return nullptr;
  return result.release();
}

// The module-level reconstruction function `<unpickle>(__pyx_type, __pyx_checksum, __pyx_state)`:
// the tag converts to a 64-bit integer and the state must be a tuple or None, both checked
// before the tag is compared.
inline PyObject *unpickle_call(PyTypeObject *cls, const PickleFormat &fmt, PyObject *const *args,
                               Py_ssize_t nargs, PyObject *kwnames) noexcept {
  static const char *const cnames[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};
  static PyObject *names[3] = {};
  if (!intern_all(cnames, 3, names)) return nullptr;
  const Params params{fmt.unpickle, names, 3, 0, false};
  PyObject *values[3];
  if (!parse_args(params, args, nargs, kwnames, values))
    return nullptr;
  long tag = as_c_long(values[1]);
  if (tag == -1 && PyErr_Occurred()) return nullptr;
  PyObject *state = values[2];
  if (state != Py_None && !PyTuple_CheckExact(state)) {
    raise_arg_type("__pyx_state", &PyTuple_Type, state);
    return nullptr;
  }
  return unpickle_object(cls, values[0], tag, state, fmt);
}

}  // namespace tw
