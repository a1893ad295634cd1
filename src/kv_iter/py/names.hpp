// Interned attribute and global names, made once at the module's execution step.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace kv_iter::py {

// The scans' state: the attributes read and written at every use.
#define KV_ITER_STATE_NAMES(X)                                                                \
  X(db_it) X(start) X(stop) X(include_start) X(include_stop) X(include_key) X(include_value) \
  X(reverse) X(cur_kv) X(val_set) X(iter_finish) X(base_it)

#define KV_ITER_NAMES(X)                                                                     \
  KV_ITER_STATE_NAMES(X) X(has_next) X(get_next) X(RangeIter) X(key_from) X(key_to)          \
  X(select_prefix_closure) X(ldb_range_iter) X(ldb_prefix_iterator) X(name) X(loader) X(origin) \
  X(parent) X(submodule_search_locations)

enum class State : unsigned char {
#define KV_ITER_STATE(n) n,
  KV_ITER_STATE_NAMES(KV_ITER_STATE)
#undef KV_ITER_STATE
};
#define KV_ITER_COUNT(n) +1
inline constexpr size_t kStateCount = 0 KV_ITER_STATE_NAMES(KV_ITER_COUNT);
#undef KV_ITER_COUNT

namespace detail {
// The state names again, by State (borrowed from the Names), in an array of their own:
// every state access asks for its name, and this costs it one load.
extern PyObject* g_state_names[kStateCount];
}  // namespace detail

struct Names {
#define KV_ITER_DECLARE(n) Ref n;
  KV_ITER_NAMES(KV_ITER_DECLARE)
#undef KV_ITER_DECLARE
  Ref range_iter_kwnames;  // ("key_from", "key_to", "include_value", "reverse")
  Ref dunder_init;         // "__init__"
  Ref builtins;            // the builtins module's namespace, the fallback for globals
  PyObject* of(State s) const { return detail::g_state_names[static_cast<size_t>(s)]; }
};

namespace detail {
extern Names* g_names;  // see names()
}  // namespace detail

// Valid after a successful init_names(); never released (the module lives as long). Inline:
// every state access asks for its name.
[[nodiscard]] inline const Names& names() { return *detail::g_names; }
[[nodiscard]] int init_names();

}  // namespace kv_iter::py
