#include "traceback.hpp"

#include <frameobject.h>

#include <new>

#include "../py/compat.hpp"
#include "../py/ref.hpp"

namespace kv_iter::frame {

namespace {

// Code objects are made once per (name, line): failing calls in a loop then cost a frame only.
// A frame whose code was never run reports the code's first line (f_lasti < 0) on every host.
// The code object itself holds the name and the line it was made for, so the cache is a list
// of them; it stays short (a few entries per callable).
struct CachedCode {
  PyCodeObject* code;
  const CachedCode* next;
};

PyCodeObject* code_for(const char* function_name, int line) {
  // Never destroyed: the code objects live with the process, and a cache torn down at exit
  // would leave each one (and the frame the host keeps for reuse on it) unreachable.
  static const CachedCode* cache = nullptr;
  for (const CachedCode* c = cache; c != nullptr; c = c->next) {
    if (c->code->co_firstlineno == line && PyUnicode_CompareWithASCIIString(c->code->co_name, function_name) == 0) {
      return c->code;
    }
  }
  PyCodeObject* code = PyCode_NewEmpty("lib_zad/kv_iter", function_name, line);
  if (code == nullptr) return nullptr;
  auto* entry = new (std::nothrow) CachedCode{code, cache};
  if (entry == nullptr) {  // no memory: go on without an entry
    Py_DECREF(code);
    return nullptr;
  }
  cache = entry;  // the cache keeps the reference; callers borrow it
  return code;
}

}  // namespace

void add_traceback(const char* function_name, int line, PyObject* globals) {
  py::PendingError pending;  // making the frame must not see or clobber the exception
  PyCodeObject* code = code_for(function_name, line);
  py::Ref frame;
  // Locals of its own: without them, 3.8 and 3.9 give the frame the module namespace as its
  // f_locals, where a debugger's writes or a locals dump would reach the module.
  py::Ref locals = py::Ref::steal(code != nullptr ? PyDict_New() : nullptr);
  if (locals) {
    frame = py::Ref::steal(
        reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code, globals, locals.get())));
  }
  if (!frame) {
    PyErr_Clear();
    return;  // `pending` restores the exception
  }
  pending.restore();
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace kv_iter::frame
