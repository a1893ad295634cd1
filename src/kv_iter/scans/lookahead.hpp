// The lookahead protocol both scans share: has_next up to the acceptance test, the row,
// and the state attributes cur_kv, val_set and iter_finish.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "../frame/callables.hpp"
#include "../frame/function.hpp"
#include "../py/attr.hpp"
#include "../py/names.hpp"

namespace kv_iter::scans {

// A scan's acceptance test for one converted key: 1 keep, 0 drop, -1 error (after
// call.fail_status()). It reads the scan's attributes itself, anew for every key, and
// leaves the view renewed if it ran any Python code.
using AcceptTest = int (*)(frame::Call& call, py::StateView& scan, PyObject* key);

// has_next of a scan whose acceptance test is `accept`.
[[nodiscard]] PyObject* lookahead_has_next(frame::Call& call, PyObject* scan, AcceptTest accept);

// The same on a view of the scan's state that holds at the call, which it leaves holding
// whenever it answers: True or False (new references), or nullptr.
[[nodiscard]] PyObject* lookahead_has_next(frame::Call& call, py::StateView& state, AcceptTest accept);

// The acceptance test of `has_next` when it is one of the scans' own has_next, found on
// the class to be called with the scan first (frame::own_unbound); else nullptr.
[[nodiscard]] AcceptTest own_accept_test(const frame::Function* has_next);

// Calls that has_next, whose acceptance test is `accept`, on the view of the scan's state.
[[nodiscard]] inline PyObject* run_own_has_next(frame::Function* has_next, AcceptTest accept, py::StateView& state) {
  return frame::run_as(has_next, frame::counts_when_called_by_own(has_next, /*caller_counted=*/true),
                       [&](frame::Call& call) { return lookahead_has_next(call, state, accept); });
}

// get_next's body on a view of the scan's state that holds at the call: has_next looked
// up like any attribute (a subclass or an instance may replace it) and called; a scan's
// own has_next runs its body on the same view, which get_next then goes on with.
[[nodiscard]] PyObject* get_next_on(frame::Call& call, PyObject* scan, py::StateView& state);

// Whether `function` is the scans' get_next.
[[nodiscard]] bool is_own_get_next(const frame::Function* function);

// memcmp(a, b, n) == 0, where n bytes may be read from each. Keys and prefixes are mostly
// a few bytes long: up to 16, a few bytes or two overlapping words each say it without a call.
[[nodiscard]] inline bool same_bytes(const char* a, const char* b, Py_ssize_t n) {
  if (n < 8) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n <= 16) {
    uint64_t a0, b0, a1, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + n - 8, 8);
    std::memcpy(&b1, b + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return std::memcmp(a, b, static_cast<size_t>(n)) == 0;
}

// key == bound for an exact bytes key and a bound that is None (equal to no key) or exact
// bytes: runs no code.
[[nodiscard]] KV_ITER_ALWAYS_INLINE inline bool equals_plain_bound(PyObject* key, PyObject* bound) {
  if (bound == Py_None) return false;
  Py_ssize_t size = PyBytes_GET_SIZE(key);
  return size == PyBytes_GET_SIZE(bound) && same_bytes(PyBytes_AS_STRING(key), PyBytes_AS_STRING(bound), size);
}

// key[0:len(prefix)] == prefix, for exact bytes.
[[nodiscard]] KV_ITER_ALWAYS_INLINE inline bool starts_with(PyObject* key, PyObject* prefix) {
  Py_ssize_t size = PyBytes_GET_SIZE(prefix);
  return PyBytes_GET_SIZE(key) >= size && same_bytes(PyBytes_AS_STRING(key), PyBytes_AS_STRING(prefix), size);
}

// Puts the row's items into a new list of their number: [key, value], [key], [value] or [].
KV_ITER_ALWAYS_INLINE inline void fill_row(PyObject* row, bool with_key, bool with_value, PyObject* key,
                                           PyObject* value) {
  Py_ssize_t i = 0;
  if (with_key) {
    Py_INCREF(key);
    PyList_SET_ITEM(row, i++, key);
  }
  if (with_value) {
    Py_INCREF(value);
    PyList_SET_ITEM(row, i, value);
  }
}

// The scans' acceptance tests (range_scan.cpp, prefix_scan.cpp).
[[nodiscard]] int accept_range(frame::Call& call, py::StateView& scan, PyObject* key);
[[nodiscard]] int accept_prefix(frame::Call& call, py::StateView& scan, PyObject* key);

// The constructors' common tail: the cursor, the attributes given in order, then the
// initial protocol state (cur_kv [], val_set False, iter_finish False).
struct Attribute {
  py::State name;
  PyObject* value;
};
[[nodiscard]] int store_scan_state(PyObject* scan, PyObject* cursor, const Attribute* attributes, size_t count);

}  // namespace kv_iter::scans
