// The slots of a static extension class laid out as compiled extension code lays one out: the
// object header, the pointer to the class's table of native operations, then the fields of a
// field table. Allocation stores the table and makes every object field None; deallocation
// runs a pending finalizer first; traversal and clearing cover the object fields.
#pragma once

#include "cyfields.hpp"
#include "cymodule.hpp"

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

// The pickling methods of a class, as compiled code makes them: `__reduce__` and `__setstate__`
// (named `__reduce_cython__` and `__setstate_cython__` in messages) and the module-level
// reconstruction function. `Traits` gives `format` (the PickleFormat), `type()` (the class the
// reconstruction function creates), `globals()` (where `__reduce__` finds that function) and
// the names of the three for traceback entries (`reduce_qualname`, `setstate_qualname`,
// `unpickle_qualname`).
template <class Traits>
struct PickleMethods {
  static PyObject *reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *r = reduce_call(self, Traits::format, Traits::globals(), args, nargs, kwnames);
    if (!r) add_traceback(Traits::reduce_qualname, __FILE__, __LINE__);
    return r;
  }
  static PyObject *setstate(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    PyObject *r = setstate_call(self, Traits::format, args, nargs, kwnames);
    if (!r) add_traceback(Traits::setstate_qualname, __FILE__, __LINE__);
    return r;
  }
  static PyObject *unpickle(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    PyObject *r = unpickle_call(Traits::type(), Traits::format, args, nargs, kwnames);
    if (!r) add_traceback(Traits::unpickle_qualname, __FILE__, __LINE__);
    return r;
  }

  static PyCFunction fastcall(PyObject *(*f)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
  }
  static inline PyMethodDef methods[2] = {
      {"__reduce_cython__", fastcall(reduce), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"__setstate_cython__", fastcall(setstate), METH_FASTCALL | METH_KEYWORDS, nullptr},
  };
  static inline PyMethodDef unpickle_def = {Traits::format.unpickle, fastcall(unpickle),
                                            METH_FASTCALL | METH_KEYWORDS, nullptr};

  // Puts `__reduce__` and `__setstate__` into the ready class's dictionary.
  static int install(PyTypeObject *type) noexcept {
    const MethodEntry entries[] = {{&methods[0], "__reduce__"}, {&methods[1], "__setstate__"}};
    return add_methods(type, entries, 2);
  }
};

}  // namespace tw
