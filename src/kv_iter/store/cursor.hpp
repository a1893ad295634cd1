// Store access: opening a store cursor with RangeIter, advancing it, reading an entry.
#pragma once

#include <Python.h>

#include "../py/ref.hpp"

namespace kv_iter::store {

// db_ref.RangeIter(key_from=..., key_to=..., include_value=..., reverse=...), values unchanged.
[[nodiscard]] py::Ref open_cursor(PyObject* db_ref, PyObject* key_from, PyObject* key_to,
                                  PyObject* include_value, PyObject* reverse);

// next(cursor, None): the cursor's end (StopIteration or nothing) becomes None.
[[nodiscard]] py::Ref next_or_none(PyObject* cursor);

// An entry equal to None ends the scan like the cursor's end: 1, 0 or -1.
[[nodiscard]] int is_end(PyObject* entry);

// bytes(obj); an exact bytes object is returned itself, as bytes() would.
[[nodiscard]] py::Ref to_bytes(PyObject* obj);

// The entry's key and, when with_value, its value, as byte strings. An entry that is itself
// a byte string is a key-only entry (what LevelDB clients yield without values).
[[nodiscard]] int read_entry(PyObject* entry, bool with_value, py::Ref* key, py::Ref* value);

}  // namespace kv_iter::store
