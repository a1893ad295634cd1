// has_next / get_next and the row, shared by the range scan and the prefix scan.
#include "lookahead.hpp"

#include <initializer_list>

#include "../frame/function.hpp"
#include "../py/compat.hpp"
#include "../py/attr.hpp"
#include "../py/names.hpp"
#include "../store/cursor.hpp"
#include "scans.hpp"

namespace kv_iter::scans {

namespace {

// Failing steps of has_next, as traceback lines (offsets from the callable's base line).
enum Step : int {
  kReadFinished = 1,
  kReadPending = 2,
  kReadIncludeValue = 3,
  kFetch = 4,
  kEndTest = 5,
  kConvert = 6,
  kMakeRow = 8,
};

// [key, value], [key], [value] or [].
PyObject* make_row(bool with_key, bool with_value, PyObject* key, PyObject* value) {
  PyObject* row = PyList_New(static_cast<Py_ssize_t>(with_key) + static_cast<Py_ssize_t>(with_value));
  if (row != nullptr) fill_row(row, with_key, with_value, key, value);
  return row;
}

}  // namespace

PyObject* lookahead_has_next(frame::Call& call, PyObject* scan, AcceptTest accept) {
  py::StateView state(scan);
  return lookahead_has_next(call, state, accept);
}

PyObject* lookahead_has_next(frame::Call& call, py::StateView& state, AcceptTest accept) {
  using py::State;
  int finished = state.flag(State::iter_finish);
  if (finished < 0) return call.fail(kReadFinished);
  if (finished) return py::new_bool(false);
  int pending = state.flag(State::val_set);
  if (pending < 0) return call.fail(kReadPending);
  if (pending) return py::new_bool(true);
  int with_value = state.flag(State::include_value);
  if (with_value < 0) return call.fail(kReadIncludeValue);

  for (;;) {
    // A built-in iterator runs no code while it yields an entry, and is advanced on the
    // scan's own reference; any other cursor is held while its code runs.
    py::Ref cursor;
    PyObject* in_place = state.peek(State::db_it);
    const bool builtin = in_place != nullptr && store::is_builtin_cursor(in_place);
    bool lends = !builtin && in_place != nullptr && store::lends_rows(in_place);
    if (!builtin && !lends) {
      cursor = state.read(State::db_it);
      if (!cursor) return call.fail(kFetch);
      lends = store::lends_rows(cursor.get());
      if (lends) state.renew();  // the read may have run code (a key's __eq__ in the dict)
    }
    py::Ref entry;
    if (!lends) {
      entry = store::next_or_none(builtin ? in_place : cursor.get());
      if (!entry) return call.fail(kFetch);
    }
    PyObject* key;
    PyObject* value = nullptr;
    py::Ref held_key;  // the conversions' results, where the entry is not a plain pair
    py::Ref held_value;
    if (lends) {
      // A native store cursor lends its row's key and value: no entry, and no code run, so
      // the view holds (lent_rows.hpp).
      int lent = store::next_lent(cursor ? cursor.get() : in_place, with_value != 0, &held_key, &held_value);
      if (lent < 0) return call.fail(lent == store::kLentEntryFailed ? kConvert : kFetch);
      if (lent == 0) {
        if (state.write(State::iter_finish, Py_True) < 0) return call.fail(kEndTest);
        return py::new_bool(false);
      }
      key = held_key.get();
      value = held_value.get();
    } else if (builtin && store::is_plain_pair(entry.get(), with_value != 0)) {
      // A plain pair from a built-in iterator leaves the view holding.
      key = PyTuple_GET_ITEM(entry.get(), 0);
      if (with_value) value = PyTuple_GET_ITEM(entry.get(), 1);
    } else {
      int end = store::is_end(entry.get());
      if (end < 0) return call.fail(kEndTest);
      if (end) {
        state.renew();  // after the cursor's code
        if (state.write(State::iter_finish, Py_True) < 0) return call.fail(kEndTest);
        return py::new_bool(false);
      }
      if (store::read_entry(entry.get(), with_value != 0, &held_key, &held_value) < 0) return call.fail(kConvert);
      state.renew();  // after the cursor's code and the entry's
      key = held_key.get();
      value = held_value.get();
    }
    int accepted = accept(call, state, key);
    if (accepted < 0) return nullptr;
    if (!accepted) {
      for (py::Ref* held : {&held_value, &held_key, &entry, &cursor}) state.release(*held);
      continue;
    }

    int with_key = state.flag(State::include_key);
    if (with_key < 0) return call.fail(kMakeRow);
    py::Ref row = py::Ref::steal(make_row(with_key != 0, with_value != 0, key, value));
    if (!row) return call.fail(kMakeRow);
#if PY_VERSION_HEX < 0x030C0000
    state.renew();  // the allocation may have run the collector (from 3.12 it only schedules it)
#endif
    if (state.write(State::cur_kv, row.get()) < 0 || state.write(State::val_set, Py_True) < 0) {
      return call.fail(kMakeRow);
    }
    return py::new_bool(true);
  }
}

int store_scan_state(PyObject* scan, PyObject* cursor, const Attribute* attributes, size_t count) {
  using py::State;
  py::Ref empty_row = py::Ref::steal(PyList_New(0));
  if (!empty_row) return -1;
  py::StateView state(scan);  // after the allocation, which may run the collector
  if (state.init(State::db_it, cursor) < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    if (state.init(attributes[i].name, attributes[i].value) < 0) return -1;
  }
  if (state.init(State::cur_kv, empty_row.get()) < 0 || state.init(State::val_set, Py_False) < 0 ||
      state.init(State::iter_finish, Py_False) < 0) {
    return -1;
  }
  return 0;
}

AcceptTest own_accept_test(const frame::Function* has_next) {
  if (has_next == nullptr) return nullptr;
  frame::Impl impl = has_next->decl->impl;
  return impl == range_has_next ? accept_range : impl == prefix_has_next ? accept_prefix : nullptr;
}

namespace {

//   self.val_set = False
//   return self.cur_kv
PyObject* hand_out(frame::Call& call, py::StateView& state) {
  if (state.write(py::State::val_set, Py_False) < 0) return call.fail(4);
  py::Ref row = state.read(py::State::cur_kv);
  if (!row) return call.fail(5);
  return row.release();
}

// The rest of get_next once a scan's own has_next was found: its body runs on the view.
// Where the view reads the flags in place and they say Pending or Finished, has_next would
// answer at once, True or False, reading and writing nothing else: its answer is taken
// without the call.
PyObject* get_next_by_own(frame::Call& call, frame::Function* has_next, AcceptTest accept, py::StateView& state) {
  PyObject* finished = state.peek(py::State::iter_finish);
  if (finished == Py_True) return py::new_none();
  if (finished == Py_False && state.peek(py::State::val_set) == Py_True) return hand_out(call, state);
  py::Ref answer = py::Ref::steal(run_own_has_next(has_next, accept, state));
  if (!answer) return call.fail(2);
  if (answer.get() != Py_True) return py::new_none();  // has_next answers True or False
  return hand_out(call, state);
}

}  // namespace

PyObject* get_next_on(frame::Call& call, PyObject* scan, py::StateView& state) {
  PyObject* name = py::names().has_next.get();
  frame::Function* own = frame::own_unbound(state.unbound_method(name), true);
  if (AcceptTest accept = own_accept_test(own)) return get_next_by_own(call, own, accept, state);
  bool unbound = false;
  py::Ref has_next = py::lookup_method(scan, name, &unbound);
  if (!has_next) return call.fail(1);
  state.renew();  // after the lookup, which may have run code
  own = frame::own_unbound(has_next.get(), unbound);
  if (AcceptTest accept = own_accept_test(own)) return get_next_by_own(call, own, accept, state);
  py::Ref answer = frame::call_looked_up(has_next.get(), unbound, scan, /*caller_counted=*/true);
  if (!answer) return call.fail(2);
  int available = py::truth(answer.get());
  if (available < 0) return call.fail(3);
  if (!available) return py::new_none();
  state.renew();  // after has_next's code and the truth test's
  return hand_out(call, state);
}

bool is_own_get_next(const frame::Function* function) {
  return function != nullptr && function->decl->impl == get_next;
}

PyObject* get_next(frame::Call& call, const py::Ref* args) {
  py::StateView state(args[0].get());
  return get_next_on(call, args[0].get(), state);
}

}  // namespace kv_iter::scans
