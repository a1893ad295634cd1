// The store cursor that RangeIter returns: LevelDB's own iterator over [key_from, key_to]
// (both inclusive, None an open end), ascending, or descending from key_to. Its rows are
// new (key, value) tuples of new bytes, or the bare keys without values. The iterator is
// made by RangeIter, so it reads the store as it was then.
#include "../store/lent_rows.hpp"
#include "native.hpp"

namespace kv_iter::leveldb_store {

namespace {

leveldb::Slice slice_of(PyObject* bytes) {
  return leveldb::Slice(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

// Places the iterator on the first key of the walk (exact bytes bounds, or null).
void seek_first(leveldb::Iterator* it, PyObject* lo, PyObject* hi, bool reverse) {
  if (!reverse) {
    if (lo != nullptr) {
      it->Seek(slice_of(lo));
    } else {
      it->SeekToFirst();
    }
    return;
  }
  if (hi == nullptr) {
    it->SeekToLast();
    return;
  }
  // The last key <= hi: Seek finds the first >= hi.
  it->Seek(slice_of(hi));
  if (!it->Valid()) {
    if (it->status().ok()) it->SeekToLast();  // every key is below hi
  } else if (it->key().compare(slice_of(hi)) > 0) {
    it->Prev();
  }
}

// The walk is over: the iterator goes (its error, if any, raised: -1; else 0). The cursor
// stays in its store's list, so that a close() still turns its next step into the closed error.
int end_of_walk(Cursor* cursor) {
  leveldb::Status status = cursor->it->status();
  delete cursor->it;
  cursor->it = nullptr;
  if (!status.ok()) {
    status_error(status);
    return -1;
  }
  return 0;
}

PyObject* new_bytes(const leveldb::Slice& slice) {
  return PyBytes_FromStringAndSize(slice.data(), static_cast<Py_ssize_t>(slice.size()));
}

// One step of the walk: 1 with the key and, when with_value, the value (new bytes), 0 at its
// end, -1 with an error. Makes no object the collector tracks, and so runs no Python code
// until it fails. Inlined into its callers: the for loop over a cursor pays no call for it.
//
// kQuiet (take_entry): 0, with nothing taken and no error set, wherever the step would end
// the walk or fail, so that the next step does that. Only a C++ exception from the advance
// cannot wait (the row is gone by then): it is kept, and the next step raises it.
template <bool kQuiet>
[[gnu::always_inline]] inline int step(Cursor* cursor, bool with_value, PyObject** key,
                                       PyObject** value) noexcept {
  if (kQuiet) {
    if (cursor->gone != nullptr || forked(cursor->store) || cursor->it == nullptr || cursor->failed.type) {
      return 0;
    }
  } else {
    if (check_usable(cursor->store, cursor->gone) < 0) return -1;
    if (cursor->failed.type) {
      PyErr_Restore(cursor->failed.type, cursor->failed.value, cursor->failed.traceback);
      cursor->failed = {};
      return -1;
    }
    if (cursor->it == nullptr) return 0;
  }
  try {
    leveldb::Iterator* it = cursor->it;
    // LevelDB walks on past a block it cannot read, keeping the error for status(), which
    // the walk's end raises; paranoid_checks asks for it at once, in place of the rows lost.
    if (!it->Valid() || (cursor->store->verify && !it->status().ok())) {
      return kQuiet ? 0 : end_of_walk(cursor);
    }
    leveldb::Slice at = it->key();
    if (cursor->bound != nullptr) {
      int order = at.compare(slice_of(cursor->bound));
      if (cursor->reverse ? order < 0 : order > 0) return kQuiet ? 0 : end_of_walk(cursor);
    }
    py::Ref key_bytes = py::Ref::steal(new_bytes(at));
    if (!key_bytes) return kQuiet ? (PyErr_Clear(), 0) : -1;
    py::Ref value_bytes;
    if (with_value) {
      value_bytes = py::Ref::steal(new_bytes(it->value()));
      if (!value_bytes) return kQuiet ? (PyErr_Clear(), 0) : -1;
    }
    // Advanced before the caller makes anything of the row: that may run the garbage
    // collector, and so Python code, which may close the store (in this thread or, by a
    // switch, another).
    try {
      if (cursor->reverse) {
        it->Prev();
      } else {
        it->Next();
      }
    } catch (...) {
      if (!kQuiet) throw;
      exception_error();
      PyErr_Fetch(&cursor->failed.type, &cursor->failed.value, &cursor->failed.traceback);
      return 0;
    }
    *key = key_bytes.release();
    if (with_value) *value = value_bytes.release();
    return 1;
  } catch (...) {
    if (kQuiet) return 0;  // before the advance: nothing taken
    exception_error();
    return -1;
  }
}

PyObject* cursor_next(PyObject* self) {
  auto* cursor = reinterpret_cast<Cursor*>(self);
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  if (step<false>(cursor, cursor->with_value, &key, &value) <= 0)
    return nullptr;  // no error set: StopIteration
  if (!cursor->with_value) return key;
  py::Ref key_ref = py::Ref::steal(key);
  py::Ref value_ref = py::Ref::steal(value);
  PyObject* row = PyTuple_New(2);
  if (row == nullptr) return nullptr;
  PyTuple_SET_ITEM(row, 0, key_ref.release());
  PyTuple_SET_ITEM(row, 1, value_ref.release());
  return row;
}

// The scans' way to the rows (store/lent_rows.hpp): a key-only scan of a cursor with values
// makes no value.
int lend_entry(PyObject* self, int with_value, PyObject** key, PyObject** value) {
  auto* cursor = reinterpret_cast<Cursor*>(self);
  return step<false>(cursor, with_value != 0 && cursor->with_value, key, value);
}

int take_entry(PyObject* self, int with_value, PyObject** key, PyObject** value) {
  auto* cursor = reinterpret_cast<Cursor*>(self);
  if (with_value && !cursor->with_value) return 0;  // next_entry refuses the bare key
  return step<true>(cursor, with_value != 0, key, value);
}

void cursor_dealloc(PyObject* self) {
  auto* cursor = reinterpret_cast<Cursor*>(self);
  unlink_dependent(&cursor->link);
  // In a forked child the iterator is the parent's: never freed there.
  if (!forked(cursor->store)) delete cursor->it;
  cursor->it = nullptr;
  Py_XDECREF(cursor->bound);
  Py_XDECREF(cursor->gone);
  Py_XDECREF(cursor->failed.type);
  Py_XDECREF(cursor->failed.value);
  Py_XDECREF(cursor->failed.traceback);
  Py_XDECREF(reinterpret_cast<PyObject*>(cursor->snapshot));
  Py_XDECREF(reinterpret_cast<PyObject*>(cursor->store));
  PyObject_Free(self);
}

}  // namespace

PyTypeObject CursorType = [] {
  PyTypeObject type = {};
  type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};  // the host's header of a static type
  type.tp_name = "lib_zad.handles._leveldb.Cursor";
  type.tp_basicsize = sizeof(Cursor);
  type.tp_dealloc = cursor_dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = "A LevelDB iterator over a range, as RangeIter returns it.";
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = cursor_next;
  return type;
}();

int lend_rows() {
  static store::RowLender lender = {store::kRowLenderVersion, &CursorType, lend_entry, take_entry};
  py::Ref capsule = py::Ref::steal(PyCapsule_New(&lender, store::kRowLenderCapsule, nullptr));
  if (!capsule) return -1;
  if (PyDict_SetItemString(CursorType.tp_dict, store::kRowLenderKey, capsule.get()) < 0) return -1;
  PyType_Modified(&CursorType);
  return 0;
}

PyObject* new_cursor(Store* store, Snapshot* snapshot, PyObject* lo, PyObject* hi, bool with_value,
                     bool reverse) {
  if (check_usable(store, snapshot != nullptr ? snapshot->gone : store->gone) < 0) return nullptr;
  if (lo == Py_None) lo = nullptr;
  if (hi == Py_None) hi = nullptr;
  // The object first: once the iterator exists, nothing may fail before the object owns it.
  py::Ref made = py::Ref::steal(reinterpret_cast<PyObject*>(PyObject_New(Cursor, &CursorType)));
  if (!made) return nullptr;
  auto* cursor = reinterpret_cast<Cursor*>(made.get());
  cursor->link = Dependent{};
  cursor->link.is_cursor = true;
  cursor->store = reinterpret_cast<Store*>(py::Ref::borrow(reinterpret_cast<PyObject*>(store)).release());
  cursor->snapshot =
      reinterpret_cast<Snapshot*>(py::Ref::borrow(reinterpret_cast<PyObject*>(snapshot)).release());
  cursor->it = nullptr;
  cursor->bound = py::Ref::borrow(reverse ? lo : hi).release();
  cursor->with_value = with_value;
  cursor->reverse = reverse;
  cursor->gone = nullptr;
  cursor->failed = {};
  return guarded([&]() -> PyObject* {
    leveldb::ReadOptions options;
    options.snapshot = snapshot != nullptr ? snapshot->snapshot : nullptr;
    options.verify_checksums = store->verify;
    cursor->it = store->db->NewIterator(options);
    link_dependent(store, &cursor->link);
    seek_first(cursor->it, lo, hi, reverse);
    return made.release();
  });
}

}  // namespace kv_iter::leveldb_store
