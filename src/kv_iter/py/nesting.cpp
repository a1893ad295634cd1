#include "nesting.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

// Bound to the versions that every glibc of the architecture has (they moved from libpthread
// to libc in 2.34 and took new default versions there), so that the module still loads on the
// older glibc its wheels promise; against an older glibc they have that version alone. Link-time
// optimisation would drop these pins: this file is built without it (CMakeLists.txt).
#if defined(__GLIBC__)
#if !__GLIBC_PREREQ(2, 34)
#elif defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif
#endif

namespace kv_iter::py {

namespace detail {

StackWindow g_main_stack;

namespace {

struct Stack {
  uintptr_t low = 0;   // 0: unknown
  uintptr_t high = 0;
  uintptr_t limit = 0;
};

// This thread's stack and the lowest frame address we allow on it: below that is kept
// for the host to raise, unwind and clean up. An eighth of the stack, 16 to 256 KiB.
Stack this_thread_stack() {
  Stack stack;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return stack;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size != 0) {
    stack.low = reinterpret_cast<uintptr_t>(low);
    stack.high = stack.low + size;
    stack.limit = stack.low + std::clamp<size_t>(size / 8, 16 * 1024, 256 * 1024);
  }
  pthread_attr_destroy(&attr);
  return stack;
}

// Other threads' limits, found on their first nested call; 1 where the stack is unknown.
thread_local uintptr_t t_stack_limit = 0;

}  // namespace

bool stack_short(uintptr_t frame) {
  uintptr_t limit = g_main_stack.limit;  // below the window, on the main thread's stack
  if (frame < g_main_stack.low || frame >= g_main_stack.high) {
    limit = t_stack_limit;  // another thread's stack
    if (limit == 0) {
      Stack stack = this_thread_stack();
      limit = t_stack_limit = stack.low != 0 ? stack.limit : 1;
    }
  }
  if (frame >= limit) return false;
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
  return true;
}

}  // namespace detail

void init_stack_window() {
  if (detail::g_main_stack.high != 0) return;
  // Only the process's main thread: another thread's stack may be freed and its memory
  // reused for a thread of another size once that thread ends.
  if (syscall(SYS_gettid) != getpid()) return;
  detail::Stack stack = detail::this_thread_stack();
  if (stack.low != 0) detail::g_main_stack = {stack.low, stack.limit, stack.high};
}

}  // namespace kv_iter::py
