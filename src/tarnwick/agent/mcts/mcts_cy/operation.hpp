// One definition per native operation gives its three faces:
//   * the table entry `entry(self, args..., skip_dispatch[, opt])`: the override check, then the
//     body, or the Python override with its result converted back to the entry's C type;
//   * the Python method (`METH_FASTCALL | METH_KEYWORDS`): argument parsing with the messages of
//     compiled extension code, then the body with the override check skipped;
//   * its `PyMethodDef`, whose docstring carries the text signature (for `help()` and
//     `inspect.signature`) and whose C function is what the override check compares against.
//
// An operation is described by a struct:
//
//   struct PuctScoreOp {
//     static constexpr const char *name = "_puct_score";
//     static constexpr const char *qualname = "pkg.mod.Class._puct_score";  // traceback entries
//     static constexpr const char *arg_names[] = {"node"};
//     static constexpr const char *doc = "The PUCT score of `node`.";
//     static float body(BaseMCTSObject *self, NodeObject *node);
//   };
//   using PuctScore = Operation<PuctScoreOp, FloatResult(BaseMCTSObject *, NodeArg)>;
//
// An operation whose last parameter is optional names its kind in `Optional<...>`, and the
// struct gives the default as `default_value()` and as text for the signature, `default_text`:
//
//   using AddVirtualLoss =
//       Operation<AddVirtualLossOp, VoidResult(BaseMCTSObject *, NodeArg), Optional<IntArg>>;
//
// The body receives the optional value like any other argument. It reports failure as every
// native operation does (Failed, with an exception set); the body of a void operation returns
// Status. Bodies may use C++ containers: a C++ exception becomes a Python exception here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <tuple>
#include <utility>

#include "arguments.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "mcts_layout.hpp"
#include "private_api.hpp"

namespace tw {

// ---------------------------------------------------------------- argument kinds
// `check` takes a Python argument (a type test naming the argument, or a number conversion)
// to its C value; `to_py` boxes a C value for a call of a Python override (a new reference).
// Numbers convert while the arguments are bound, before any type test, as in compiled code.

struct NodeArg {
  using c_type = NodeObject *;
  static constexpr bool is_number = false;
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
  static constexpr bool is_number = false;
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
  static constexpr bool is_number = false;
  static bool check(PyObject *v, const char *, c_type &out) noexcept {
    out = v;
    return true;
  }
  static Ref to_py(c_type v) noexcept { return Ref::borrow(v); }
};

struct IntArg {
  using c_type = int;
  static constexpr bool is_number = true;
  static bool check(PyObject *v, const char *, c_type &out) noexcept {
    out = as_c_int(v);
    return !(out == -1 && PyErr_Occurred());
  }
  static Ref to_py(c_type v) noexcept { return Ref::steal(PyLong_FromLong(v)); }
};

struct FloatArg {
  using c_type = float;
  static constexpr bool is_number = true;
  static bool check(PyObject *v, const char *, c_type &out) noexcept {
    out = as_float(v);
    return !(out == -1.0f && PyErr_Occurred());
  }
  static Ref to_py(c_type v) noexcept { return Ref::steal(PyFloat_FromDouble(v)); }
};

// The last parameter of an operation, when it is optional: the table entry receives it in an
// OptArg struct, read only when `n >= 1`.
template <class ArgKind>
struct Optional {
  using kind = ArgKind;
  using c_type = typename ArgKind::c_type;
  using c_struct = OptArg<c_type>;
  static c_type read(const c_struct *opt, c_type fallback) noexcept {
    return opt && opt->n >= 1 ? opt->value : fallback;
  }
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

// The version tags of the class's dict and of the instance's dict as they were at the last
// lookup that found the class's own method: while both are unchanged, there is no override.
struct DispatchCache {
  uint64_t type_tag = UINT64_MAX;
  uint64_t instance_tag = UINT64_MAX;
};

// Finds a Python-level replacement of an operation. Returns 1 and the attribute in `out` when
// `getattr(self, name)` is anything but the class's own method `own`; 0 when there is none
// (or the check does not apply to this class); -1 on error. Only instances of classes defined
// in Python, abstract classes, or classes whose instances have a dict can replace an operation.
inline bool can_override(PyTypeObject *tp) noexcept {
  return tp->tp_dictoffset != 0 || (tp->tp_flags & (Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_HEAPTYPE));
}

inline int find_override(PyObject *self, PyObject *name, PyCFunction own, DispatchCache &cache,
                         Ref &out) noexcept {
  PyTypeObject *tp = Py_TYPE(self);
  if (!can_override(tp)) return 0;
  if (tp->tp_dict && cache.type_tag == type_dict_version(tp) &&
      cache.instance_tag == instance_dict_version(self))
    return 0;
  const uint64_t guard = type_dict_version(tp);
  Ref f = Ref::steal(tp->tp_getattro ? tp->tp_getattro(self, name) : PyObject_GetAttr(self, name));
  if (!f) return -1;
  if (PyCFunction_Check(f.get()) && PyCFunction_GET_FUNCTION(f.get()) == own) {
    cache.type_tag = type_dict_version(tp);
    cache.instance_tag = instance_dict_version(self);
    // The lookup ran code that changed the class: what it found may be stale already.
    if (guard != cache.type_tag) cache = DispatchCache{};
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

// ---------------------------------------------------------------- the docstring

constexpr size_t text_length(const char *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The pieces of an operation's docstring, in order: the text signature that `help()` and
// `inspect.signature` read, "name($self, /, a, b=default)\n--\n\n", then `Op::doc`.
template <class Op, int Required, int Total, class F>
constexpr void doc_pieces(F &&f) {
  f(Op::name);
  f("($self, /");
  for (int i = 0; i < Total; ++i) {
    f(", ");
    f(Op::arg_names[i]);
    if constexpr (Total > Required) {
      if (i == Required) {
        f("=");
        f(Op::default_text);
      }
    }
  }
  f(")\n--\n\n");
  f(Op::doc);
}

template <class Op, int Required, int Total>
constexpr size_t doc_size() {
  size_t n = 0;
  doc_pieces<Op, Required, Total>([&](const char *piece) { n += text_length(piece); });
  return n;
}

// The docstring, made at compile time.
template <class Op, int Required, int Total>
constexpr auto doc_text() {
  std::array<char, doc_size<Op, Required, Total>() + 1> out{};
  size_t k = 0;
  doc_pieces<Op, Required, Total>([&](const char *piece) {
    for (const char *c = piece; *c; ++c) out[k++] = *c;
  });
  return out;
}

// ---------------------------------------------------------------- the operation

template <class Op, class Signature, class... Opt>
struct Operation;

template <class Op, class R, class Self, class... A, class... Opt>
struct Operation<Op, R(Self *, A...), Opt...> {
  static_assert(sizeof...(Opt) <= 1, "an operation has at most one optional parameter");
  using Ret = typename R::c_type;
  using BodyRet = typename R::body_type;
  using Kinds = std::tuple<A..., typename Opt::kind...>;  // every parameter, in order
  using Values = std::tuple<typename A::c_type..., typename Opt::c_type...>;
  static constexpr int nreq = sizeof...(A);
  static constexpr int nargs = nreq + static_cast<int>(sizeof...(Opt));
  using Indices = std::make_index_sequence<nargs>;

  // This operation's override check, shared by all instances.
  static inline DispatchCache dispatch_cache;
  static inline PyObject *name = nullptr;
  static inline PyObject *arg_names[nargs > 0 ? nargs : 1] = {};
  static inline const Params params{Op::name, arg_names, nreq, nargs - nreq, false};
  static constexpr auto doc = doc_text<Op, nreq, nargs>();

  static PyObject *method(PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                          PyObject *kwnames) noexcept {
    PyObject *given[nargs > 0 ? nargs : 1];
    Values v{};
    if (!parse_args(params, args, nargsf, kwnames, given) || !convert<true>(given, v, Indices{}) ||
        !convert<false>(given, v, Indices{}))
      return TW_FAIL(Op::qualname);
    return R::to_py(run(reinterpret_cast<Self *>(self), false, v));
  }

  static PyCFunction own() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method));
  }

  // The method's entry of a method table.
  static PyMethodDef method_def() noexcept {
    return PyMethodDef{Op::name, own(), METH_FASTCALL | METH_KEYWORDS, doc.data()};
  }

  // Interns the names; once, at module load.
  static bool prepare() noexcept {
    if (!name && !(name = PyUnicode_InternFromString(Op::name))) return false;
    if constexpr (nargs > 0) return intern_all(Op::arg_names, nargs, arg_names);
    return true;
  }

  static Ret entry(Self *self, typename A::c_type... a, int skip_dispatch,
                   typename Opt::c_struct *...opt) noexcept {
    Values v{a..., Opt::read(opt, Op::default_value())...};
    if constexpr (std::is_void_v<Ret>) {
      run(self, !skip_dispatch, v);
    } else {
      return run(self, !skip_dispatch, v);
    }
  }

 private:
  // The override, when `dispatch` asks for the check and there is one; else the body.
  static BodyRet run(Self *self, bool dispatch, Values &v) noexcept {
    if (dispatch && can_override(Py_TYPE(as_object(self)))) {
      Ref f;
      switch (find_override(as_object(self), name, own(), dispatch_cache, f)) {
        case -1:
          return TW_FAIL(Op::qualname);
        case 1:
          return call_override(f.get(), v, Indices{});
      }
    }
    return guarded(
        [&] { return std::apply([self](auto... x) { return Op::body(self, x...); }, v); });
  }

  // Calls a Python override with every argument boxed, the optional one included, and converts
  // its result back.
  template <size_t... I>
  static BodyRet call_override(PyObject *f, const Values &v, std::index_sequence<I...>) noexcept {
    Ref boxed[nargs + 1] = {std::tuple_element_t<I, Kinds>::to_py(std::get<I>(v))...};
    for (int i = 0; i < nargs; ++i)
      if (!boxed[i]) return TW_FAIL(Op::qualname);
    PyObject *argv[nargs + 1] = {nullptr, boxed[I].get()...};
    Ref r = Ref::steal(
        PyObject_Vectorcall(f, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!r) return TW_FAIL(Op::qualname);
    if constexpr (std::is_void_v<Ret>) {
      return kOk;
    } else {
      Ret out;
      if (!R::from_py(r.get(), out)) return TW_FAIL(Op::qualname);
      return out;
    }
  }

  // The given arguments to C values: the numbers (`Numbers`), then the type tests, each group
  // in parameter order. An optional argument not given takes its default.
  template <bool Numbers, size_t... I>
  static bool convert(PyObject *const *given, Values &v, std::index_sequence<I...>) noexcept {
    return (convert_one<Numbers, I>(given[I], std::get<I>(v)) && ...);
  }
  template <bool Numbers, size_t I, class T>
  static bool convert_one(PyObject *given, T &out) noexcept {
    using Kind = std::tuple_element_t<I, Kinds>;
    if constexpr (Kind::is_number != Numbers) {
      return true;
    } else {
      if constexpr (static_cast<int>(I) >= nreq) {
        if (!given) {
          out = Op::default_value();
          return true;
        }
      }
      return Kind::check(given, Op::arg_names[I], out);
    }
  }
};

}  // namespace tw
