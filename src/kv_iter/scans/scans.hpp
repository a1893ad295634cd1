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
// frame::vectorcall_trying), where the host keeps instances' values where they can be read.
#if KV_ITER_BOUND_SLOTS
PyObject* range_has_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* prefix_has_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* get_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* facade_has_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* facade_get_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
inline constexpr vectorcallfunc kRangeHasNextFast = range_has_next_vectorcall;
inline constexpr vectorcallfunc kPrefixHasNextFast = prefix_has_next_vectorcall;
inline constexpr vectorcallfunc kGetNextFast = get_next_vectorcall;
inline constexpr vectorcallfunc kFacadeHasNextFast = facade_has_next_vectorcall;
inline constexpr vectorcallfunc kFacadeGetNextFast = facade_get_next_vectorcall;
#else
inline constexpr vectorcallfunc kRangeHasNextFast = nullptr;
inline constexpr vectorcallfunc kPrefixHasNextFast = nullptr;
inline constexpr vectorcallfunc kGetNextFast = nullptr;
inline constexpr vectorcallfunc kFacadeHasNextFast = nullptr;
inline constexpr vectorcallfunc kFacadeGetNextFast = nullptr;
#endif

}  // namespace kv_iter::scans
