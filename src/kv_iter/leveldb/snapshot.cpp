// A Snapshot: LevelDB's snapshot of its store, read by get() and by its own cursors, which
// its close() (or its store's) ends.
#include "native.hpp"

namespace kv_iter::leveldb_store {

namespace {

Snapshot* as_snapshot(PyObject* self) { return reinterpret_cast<Snapshot*>(self); }

PyObject* snapshot_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "get() takes 1 argument (%zd given)", nargs);
    return nullptr;
  }
  Snapshot* snapshot = as_snapshot(self);
  return read_value(snapshot->store, snapshot, args[0]);
}

PyObject* snapshot_cursor(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  Snapshot* snapshot = as_snapshot(self);
  return cursor_from_args(snapshot->store, snapshot, args, nargs);
}

PyObject* snapshot_check(PyObject* self, PyObject* /*unused*/) {
  Snapshot* snapshot = as_snapshot(self);
  if (check_usable(snapshot->store, snapshot->gone) < 0) return nullptr;
  return py::new_none();
}

PyObject* snapshot_close(PyObject* self, PyObject* /*unused*/) {
  Snapshot* snapshot = as_snapshot(self);
  // Idempotent, after its store's close too; nothing in a forked child.
  if (snapshot->gone == nullptr && !forked(snapshot->store)) release_snapshot(snapshot, snapshot->name);
  return py::new_none();
}

PyObject* snapshot_closed(PyObject* self, void* /*closure*/) {
  Snapshot* snapshot = as_snapshot(self);
  return py::new_bool(snapshot->gone != nullptr || forked(snapshot->store));
}

void snapshot_dealloc(PyObject* self) {
  Snapshot* snapshot = as_snapshot(self);
  // Its cursors hold it: none is left. Released unless closed, or the parent's (a forked child).
  if (snapshot->gone == nullptr && !forked(snapshot->store)) release_snapshot(snapshot, snapshot->name);
  unlink_dependent(&snapshot->link);
  Py_XDECREF(snapshot->name);
  Py_XDECREF(snapshot->gone);
  Py_XDECREF(reinterpret_cast<PyObject*>(snapshot->store));
  PyObject_Free(self);
}

PyMethodDef snapshot_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(snapshot_get)), METH_FASTCALL,
     "get(key): the value the key had, or None."},
    {"cursor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(snapshot_cursor)), METH_FASTCALL,
     "cursor(key_from, key_to, include_value, reverse): a Cursor over the snapshot."},
    {"check", snapshot_check, METH_NOARGS, "Raises the closed or forked handle error, if any."},
    {"close", snapshot_close, METH_NOARGS, "Releases the snapshot; its cursors end."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef snapshot_getset[] = {
    {"closed", snapshot_closed, nullptr, "Whether the snapshot can no longer be read here.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject SnapshotType = [] {
  PyTypeObject type = {};
  type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};  // the host's header of a static type
  type.tp_name = "lib_zad.handles._leveldb.Snapshot";
  type.tp_basicsize = sizeof(Snapshot);
  type.tp_dealloc = snapshot_dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = "A LevelDB snapshot of a Store.";
  type.tp_methods = snapshot_methods;
  type.tp_getset = snapshot_getset;
  return type;
}();

}  // namespace kv_iter::leveldb_store
