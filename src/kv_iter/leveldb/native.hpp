// The native LevelDB store (lib_zad.handles._leveldb): its three object types and what
// they share. A Store owns a leveldb::DB; its Snapshots and Cursors are linked into its
// list of dependents, so that close() reaches each of them, frees what it holds of the
// store (iterators before the DB, as LevelDB requires) and leaves it raising the
// closed-handle error. Everything here runs with the GIL held, except the writes and the
// opening and closing of the DB, which release it (see Store::writers).
#pragma once

#include <Python.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "../py/ref.hpp"

namespace kv_iter::leveldb_store {

// One more in every child of fork(): a Store opened at another count belongs to an
// ancestor, whose store a child must never touch.
extern std::atomic<unsigned> g_fork_generation;

// A snapshot or a cursor, in its store's list (circular, the Store's own link its head).
struct Dependent {
  Dependent* prev = nullptr;
  Dependent* next = nullptr;
  bool is_cursor = false;
};

// The writes under way with the GIL released: close() waits for them before the DB goes.
struct Writers {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
};

struct Store {
  PyObject_HEAD leveldb::DB* db;        // null once closed
  leveldb::Cache* cache;                // lru_cache_size, or null
  const leveldb::FilterPolicy* filter;  // bloom_filter_bits, or null
  Writers* writers;
  PyObject* name;  // the handle's repr while open, which the errors name
  PyObject* gone;  // what closed it (its name), or null while open
  unsigned generation;
  long opener;  // the process that opened it
  bool verify;  // paranoid_checks: every block read from the files has its checksum checked
  Dependent dependents;
};

struct Snapshot {
  PyObject_HEAD Dependent link;
  Store* store;
  const leveldb::Snapshot* snapshot;  // null once released
  PyObject* name;
  PyObject* gone;
};

struct Cursor {
  PyObject_HEAD Dependent link;
  Store* store;
  Snapshot* snapshot;     // or null: the cursor's own implicit snapshot
  leveldb::Iterator* it;  // null once ended or released
  PyObject* bound;        // exact bytes or null: key_to ascending, key_from descending
  bool with_value;
  bool reverse;
  PyObject* gone;
  struct {
    PyObject* type;  // an error of a step the scans took quietly, which the next step raises
    PyObject* value;
    PyObject* traceback;
  } failed;
};

// The snapshot or cursor whose link a Dependent is.
inline Cursor* cursor_of(Dependent* link) {
  return reinterpret_cast<Cursor*>(reinterpret_cast<char*>(link) - offsetof(Cursor, link));
}
inline Snapshot* snapshot_of(Dependent* link) {
  return reinterpret_cast<Snapshot*>(reinterpret_cast<char*>(link) - offsetof(Snapshot, link));
}

extern PyTypeObject StoreType;
extern PyTypeObject SnapshotType;
extern PyTypeObject CursorType;

// -- errors (errors.cpp) ---------------------------------------------------------------

// Imports the error classes from lib_zad.handles.leveldb once; 0, or -1 with an error set.
[[nodiscard]] int load_errors();
// HandleClosedError("<gone> is closed"); returns null.
PyObject* closed_error(PyObject* gone);
// ForkedHandleError naming the store and the process that opened it; returns null.
PyObject* forked_error(Store* store);
// LevelDB's status as the LevelDBError it is; returns null.
PyObject* status_error(const leveldb::Status& status);
// The error of a C++ exception being handled (in a catch block); returns null.
PyObject* exception_error();

// Runs body(), turning a C++ exception into a Python one: nothing crosses into the host.
template <typename Body>
[[nodiscard]] PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return exception_error();
  }
}

// -- lifetime (lifetime.cpp) -----------------------------------------------------------

[[nodiscard]] inline bool forked(const Store* store) {
  return store->generation != g_fork_generation.load(std::memory_order_relaxed);
}

// 0 when the store may be used here; -1 with the closed or forked error set.
[[nodiscard]] inline int check_usable(Store* store, PyObject* gone) {
  if (gone != nullptr) {
    closed_error(gone);
    return -1;
  }
  if (forked(store)) {
    forked_error(store);
    return -1;
  }
  return 0;
}

void link_dependent(Store* store, Dependent* dependent);
void unlink_dependent(Dependent* dependent);
// Frees the cursor's iterator and marks it closed by `gone`; unlinks it.
void release_cursor(Cursor* cursor, PyObject* gone);
// Releases the snapshot and its cursors, marking them closed by `gone`; unlinks it.
void release_snapshot(Snapshot* snapshot, PyObject* gone);
// Closes the store: its dependents first, then (GIL released, writes waited for) the DB.
void close_store(Store* store);

// Runs a write with the GIL released, counted so that close() waits for it: None, or
// null with LevelDB's error (or MemoryError) set.
template <typename Write>
[[nodiscard]] PyObject* write_unlocked(Store* store, Write&& write) {
  leveldb::DB* db = store->db;
  Writers* writers = store->writers;
  {
    std::lock_guard<std::mutex> hold(writers->mutex);
    ++writers->count;
  }
  leveldb::Status status;
  bool threw = false;
  Py_BEGIN_ALLOW_THREADS;
  try {
    status = write(db);
  } catch (...) {
    threw = true;
  }
  {
    std::lock_guard<std::mutex> hold(writers->mutex);
    if (--writers->count == 0) writers->idle.notify_all();
  }
  Py_END_ALLOW_THREADS;
  if (threw) return PyErr_NoMemory();
  if (!status.ok()) return status_error(status);
  return py::new_none();
}

// -- cursors (cursor.cpp) --------------------------------------------------------------

// A new cursor over [lo, hi] (exact bytes or None) of the store or one of its snapshots.
[[nodiscard]] PyObject* new_cursor(Store* store, Snapshot* snapshot, PyObject* lo, PyObject* hi,
                                   bool with_value, bool reverse);
// Puts the scans' way to the cursors' rows (store/lent_rows.hpp) into the readied cursor
// type's dict; 0, or -1 with an error set.
[[nodiscard]] int lend_rows();

// -- reads shared by stores and snapshots (store.cpp) ----------------------------------

// get(key) at the snapshot, or the store's latest state when it is null.
[[nodiscard]] PyObject* read_value(Store* store, Snapshot* snapshot, PyObject* key);
// The arguments of cursor(lo, hi, with_value, reverse), then new_cursor.
[[nodiscard]] PyObject* cursor_from_args(Store* store, Snapshot* snapshot, PyObject* const* args,
                                         Py_ssize_t nargs);

}  // namespace kv_iter::leveldb_store
