#include "nesting.hpp"

#include <pthread.h>

#include <algorithm>

namespace kv_iter::py {

namespace detail {

thread_local uintptr_t t_stack_limit = 0;

// What is kept free below the deepest call we allow: room for the host to raise, unwind
// and run its own cleanup code. An eighth of the stack, within 16 KiB to 256 KiB.
uintptr_t stack_limit() {
  uintptr_t limit = 1;  // stack unknown: only the host's count applies
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr && size != 0) {
      size_t reserve = std::clamp<size_t>(size / 8, 16 * 1024, 256 * 1024);
      limit = reinterpret_cast<uintptr_t>(low) + reserve;
    }
    pthread_attr_destroy(&attr);
  }
  t_stack_limit = limit;
  return limit;
}

}  // namespace detail

}  // namespace kv_iter::py
