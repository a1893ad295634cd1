#include "attr.hpp"

#include "names.hpp"

namespace kv_iter::py {

namespace detail {

PlainTypeEntry g_plain_types[kPlainTypeEntries];
Py_ssize_t g_state_hints[kStateCount];

namespace {

// The type's own entry, else the next one in turn.
PlainTypeEntry& entry_for(PyTypeObject* type) {
  static size_t next_victim = 0;
  for (PlainTypeEntry& entry : g_plain_types) {
    if (entry.type == type) return entry;
  }
  PlainTypeEntry& victim = g_plain_types[next_victim];
  next_victim = (next_victim + 1) % kPlainTypeEntries;
  return victim;
}

}  // namespace

bool compute_plain_state(PyTypeObject* type) {
  bool plain = type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr &&
               type->tp_dictoffset != 0;
  if (plain) {
    for (PyObject* name : names().state) {
      if (_PyType_Lookup(type, name) != nullptr) {
        plain = false;
        break;
      }
    }
  }
  // The lookups assign a version tag when the type had none.
  entry_for(type) = PlainTypeEntry{type, version_of(type), plain};
  return plain;
}

}  // namespace detail

}  // namespace kv_iter::py
