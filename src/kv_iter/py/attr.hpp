// Per-row attribute access to the scans' state. The scans read and write their state as
// ordinary attributes at every use; for an instance of a plain class (generic attribute
// access, and none of the state names defined on the class or its bases) that is exactly
// a lookup in the instance dict, which is what these helpers do directly. Anything else
// (a subclass with properties, __getattr__, slots, a missing dict) goes the generic way.
#pragma once

#include <Python.h>

#include "dict_peek.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace kv_iter::py {

namespace detail {

struct PlainTypeEntry {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;  // the type's version tag when `plain` was computed; 0: never
  bool plain = false;
};

// A few entries, searched in turn: a façade loop alternates between the façade's type and
// its scan's, and a slot per type keeps them from evicting each other.
inline constexpr size_t kPlainTypeEntries = 8;
extern PlainTypeEntry g_plain_types[kPlainTypeEntries];

// A type's version tag changes whenever it or a base is modified; 0 means none is valid.
inline unsigned int version_of(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030C0000
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return type->tp_version_tag;
}

[[nodiscard]] bool compute_plain_state(PyTypeObject* type);

// Where each state name was last found in an instance dict (see peek).
extern Py_ssize_t g_state_hints[kStateCount];

}  // namespace detail

// Checked at every access: Python code run in between may modify the class or the
// instance's __class__, and the type's version tag says when it did.
[[nodiscard]] inline bool has_plain_state(PyTypeObject* type) {
  for (const detail::PlainTypeEntry& entry : detail::g_plain_types) {
    if (entry.type == type) {
      if (entry.version != 0 && entry.version == detail::version_of(type)) return entry.plain;
      break;
    }
  }
  return detail::compute_plain_state(type);
}

// The instance dict when obj's state attributes live there plainly, else nullptr (borrowed).
[[nodiscard]] inline PyObject* plain_state_dict(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (!has_plain_state(type)) return nullptr;
  PyObject** dict_ptr = type->tp_dictoffset > 0
                            ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset)
                            : _PyObject_GetDictPtr(obj);  // managed or variable-size layouts
  return dict_ptr == nullptr ? nullptr : *dict_ptr;
}

// getattr(obj, name) for a state attribute.
[[nodiscard]] inline Ref read_state(PyObject* obj, State state) {
  PyObject* name = names().of(state);
  Py_ssize_t* hint = &detail::g_state_hints[static_cast<size_t>(state)];
  AttrTable own;
  if (own.of_inline_values(obj) && has_plain_state(Py_TYPE(obj))) {
    if (PyObject* value = own.find(name, hint)) return Ref::borrow(value);
    return get_attr(obj, name);  // reads the same values, and raises the host's AttributeError
  }
  if (PyObject* dict = plain_state_dict(obj)) {
    if (PyObject* value = peek(dict, name, hint)) return Ref::borrow(value);
    Ref held = Ref::borrow(dict);  // a key's __eq__ may replace obj.__dict__ mid-lookup
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value != nullptr) return Ref::borrow(value);
    if (PyErr_Occurred()) return Ref();
  }
  return get_attr(obj, name);  // also raises the host's AttributeError
}

// setattr(obj, name, value) for a state attribute.
[[nodiscard]] inline int write_state(PyObject* obj, State state, PyObject* value) {
  PyObject* name = names().of(state);
  AttrTable own;
  if (own.of_inline_values(obj) && has_plain_state(Py_TYPE(obj))) {
    return PyObject_GenericSetAttr(obj, name, value);  // stores in place, making no dict
  }
  if (PyObject* dict = plain_state_dict(obj)) {
    Ref held = Ref::borrow(dict);
    return PyDict_SetItem(dict, name, value);
  }
  return PyObject_SetAttr(obj, name, value);
}

}  // namespace kv_iter::py
