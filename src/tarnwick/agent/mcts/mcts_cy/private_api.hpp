// The fast paths that read CPython's private API. This is the only file that touches it: the
// interpreter's internals that the rest of the code relies on (version tags of dicts and types,
// the type attribute cache, the instance dict pointer, the monotonic clock) are named here
// once, with the reasoning that makes each use safe.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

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

}  // namespace tw
