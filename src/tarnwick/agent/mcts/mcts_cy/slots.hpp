// Typed fields of an extension object, laid out as compiled extension code lays them out
// (object header, table pointer, fields), and the type slots built from a table of them: the
// public attribute descriptors (get, typed set, delete), allocation, deallocation, and the
// collector's traversal and clearing of the object fields.
#pragma once

#include <array>
#include <cstddef>

#include "convert.hpp"
#include "errors.hpp"
#include "mcts_layout.hpp"

namespace tw {

enum class FieldKind { Object, Dict, List, Node, Int, Float, Double, Bool };

struct Field {
  const char *name;
  Py_ssize_t offset;
  FieldKind kind;
};

inline bool is_object_kind(FieldKind k) noexcept {
  return k == FieldKind::Object || k == FieldKind::Dict || k == FieldKind::List ||
         k == FieldKind::Node;
}

template <class T>
inline T &slot(PyObject *self, const Field &f) noexcept {
  return *reinterpret_cast<T *>(reinterpret_cast<char *>(self) + f.offset);
}

// The field's value as a Python object (a new reference; numbers are boxed, floats widened).
inline PyObject *get_field(PyObject *self, const Field &f) noexcept {
  switch (f.kind) {
    case FieldKind::Int:
      return PyLong_FromLong(slot<int>(self, f));
    case FieldKind::Float:
      return PyFloat_FromDouble(slot<float>(self, f));
    case FieldKind::Double:
      return PyFloat_FromDouble(slot<double>(self, f));
    case FieldKind::Bool:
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
    case FieldKind::Int: {
      int v = as_c_int(value);
      if (v == -1 && PyErr_Occurred()) return -1;
      slot<int>(self, f) = v;
      return 0;
    }
    case FieldKind::Float: {
      float v = as_float(value);
      if (v == -1.0f && PyErr_Occurred()) return -1;
      slot<float>(self, f) = v;
      return 0;
    }
    case FieldKind::Double: {
      double v = as_double(value);
      if (v == -1.0 && PyErr_Occurred()) return -1;
      slot<double>(self, f) = v;
      return 0;
    }
    case FieldKind::Bool: {
      int v = as_bool(value);
      if (v < 0) return -1;
      slot<int>(self, f) = v;
      return 0;
    }
    case FieldKind::Dict:
      if (!check_exact_or_none(value, &PyDict_Type)) return -1;
      break;
    case FieldKind::List:
      if (!check_exact_or_none(value, &PyList_Type)) return -1;
      break;
    case FieldKind::Node:
      if (!check_instance_or_none(value, node_type)) return -1;
      break;
    case FieldKind::Object:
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

// The attribute descriptors of a field table, then `extra` ones, then the terminator.
template <size_t N, size_t E = 0>
constexpr std::array<PyGetSetDef, N + E + 1> getset_table(const Field (&fields)[N],
                                                          std::array<PyGetSetDef, E> extra = {}) {
  std::array<PyGetSetDef, N + E + 1> out{};
  for (size_t i = 0; i < N; ++i)
    out[i] = PyGetSetDef{fields[i].name, field_getter, field_setter, nullptr,
                         const_cast<Field *>(&fields[i])};
  for (size_t i = 0; i < E; ++i) out[N + i] = extra[i];
  return out;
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

// ---- the slots of a class laid out from a field table ----

template <const Field *Fields, int Count, class Table, Table *OwnTable>
struct FieldSlots {
  static PyObject *tp_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    PyObject *o;
    if (!(type->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
      o = type->tp_alloc(type, 0);
    } else {
      Ref empty = Ref::steal(PyTuple_New(0));
      o = empty ? PyBaseObject_Type.tp_new(type, empty.get(), nullptr) : nullptr;
    }
    if (!o) return nullptr;
    *reinterpret_cast<Table **>(reinterpret_cast<char *>(o) + sizeof(PyObject)) = OwnTable;
    init_fields(o, Fields, Count);
    return o;
  }

  static void tp_dealloc(PyObject *o) noexcept {
    if (Py_TYPE(o)->tp_finalize && !PyObject_GC_IsFinalized(o) &&
        Py_TYPE(o)->tp_dealloc == tp_dealloc) {
      if (PyObject_CallFinalizerFromDealloc(o)) return;  // resurrected
    }
    PyObject_GC_UnTrack(o);
    // A long chain of objects is freed one link at a time, not by recursion as deep as it.
    Py_TRASHCAN_BEGIN(o, tp_dealloc) release_fields(o, Fields, Count);
    Py_TYPE(o)->tp_free(o);
    Py_TRASHCAN_END
  }

  static int tp_traverse(PyObject *o, visitproc visit, void *arg) noexcept {
    return traverse_fields(o, Fields, Count, visit, arg);
  }

  static int tp_clear(PyObject *o) noexcept {
    clear_fields(o, Fields, Count);
    return 0;
  }

  static void install(PyTypeObject &t) noexcept {
    t.tp_new = tp_new;
    t.tp_dealloc = tp_dealloc;
    t.tp_traverse = tp_traverse;
    t.tp_clear = tp_clear;
  }
};

}  // namespace tw
