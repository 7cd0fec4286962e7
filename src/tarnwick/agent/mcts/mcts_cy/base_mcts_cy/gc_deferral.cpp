#include "gc_deferral.hpp"

namespace tw::base {

FullCollectionsDeferred::FullCollectionsDeferred() noexcept {
  ErrorStash stash;
  Ref gc = Ref::steal(PyImport_ImportModule("gc"));
  if (gc) {
    get_threshold_ = Ref::steal(PyObject_GetAttrString(gc.get(), "get_threshold"));
    set_threshold_ = Ref::steal(PyObject_GetAttrString(gc.get(), "set_threshold"));
  }
  Ref old = get_threshold_ ? Ref::steal(PyObject_CallNoArgs(get_threshold_.get())) : Ref{};
  int t2 = 0;
  if (set_threshold_ && old && PyArg_ParseTuple(old.get(), "iii", &t0_, &t1_, &t2) && t2 > 0 &&
      t2 < kDeferred) {
    restore_args_ = Ref::steal(Py_BuildValue("(iii)", t0_, t1_, t2));
    Ref deferred = Ref::steal(Py_BuildValue("(iii)", t0_, t1_, kDeferred));
    active_ = restore_args_ && deferred &&
              Ref::steal(PyObject_Call(set_threshold_.get(), deferred.get(), nullptr));
  }
  PyErr_Clear();
}

bool FullCollectionsDeferred::restore() noexcept {
  if (!active_) return true;
  active_ = false;
  // Other code that set thresholds of its own meanwhile keeps them. When they cannot even be
  // read, ours are given back all the same, and the failure is reported.
  bool ok = true;
  bool ours = true;
  Ref now = Ref::steal(PyObject_CallNoArgs(get_threshold_.get()));
  int a, b, c;
  if (!now || !PyArg_ParseTuple(now.get(), "iii", &a, &b, &c))
    ok = false;
  else
    ours = a == t0_ && b == t1_ && c == kDeferred;
  if (ours) {
    ErrorStash stash;  // the read's failure, if any, is the one to report
    ok = Ref::steal(PyObject_Call(set_threshold_.get(), restore_args_.get(), nullptr)) && ok;
  }
  return ok;
}

FullCollectionsDeferred::~FullCollectionsDeferred() {
  if (!active_) return;
  ErrorStash stash;
  if (!restore()) PyErr_WriteUnraisable(nullptr);
}

}  // namespace tw::base
