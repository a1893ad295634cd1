// The function object type of every public callable: a method descriptor with vectorcall,
// whose names, defaults and signature come from its row of the callable table.
#pragma once

#include <Python.h>

#include "../py/dict_peek.hpp"
#include "../py/nesting.hpp"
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

// The traceback entry of a failed call of decl's callable.
void add_failure_entry(const CallableDecl& decl, int line, PyObject* globals);

// Runs body(call) as one call of `function`: every entry into our functions, the host's
// calls and our own direct ones. The call holds its own reference to the function (the
// body may run code that drops every other) unless `caller_holds` it (the host's calls:
// the vectorcall protocol has the caller hold the callable), counts against the recursion
// limit when `counted`, and adds the function's traceback entry when the body fails.
template <typename Body>
[[nodiscard]] KV_ITER_ALWAYS_INLINE inline PyObject* run_as(Function* function, bool counted, Body body,
                                                            bool caller_holds = false) {
  const CallableDecl& decl = *function->decl;
  py::Ref self_ref = caller_holds ? py::Ref() : py::Ref::borrow(reinterpret_cast<PyObject*>(function));
  Call call{function->globals, decl.line, decl.line};  // binding errors report the base line
  PyObject* result = nullptr;
  PyThreadState* nested = nullptr;
  if (!counted || py::enter_nested_call(&nested) == 0) {
    result = body(call);
    if (counted) py::leave_nested_call(nested);
  }
  if (result == nullptr) add_failure_entry(decl, call.line, function->globals);
  return result;
}

// What py::lookup_method found (or nothing), when it is one of our functions found unbound (to be
// called with the object first); else nullptr.
[[nodiscard]] inline Function* own_unbound(PyObject* method, bool unbound) {
  return method != nullptr && unbound && is_function(method) ? reinterpret_cast<Function*>(method) : nullptr;
}

// Whether a call of `function` made by one of ours counts against the recursion limit: a
// caller counted itself spares the count of a callee that can reach the module again
// only through its store cursor, which counts for itself (see call_looked_up).
[[nodiscard]] inline bool counts_when_called_by_own(const Function* function, bool caller_counted) {
  return !(caller_counted && function->decl->reenters_by_cursor_only);
}

// The host's calls of our functions.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// The vectorcall of a function with a fast way: `fast` answers a call with the object alone
// when it can without running Python code and without failing; it gives the answer (a new
// reference), or nullptr with nothing changed that the body would not also change and no
// exception set, when the body must run. It is tried before the call is counted or framed,
// since it calls nothing; anything else goes to function_vectorcall whole (a tail call).
template <PyObject* (*fast)(PyObject* self)>
PyObject* vectorcall_trying(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) == 1 && kwnames == nullptr) {
    if (PyObject* answer = fast(args[0])) return answer;
  }
  return function_vectorcall(callable, args, nargsf, kwnames);
}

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
