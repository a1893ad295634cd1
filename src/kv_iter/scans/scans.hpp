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

// The fast ways of has_next and get_next (fast_rows.cpp, see CallableDecl::fast), where the
// host keeps instances' values in the instances.
#if KV_ITER_BOUND_SLOTS
PyObject* range_has_next_fast(PyObject* self);
PyObject* prefix_has_next_fast(PyObject* self);
PyObject* get_next_fast(PyObject* self);
PyObject* facade_has_next_fast(PyObject* self);
PyObject* facade_get_next_fast(PyObject* self);
inline constexpr frame::Fast kRangeHasNextFast = range_has_next_fast;
inline constexpr frame::Fast kPrefixHasNextFast = prefix_has_next_fast;
inline constexpr frame::Fast kGetNextFast = get_next_fast;
inline constexpr frame::Fast kFacadeHasNextFast = facade_has_next_fast;
inline constexpr frame::Fast kFacadeGetNextFast = facade_get_next_fast;
#else
inline constexpr frame::Fast kRangeHasNextFast = nullptr;
inline constexpr frame::Fast kPrefixHasNextFast = nullptr;
inline constexpr frame::Fast kGetNextFast = nullptr;
inline constexpr frame::Fast kFacadeHasNextFast = nullptr;
inline constexpr frame::Fast kFacadeGetNextFast = nullptr;
#endif

}  // namespace kv_iter::scans
