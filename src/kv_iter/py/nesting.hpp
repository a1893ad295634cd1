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

// Calls are allowed while the frame address lies in [limit, high) of the main thread's
// stack, found once when the module is first executed there: the common case costs two
// comparisons. Other threads, and the main thread near its end, take stack_short().
struct StackWindow {
  uintptr_t low = 0;  // 0 (and so an empty window): not known
  uintptr_t limit = 0;
  uintptr_t high = 0;
};
extern StackWindow g_main_stack;

// Whether a call at frame address `frame` would leave the thread too little stack; sets
// RecursionError when it would.
[[nodiscard]] bool stack_short(uintptr_t frame);

}  // namespace detail

// Finds the main thread's stack window; called by the module's execution step.
void init_stack_window();

// From 3.11 the host's count of nested calls is a field of the thread state (of C-level
// calls alone from 3.12), which its exported Py_EnterRecursiveCall and
// Py_LeaveRecursiveCall each find again. We find the thread state once per call and keep
// the count in place as the host's own inline functions do; at the limit, the host's
// function decides.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000
#define KV_ITER_COUNT_IN_PLACE 1
#define KV_ITER_CALLS_LEFT c_recursion_remaining
#elif PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define KV_ITER_COUNT_IN_PLACE 1
#define KV_ITER_CALLS_LEFT recursion_remaining
#else
#define KV_ITER_COUNT_IN_PLACE 0
#endif

// 0, or -1 with RecursionError set; a 0 must be matched by leave_nested_call(*tstate).
[[nodiscard]] inline int enter_nested_call(PyThreadState** tstate) {
  *tstate = nullptr;
  // The frame address, not a local's: under ASan locals may live on a separate fake stack.
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const detail::StackWindow& main = detail::g_main_stack;
  if ((frame < main.limit || frame >= main.high) && detail::stack_short(frame)) return -1;
#if KV_ITER_COUNT_IN_PLACE
  PyThreadState* state = PyThreadState_Get();
  if (state->KV_ITER_CALLS_LEFT > 0) {
    --state->KV_ITER_CALLS_LEFT;
    *tstate = state;
    return 0;
  }
#endif
  return Py_EnterRecursiveCall("") ? -1 : 0;  // the host's macro gives 1 for a refusal
}

inline void leave_nested_call(PyThreadState* tstate) {
#if KV_ITER_COUNT_IN_PLACE
  if (tstate != nullptr) {
    ++tstate->KV_ITER_CALLS_LEFT;
    return;
  }
#endif
  (void)tstate;
  Py_LeaveRecursiveCall();
}

}  // namespace kv_iter::py
