// lib_zad.handles._leveldb: the native LevelDB store under lib_zad.handles.LevelDBHandle.
// A module of its own, beside lib_zad.kv_iter, so that the scans' module keeps exactly the
// names and the one exported symbol it has. Single-phase: its types and the fork count are
// process-wide, which the host then refuses to share with an isolated interpreter.
#include <pthread.h>

#include <cerrno>
#include <utility>

#include "native.hpp"

namespace kv_iter::leveldb_store {

namespace {

// In the child of every fork(): from now on the stores opened before belong to the parent.
void after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

PyModuleDef module_def = [] {
  PyModuleDef def = {};
  def.m_base = PyModuleDef_HEAD_INIT;
  def.m_name = "lib_zad.handles._leveldb";
  def.m_doc = "LevelDB's own C++ API under lib_zad.handles.LevelDBHandle.";
  def.m_size = -1;
  return def;
}();

bool g_fork_hook = false;

PyObject* make_module() {
  if (!g_fork_hook) {
    int failed = pthread_atfork(nullptr, nullptr, after_fork_in_child);
    if (failed != 0) {
      errno = failed;
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    g_fork_hook = true;
  }
  for (PyTypeObject* type : {&StoreType, &SnapshotType, &CursorType}) {
    if (PyType_Ready(type) < 0) return nullptr;
  }
  if (lend_rows() < 0) return nullptr;
  py::Ref module = py::Ref::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  const std::pair<const char*, PyTypeObject*> types[] = {
      {"Store", &StoreType}, {"Snapshot", &SnapshotType}, {"Cursor", &CursorType}};
  for (const auto& [name, type] : types) {
    py::Ref held = py::Ref::borrow(reinterpret_cast<PyObject*>(type));
    if (PyModule_AddObject(module.get(), name, held.get()) < 0) return nullptr;
    (void)held.release();  // PyModule_AddObject took it
  }
  return module.release();
}

}  // namespace

}  // namespace kv_iter::leveldb_store

// Spelt out: 3.8's PyMODINIT_FUNC does not mark the symbol visible under -fvisibility=hidden.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__leveldb(void) {
  return kv_iter::leveldb_store::make_module();
}
