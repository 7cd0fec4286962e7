// One definition per native operation gives its three faces:
//   * the table entry `entry(self, args..., skip_dispatch[, opt])`: the override check with its
//     dict-version cache, then the body (or the Python override and the conversion of its
//     result back to the entry's C type);
//   * the Python method (`METH_FASTCALL | METH_KEYWORDS`): argument parsing with the messages of
//     compiled extension code, then the body with the override check skipped;
//   * its `PyMethodDef`, whose C function is what the override check compares against.
//
// An operation is described by a struct with `name`, `qualname` (for traceback entries),
// `arg_names` and a static `body`. Example:
//
//   struct PuctScoreOp {
//     static constexpr const char *name = "_puct_score";
//     static constexpr const char *qualname = "pkg.mod.Class._puct_score";
//     static constexpr const char *arg_names[] = {"node"};
//     static float body(BaseMCTSObject *self, NodeObject *node);
//   };
//   using PuctScore = Cpdef<PuctScoreOp, FloatResult(BaseMCTSObject *, NodeArg)>;
//
// A body reports failure as every native operation does (Failed, with an exception set); the
// body of a void operation returns Status. Bodies may use C++ containers: a C++ exception
// becomes a Python exception here, at the boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "mcts_layout.hpp"
#include "pyref.hpp"

namespace tw {

// ---------------------------------------------------------------- argument parsing

struct Params {
  const char *func;    // the name in messages, e.g. "_expand"
  PyObject **names;    // interned parameter names, required ones first
  int nreq;            // required parameters
  int nopt;            // optional parameters after them
  bool var_keywords;   // unknown keywords are accepted and ignored (**kwargs)
};

inline void raise_argtuple_invalid(const char *func, bool exact, Py_ssize_t num_min,
                                   Py_ssize_t num_max, Py_ssize_t found) noexcept {
  Py_ssize_t expected = found < num_min ? num_min : num_max;
  const char *more_or_less = exact ? "exactly" : (found < num_min ? "at least" : "at most");
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               func, more_or_less, expected, expected == 1 ? "" : "s", found);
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

inline void raise_arg_type(const char *argname, PyTypeObject *expected, PyObject *got) noexcept {
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", argname,
               expected->tp_name, Py_TYPE(got)->tp_name);
}

// `return TW_REFUSE_NONE("node", kName);`: the TypeError of a wrong argument type for a node
// argument that is None, where the operation needs a node.
#define TW_REFUSE_NONE(argname, funcname) \
  (::tw::raise_arg_type((argname), ::tw::node_type, Py_None), TW_FAIL(funcname))

// ---------------------------------------------------------------- argument kinds
// `check` validates a Python argument (type test with the argument's name) and yields the C
// value; `to_py` boxes a C value for a call of a Python override (a new reference).

struct NodeArg {
  using c_type = NodeObject *;
  static bool check(PyObject *v, const char *argname, c_type &out) noexcept {
    if (v != Py_None && !is_node(v)) {
      raise_arg_type(argname, node_type, v);
      return false;
    }
    out = as_node(v);
    return true;
  }
  static Ref to_py(c_type v) noexcept { return Ref::borrow(v); }
};

struct ListArg {
  using c_type = PyObject *;
  static bool check(PyObject *v, const char *argname, c_type &out) noexcept {
    if (v != Py_None && !PyList_CheckExact(v)) {
      raise_arg_type(argname, &PyList_Type, v);
      return false;
    }
    out = v;
    return true;
  }
  static Ref to_py(c_type v) noexcept { return Ref::borrow(v); }
};

struct ObjectArg {
  using c_type = PyObject *;
  static bool check(PyObject *v, const char *, c_type &out) noexcept {
    out = v;
    return true;
  }
  static Ref to_py(c_type v) noexcept { return Ref::borrow(v); }
};

struct IntArg {
  using c_type = int;
  static bool check(PyObject *v, const char *, c_type &out) noexcept {
    out = as_c_int(v);
    return !(out == -1 && PyErr_Occurred());
  }
  static Ref to_py(c_type v) noexcept { return Ref::steal(PyLong_FromLong(v)); }
};

struct FloatArg {
  using c_type = float;
  static bool check(PyObject *v, const char *, c_type &out) noexcept {
    out = as_float(v);
    return !(out == -1.0f && PyErr_Occurred());
  }
  static Ref to_py(c_type v) noexcept { return Ref::steal(PyFloat_FromDouble(v)); }
};

// ---------------------------------------------------------------- result kinds
// `from_py` converts what a Python override returned (borrowed) to the entry's C result;
// `to_py` turns a body's result into the Python method's result (NULL when the body failed).

struct FloatResult {
  using c_type = float;
  using body_type = float;
  static bool from_py(PyObject *r, c_type &out) noexcept {
    out = as_float(r);
    return !(out == -1.0f && PyErr_Occurred());
  }
  static PyObject *to_py(body_type v) noexcept {
    return PyErr_Occurred() ? nullptr : PyFloat_FromDouble(v);
  }
};

struct IntResult {
  using c_type = int;
  using body_type = int;
  static bool from_py(PyObject *r, c_type &out) noexcept {
    out = as_c_int(r);
    return !(out == -1 && PyErr_Occurred());
  }
  static PyObject *to_py(body_type v) noexcept {
    return PyErr_Occurred() ? nullptr : PyLong_FromLong(v);
  }
};

struct BoolResult {
  using c_type = int;
  using body_type = int;
  static bool from_py(PyObject *r, c_type &out) noexcept {
    out = as_bool(r);
    return out >= 0;
  }
  static PyObject *to_py(body_type v) noexcept {
    return PyErr_Occurred() ? nullptr : PyBool_FromLong(v);
  }
};

struct VoidResult {
  using c_type = void;
  using body_type = Status;
  static PyObject *to_py(body_type s) noexcept { return s.ok ? Py_NewRef(Py_None) : nullptr; }
};

struct NodeResult {
  using c_type = NodeObject *;
  using body_type = NodeObject *;
  static bool from_py(PyObject *r, c_type &out) noexcept {
    if (!check_instance_or_none(r, node_type)) return false;
    out = as_node(Py_NewRef(r));
    return true;
  }
  static PyObject *to_py(body_type v) noexcept { return as_object(v); }
};

struct ListResult {
  using c_type = PyObject *;
  using body_type = PyObject *;
  static bool from_py(PyObject *r, c_type &out) noexcept {
    if (!check_exact_or_none(r, &PyList_Type)) return false;
    out = Py_NewRef(r);
    return true;
  }
  static PyObject *to_py(body_type v) noexcept { return v; }
};

struct ObjectResult {
  using c_type = PyObject *;
  using body_type = PyObject *;
  static bool from_py(PyObject *r, c_type &out) noexcept {
    out = Py_NewRef(r);
    return true;
  }
  static PyObject *to_py(body_type v) noexcept { return v; }
};

// ---------------------------------------------------------------- the override check

// Version tags of the class's dictionary and of the instance's dictionary as they were at the
// last lookup that found the class's own method. One pair per operation, for all instances.
struct DispatchCache {
  uint64_t tp_ver = UINT64_MAX;
  uint64_t obj_ver = UINT64_MAX;
};

inline uint64_t type_dict_version(PyObject *self) noexcept {
  PyObject *d = Py_TYPE(self)->tp_dict;
  return d ? reinterpret_cast<PyDictObject *>(d)->ma_version_tag : 0;
}

// The version tag of the instance's dictionary, or 0 when it has none. For a Python subclass
// the dictionary is managed by the interpreter and asking for it makes it exist.
inline uint64_t object_dict_version(PyObject *self) noexcept {
  Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
  if (offset == 0) return 0;
  PyObject **dictptr = offset > 0 ? reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) +
                                                                   offset)
                                  : _PyObject_GetDictPtr(self);
  return (dictptr && *dictptr) ? reinterpret_cast<PyDictObject *>(*dictptr)->ma_version_tag : 0;
}

// Finds a Python-level replacement of an operation. Returns 1 and the attribute in `out` when
// `getattr(self, name)` is anything but the class's own method `own`; 0 when there is none
// (or the check does not apply to this class); -1 on error.
inline int find_override(PyObject *self, PyObject *name, PyCFunction own, DispatchCache &cache,
                         Ref &out) noexcept {
  PyTypeObject *tp = Py_TYPE(self);
  if (tp->tp_dictoffset == 0 && !(tp->tp_flags & (Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_HEAPTYPE)))
    return 0;
  if (tp->tp_dict && cache.tp_ver == type_dict_version(self) &&
      cache.obj_ver == object_dict_version(self))
    return 0;
  const uint64_t guard = type_dict_version(self);
  Ref f = Ref::steal(tp->tp_getattro ? tp->tp_getattro(self, name) : PyObject_GetAttr(self, name));
  if (!f) return -1;
  if (PyCFunction_Check(f.get()) && PyCFunction_GET_FUNCTION(f.get()) == own) {
    cache.tp_ver = type_dict_version(self);
    cache.obj_ver = object_dict_version(self);
    if (guard != cache.tp_ver) cache.tp_ver = cache.obj_ver = UINT64_MAX;
    return 0;
  }
  out = std::move(f);
  return 1;
}

// Runs `f`, turning a C++ exception into a Python one and the enclosing failure value.
template <class F>
inline auto guarded(F &&f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
  return Failed{};
}

// ---------------------------------------------------------------- the generic operation

template <class Kind, class Struct>
struct Optional {
  using kind = Kind;
  using opt_struct = Struct;
};

template <class Op, class R, class Self, class Opt, class... A>
struct CpdefBase {
  using Ret = typename R::c_type;
  using BodyRet = typename R::body_type;
  static constexpr int nreq = sizeof...(A);
  static constexpr int nopt = std::is_void_v<Opt> ? 0 : 1;
  static constexpr int nargs = nreq + nopt;

  static inline PyObject *name = nullptr;
  static inline PyObject *arg_names[nargs > 0 ? nargs : 1] = {};
  static inline Params params{Op::name, arg_names, nreq, nopt, false};

  // Interns the names; called once at module load.
  static bool prepare() noexcept {
    if (!name && !(name = PyUnicode_InternFromString(Op::name))) return false;
    if constexpr (nargs > 0) return intern_all(Op::arg_names, nargs, arg_names);
    return true;
  }

  // Calls a Python override with the arguments boxed, and converts its result back.
  template <class... Boxed>
  static BodyRet call_override(PyObject *f, Boxed &&...boxed) noexcept {
    if ((!boxed || ...)) return TW_FAIL(Op::qualname);
    PyObject *argv[] = {nullptr, boxed.get()...};
    Ref r = Ref::steal(PyObject_Vectorcall(
        f, argv + 1, sizeof...(Boxed) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) return TW_FAIL(Op::qualname);
    if constexpr (std::is_void_v<Ret>) {
      return kOk;
    } else {
      Ret out;
      if (!R::from_py(r.get(), out)) return TW_FAIL(Op::qualname);
      return out;
    }
  }

  // A table entry: the override check, then the override or the body.
  template <class CallBody, class... Boxers>
  static BodyRet dispatch(Self *self, PyCFunction own, CallBody &&call_body,
                          Boxers &&...box) noexcept {
    static DispatchCache cache;
    Ref f;
    switch (find_override(as_object(self), name, own, cache, f)) {
      case -1:
        return TW_FAIL(Op::qualname);
      case 1:
        return call_override(f.get(), box()...);
    }
    return guarded(call_body);
  }

  static Ret finish(BodyRet v) noexcept {
    if constexpr (std::is_void_v<Ret>) {
      (void)v;
    } else {
      return v;
    }
  }

  // The Python method: converts the parsed arguments and runs the body.
  template <std::size_t... I, class Call>
  static PyObject *run_method(PyObject *self, PyObject *const *values, std::index_sequence<I...>,
                              Call &&call) noexcept {
    std::tuple<typename A::c_type...> c{};
    if (!(A::check(values[I], Op::arg_names[I], std::get<I>(c)) && ...))
      return TW_FAIL(Op::qualname);
    (void)values;
    return R::to_py(
        guarded([&] { return call(reinterpret_cast<Self *>(self), std::get<I>(c)...); }));
  }
};

template <class Op, class Sig, class Opt = void>
struct Cpdef;

// An operation without optional arguments.
template <class Op, class R, class Self, class... A>
struct Cpdef<Op, R(Self *, A...), void> : CpdefBase<Op, R, Self, void, A...> {
  using B = CpdefBase<Op, R, Self, void, A...>;

  static typename B::Ret entry(Self *self, typename A::c_type... a, int skip_dispatch) noexcept {
    auto body = [&]() { return Op::body(self, a...); };
    if (skip_dispatch) return B::finish(guarded(body));
    return B::finish(B::dispatch(self, own(), body, [&]() { return A::to_py(a); }...));
  }

  static PyObject *method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *values[B::nargs > 0 ? B::nargs : 1];
    if (!parse_args(B::params, args, nargs, kwnames, values)) return TW_FAIL(Op::qualname);
    return B::run_method(self, values, std::index_sequence_for<A...>{},
                         [](Self *s, typename A::c_type... a) { return Op::body(s, a...); });
  }

  static PyCFunction own() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method));
  }
  static inline PyMethodDef def{Op::name, own(), METH_FASTCALL | METH_KEYWORDS, nullptr};
};

// An operation whose last parameter is optional: the entry takes the optional-argument struct
// after skip_dispatch and reads the value only when `n >= 1`; `Op::default_value()` otherwise.
// A Python override always receives the value, given or default.
template <class Op, class R, class Self, class Kind, class Struct, class... A>
struct Cpdef<Op, R(Self *, A...), Optional<Kind, Struct>>
    : CpdefBase<Op, R, Self, Optional<Kind, Struct>, A...> {
  using B = CpdefBase<Op, R, Self, Optional<Kind, Struct>, A...>;
  using OptC = typename Kind::c_type;

  static typename B::Ret entry(Self *self, typename A::c_type... a, int skip_dispatch,
                               Struct *opt) noexcept {
    OptC value = Op::default_value();
    if (opt && opt->n >= 1) {
      auto &[n, given] = *opt;
      (void)n;
      value = given;
    }
    auto body = [&]() { return Op::body(self, a..., value); };
    if (skip_dispatch) return B::finish(guarded(body));
    return B::finish(B::dispatch(self, own(), body, [&]() { return A::to_py(a); }...,
                                 [&]() { return Kind::to_py(value); }));
  }

  static PyObject *method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *values[B::nargs];
    if (!parse_args(B::params, args, nargs, kwnames, values)) return TW_FAIL(Op::qualname);
    OptC value = Op::default_value();
    if (PyObject *given = values[B::nreq]) {
      if (!Kind::check(given, Op::arg_names[B::nreq], value)) return TW_FAIL(Op::qualname);
    }
    return B::run_method(self, values, std::index_sequence_for<A...>{},
                         [value](Self *s, typename A::c_type... a) {
                           return Op::body(s, a..., value);
                         });
  }

  static PyCFunction own() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method));
  }
  static inline PyMethodDef def{Op::name, own(), METH_FASTCALL | METH_KEYWORDS, nullptr};
};

}  // namespace tw
