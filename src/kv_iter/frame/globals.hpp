// Names resolved at call time: the module namespace, then the built-in names.
#pragma once

#include <Python.h>

#include "../py/names.hpp"
#include "../py/ref.hpp"

namespace kv_iter::frame {

// globals[name], else builtins[name], else NameError "name '%U' is not defined".
[[nodiscard]] inline py::Ref resolve_global(PyObject* globals, PyObject* name) {
  py::Ref found = py::Ref::borrow(PyDict_GetItemWithError(globals, name));
  if (found || PyErr_Occurred()) return found;
  found = py::Ref::borrow(PyDict_GetItemWithError(py::names().builtins.get(), name));
  if (found || PyErr_Occurred()) return found;
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return found;
}

}  // namespace kv_iter::frame
