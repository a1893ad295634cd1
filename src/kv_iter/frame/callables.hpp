// The one table of public callables: everything that differs between them is a row.
#pragma once

#include <Python.h>

#include "../py/ref.hpp"

namespace kv_iter::frame {

// One running call of a public callable: what its body needs from the frame.
struct Call {
  PyObject* globals;  // the module namespace, for names resolved at call time
  int base_line;      // binding errors report this line, body step k reports base_line + k
  int line;           // the traceback line of the step that failed (set by fail())

  [[nodiscard]] PyObject* fail(int step) {
    line = base_line + step;
    return nullptr;
  }
  [[nodiscard]] int fail_status(int step) {
    line = base_line + step;
    return -1;
  }
};

// A body: the bound arguments in parameter order; returns a new reference, or nullptr
// with the Python error set after calling call.fail().
using Impl = PyObject* (*)(Call& call, const py::Ref* args);

enum class Default : unsigned char { kNone, kTrue, kFalse };

// The most parameters a callable has: binding keeps its values in an array of this size.
inline constexpr Py_ssize_t kMaxParams = 10;

struct CallableDecl {
  const char* name;           // __name__, also the name binding errors print
  const char* owner;          // the class whose namespace holds it, or nullptr
  const char* const* params;  // parameter names in order
  Py_ssize_t n_params;
  Py_ssize_t n_required;      // the first n_required parameters have no default
  const Default* defaults;    // one per optional parameter
  Impl impl;
  int line;                   // base traceback line
  // The body calls back into the module only through the store cursor, whose calls are
  // counted against the recursion limit themselves (has_next of the scans).
  bool reenters_by_cursor_only = false;
  // The vectorcall of a callable with a fast way (frame::vectorcall_trying), else nullptr.
  vectorcallfunc fast = nullptr;
};

struct CallableTable {
  const CallableDecl* rows;
  Py_ssize_t size;
};

// In namespace order: the function first, then each class's functions in class order.
[[nodiscard]] CallableTable public_callables();

[[nodiscard]] inline PyObject* default_value(Default value) {
  switch (value) {
    case Default::kTrue:
      return Py_True;
    case Default::kFalse:
      return Py_False;
    case Default::kNone:
      break;
  }
  return Py_None;
}

}  // namespace kv_iter::frame
