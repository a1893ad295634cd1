#include "attr.hpp"

#include "names.hpp"

namespace kv_iter::py {

namespace detail {

PlainTypeEntry g_plain_types[kPlainTypeEntries];
Py_ssize_t g_state_hints[kStateCount];

namespace {

// The entry `matches` picks out in a small cache, else the next one in turn.
template <typename Entry, size_t N, typename Matches>
Entry& slot_in(Entry (&entries)[N], size_t* next_victim, Matches matches) {
  for (Entry& entry : entries) {
    if (matches(entry)) return entry;
  }
  Entry& victim = entries[*next_victim];
  *next_victim = (*next_victim + 1) % N;
  return victim;
}

// The type's own entry, else the next one in turn.
PlainTypeEntry& entry_for(PyTypeObject* type) {
  static size_t next_victim = 0;
  return slot_in(g_plain_types, &next_victim, [type](const PlainTypeEntry& entry) { return entry.type == type; });
}

// Attribute access is the generic one, through an instance dict.
bool generic_access(PyTypeObject* type) {
  return type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr &&
         type->tp_dictoffset != 0;
}

// The type's entry for its current version tag, emptied when it described another one.
PlainTypeEntry& current_entry(PyTypeObject* type, unsigned int version) {
  PlainTypeEntry& entry = entry_for(type);
  if (entry.type != type || entry.version != version) entry = PlainTypeEntry{type, version, generic_access(type), 0, 0};
  return entry;
}

}  // namespace

bool compute_plain_state(PyTypeObject* type, State state) {
  if (!generic_access(type)) {
    if (unsigned int version = type_version(type)) current_entry(type, version);
    return false;
  }
  // The lookup compares the name with the keys of every namespace in the MRO, and a key's
  // own __eq__ may modify the class (or drop the instance's last reference to it) while
  // we look. A verdict holds only if the version tag it is filed under was valid before
  // the lookup and is unchanged after it; a first pass gives a class without a tag its tag.
  Ref held = Ref::borrow(reinterpret_cast<PyObject*>(type));
  PyObject* name = names().of(state);
  const uint32_t bit = uint32_t{1} << static_cast<unsigned>(state);
  for (int pass = 0; pass < 2; ++pass) {
    unsigned int before = type_version(type);
    bool absent = _PyType_Lookup(type, name) == nullptr;
    if (before != 0 && type_version(type) == before) {
      PlainTypeEntry& entry = current_entry(type, before);
      entry.checked |= bit;
      if (absent && entry.generic) entry.plain |= bit;
      return absent && entry.generic;
    }
  }
  return false;  // changed while being checked: this access goes the generic way
}

MethodEntry g_methods[kMethodEntries];

void remember_method(PyTypeObject* type, unsigned int version, PyObject* name, PyObject* descr) {
  static size_t next_victim = 0;
  slot_in(g_methods, &next_victim, [type, name](const MethodEntry& entry) {
    return entry.type == type && entry.name == name;
  }) = MethodEntry{type, version, name, descr};
}

}  // namespace detail

Ref lookup_method_slow(PyObject* obj, PyObject* name, PyObject* known, bool* unbound) {
  *unbound = false;
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    Ref descr;
    if (known != nullptr) {
      descr = Ref::borrow(known);
    } else {
      // The lookup may run a namespace key's __eq__, which may change obj's class and drop
      // the last reference to this one: hold it, and see whether obj still has it after.
      // What it found is remembered only if the type's tag held through it.
      Ref held_type = Ref::borrow(reinterpret_cast<PyObject*>(type));
      unsigned int before = type_version(type);
      descr = Ref::borrow(_PyType_Lookup(type, name));
      if (Py_TYPE(obj) != type) return get_attr(obj, name);
      if (descr && is_plain_method(descr.get()) && before != 0 && type_version(type) == before) {
        detail::remember_method(type, before, name, descr.get());
      }
    }
    if (descr && is_plain_method(descr.get())) {
      AttrTable own;
      if (own.of_inline_values(obj)) {
        if (!own.lacks(name)) return get_attr(obj, name);
        *unbound = true;
        return descr;
      }
      PyObject** dict_ptr = _PyObject_GetDictPtr(obj);
      if (dict_ptr != nullptr && *dict_ptr != nullptr && !peek_lacks(*dict_ptr, name)) {
        Ref dict = Ref::borrow(*dict_ptr);
        Ref found = Ref::borrow(PyDict_GetItemWithError(dict.get(), name));
        if (found) return found;
        if (PyErr_Occurred()) return Ref();
      }
      *unbound = true;
      return descr;
    }
  }
  return get_attr(obj, name);
}

}  // namespace kv_iter::py
