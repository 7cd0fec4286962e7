// References to Python objects, with their ownership in the type.
//
// The rules, stated once:
//   * `Ref` owns exactly one strong reference. It releases it when destroyed, moves but never
//     copies, and `release()` hands the reference to the caller (to return a new reference).
//   * A raw `PyObject *` parameter is borrowed. A raw `PyObject *` result is a new reference
//     (NULL with an exception set on failure) unless the function's comment says "borrowed".
//   * Anything held across a call into Python code (which may drop the container that held it)
//     is held by a `Ref`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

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

// An object's address as a hash of `bits` bits (Fibonacci hashing: objects are aligned, so the
// low bits of an address carry nothing, and the multiplication spreads the rest).
inline size_t address_hash(const void *p, int bits) noexcept {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >>
                             (64 - bits));
}

}  // namespace tw
