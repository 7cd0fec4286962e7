// The slots of a static extension class laid out as compiled extension code lays one out: the
// object header, the pointer to the class's table of native operations, then the fields of a
// field table. Allocation stores the table and makes every object field None; deallocation
// runs a pending finalizer first; traversal and clearing cover the object fields.
#pragma once

#include "cyfields.hpp"

namespace tw {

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
    Py_TRASHCAN_BEGIN(o, tp_dealloc)
    release_fields(o, Fields, Count);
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
