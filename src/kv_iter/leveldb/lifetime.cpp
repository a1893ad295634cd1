// How a store's objects end: a cursor or a snapshot released (alone, or by its store's
// close), and the store closed, its files and LOCK released before close() returns.
#include "native.hpp"

namespace kv_iter::leveldb_store {

std::atomic<unsigned> g_fork_generation{0};

void link_dependent(Store* store, Dependent* dependent) {
  Dependent* head = &store->dependents;
  dependent->prev = head;
  dependent->next = head->next;
  head->next->prev = dependent;
  head->next = dependent;
}

void unlink_dependent(Dependent* dependent) {
  if (dependent->next == nullptr) return;
  dependent->prev->next = dependent->next;
  dependent->next->prev = dependent->prev;
  dependent->prev = dependent->next = nullptr;
}

void release_cursor(Cursor* cursor, PyObject* gone) {
  unlink_dependent(&cursor->link);
  delete cursor->it;
  cursor->it = nullptr;
  if (cursor->gone == nullptr) cursor->gone = py::Ref::borrow(gone).release();
}

void release_snapshot(Snapshot* snapshot, PyObject* gone) {
  // Its cursors first: they read at its sequence number.
  Dependent* head = &snapshot->store->dependents;
  for (Dependent* d = head->next; d != head;) {
    Dependent* next = d->next;
    if (d->is_cursor && cursor_of(d)->snapshot == snapshot) release_cursor(cursor_of(d), gone);
    d = next;
  }
  unlink_dependent(&snapshot->link);
  if (snapshot->snapshot != nullptr) snapshot->store->db->ReleaseSnapshot(snapshot->snapshot);
  snapshot->snapshot = nullptr;
  if (snapshot->gone == nullptr) snapshot->gone = py::Ref::borrow(gone).release();
}

void close_store(Store* store) {
  if (store->db == nullptr || forked(store)) return;
  if (store->gone == nullptr) store->gone = py::Ref::borrow(store->name).release();
  // Every cursor (its snapshot's or its own) before the snapshots, all before the DB.
  Dependent* head = &store->dependents;
  for (Dependent* d = head->next; d != head;) {
    Dependent* next = d->next;
    if (d->is_cursor) release_cursor(cursor_of(d), store->gone);
    d = next;
  }
  while (head->next != head) {
    release_snapshot(snapshot_of(head->next), store->gone);
  }
  leveldb::DB* db = store->db;
  leveldb::Cache* cache = store->cache;
  const leveldb::FilterPolicy* filter = store->filter;
  Writers* writers = store->writers;
  store->db = nullptr;
  store->cache = nullptr;
  store->filter = nullptr;
  // No new write can start (gone is set): wait for those under way, then let the DB go,
  // which waits for its compaction, with the GIL released.
  bool keep = false;
  Py_BEGIN_ALLOW_THREADS;
  try {
    std::unique_lock<std::mutex> hold(writers->mutex);
    writers->idle.wait(hold, [writers] { return writers->count == 0; });
  } catch (...) {
    keep = true;  // a mutex that cannot be locked: a write may still use the DB, kept for it
  }
  if (!keep) {
    delete db;
    delete cache;
    delete filter;
  }
  Py_END_ALLOW_THREADS;
}

}  // namespace kv_iter::leveldb_store
