// Argument binding of every public callable, with its four exact TypeErrors.
#pragma once

#include <Python.h>

#include "../py/ref.hpp"
#include "callables.hpp"

namespace kv_iter::frame {

// Binds a vectorcall's arguments (self counted among the positional ones) to the row's
// parameters; `out` gets one owned value per parameter. Runs no Python code.
[[nodiscard]] int bind_arguments(const CallableDecl& decl, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, py::Ref* out);

}  // namespace kv_iter::frame
