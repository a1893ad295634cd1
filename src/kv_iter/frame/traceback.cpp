#include "traceback.hpp"

#include <frameobject.h>

#include <map>
#include <string>
#include <utility>

#include "../py/compat.hpp"
#include "../py/ref.hpp"

namespace kv_iter::frame {

namespace {

// Code objects are made once per (name, line): failing calls in a loop then cost a frame only.
// A frame whose code was never run reports the code's first line (f_lasti < 0) on every host.
PyCodeObject* code_for(const char* function_name, int line) {
  // Never destroyed: the code objects live with the process, and a map torn down at exit
  // would leave each one (and the frame the host keeps for reuse on it) unreachable.
  static auto* const cache = new std::map<std::pair<std::string, int>, PyCodeObject*>();
  auto key = std::make_pair(std::string(function_name), line);
  auto found = cache->find(key);
  if (found != cache->end()) return found->second;
  PyCodeObject* code = PyCode_NewEmpty("lib_zad/kv_iter", function_name, line);
  if (code != nullptr) cache->emplace(std::move(key), code);
  return code;
}

}  // namespace

void add_traceback(const char* function_name, int line, PyObject* globals) {
  py::PendingError pending;  // making the frame must not see or clobber the exception
  PyCodeObject* code = nullptr;
  try {
    code = code_for(function_name, line);
  } catch (...) {  // std::bad_alloc from the cache: go on without an entry
    code = nullptr;
  }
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
