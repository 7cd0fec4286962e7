// The fast paths that read CPython's private API. This is the only file that touches it: the
// interpreter internals the rest of the code relies on (version tags of dicts and types, the
// type attribute cache, the instance dict pointer, the monotonic clock) are named here once,
// with the reasoning that makes each use safe.
//
// Version tags: the interpreter gives a dict a new `ma_version_tag` on every change, and a type
// a new `tp_version_tag` on every change to it or its bases (0 when it has none); tags are
// never reused. An answer remembered with the tag it was computed under is still right while
// the tag is the same.
#pragma once

#include <cstdint>

#include "refs.hpp"

namespace tw {

// What the type's method resolution order gives for `name`, without the instance and without
// a reference (borrowed; NULL when absent, never an error). Gives the type a version tag.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) noexcept {
  return _PyType_Lookup(type, name);
}

// Seconds on the clock that `time.monotonic()` reads.
inline double monotonic_seconds() noexcept {
  return _PyTime_AsSecondsDouble(_PyTime_GetMonotonicClock());
}

inline uint64_t dict_version(PyObject *dict) noexcept {
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

// The version tag of the type's dict (0 when it has none).
inline uint64_t type_dict_version(PyTypeObject *type) noexcept {
  return type->tp_dict ? dict_version(type->tp_dict) : 0;
}

// The version tag of an instance's dict, or 0 when it has none. For a Python subclass the dict
// is managed by the interpreter, and asking for it makes it exist.
inline uint64_t instance_dict_version(PyObject *self) noexcept {
  const Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
  if (offset == 0) return 0;
  PyObject **slot = offset > 0
                        ? reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset)
                        : _PyObject_GetDictPtr(self);
  return (slot && *slot) ? dict_version(*slot) : 0;
}

// The type's version tag when it has a valid one, else 0 (which no cache entry matches).
inline unsigned int type_version(PyTypeObject *type) noexcept {
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// A direct-mapped cache of answers about key objects, each kept with the version tag it was
// computed under; an entry answers only while its tag is the key's current tag.
template <class Key, class Tag, class Value, int Bits = 6>
class TagCache {
 public:
  const Value *find(const Key *key, Tag tag) const noexcept {
    const Entry &e = entries_[address_hash(key, Bits)];
    return tag != 0 && e.key == key && e.tag == tag ? &e.value : nullptr;
  }
  void store(const Key *key, Tag tag, const Value &value) noexcept {
    entries_[address_hash(key, Bits)] = Entry{key, tag, value};
  }

 private:
  struct Entry {
    const Key *key;
    Tag tag;
    Value value;
  };
  Entry entries_[1 << Bits] = {};
};

// A name looked up the way module-level code does: the module's globals, then the builtins;
// NameError when it is in neither. `name` must live as long as the module (an interned name it
// holds): a value found in the globals is remembered by the name's address with the dict's tag,
// and while the tag holds, the dict still holds the value, so the borrowed reference stays valid.
inline Ref lookup_global(PyObject *globals, PyObject *name) noexcept {
  struct Kept {
    PyObject *globals, *value;
  };
  static TagCache<PyObject, uint64_t, Kept> cache;
  const uint64_t tag = dict_version(globals);
  if (const Kept *k = cache.find(name, tag); k && k->globals == globals)
    return Ref::borrow(k->value);
  PyObject *v = PyDict_GetItemWithError(globals, name);
  if (v) {
    cache.store(name, tag, Kept{globals, v});
    return Ref::borrow(v);
  }
  if (PyErr_Occurred()) return {};
  v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
  if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return Ref::borrow(v);
}

// Whether `obj.__class__` is certainly `type(obj)`: its type looks attributes up generically and
// resolves `__class__` to object's own descriptor (a data descriptor, so the instance dict cannot
// override it). Then isinstance against a plain class is the subtype test alone, and the
// `__class__` lookup that isinstance makes after a failed subtype test can be skipped.
inline bool class_is_type(PyTypeObject *tp) noexcept {
  static TagCache<PyTypeObject, unsigned int, bool> cache;
  static PyObject *name = nullptr, *object_class = nullptr;
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  if (const bool *plain = cache.find(tp, type_version(tp))) return *plain;
  if (!name) {
    if (!(name = PyUnicode_InternFromString("__class__"))) {
      PyErr_Clear();
      return false;
    }
    object_class = type_lookup(&PyBaseObject_Type, name);
  }
  PyObject *descr = type_lookup(tp, name);  // assigns a version tag
  const bool plain = descr != nullptr && descr == object_class;
  cache.store(tp, type_version(tp), plain);
  return plain;
}

// `getattr(obj, name)` for a name that may resolve to a getset descriptor: a data descriptor,
// so generic lookup always calls its getter, which is then called directly. Other types, and
// names that resolve otherwise, take the ordinary lookup. One cache per name.
class GetsetAttribute {
 public:
  PyObject *get(PyObject *obj, PyObject *name) noexcept {
    PyTypeObject *tp = Py_TYPE(obj);
    if (PyGetSetDef *const *gs = cache_.find(tp, type_version(tp)))
      return (*gs)->get(obj, (*gs)->closure);
    PyObject *value = PyObject_GetAttr(obj, name);
    if (value && tp->tp_getattro == PyObject_GenericGetAttr) {
      PyObject *descr = type_lookup(tp, name);
      if (descr && Py_IS_TYPE(descr, &PyGetSetDescr_Type)) {
        PyGetSetDef *gs = reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset;
        if (gs->get) cache_.store(tp, type_version(tp), gs);
      }
    }
    return value;
  }

 private:
  TagCache<PyTypeObject, unsigned int, PyGetSetDef *, 3> cache_;
};

}  // namespace tw
