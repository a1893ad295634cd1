// Bodies of ldb_iterator's callables.
#pragma once

#include "callables.hpp"

namespace kv_iter::frame {

PyObject* facade_init(Call& call, const py::Ref* args);
PyObject* facade_has_next(Call& call, const py::Ref* args);
PyObject* facade_get_next(Call& call, const py::Ref* args);

}  // namespace kv_iter::frame
