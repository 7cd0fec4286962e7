// Pickling, in the format compiled extension classes use, so that pickles move between our
// base and a base compiled by Cython: the state is every field in byte order of the names, a
// layout tag names the format, and a module-level reconstruction function rebuilds the object.
// Here are the format of each class (its sorted fields and tags), the reduce, set-state and
// reconstruction code, and the methods made from them.
#pragma once

#include <array>
#include <cstring>
#include <string>

#include "arguments.hpp"
#include "calls.hpp"
#include "mcts_fields.hpp"
#include "module_loading.hpp"
#include "operation.hpp"
#include "slots.hpp"

namespace tw {

// How one class pickles: its fields sorted by name in byte order and the layout tags (the
// first seven hex digits of the SHA-256, SHA-1 and MD5 digests of the sorted names joined by
// spaces; the SHA-256 one is written, all three are accepted).
struct PickleFormat {
  const Field *sorted;  // the fields in byte order of their names
  int count;
  long tags[3];          // sha256, sha1, md5
  const char *names;     // "a, b, c": the sorted names, for the message of a wrong tag
  const char *unpickle;  // name of the module-level reconstruction function
};

// `__reduce__`: (unpickle, (type, tag, state)) when no object field is set and there is no
// non-empty instance dictionary, else (unpickle, (type, tag, None), state) so that the pickler
// calls `__setstate__`; a non-empty instance dictionary is appended to the state.
inline PyObject *reduce_object(PyObject *self, const PickleFormat &fmt, PyObject *module_globals,
                               PyObject *unpickle_name) noexcept {
  Ref state = Ref::steal(PyTuple_New(fmt.count));
  if (!state) return nullptr;
  bool any_object = false;
  for (int i = 0; i < fmt.count; ++i) {
    const Field &f = fmt.sorted[i];
    // A search pickled or copied while it runs holds its collaborators, not the loop's proxies.
    PyObject *v = is_object_kind(f.kind) ? Py_NewRef(collaborator_of(slot<PyObject *>(self, f)))
                                         : get_field(self, f);
    if (!v) return nullptr;
    if (is_object_kind(f.kind) && v != Py_None) any_object = true;
    PyTuple_SET_ITEM(state.get(), i, v);
  }
  Ref dict;
  if (get_optional_attr(self, "__dict__", dict) < 0) return nullptr;
  bool use_setstate = any_object;
  if (dict && dict.get() != Py_None) {
    int truth = PyObject_IsTrue(dict.get());
    if (truth < 0) return nullptr;
    if (truth) {
      Ref longer = Ref::steal(PyTuple_New(fmt.count + 1));
      if (!longer) return nullptr;
      for (int i = 0; i < fmt.count; ++i)
        PyTuple_SET_ITEM(longer.get(), i, Py_NewRef(PyTuple_GET_ITEM(state.get(), i)));
      PyTuple_SET_ITEM(longer.get(), fmt.count, dict.release());
      state = std::move(longer);
      use_setstate = true;
    }
  }
  Ref func = lookup_global(module_globals, unpickle_name);
  if (!func) return nullptr;
  Ref tag = Ref::steal(PyLong_FromLong(fmt.tags[0]));
  if (!tag) return nullptr;
  PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self));
  if (use_setstate) {
    Ref args = Ref::steal(PyTuple_Pack(3, type, tag.get(), Py_None));
    if (!args) return nullptr;
    return PyTuple_Pack(3, func.get(), args.get(), state.get());
  }
  Ref args = Ref::steal(PyTuple_Pack(3, type, tag.get(), state.get()));
  if (!args) return nullptr;
  return PyTuple_Pack(2, func.get(), args.get());
}

// Restores the fields from a state tuple, each converted like an assignment to it, in order;
// a failure leaves the fields before it restored. Item `count`, when present and true, is
// merged into the instance dictionary (AttributeError when the object has none).
inline int set_state(PyObject *self, const PickleFormat &fmt, PyObject *state) noexcept {
  if (state == Py_None) {
    raise_none_used(NoneUse::Subscripted);
    return -1;
  }
  Py_ssize_t size = PyTuple_GET_SIZE(state);
  if (size < fmt.count) {
    PyErr_Format(PyExc_ValueError, "pickled state of a %.200s has %zd items, expected at least %d",
                 Py_TYPE(self)->tp_name, size, fmt.count);
    return -1;
  }
  for (int i = 0; i < fmt.count; ++i)
    if (assign_field(self, fmt.sorted[i], PyTuple_GET_ITEM(state, i)) < 0) return -1;
  if (size == fmt.count) return 0;
  PyObject *extra = PyTuple_GET_ITEM(state, fmt.count);
  int truth = PyObject_IsTrue(extra);
  if (truth <= 0) return truth;
  Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
  if (!dict) return -1;
  if (PyDict_CheckExact(dict.get())) return PyDict_Update(dict.get(), extra);
  // One argument, whatever it is: a "O" format would spread a tuple into several arguments.
  Ref update = Ref::steal(PyObject_GetAttrString(dict.get(), "update"));
  if (!update) return -1;
  Ref r = Ref::steal(PyObject_CallOneArg(update.get(), extra));
  return r ? 0 : -1;
}

// `__setstate__(self, __pyx_state)`: exactly a tuple.
inline PyObject *setstate_method(PyObject *self, PyObject *state,
                                 const PickleFormat &fmt) noexcept {
  if (state != Py_None && !PyTuple_CheckExact(state)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "tuple", Py_TYPE(state)->tp_name);
    return nullptr;
  }
  if (set_state(self, fmt, state) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The same two methods as compiled code exposes them (`METH_FASTCALL | METH_KEYWORDS`): their
// names in messages are `__reduce_cython__` and `__setstate_cython__`, argument counts fail
// with "takes exactly N positional argument(s)", and the state may be given as `__pyx_state=`.
inline PyObject *reduce_call(PyObject *self, const PickleFormat &fmt, PyObject *module_globals,
                             PyObject *unpickle_name, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) noexcept {
  static PyObject *no_names[1] = {};
  static const Params params{"__reduce_cython__", no_names, 0, 0, false};
  PyObject *unused[1];
  if (!parse_args(params, args, nargs, kwnames, unused)) return nullptr;
  return reduce_object(self, fmt, module_globals, unpickle_name);
}

inline PyObject *setstate_call(PyObject *self, const PickleFormat &fmt, PyObject *const *args,
                               Py_ssize_t nargs, PyObject *kwnames) noexcept {
  static const char *const cnames[] = {"__pyx_state"};
  static PyObject *names[1] = {};
  if (!intern_all(cnames, 1, names)) return nullptr;
  const Params params{"__setstate_cython__", names, 1, 0, false};
  PyObject *values[1];
  if (!parse_args(params, args, nargs, kwnames, values)) return nullptr;
  return setstate_method(self, values[0], fmt);
}

// The reconstruction function's body, after argument parsing: checks the tag, creates the
// object with `cls.__new__(type)` (no `__init__`) and restores the state when there is one.
inline PyObject *unpickle_object(PyTypeObject *cls, PyObject *type, long tag, PyObject *state,
                                 const PickleFormat &fmt) noexcept {
  if (tag != fmt.tags[0] && tag != fmt.tags[1] && tag != fmt.tags[2]) {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    if (!pickle) return nullptr;
    Ref error = Ref::steal(PyObject_GetAttrString(pickle.get(), "PickleError"));
    if (!error) return nullptr;
    PyErr_Format(error.get(), "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))",
                 static_cast<unsigned>(tag & 0xffffffffL), static_cast<unsigned>(fmt.tags[0]),
                 static_cast<unsigned>(fmt.tags[1]), static_cast<unsigned>(fmt.tags[2]), fmt.names);
    return nullptr;
  }
  // `cls.__new__(type)` with exactly one argument: a tuple given as the type must be refused
  // by `__new__`, not spread into its arguments (as a "O" call format would do).
  Ref make = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(cls), "__new__"));
  if (!make) return nullptr;
  Ref result = Ref::steal(PyObject_CallOneArg(make.get(), type));
  if (!result) return nullptr;
  if (state != Py_None && set_state(result.get(), fmt, state) < 0) return nullptr;
  return result.release();
}

// The module-level reconstruction function `<unpickle>(__pyx_type, __pyx_checksum, __pyx_state)`:
// the tag converts to a 64-bit integer and the state must be a tuple or None, both checked
// before the tag is compared.
inline PyObject *unpickle_call(PyTypeObject *cls, const PickleFormat &fmt, PyObject *const *args,
                               Py_ssize_t nargs, PyObject *kwnames) noexcept {
  static const char *const cnames[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};
  static PyObject *names[3] = {};
  if (!intern_all(cnames, 3, names)) return nullptr;
  const Params params{fmt.unpickle, names, 3, 0, false};
  PyObject *values[3];
  if (!parse_args(params, args, nargs, kwnames, values)) return nullptr;
  long tag = as_c_long(values[1]);
  if (tag == -1 && PyErr_Occurred()) return nullptr;
  PyObject *state = values[2];
  if (state != Py_None && !PyTuple_CheckExact(state)) {
    raise_arg_type("__pyx_state", &PyTuple_Type, state);
    return nullptr;
  }
  return unpickle_object(cls, values[0], tag, state, fmt);
}

// ---- the formats of Node and BaseMCTS ----

// A field table in byte order of the names, as the pickled state lists the fields.
template <size_t N>
constexpr std::array<Field, N> sorted_by_name(const Field (&fields)[N]) {
  auto before = [](const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
  };
  std::array<Field, N> out{};
  for (size_t i = 0; i < N; ++i) {
    size_t j = i;
    for (; j > 0 && before(fields[i].name, out[j - 1].name); --j) out[j] = out[j - 1];
    out[j] = fields[i];
  }
  return out;
}

// Whether `text` is the names of `fields` joined by ", " (the list a wrong tag's message shows).
template <size_t N>
constexpr bool lists_names(const char *text, const std::array<Field, N> &fields) {
  for (size_t i = 0; i < N; ++i) {
    if (i > 0 && (*text++ != ',' || *text++ != ' ')) return false;
    for (const char *n = fields[i].name; *n; ++n)
      if (*text++ != *n) return false;
  }
  return *text == 0;
}

inline constexpr auto kNodeFieldsSorted = sorted_by_name(kNodeFields);
inline constexpr auto kBaseFieldsSorted = sorted_by_name(kBaseFields);

// The tags are the first seven hex digits of the SHA-256, SHA-1 and MD5 digests of the sorted
// names joined by single spaces.
inline constexpr const char *kNodeNames =
    "action, children, encoder_features, is_terminal, max_value, parents, prior_p, state, "
    "untried_actions, visit_count";
inline constexpr const char *kBaseNames =
    "_search_deadline, batch_size, env, exploration_weight, max_rollout_depth, max_time, "
    "max_tree_nodes, node_count, num_tactics_to_expand, root, seen_states, theorem, theorem_pos, "
    "transformer, virtual_losses";
static_assert(lists_names(kNodeNames, kNodeFieldsSorted));
static_assert(lists_names(kBaseNames, kBaseFieldsSorted));

inline constexpr PickleFormat kNodePickle{kNodeFieldsSorted.data(),
                                          kNodeFieldCount,
                                          {0xe626d1f, 0x9fb667b, 0x11dfe42},
                                          kNodeNames,
                                          "__pyx_unpickle_Node"};

// The format of a search object; `unpickle` names the reconstruction function of the class.
constexpr PickleFormat base_pickle_format(const char *unpickle) {
  return PickleFormat{kBaseFieldsSorted.data(),
                      kBaseFieldCount,
                      {0x6f6e0d7, 0xb79ed64, 0xd81ad30},
                      kBaseNames,
                      unpickle};
}

// ---- the pickling methods of a class ----

// `__reduce__` and `__setstate__` (named `__reduce_cython__` and `__setstate_cython__` in
// messages, as compiled code names them) and the module-level reconstruction function of the
// class `*Type` (named `Qualname`), which `__reduce__` finds in `*Globals`.
template <const PickleFormat &Format, PyTypeObject *Type, PyObject *const *Globals,
          const char *Qualname, const char *Module>
struct PickleMethods {
  using Fast = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
  static PyCFunction fastcall(Fast f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
  }

  static PyObject *reduce(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
    PyObject *r = reduce_call(self, Format, *Globals, unpickle_name, args, nargs, kwnames);
    if (!r) add_traceback(names[0].c_str(), __FILE__, __LINE__);
    return r;
  }
  static PyObject *setstate(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    PyObject *r = setstate_call(self, Format, args, nargs, kwnames);
    if (!r) add_traceback(names[1].c_str(), __FILE__, __LINE__);
    return r;
  }
  static PyObject *unpickle(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames) noexcept {
    PyObject *r = unpickle_call(Type, Format, args, nargs, kwnames);
    if (!r) add_traceback(names[2].c_str(), __FILE__, __LINE__);
    return r;
  }

  static inline PyObject *unpickle_name = nullptr;
  static inline std::string names[3];  // of the three, for traceback entries
  static inline PyMethodDef methods[2] = {
      {"__reduce_cython__", fastcall(reduce), METH_FASTCALL | METH_KEYWORDS, nullptr},
      {"__setstate_cython__", fastcall(setstate), METH_FASTCALL | METH_KEYWORDS, nullptr},
  };
  static inline PyMethodDef unpickle_def = {Format.unpickle, fastcall(unpickle),
                                            METH_FASTCALL | METH_KEYWORDS, nullptr};

  // Puts `__reduce__` and `__setstate__` into the ready class's dict.
  static int install() noexcept {
    if (!unpickle_name && !(unpickle_name = PyUnicode_InternFromString(Format.unpickle))) return -1;
    const int named = guarded([]() -> int {
      names[0] = std::string(Qualname) + ".__reduce_cython__";
      names[1] = std::string(Qualname) + ".__setstate_cython__";
      names[2] = std::string(Module) + "." + Format.unpickle;
      return 1;
    });
    if (!named) return -1;
    const MethodEntry entries[] = {{&methods[0], "__reduce__"}, {&methods[1], "__setstate__"}};
    return add_methods(Type, entries, 2);
  }
};

}  // namespace tw
