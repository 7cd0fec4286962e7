// Reference ownership, failure reporting and value conversions shared by both modules.
//
// Ownership rules, stated once:
//   * `Ref` owns exactly one strong reference. It releases it when destroyed, moves but never
//     copies, and `release()` hands the reference to the caller (to return a new reference).
//   * A raw `PyObject *` parameter is borrowed. A raw `PyObject *` result is a new reference
//     (NULL with an exception set on failure) unless the function's comment says "borrowed".
//   * Anything held across a call into Python code (which may drop the container that held it)
//     is held by a `Ref`.
//
// Failure reporting: a function that fails sets a Python exception and returns its failure
// value (`Failed` converts to each of them); C++ exceptions never leave a slot or table entry.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <climits>
#include <cstdint>
#include <utility>

namespace tw {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref &operator=(Ref &&other) noexcept {
    PyObject *old = p_;
    p_ = other.p_;
    other.p_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (which may be NULL after a failed call).
  static Ref steal(PyObject *o) noexcept {
    Ref r;
    r.p_ = o;
    return r;
  }
  template <class T>
  static Ref steal(T *o) noexcept {
    return steal(reinterpret_cast<PyObject *>(o));
  }
  // Adds a reference of our own to a borrowed object.
  static Ref borrow(PyObject *o) noexcept {
    Py_XINCREF(o);
    return steal(o);
  }
  template <class T>
  static Ref borrow(T *o) noexcept {
    return borrow(reinterpret_cast<PyObject *>(o));
  }

  PyObject *get() const noexcept { return p_; }
  template <class T>
  T *as() const noexcept {
    return reinterpret_cast<T *>(p_);
  }
  PyObject *release() noexcept {
    PyObject *o = p_;
    p_ = nullptr;
    return o;
  }
  template <class T>
  T *release_as() noexcept {
    return reinterpret_cast<T *>(release());
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject *p_ = nullptr;
};

// Stores a new value (borrowed) into an object field, releasing the old one last: releasing
// may run arbitrary code, which must find the field already consistent.
inline void set_field(PyObject *&field, PyObject *value) noexcept {
  PyObject *old = field;
  Py_INCREF(value);
  field = value;
  Py_XDECREF(old);
}
template <class T>
inline void set_field(T *&field, PyObject *value) noexcept {
  set_field(reinterpret_cast<PyObject *&>(field), value);
}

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

// Sets a pending exception aside while clean-up code runs, and puts it back afterwards: the
// first error is the one reported. An error the clean-up raises itself stays pending only when
// none was set aside.
class ErrorStash {
 public:
  ErrorStash() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
  ErrorStash(const ErrorStash &) = delete;
  ErrorStash &operator=(const ErrorStash &) = delete;
  ~ErrorStash() {
    if (!type_) return;
    PyErr_Clear();
    PyErr_Restore(type_, value_, tb_);
  }

 private:
  PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// ---- traceback entries ----

// The globals that traceback frames of this library refer to (its module's dictionary).
inline PyObject *traceback_globals = nullptr;

// Adds a traceback entry naming `funcname` at `file`:`line` to the pending exception, the way
// a compiled extension reports where a native operation failed.
inline void add_traceback(const char *funcname, const char *file, int line) noexcept {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyCodeObject *code = PyCode_NewEmpty(file, funcname, line);
  PyObject *globals = traceback_globals;
  Ref own_globals;
  if (!globals) {
    own_globals = Ref::steal(PyDict_New());
    globals = own_globals.get();
  }
  PyFrameObject *frame = (code && globals) ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr)
                                           : nullptr;
  if (!frame) PyErr_Clear();  // keep the original error rather than a failure to describe it
  PyErr_Restore(type, value, tb);
  if (frame) PyTraceBack_Here(frame);
  Py_XDECREF(frame);
  Py_XDECREF(code);
}

// `return TW_FAIL(kName);` inside an operation: adds the traceback entry for this source line
// and returns the enclosing function's failure value.
#define TW_FAIL(funcname) (::tw::add_traceback((funcname), __FILE__, __LINE__), ::tw::Failed{})

// ---- conversions, with the messages of compiled extension code ----

// The object's integer conversion: an int itself, else what its __int__ gives (a float
// truncates toward zero). Borrowed from `x` or owned by `holder`; NULL with TypeError when the
// object has no integer conversion.
inline PyObject *integer_of(PyObject *x, Ref &holder) noexcept {
  if (PyLong_Check(x)) return x;
  PyNumberMethods *m = Py_TYPE(x)->tp_as_number;
  if (!m || !m->nb_int) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  holder = Ref::steal(m->nb_int(x));
  PyObject *r = holder.get();
  if (!r || PyLong_CheckExact(r)) return r;
  if (!PyLong_Check(r)) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r)->tp_name);
    return nullptr;
  }
  if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                       "__int__ returned non-int (type %.200s).  The ability to return an "
                       "instance of a strict subclass of int is deprecated, and may be removed "
                       "in a future version of Python.",
                       Py_TYPE(r)->tp_name) < 0)
    return nullptr;
  return r;
}

// A number as a 64-bit C long (OverflowError beyond); -1 with an exception on error.
inline long as_c_long(PyObject *x) noexcept {
  Ref holder;
  PyObject *i = integer_of(x, holder);
  return i ? PyLong_AsLong(i) : -1;
}

// A number as a C int: OverflowError "value too large to convert to int" outside 32 bits,
// however far outside.
inline int as_c_int(PyObject *x) noexcept {
  Ref holder;
  PyObject *i = integer_of(x, holder);
  if (!i) return -1;
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(i, &overflow);
  if (v == -1 && PyErr_Occurred()) return -1;
  if (overflow || v < INT_MIN || v > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return -1;
  }
  return static_cast<int>(v);
}

inline double as_double(PyObject *x) noexcept {
  return PyFloat_CheckExact(x) ? PyFloat_AS_DOUBLE(x) : PyFloat_AsDouble(x);
}
inline float as_float(PyObject *x) noexcept { return static_cast<float>(as_double(x)); }

// Truth value; -1 on error.
inline int as_bool(PyObject *x) noexcept {
  if (x == Py_True) return 1;
  if (x == Py_False || x == Py_None) return 0;
  return PyObject_IsTrue(x);
}

// Wrapping 32-bit sums: the counters are C ints, whose overflow must not be undefined.
inline int wrap_add(int a, int b) noexcept {
  return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b));
}

// ---- typed values ----

// A value taken as an instance of `type` (or None): TypeError "Cannot convert X to T".
inline bool check_instance_or_none(PyObject *o, PyTypeObject *type) noexcept {
  if (o == Py_None || PyObject_TypeCheck(o, type)) return true;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name,
               type->tp_name);
  return false;
}

// A value taken as exactly a built-in type (or None): TypeError "Expected T, got X".
inline bool check_exact_or_none(PyObject *o, PyTypeObject *type) noexcept {
  if (o == Py_None || Py_IS_TYPE(o, type)) return true;
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(o)->tp_name);
  return false;
}

inline void raise_none_attribute(const char *attr) noexcept {
  PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", attr);
}

// ---- names ----

// getattr(o, name, None), catching AttributeError only: 1 found, 0 missing, -1 error.
inline int get_optional_attr(PyObject *o, const char *name, Ref &out) noexcept {
  out = Ref::steal(PyObject_GetAttrString(o, name));
  if (out) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// Looks a name up the way module-level code does: the module's globals, then the builtins.
// NameError when it is in neither.
inline Ref lookup_global(PyObject *globals, PyObject *name) noexcept {
  PyObject *v = PyDict_GetItemWithError(globals, name);
  if (!v && !PyErr_Occurred()) {
    v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return Ref::borrow(v);
}

// The same for a name that lives as long as the module (an interned name it holds), remembering
// a value found in the globals with the dict's version tag, which any change to the dict bumps:
// while the tag holds, the dict still holds the value, so the borrowed reference stays valid.
inline Ref lookup_global_kept(PyObject *globals, PyObject *name) noexcept {
  struct Entry {
    PyObject *globals, *name, *value;
    uint64_t version;
  };
  static Entry cache[64];
  const uint64_t version = reinterpret_cast<PyDictObject *>(globals)->ma_version_tag;
  Entry &e = cache[(reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >> 58];
  if (e.name == name && e.globals == globals && e.version == version) return Ref::borrow(e.value);
  PyObject *v = PyDict_GetItemWithError(globals, name);
  if (v) {
    e = Entry{globals, name, v, version};
    return Ref::borrow(v);
  }
  if (PyErr_Occurred()) return {};
  return lookup_global(globals, name);
}

// Whether `obj.__class__` is certainly `type(obj)`: its type looks attributes up generically and
// resolves `__class__` to object's own descriptor (a data descriptor, so the instance dictionary
// cannot override it). Then isinstance against a plain class is the subtype test alone, and the
// `__class__` lookup that isinstance makes after a failed subtype test can be skipped. The answer
// is kept per type, while the type's version tag stays the same (tags are never reused).
inline bool class_is_type(PyTypeObject *tp) noexcept {
  struct Entry {
    PyTypeObject *type;
    unsigned int version;
    bool plain;
  };
  static Entry cache[64];
  static PyObject *name = nullptr, *object_class = nullptr;
  if (tp->tp_getattro != PyObject_GenericGetAttr) return false;
  Entry &e = cache[(reinterpret_cast<uintptr_t>(tp) * 0x9E3779B97F4A7C15ull) >> 58];
  if (e.type == tp && e.version != 0 && e.version == tp->tp_version_tag) return e.plain;
  if (!name) {
    if (!(name = PyUnicode_InternFromString("__class__"))) {
      PyErr_Clear();
      return false;
    }
    object_class = _PyType_Lookup(&PyBaseObject_Type, name);
  }
  PyObject *descr = _PyType_Lookup(tp, name);  // borrowed; assigns a version tag
  if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
  e = Entry{tp, tp->tp_version_tag, descr != nullptr && descr == object_class};
  return e.plain;
}

// isinstance(obj, <global name>); -1 on error. The class is held while the test runs, since
// __instancecheck__ may rebind the name.
inline int isinstance_global(PyObject *obj, PyObject *globals, PyObject *name) noexcept {
  Ref cls = lookup_global_kept(globals, name);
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
  return Ref::steal(PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_n));
}

}  // namespace tw
