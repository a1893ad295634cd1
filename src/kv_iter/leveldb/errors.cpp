// The store's errors as Python exceptions: the closed and forked handle errors of
// lib_zad.handles, LevelDB's statuses, and C++ exceptions stopped at the boundary.
#include <exception>
#include <new>
#include <string>

#include "native.hpp"

namespace kv_iter::leveldb_store {

namespace {

// The classes, from lib_zad.handles.leveldb (which defines LevelDB's and imports the
// others from _base): held for the life of the process, as the module that made them is.
struct ErrorClasses {
  PyObject* closed = nullptr;
  PyObject* forked = nullptr;
  PyObject* base = nullptr;
  PyObject* corruption = nullptr;
  PyObject* io = nullptr;
  PyObject* locked = nullptr;
};
ErrorClasses g_errors;

PyObject* raise(PyObject* type, PyObject* fallback, const std::string& message) {
  PyErr_SetString(type != nullptr ? type : fallback, message.c_str());
  return nullptr;
}

}  // namespace

int load_errors() {
  if (g_errors.locked != nullptr) return 0;
  py::Ref module = py::Ref::steal(PyImport_ImportModule("lib_zad.handles.leveldb"));
  if (!module) return -1;
  ErrorClasses found;
  const std::pair<PyObject**, const char*> names[] = {
      {&found.closed, "HandleClosedError"}, {&found.forked, "ForkedHandleError"},
      {&found.base, "LevelDBError"},        {&found.corruption, "LevelDBCorruptionError"},
      {&found.io, "LevelDBIOError"},        {&found.locked, "LevelDBLockedError"},
  };
  for (const auto& [slot, name] : names) {
    *slot = PyObject_GetAttrString(module.get(), name);
    if (*slot == nullptr) {
      for (const auto& [taken, unused] : names) Py_CLEAR(*taken);
      return -1;
    }
  }
  g_errors = found;
  return 0;
}

PyObject* closed_error(PyObject* gone) {
  PyErr_Format(g_errors.closed != nullptr ? g_errors.closed : PyExc_RuntimeError, "%U is closed", gone);
  return nullptr;
}

PyObject* forked_error(Store* store) {
  PyErr_Format(g_errors.forked != nullptr ? g_errors.forked : PyExc_RuntimeError,
               "%U belongs to process %ld, which this process was forked from: open the store again in this "
               "process",
               store->name, store->opener);
  return nullptr;
}

PyObject* status_error(const leveldb::Status& status) {
  std::string message = status.ToString();
  if (status.IsCorruption()) return raise(g_errors.corruption, PyExc_RuntimeError, message);
  if (status.IsIOError()) {
    // LevelDB's words for a LOCK that another handle (here or in another process) holds:
    // "IO error: lock <dir>/LOCK: already held by process" or the fcntl error.
    static const std::string kLock = "IO error: lock ";
    if (message.compare(0, kLock.size(), kLock) == 0 && message.find("/LOCK: ") != std::string::npos) {
      return raise(g_errors.locked, PyExc_OSError,
                   "the store is open in another handle or process (" + message + ")");
    }
    return raise(g_errors.io, PyExc_OSError, message);
  }
  return raise(g_errors.base, PyExc_RuntimeError, message);
}

PyObject* exception_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "LevelDB failed: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "LevelDB failed with an unknown C++ exception");
  }
  return nullptr;
}

}  // namespace kv_iter::leveldb_store
