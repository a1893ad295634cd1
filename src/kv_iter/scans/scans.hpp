// Bodies of the scan classes' and the prefix closure's public callables, bound through
// the table in frame/callables.cpp.
#pragma once

#include "../frame/callables.hpp"

namespace kv_iter::scans {

PyObject* prefix_closure(frame::Call& call, const py::Ref* args);

PyObject* range_init(frame::Call& call, const py::Ref* args);
PyObject* range_has_next(frame::Call& call, const py::Ref* args);

PyObject* prefix_init(frame::Call& call, const py::Ref* args);
PyObject* prefix_has_next(frame::Call& call, const py::Ref* args);

// ldb_iterator: chooses and builds one scan, then forwards to it.
PyObject* facade_init(frame::Call& call, const py::Ref* args);
PyObject* facade_has_next(frame::Call& call, const py::Ref* args);
PyObject* facade_get_next(frame::Call& call, const py::Ref* args);

// get_next is the same for both scans: it goes through whatever has_next the object has.
PyObject* get_next(frame::Call& call, const py::Ref* args);

}  // namespace kv_iter::scans
