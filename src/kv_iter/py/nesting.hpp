// Nested calls into the module: each counts against the interpreter's recursion limit and
// needs room on the C stack. Our callables reach each other without a Python frame in
// between (a façade's base_it, a cursor calling its own scan), so a cycle of them must
// end in RecursionError, as nested Python functions would, and never overflow the stack.
// On 3.12 and later the host's count of C-level calls is its own, fixed at a number that
// its own frames fit in; ours are larger (and far larger under the sanitizers), so the
// stack itself is checked too.
#pragma once

#include <Python.h>

#include <cstdint>

namespace kv_iter::py {

namespace detail {
// The lowest address this thread's C stack may reach before a call is refused; 0 until
// first needed on the thread (computed by stack_limit()).
extern thread_local uintptr_t t_stack_limit;
[[nodiscard]] uintptr_t stack_limit();
}  // namespace detail

// 0, or -1 with RecursionError set; a 0 must be matched by leave_nested_call().
[[nodiscard]] inline int enter_nested_call() {
  uintptr_t limit = detail::t_stack_limit;
  if (limit == 0) limit = detail::stack_limit();
  // The frame address, not a local's: under ASan locals may live on a separate fake stack.
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return -1;
  }
  return Py_EnterRecursiveCall("") ? -1 : 0;  // the host's macro gives 1 for a refusal
}

inline void leave_nested_call() { Py_LeaveRecursiveCall(); }

}  // namespace kv_iter::py
