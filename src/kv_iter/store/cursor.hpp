// Store access: opening a store cursor with RangeIter, advancing it, reading an entry.
#pragma once

#include <Python.h>

#include "../py/compat.hpp"
#include "../py/ref.hpp"
#include "lent_rows.hpp"

namespace kv_iter::store {

// db_ref.RangeIter(key_from=..., key_to=..., include_value=..., reverse=...), values unchanged.
[[nodiscard]] py::Ref open_cursor(PyObject* db_ref, PyObject* key_from, PyObject* key_to,
                                  PyObject* include_value, PyObject* reverse);

// The host's list and tuple iterators: their next runs no code of anyone's while it yields
// an entry (at their end, releasing the sequence may).
[[nodiscard]] inline bool is_builtin_cursor(PyObject* cursor) {
  return Py_TYPE(cursor) == &PyListIter_Type || Py_TYPE(cursor) == &PyTupleIter_Type;
}

// The host's list and tuple iterators as they are laid out: the index of the next item, and
// the sequence (cleared at the end). The layout is checked once, when the module is executed.
struct BuiltinCursor {
  PyObject_HEAD
  Py_ssize_t index;
  PyObject* seq;
};
extern bool g_builtin_cursor_layout_ok;
// Checks the layout on a list and a tuple iterator; 0, or -1 with an exception set.
[[nodiscard]] int check_builtin_cursor_layout();

// The entry a built-in cursor (is_builtin_cursor) would yield next (borrowed; the sequence
// holds it), or nullptr when its next call would end it or its layout is not known. Runs no
// code; advance_builtin_cursor then takes the entry as its next call would.
[[nodiscard]] inline PyObject* peek_builtin_cursor(PyObject* cursor) {
  if (!g_builtin_cursor_layout_ok) return nullptr;
  auto* it = reinterpret_cast<BuiltinCursor*>(cursor);
  PyObject* seq = it->seq;
  if (seq == nullptr || it->index < 0) return nullptr;
  if (Py_TYPE(cursor) == &PyListIter_Type) {
    return it->index < PyList_GET_SIZE(seq) ? PyList_GET_ITEM(seq, it->index) : nullptr;
  }
  return it->index < PyTuple_GET_SIZE(seq) ? PyTuple_GET_ITEM(seq, it->index) : nullptr;
}
inline void advance_builtin_cursor(PyObject* cursor) { ++reinterpret_cast<BuiltinCursor*>(cursor)->index; }

// The TypeError for an entry that is a bare key where values were asked for; -1.
int refuse_bare_key(PyObject* entry);

namespace detail {
// The one cursor type known to lend its rows (held, with its lender), or none yet; and the
// last static type found not to, held so that its address is never another type's.
extern RowLender g_lender;
extern PyTypeObject* g_not_lender;
// Looks into a static type's own dict for a lender of its objects; remembers the verdict.
[[nodiscard]] bool learn_lender(PyTypeObject* type);
}  // namespace detail

// A cursor of the type that lends its rows (lent_rows.hpp): the scans take them with
// next_lent. Runs no code: a type's dict is looked into only while no lender is known and
// only for a static type, whose dict holds exact str keys; then at most once per type.
[[nodiscard]] inline bool lends_rows(PyObject* cursor) {
#if KV_ITER_SHARED_CACHES
  PyTypeObject* type = Py_TYPE(cursor);
  if (type == detail::g_lender.type) return true;
  if (detail::g_lender.type != nullptr || type == detail::g_not_lender ||
      PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    return false;
  }
  return detail::learn_lender(type);
#else
  (void)cursor;  // nothing is cached between threads there: every cursor goes by next()
  return false;
#endif
}

// What next_lent answers besides a row (1) and the cursor's end (0).
enum LentFailure : int {
  kLentFetchFailed = -1,  // the cursor's error, as its next() raises it
  kLentEntryFailed = -2,  // a bare key where values were asked for, as read_entry refuses it
};

// The next entry of a cursor that lends_rows, taken as read_entry would take it from the
// cursor's next(): the key, and the value when with_value. Runs no Python code unless it fails.
[[nodiscard]] inline int next_lent(PyObject* cursor, bool with_value, py::Ref* key, py::Ref* value) {
  PyObject* lent_key = nullptr;
  PyObject* lent_value = nullptr;
  int got = detail::g_lender.next_entry(cursor, with_value, &lent_key, &lent_value);
  if (got <= 0) return got;
  *key = py::Ref::steal(lent_key);
  *value = py::Ref::steal(lent_value);
  if (with_value && lent_value == nullptr) {
    (void)refuse_bare_key(lent_key);
    return kLentEntryFailed;
  }
  return 1;
}

// The next entry of a cursor that lends_rows where it can be had without failing: true with
// the key, and the value when with_value, as next_lent; false with nothing taken, no error
// set, where next_lent's answer (the end, an error) is still to come. Runs no Python code.
[[nodiscard]] inline bool take_lent(PyObject* cursor, bool with_value, py::Ref* key, py::Ref* value) {
  PyObject* lent_key = nullptr;
  PyObject* lent_value = nullptr;
  if (detail::g_lender.take_entry(cursor, with_value, &lent_key, &lent_value) != 1) return false;
  *key = py::Ref::steal(lent_key);
  *value = py::Ref::steal(lent_value);
  return true;
}

// next(cursor, None): the cursor's end (StopIteration or nothing) becomes None.
[[nodiscard]] py::Ref next_or_none(PyObject* cursor);

// An entry equal to None ends the scan like the cursor's end: 1, 0 or -1.
[[nodiscard]] int is_end(PyObject* entry);

// bytes(obj); an exact bytes object is returned itself, as bytes() would.
[[nodiscard]] py::Ref to_bytes(PyObject* obj);

// An exact tuple whose elements read (the key, and the value when with_value) are exact
// bytes: they are the entry's own byte strings, read without a call or a reference of
// ours, and kept alive by the entry, which nothing can change.
[[nodiscard]] inline bool is_plain_pair(PyObject* entry, bool with_value) {
  if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) < 1 + static_cast<Py_ssize_t>(with_value)) return false;
  return PyBytes_CheckExact(PyTuple_GET_ITEM(entry, 0)) && (!with_value || PyBytes_CheckExact(PyTuple_GET_ITEM(entry, 1)));
}

// The entry's key and, when with_value, its value, as byte strings. An entry that is itself
// a byte string is a key-only entry (what LevelDB clients yield without values).
[[nodiscard]] int read_entry(PyObject* entry, bool with_value, py::Ref* key, py::Ref* value);

}  // namespace kv_iter::store
