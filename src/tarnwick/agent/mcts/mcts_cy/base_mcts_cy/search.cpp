// The search loop of the base: plain Python methods, outside the table of operations.
#include "base.hpp"

namespace tw::base {

PyMethodDef search_methods[] = {{nullptr, nullptr, 0, nullptr}};
const int search_method_count = 0;

int add_search_types(PyObject *) { return 0; }

}  // namespace tw::base
