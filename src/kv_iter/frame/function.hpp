// The function object type of every public callable: a method descriptor with vectorcall,
// whose names, defaults and signature come from its row of the callable table.
#pragma once

#include <Python.h>

#include "../py/ref.hpp"
#include "callables.hpp"

namespace kv_iter::frame {

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const CallableDecl* decl;
  PyObject* globals;   // the module namespace
  PyObject* name;      // __name__
  PyObject* qualname;  // __qualname__
  PyObject* module;    // __module__
  PyObject* defaults;  // __defaults__: reported, never used for binding
  PyObject* weakrefs;
};

extern PyTypeObject FunctionType;

[[nodiscard]] inline bool is_function(PyObject* obj) { return Py_TYPE(obj) == &FunctionType; }

[[nodiscard]] int ready_function_type();
[[nodiscard]] py::Ref new_function(const CallableDecl& decl, PyObject* globals, PyObject* module_name);

// Lets calls of one of our classes (made by type()) skip the argument tuple and dict of
// type.__call__ from 3.9 on, where the host calls a class through its tp_vectorcall; the
// class itself is unchanged.
void install_class_call(PyObject* cls);

// Calls what py::lookup_method found on obj with no arguments besides obj; one of our own
// functions found unbound is called directly. A caller whose own call was counted against
// the recursion limit (caller_counted) spares the count of a callee that can reach the
// module again only through its store cursor, which counts for itself; any other callee,
// such as a façade forwarding to a façade, is counted, so every cycle is.
[[nodiscard]] py::Ref call_looked_up(PyObject* method, bool unbound, PyObject* obj, bool caller_counted = false);

}  // namespace kv_iter::frame
