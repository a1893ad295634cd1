/*
 * Builds the table of interned names once and publishes it through two globals. init_names() has
 * fill_names() fill a fresh Names, then copies the state names into the array that Names::of()
 * reads. g_names is set last, so after a failure it is still null and a later call starts over.
 */
#include "names.hpp"

#include <new>

namespace kv_iter::py {

// Never destroyed: a static destructor would release references after the interpreter is gone.
Names* detail::g_names = nullptr;
PyObject* detail::g_state_names[kStateCount];

namespace {
int fill_names(Names& g_names);
}  // namespace

int init_names() {
  if (detail::g_names != nullptr) return 0;
  Names* fresh = new (std::nothrow) Names();
  if (fresh == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  if (fill_names(*fresh) < 0) {
    // The Ref members release whatever was made before the failure.
    delete fresh;
    return -1;
  }
// Enum and fields expand from one list, so db_it, listed first, lands in slot 0.
#define KV_ITER_STATE(n) detail::g_state_names[static_cast<size_t>(State::n)] = fresh->n.get();
  KV_ITER_STATE_NAMES(KV_ITER_STATE)
#undef KV_ITER_STATE
  detail::g_names = fresh;
  return 0;
}

namespace {
int fill_names(Names& g_names) {
#define KV_ITER_INTERN(n)                                   \
  g_names.n = Ref::steal(PyUnicode_InternFromString(#n)); \
  if (!g_names.n) return -1;
  KV_ITER_NAMES(KV_ITER_INTERN)
#undef KV_ITER_INTERN
  g_names.range_iter_kwnames = Ref::steal(PyTuple_Pack(4, g_names.key_from.get(), g_names.key_to.get(),
                                                       g_names.include_value.get(), g_names.reverse.get()));
  if (!g_names.range_iter_kwnames) return -1;
  g_names.dunder_init = Ref::steal(PyUnicode_InternFromString("__init__"));
  if (!g_names.dunder_init) return -1;
  PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
  if (builtins == nullptr) return -1;
  // PyModule_GetDict lends its result, so the Ref needs a reference of its own to release.
  g_names.builtins = Ref::borrow(PyModule_GetDict(builtins));
  return 0;
}
}  // namespace

}  // namespace kv_iter::py
