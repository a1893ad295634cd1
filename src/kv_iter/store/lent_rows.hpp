// A native cursor type that lends the scans its rows: the C interface between a store's
// extension module and this one. The store puts a capsule holding a RowLender into its
// cursor type's dict; the scans find it there once (they never import the store's module)
// and from then on take each row's key and value straight from the cursor, with no
// next() and no entry object between the two.
#pragma once

#include <Python.h>

namespace kv_iter::store {

// The capsule's name, and the key under which the cursor type's dict holds it.
inline constexpr const char kRowLenderCapsule[] = "lib_zad.handles._leveldb.rows";
inline constexpr const char kRowLenderKey[] = "_kv_iter_rows";
inline constexpr unsigned kRowLenderVersion = 1;

struct RowLender {
  unsigned version;    // kRowLenderVersion
  PyTypeObject* type;  // the exact type of the cursors it steps (a static type, no subclasses)
  // One step of `cursor`: 1 with the key and, when with_value and the cursor yields values,
  // the value (new references; *value is left null otherwise), as the cursor's next() would
  // yield them; 0 at the cursor's end, no error set (next() would raise StopIteration); -1
  // with the error next() would raise. Until it answers 1 or 0 it runs no Python code (no
  // object it makes is tracked by the collector) and keeps the GIL; an error may have run
  // some, in making the exception.
  int (*next_entry)(PyObject* cursor, int with_value, PyObject** key, PyObject** value);
  // The same step where it cannot fail: 1 with the row, as next_entry; 0 with nothing taken
  // and no error set where next_entry would end the walk, fail, or leave the value out (a
  // cursor of bare keys asked for values), so that next_entry's answer is still to come. Runs
  // no Python code.
  int (*take_entry)(PyObject* cursor, int with_value, PyObject** key, PyObject** value);
};

}  // namespace kv_iter::store
