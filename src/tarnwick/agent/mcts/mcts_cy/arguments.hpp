// Binding the arguments of a call to a method's parameters, with the messages compiled
// extension code raises for wrong counts and unknown or repeated keywords.
#pragma once

#include "refs.hpp"

namespace tw {

struct Params {
  const char *func;   // the name in messages, e.g. "_expand"
  PyObject **names;   // interned parameter names, required ones first
  int nreq;           // required parameters
  int nopt;           // optional parameters after them
  bool var_keywords;  // unknown keywords are accepted and ignored (**kwargs)
};

inline void raise_argtuple_invalid(const char *func, bool exact, Py_ssize_t num_min,
                                   Py_ssize_t num_max, Py_ssize_t found) noexcept {
  Py_ssize_t expected = found < num_min ? num_min : num_max;
  const char *more_or_less = exact ? "exactly" : (found < num_min ? "at least" : "at most");
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", func,
               more_or_less, expected, expected == 1 ? "" : "s", found);
}

inline bool same_name(PyObject *a, PyObject *b) noexcept {
  return a == b || (PyUnicode_Check(a) && PyUnicode_Compare(a, b) == 0);
}

// Binds vectorcall arguments to the parameters of `params`: `values[i]` receives a borrowed
// reference, or NULL when parameter i was not given. Raises TypeError as compiled code does:
// too many positional arguments first, then every keyword (one that repeats a positional
// argument, then one that names no parameter), and only then a missing required argument,
// counted as the number of parameters bound before it.
inline bool parse_args(const Params &params, PyObject *const *args, Py_ssize_t nargs,
                       PyObject *kwnames, PyObject **values) noexcept {
  const int npos = params.nreq + params.nopt;
  const bool exact = params.nopt == 0;
  if (nargs > npos) {
    raise_argtuple_invalid(params.func, exact, params.nreq, npos, nargs);
    return false;
  }
  for (int i = 0; i < npos; ++i) values[i] = i < nargs ? args[i] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject *key = PyTuple_GET_ITEM(kwnames, j);
    int index = -1;
    for (int i = 0; i < npos && index < 0; ++i)
      if (same_name(key, params.names[i])) index = i;
    if (index < 0) {
      if (params.var_keywords) continue;
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params.func,
                   key);
      return false;
    }
    if (index < nargs) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   params.func, key);
      return false;
    }
    values[index] = args[nargs + j];
  }
  for (int i = 0; i < params.nreq; ++i)
    if (i >= nargs && !values[i]) {
      raise_argtuple_invalid(params.func, exact, params.nreq, npos, i);
      return false;
    }
  return true;
}

// The same for an `(args, kwargs)` call, as a type's `__init__` receives it.
inline bool parse_tuple_args(const Params &params, PyObject *args, PyObject *kwds,
                             PyObject **values) noexcept {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  PyObject *const *positional = &PyTuple_GET_ITEM(args, 0);
  if (!kwds || PyDict_GET_SIZE(kwds) == 0)
    return parse_args(params, positional, nargs, nullptr, values);
  // Lay the arguments out as a vectorcall would: positional values, then keyword values,
  // with the keyword names in a tuple. The values stay owned by `args` and `kwds`.
  const Py_ssize_t nkw = PyDict_GET_SIZE(kwds);
  Ref kwnames = Ref::steal(PyTuple_New(nkw));
  PyObject **flat = PyMem_New(PyObject *, nargs + nkw);
  if (!kwnames || !flat) {
    PyMem_Free(flat);
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = positional[i];
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    PyTuple_SET_ITEM(kwnames.get(), k, Py_NewRef(key));
    flat[nargs + k++] = value;
  }
  bool ok = parse_args(params, flat, nargs, kwnames.get(), values);
  PyMem_Free(flat);
  return ok;
}

// Interns `count` names into `out`; false with an exception on failure.
inline bool intern_all(const char *const *names, int count, PyObject **out) noexcept {
  for (int i = 0; i < count; ++i)
    if (!out[i] && !(out[i] = PyUnicode_InternFromString(names[i]))) return false;
  return true;
}

}  // namespace tw
