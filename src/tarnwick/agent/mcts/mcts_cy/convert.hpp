// Conversions between Python numbers and the C numbers of the search fields, with the messages
// and rounding of compiled extension code.
#pragma once

#include <climits>

#include "refs.hpp"

namespace tw {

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
inline float as_float(PyObject *x) noexcept {
  return static_cast<float>(as_double(x));
}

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

}  // namespace tw
