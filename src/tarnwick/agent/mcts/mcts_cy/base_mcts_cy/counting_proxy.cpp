// Counting proxies: while a search runs they stand in for the environment and the generator in
// the search object's fields, counting calls of the named methods. Every other attribute,
// `__class__` included (so isinstance still holds), is the target's; setting an attribute sets
// it on the target, and pickling or copying a proxy gives the target.
#include "base.hpp"

namespace tw::base {

namespace {

struct ProxyObject {
  CountingProxyHead head;  // the target first: native readers of other modules unwrap it
  PyObject *names;         // tuple of the counted method names
  PyObject *methods;       // tuple of counting callables, one per name
  Py_ssize_t calls;
  ProxyWatch *watch;  // the running search's, or nullptr
  bool is_env;
};

struct CountedMethodObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  ProxyObject *proxy;  // strong
  PyObject *name;
};

PyTypeObject ProxyType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CountedMethodType = {PyVarObject_HEAD_INIT(nullptr, 0)};

ProxyObject *as_proxy(PyObject *o) {
  return reinterpret_cast<ProxyObject *>(o);
}

PyObject *forward(CountedMethodObject *m, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  PyObject *small[8];
  PyObject **full = total + 1 <= 8 ? small : PyMem_New(PyObject *, total + 1);
  if (!full) return PyErr_NoMemory();
  full[0] = m->proxy->head.target;
  for (Py_ssize_t i = 0; i < total; ++i) full[i + 1] = args[i];
  PyObject *r = PyObject_VectorcallMethod(m->name, full,
                                          (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  if (full != small) PyMem_Free(full);
  return r;
}

PyObject *refuse(ProxyWatch *w, ProxyWatch::Stop why) {
  if (w->stop == ProxyWatch::Stop::None) w->stop = why;
  PyErr_SetString(search_stopped, "the search was stopped");
  return nullptr;
}

// Whether `obj`'s type is exactly the LeanDojo type the module's globals name `type_name`
// (false with an exception on error).
bool is_exactly(PyObject *obj, PyObject *type_name) {
  PyObject *type = PyDict_GetItemWithError(module_dict, type_name);  // borrowed
  return type && reinterpret_cast<PyObject *>(Py_TYPE(obj)) == type;
}

// The cache's key of a run: (state text, tactic), or None when the run cannot be cached (a
// state of another type than LeanDojo's own TacticState, a tactic or a text that is not exactly
// a string). Only LeanDojo's own types are trusted to keep their text and answer alike each
// time: a subclass may compute either. NULL on error.
PyObject *cache_key(PyObject *state, PyObject *tactic) {
  if (!PyUnicode_CheckExact(tactic) || !is_exactly(state, lean.TacticState))
    return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  Ref text = Ref::steal(PyObject_GetAttr(state, lean.pp));
  if (!text) return nullptr;
  if (!PyUnicode_CheckExact(text.get())) return Py_NewRef(Py_None);
  return PyTuple_Pack(2, text.get(), tactic);
}

// An answer the cache may give again: one of LeanDojo's four types exactly.
bool cacheable_answer(PyObject *answer) {
  for (PyObject *name : {lean.TacticState, lean.ProofFinished, lean.LeanError, lean.ProofGivenUp})
    if (is_exactly(answer, name)) return true;
  return false;
}

bool remember(ProxyWatch *w, PyObject *key, PyObject *answer) {
  if (!w->cache) {
    w->cache = Ref::steal(PyDict_New());
    if (!w->cache) return false;
  }
  if (PyDict_GET_SIZE(w->cache.get()) >= w->cache_limit && !w->order.empty()) {
    // Full: the oldest entry makes room (the memory a search's cache takes stays bounded).
    Ref &slot = w->order[w->oldest];
    if (PyDict_DelItem(w->cache.get(), slot.get()) < 0) PyErr_Clear();
    slot = Ref::borrow(key);
    w->oldest = (w->oldest + 1) % w->order.size();
  } else {
    w->order.push_back(Ref::borrow(key));
  }
  return PyDict_SetItem(w->cache.get(), key, answer) == 0;
}

// run_tactic_stateless(state, tactic) on a watched environment: the cache answers a run it
// has seen; otherwise the environment does, within the budget.
PyObject *watched_run(CountedMethodObject *m, PyObject *const *args, size_t nargsf) {
  ProxyWatch *w = m->proxy->watch;
  PyObject *state = args[0], *tactic = args[1];
  Ref key;
  Ref answer;
  if (w->cache_limit > 0) {
    key = Ref::steal(cache_key(state, tactic));
    if (!key) return nullptr;
    if (key.get() != Py_None && w->cache) {
      answer = Ref::borrow(PyDict_GetItemWithError(w->cache.get(), key.get()));
      if (!answer && PyErr_Occurred()) return nullptr;
    }
  }
  if (answer) {
    if (!w->replaying) ++w->cache_hits;
  } else {
    if (!w->replaying && w->tactic_run_limit > 0 && m->proxy->calls >= w->tactic_run_limit)
      return refuse(w, ProxyWatch::Stop::TacticRuns);
    if (w->replaying)
      ++w->replay_runs;
    else
      ++m->proxy->calls;
    answer = Ref::steal(forward(m, args, nargsf, nullptr));
    if (!answer) return nullptr;
    if (key && key.get() != Py_None && cacheable_answer(answer.get()) &&
        !remember(w, key.get(), answer.get()))
      return nullptr;
    if (PyErr_Occurred()) return nullptr;
  }
  if (w->watch_proofs && !w->replaying) {
    if (w->finished < 0) {
      int done = is_lean(answer.get(), lean.ProofFinished);
      if (done < 0) return nullptr;
      if (done) w->finished = static_cast<long long>(w->runs.size());
    }
    w->runs.push_back({Ref::borrow(state), Ref::borrow(tactic), Ref::borrow(answer.get())});
  }
  return answer.release();
}

PyObject *counted_call(PyObject *callable, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) {
  auto *m = reinterpret_cast<CountedMethodObject *>(callable);
  ProxyWatch *w = m->proxy->watch;
  if (!w) {
    ++m->proxy->calls;
    return forward(m, args, nargsf, kwnames);
  }
  // Once a run has finished the proof, nothing more is asked of either collaborator.
  if (w->watch_proofs && !w->replaying && w->finished >= 0)
    return refuse(w, ProxyWatch::Stop::ProofFound);
  if (m->proxy->is_env) {
    if (PyVectorcall_NARGS(nargsf) == 2 && !kwnames) return watched_run(m, args, nargsf);
    if (!w->replaying && w->tactic_run_limit > 0 && m->proxy->calls >= w->tactic_run_limit)
      return refuse(w, ProxyWatch::Stop::TacticRuns);
  } else if (w->generator_call_limit > 0 && m->proxy->calls >= w->generator_call_limit) {
    return refuse(w, ProxyWatch::Stop::GeneratorCalls);
  }
  ++m->proxy->calls;
  return forward(m, args, nargsf, kwnames);
}

void counted_dealloc(PyObject *o) {
  auto *m = reinterpret_cast<CountedMethodObject *>(o);
  PyObject_GC_UnTrack(o);
  Py_CLEAR(m->proxy);
  Py_CLEAR(m->name);
  PyObject_GC_Del(o);
}

int counted_traverse(PyObject *o, visitproc visit, void *arg) {
  Py_VISIT(reinterpret_cast<CountedMethodObject *>(o)->proxy);
  return 0;
}

PyObject *proxy_getattro(PyObject *o, PyObject *name) {
  ProxyObject *p = as_proxy(o);
  // pickle and copy ask the instance how to reduce it: that answer is the proxy's own.
  if (same_name(name, names.reduce_ex) || same_name(name, names.reduce))
    return PyObject_GenericGetAttr(o, name);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(p->names); ++i)
    if (same_name(name, PyTuple_GET_ITEM(p->names, i))) {
      // Only a method the target really has is counted and forwarded. A plain function found
      // on the target's class is there whatever the instance holds (generic lookup gives the
      // instance's own attribute or the bound function, and neither can fail), so the lookup,
      // which would make a bound method only to drop it, is needed only in other cases.
      PyTypeObject *tp = Py_TYPE(p->head.target);
      PyObject *found =
          tp->tp_getattro == PyObject_GenericGetAttr ? type_lookup(tp, name) : nullptr;
      if (!found || !PyFunction_Check(found)) {
        Ref check = Ref::steal(PyObject_GetAttr(p->head.target, name));
        if (!check) return nullptr;
      }
      return Py_NewRef(PyTuple_GET_ITEM(p->methods, i));
    }
  return PyObject_GetAttr(p->head.target, name);
}

int proxy_setattro(PyObject *o, PyObject *name, PyObject *value) {
  return PyObject_SetAttr(as_proxy(o)->head.target, name, value);
}

// Pickled and copied as the target itself: `operator.itemgetter(0)((target,))` rebuilds it, and
// as an ordinary argument the target shares the memo with every other reference to it.
PyObject *proxy_reduce_ex(PyObject *o, PyObject *) {
  Ref operator_module = Ref::steal(PyImport_ImportModule("operator"));
  if (!operator_module) return nullptr;
  Ref getter = Ref::steal(PyObject_CallMethod(operator_module.get(), "itemgetter", "i", 0));
  if (!getter) return nullptr;
  return Py_BuildValue("(O((O)))", getter.get(), as_proxy(o)->head.target);
}

PyObject *proxy_repr(PyObject *o) {
  return PyUnicode_FromFormat("<counting proxy of %R>", as_proxy(o)->head.target);
}

void proxy_dealloc(PyObject *o) {
  ProxyObject *p = as_proxy(o);
  PyObject_GC_UnTrack(o);
  Py_CLEAR(p->head.target);
  Py_CLEAR(p->names);
  Py_CLEAR(p->methods);
  PyObject_GC_Del(o);
}

int proxy_traverse(PyObject *o, visitproc visit, void *arg) {
  ProxyObject *p = as_proxy(o);
  Py_VISIT(p->head.target);
  Py_VISIT(p->methods);
  return 0;
}

// The target stays: native readers find a collaborator behind a proxy at any time.
int proxy_clear(PyObject *o) {
  Py_CLEAR(as_proxy(o)->methods);
  return 0;
}

PyMethodDef proxy_methods[] = {
    {"__reduce_ex__", proxy_reduce_ex, METH_O, nullptr},
    {"__reduce__", proxy_reduce_ex, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref make_proxy(PyObject *target, std::initializer_list<PyObject *> counted) {
  Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(counted.size())));
  Ref methods = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(counted.size())));
  auto *p = PyObject_GC_New(ProxyObject, &ProxyType);
  if (!p) return {};
  p->head.target = Py_NewRef(target);
  p->names = names.release();
  p->methods = methods.release();
  p->calls = 0;
  p->watch = nullptr;
  p->is_env = false;
  Ref proxy = Ref::steal(p);
  if (!p->names || !p->methods) return {};
  Py_ssize_t i = 0;
  for (PyObject *name : counted) {
    PyTuple_SET_ITEM(p->names, i, Py_NewRef(name));
    auto *m = PyObject_GC_New(CountedMethodObject, &CountedMethodType);
    if (!m) return {};
    m->vectorcall = counted_call;
    m->proxy = as_proxy(Py_NewRef(proxy.get()));
    m->name = Py_NewRef(name);
    PyObject_GC_Track(m);
    PyTuple_SET_ITEM(p->methods, i++, reinterpret_cast<PyObject *>(m));
  }
  PyObject_GC_Track(p);
  return proxy;
}

void watch_proxy(PyObject *o, ProxyWatch *watch, bool is_env) {
  if (!o || !Py_IS_TYPE(o, &ProxyType)) return;
  as_proxy(o)->watch = watch;
  as_proxy(o)->is_env = is_env;
}

PyObject *search_stopped = nullptr;

Py_ssize_t proxy_calls(PyObject *o) {
  return o && Py_IS_TYPE(o, &ProxyType) ? as_proxy(o)->calls : 0;
}

int ready_proxy_types() {
  PyTypeObject &p = ProxyType;
  p.tp_name = TW_BASE_MODULE "._CountingProxy";
  p.tp_basicsize = sizeof(ProxyObject);
  p.tp_dealloc = proxy_dealloc;
  p.tp_repr = proxy_repr;
  p.tp_getattro = proxy_getattro;
  p.tp_setattro = proxy_setattro;
  p.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  p.tp_doc = "Forwards to the collaborator of a running search, counting calls of its methods.";
  p.tp_traverse = proxy_traverse;
  p.tp_clear = proxy_clear;
  p.tp_methods = proxy_methods;
  PyTypeObject &c = CountedMethodType;
  c.tp_name = TW_BASE_MODULE "._CountedMethod";
  c.tp_basicsize = sizeof(CountedMethodObject);
  c.tp_dealloc = counted_dealloc;
  c.tp_vectorcall_offset = offsetof(CountedMethodObject, vectorcall);
  c.tp_call = PyVectorcall_Call;
  c.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
  c.tp_traverse = counted_traverse;
  if (PyType_Ready(&ProxyType) < 0 || PyType_Ready(&CountedMethodType) < 0) return -1;
  if (!search_stopped) {
    search_stopped = PyErr_NewExceptionWithDoc(
        TW_BASE_MODULE "._SearchStopped",
        "Raised by a running search's collaborators to end it from inside an operation.",
        PyExc_BaseException, nullptr);
    if (!search_stopped) return -1;
  }
  counting_proxy_type = &ProxyType;
  return 0;
}

}  // namespace tw::base
