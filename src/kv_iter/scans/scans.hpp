// Bodies of the scan classes' and the prefix closure's public callables, bound through
// the table in frame/callables.cpp.
#pragma once

#include "../frame/callables.hpp"
#include "../py/attr.hpp"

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

// The vectorcalls of has_next and get_next that try their fast ways first (fast_rows.cpp,
// frame::vectorcall_trying), where the host keeps instances' values where they can be read;
// KV_ITER_FAST_WAY(name) is name's, or nullptr where there is none.
PyObject* range_has_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* prefix_has_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* get_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* facade_has_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* facade_get_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
#if KV_ITER_BOUND_SLOTS
#define KV_ITER_FAST_WAY(name) name##_vectorcall
#else
#define KV_ITER_FAST_WAY(name) nullptr
#endif

}  // namespace kv_iter::scans
