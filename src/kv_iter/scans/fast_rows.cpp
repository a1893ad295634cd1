// The fast ways of has_next and get_next: a row from a list or tuple cursor of plain pairs,
// the state read and written at its slots, with nothing run that could run Python code.
// Whatever they cannot answer so (a cursor of another kind, its end, an entry or a bound
// that is not exact bytes, a flag that is not a bool, an attribute the instance lacks or
// has of its own) they leave, unchanged, to the bodies in lookahead.cpp.
#include <Python.h>

#include "../frame/function.hpp"
#include "../py/attr.hpp"
#include "../py/names.hpp"
#include "../store/cursor.hpp"
#include "lookahead.hpp"
#include "scans.hpp"

#if KV_ITER_BOUND_SLOTS

namespace kv_iter::scans {

namespace {

using py::BoundSlots;
using py::State;

constexpr uint32_t bit(State state) { return BoundSlots::bit(state); }

enum class Kind { kRange, kPrefix };

// The states get_next and has_next read and write, by kind.
constexpr uint32_t kProtocol = bit(State::db_it) | bit(State::include_key) | bit(State::include_value) |
                               bit(State::cur_kv) | bit(State::val_set) | bit(State::iter_finish);
template <Kind K>
constexpr uint32_t kNeeded = K == Kind::kRange ? kProtocol | bit(State::start) | bit(State::stop) |
                                                     bit(State::include_start) | bit(State::include_stop)
                                               : kProtocol | bit(State::start);

// 1 or 0 for the flags the scans write themselves; -1 for anything else, whose truth test
// may run code.
KV_ITER_ALWAYS_INLINE inline int as_flag(PyObject* value) {
  return value == Py_True ? 1 : value == Py_False ? 0 : -1;
}

// A bound compared without running code: None, or exact bytes.
KV_ITER_ALWAYS_INLINE inline bool plain_bound(PyObject* bound) {
  return bound == Py_None || (bound != nullptr && PyBytes_CheckExact(bound));
}

// What has_next's body reads of the state to accept a key: the bounds (or the prefix) and
// the flags that let a bound's own key through.
struct Acceptance {
  PyObject* start;
  PyObject* stop;
  int keep_start;
  int keep_stop;
};

// The acceptance test of kind K for an exact bytes key.
template <Kind K>
KV_ITER_ALWAYS_INLINE inline bool accepts(const Acceptance& a, PyObject* key) {
  if constexpr (K == Kind::kRange) {
    return (a.keep_start || !equals_plain_bound(key, a.start)) && (a.keep_stop || !equals_plain_bound(key, a.stop));
  } else {
    return starts_with(key, a.start);
  }
}

//   self.cur_kv = row (of the key and the value, as the flags say)
//   self.val_set = True
//   return True
KV_ITER_ALWAYS_INLINE inline PyObject* store_row(BoundSlots& s, PyObject* row, int with_key, int with_value,
                                                 PyObject* key, PyObject* value) {
  fill_row(row, with_key != 0, with_value != 0, key, value);
  s.put(State::cur_kv, row);
  s.put(State::val_set, Py_True);  // over False, which is never its last reference
  return py::new_bool(true);
}

// A new list for a row of `size` items, or nullptr with no exception set (the body's own
// allocation reports it).
KV_ITER_ALWAYS_INLINE inline py::Ref new_row(Py_ssize_t size) {
  py::Ref row = py::Ref::steal(PyList_New(size));
  if (!row) PyErr_Clear();
  return row;
}

// has_next's body on obj's bound slots: True or False (new references), or nullptr with
// nothing changed but entries dropped as the body would drop them.
template <Kind K>
PyObject* has_next_on(PyObject* obj, BoundSlots& s) {
  (void)obj;  // bound again after an allocation that may run the collector, before 3.12
  py::Ref row;  // made before the entry is taken (before 3.12, before the state is read)
  for (;;) {
    PyObject* finished = s.get(State::iter_finish);
    if (finished == Py_True) return py::new_bool(false);
    if (finished != Py_False) return nullptr;
    PyObject* pending = s.get(State::val_set);
    if (pending == Py_True) return py::new_bool(true);
    if (pending != Py_False) return nullptr;
    PyObject* cursor = s.get(State::db_it);
    // A list or tuple iterator, whose next entry is seen before it is taken; or the native
    // store cursor, which lends its rows (store/lent_rows.hpp), each taken for good.
    const bool builtin = cursor != nullptr && store::is_builtin_cursor(cursor);
    if (!builtin && (cursor == nullptr || !store::lends_rows(cursor))) return nullptr;
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 an allocation may run the collector, and with it any code (from 3.12 it
    // only schedules it): the row is made first, with room for any shape, and the slots
    // are bound again.
    if (!row) {
      row = new_row(2);
      if (!row || !s.bind(obj, kNeeded<K>)) return nullptr;
      continue;
    }
#endif
    const int with_value = as_flag(s.get(State::include_value));
    const int with_key = as_flag(s.get(State::include_key));
    if (with_value < 0 || with_key < 0 || !s.can_put(State::cur_kv) || !s.can_store_tracked()) return nullptr;
    Acceptance a{s.get(State::start), nullptr, 1, 1};
    if constexpr (K == Kind::kRange) {
      a.stop = s.get(State::stop);
      a.keep_start = as_flag(s.get(State::include_start));
      a.keep_stop = as_flag(s.get(State::include_stop));
      if (!plain_bound(a.start) || !plain_bound(a.stop) || a.keep_start < 0 || a.keep_stop < 0) return nullptr;
    } else if (a.start == nullptr || !PyBytes_CheckExact(a.start)) {
      return nullptr;
    }
    const Py_ssize_t size = with_key + with_value;
#if PY_VERSION_HEX < 0x030C0000
    reinterpret_cast<PyVarObject*>(row.get())->ob_size = size;  // of the two it has room for
#endif
    if (!builtin) {
#if PY_VERSION_HEX >= 0x030C0000
      row = new_row(size);  // before a row is taken, which could not be given back
      if (!row) return nullptr;
#endif
      py::Ref key;
      py::Ref value;
      do {
        if (!store::take_lent(cursor, with_value != 0, &key, &value)) return nullptr;
      } while (!accepts<K>(a, key.get()));  // dropped, as the body drops it
      return store_row(s, row.get(), with_key, with_value, key.get(), value.get());
    }
    PyObject* key;
    PyObject* value = nullptr;
    for (;;) {
      PyObject* entry = store::peek_builtin_cursor(cursor);
      if (entry == nullptr) return nullptr;
      if (store::is_plain_pair(entry, with_value != 0)) {
        key = PyTuple_GET_ITEM(entry, 0);
        if (with_value) value = PyTuple_GET_ITEM(entry, 1);
      } else if (!with_value && PyBytes_CheckExact(entry)) {
        key = entry;  // a bare key, as stores yield them without values
      } else {
        return nullptr;
      }
      if (accepts<K>(a, key)) break;
      store::advance_builtin_cursor(cursor);  // dropped, as the body drops it
    }
#if PY_VERSION_HEX >= 0x030C0000
    row = new_row(size);
    if (!row) return nullptr;
#endif
    store::advance_builtin_cursor(cursor);
    return store_row(s, row.get(), with_key, with_value, key, value);
  }
}

// get_next's body on obj's slots bound for kind K, where has_next is the scan's own
// has_next of that kind, found on the class with nothing of the instance's in the way.
template <Kind K>
PyObject* get_next_on(PyObject* obj, BoundSlots& s) {
  PyObject* finished = s.get(State::iter_finish);
  if (finished == Py_True) return py::new_none();
  if (finished != Py_False) return nullptr;
  PyObject* pending = s.get(State::val_set);
  if (pending == Py_False) {
    PyObject* answer = has_next_on<K>(obj, s);
    if (answer == nullptr) return nullptr;
    Py_DECREF(answer);
    if (answer != Py_True) return py::new_none();
  } else if (pending != Py_True) {
    return nullptr;
  }
  //   self.val_set = False
  //   return self.cur_kv
  PyObject* row = s.get(State::cur_kv);
  if (row == nullptr || !s.can_put(State::val_set)) return nullptr;
  Py_INCREF(row);
  s.put(State::val_set, Py_False);
  return row;
}

// What the class's lookup gives for has_next and get_next, kept in the class entry's memo
// once known at its version (the lookup's answer cannot change while the tag stays).
constexpr int kHasNextMemo = 0;
constexpr int kGetNextMemo = 1;
constexpr int8_t kNotOurs = 2;  // has_next: neither kind; get_next: not the scans' own
constexpr int8_t kOwnGetNext = 1;

// The memo's value for `which` of obj's class, found from the class's remembered lookup where
// the memo does not know it yet; -1 while neither knows.
int8_t looked_up(PyObject* obj, const BoundSlots& s, int which) {
  int8_t& memo = s.memo(which);
  if (memo >= 0) return memo;
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_getattro != PyObject_GenericGetAttr) return memo = kNotOurs;
  PyObject* name = which == kHasNextMemo ? py::names().has_next.get() : py::names().get_next.get();
  PyObject* found = py::detail::known_method(type, name);
  if (found == nullptr) return -1;  // not remembered yet: the body's lookup will
  if (!frame::is_function(found)) return memo = kNotOurs;
  const auto* function = reinterpret_cast<frame::Function*>(found);
  if (which == kGetNextMemo) return memo = is_own_get_next(function) ? kOwnGetNext : kNotOurs;
  frame::Impl impl = function->decl->impl;
  return memo = impl == range_has_next   ? static_cast<int8_t>(Kind::kRange)
                : impl == prefix_has_next ? static_cast<int8_t>(Kind::kPrefix)
                                          : kNotOurs;
}

// Methods an instance's own attributes must lack (bits by absence_index).
constexpr unsigned kHasNext = 1;
constexpr unsigned kGetNext = 2;
KV_ITER_ALWAYS_INLINE inline bool lacks_methods(const BoundSlots& s, unsigned absent) {
  return (!(absent & kHasNext) || s.lacks_method(0)) && (!(absent & kGetNext) || s.lacks_method(1));
}

// Binds s to a scan whose has_next is the scans' own of kind K, for its states too.
template <Kind K>
KV_ITER_ALWAYS_INLINE inline bool bind_for(PyObject* scan, BoundSlots& s) {
  return s.has(kNeeded<K>) || s.bind_recording(scan, kNeeded<K>);
}

// The scan a façade forwards to, when the façade keeps it at a bound slot.
PyObject* base_scan(PyObject* facade) {
  BoundSlots f;
  return f.bind_recording(facade, bit(State::base_it)) ? f.get(State::base_it) : nullptr;
}

// has_next (with get_next) of a scan bound for the protocol's states, whose own attributes
// lack the methods in `absent`, where the class's lookup gives the scans' own has_next.
template <bool kGetNextToo>
PyObject* forward_to(PyObject* scan, BoundSlots& s, unsigned absent) {
  if (!lacks_methods(s, absent)) return nullptr;
  switch (looked_up(scan, s, kHasNextMemo)) {
    case static_cast<int>(Kind::kRange):
      if (!bind_for<Kind::kRange>(scan, s)) return nullptr;
      return kGetNextToo ? get_next_on<Kind::kRange>(scan, s) : has_next_on<Kind::kRange>(scan, s);
    case static_cast<int>(Kind::kPrefix):
      if (!bind_for<Kind::kPrefix>(scan, s)) return nullptr;
      return kGetNextToo ? get_next_on<Kind::kPrefix>(scan, s) : has_next_on<Kind::kPrefix>(scan, s);
    default:
      return nullptr;  // a façade's own, among others: a cycle of them goes the counted way
  }
}

PyObject* range_has_next_fast(PyObject* self) {
  BoundSlots s;
  return s.bind_recording(self, kNeeded<Kind::kRange>) ? has_next_on<Kind::kRange>(self, s) : nullptr;
}

PyObject* prefix_has_next_fast(PyObject* self) {
  BoundSlots s;
  return s.bind_recording(self, kNeeded<Kind::kPrefix>) ? has_next_on<Kind::kPrefix>(self, s) : nullptr;
}

PyObject* get_next_fast(PyObject* self) {
  BoundSlots s;
  return s.bind_recording(self, kProtocol) ? forward_to<true>(self, s, kHasNext) : nullptr;
}

//   return self.base_it.has_next()
PyObject* facade_has_next_fast(PyObject* self) {
  PyObject* scan = base_scan(self);
  BoundSlots s;
  return scan != nullptr && s.bind_recording(scan, kProtocol) ? forward_to<false>(scan, s, kHasNext) : nullptr;
}

//   return self.base_it.get_next()
PyObject* facade_get_next_fast(PyObject* self) {
  PyObject* scan = base_scan(self);
  BoundSlots s;
  if (scan == nullptr || !s.bind_recording(scan, kProtocol) || looked_up(scan, s, kGetNextMemo) != kOwnGetNext) {
    return nullptr;
  }
  return forward_to<true>(scan, s, kHasNext | kGetNext);
}

}  // namespace

PyObject* range_has_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return frame::vectorcall_trying<range_has_next_fast>(callable, args, nargsf, kwnames);
}
PyObject* prefix_has_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return frame::vectorcall_trying<prefix_has_next_fast>(callable, args, nargsf, kwnames);
}
PyObject* get_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return frame::vectorcall_trying<get_next_fast>(callable, args, nargsf, kwnames);
}
PyObject* facade_has_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return frame::vectorcall_trying<facade_has_next_fast>(callable, args, nargsf, kwnames);
}
PyObject* facade_get_next_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return frame::vectorcall_trying<facade_get_next_fast>(callable, args, nargsf, kwnames);
}

}  // namespace kv_iter::scans

#endif
