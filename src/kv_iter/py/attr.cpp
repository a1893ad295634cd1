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
  if (entry.type != type || entry.version != version) {
    entry = PlainTypeEntry{};
    entry.type = type;
    entry.version = version;
    entry.generic = generic_access(type);
  }
  return entry;
}

}  // namespace

bool compute_plain_state(PyTypeObject* type, State state) {
  if (!generic_access(type)) {
    unsigned int version = trust_tags() != 0 ? type_version(type) : 0;
    if (version != 0) current_entry(type, version);
    return false;
  }
  // The lookup compares the name with the keys of every namespace in the MRO, and a key's
  // own __eq__ may modify the class (or drop the instance's last reference to it) while
  // we look. A verdict holds only if the version tag it is filed under was valid before
  // the lookup and is unchanged after it, in one period of trust; a first pass gives a
  // class without a tag its tag.
  Ref held = Ref::borrow(reinterpret_cast<PyObject*>(type));
  PyObject* name = names().of(state);
  const uint32_t bit = uint32_t{1} << static_cast<unsigned>(state);
  for (int pass = 0; pass < 2; ++pass) {
    unsigned long period = trust_tags();
    unsigned int before = type_version(type);
    bool absent = _PyType_Lookup(type, name) == nullptr;
    if (before != 0 && type_version(type) == before && still_trusted(period)) {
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

#if PY_VERSION_HEX < 0x030B0000
PyTypeObject g_tag_sentinel{};
unsigned long g_trust_period = 0;
#endif

}  // namespace detail

#if PY_VERSION_HEX < 0x030B0000

namespace {

// The sentinel's class: the sentinel's attributes are read as an object's, through its
// class and its namespace, never through a lookup on the sentinel itself, which would
// read the host's method cache under the tag marked by hand, and (3.10) could give the
// sentinel a tag of the host's.
PyTypeObject g_tag_sentinel_class{};

// Nothing else is made of it: neither another instance nor, through it, a subclass of the
// sentinel (a class statement reaches the most derived metaclass's tp_new first).
PyObject* refuse_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyErr_Format(PyExc_TypeError, "cannot create '%.100s' instances", type->tp_name);
  return nullptr;
}

void init_static_type(PyTypeObject* type, PyTypeObject* metatype, const char* name, PyTypeObject* base) {
  PyObject* header = reinterpret_cast<PyObject*>(type);
  header->ob_refcnt = 1;  // static: never released
  header->ob_type = metatype;
  type->tp_name = name;
  type->tp_flags = Py_TPFLAGS_DEFAULT;
  type->tp_base = base;
}

}  // namespace

int init_tag_trust() {
  using detail::g_tag_sentinel;
  if (PyType_HasFeature(&g_tag_sentinel, Py_TPFLAGS_READY)) return 0;
  init_static_type(&g_tag_sentinel_class, &PyType_Type, "lib_zad.kv_iter._tag_sentinel_class", &PyType_Type);
  g_tag_sentinel_class.tp_getattro = PyObject_GenericGetAttr;
  g_tag_sentinel_class.tp_new = refuse_new;
  if (PyType_Ready(&g_tag_sentinel_class) < 0) return -1;
  // Without tp_new, and not a base: no instance and no subclass to look names up through.
  init_static_type(&g_tag_sentinel, &g_tag_sentinel_class, "lib_zad.kv_iter._tag_sentinel",
                   &PyBaseObject_Type);
  g_tag_sentinel.tp_basicsize = sizeof(PyObject);
  if (PyType_Ready(&g_tag_sentinel) < 0) return -1;
  g_tag_sentinel.tp_flags &= ~Py_TPFLAGS_HAVE_VERSION_TAG;  // see tags_trusted
  return 0;
}

unsigned long trust_tags() {
  using detail::g_tag_sentinel;
  if (tags_trusted()) return detail::g_trust_period;
  // PyType_Modified reaches a type only through bases whose tags are valid: object's tag
  // first. Its lookup may be the one that finds the counter restarted, which leaves it
  // without a valid tag once (the host never marks tag 0 valid), hence a second.
  constexpr unsigned long kValid = Py_TPFLAGS_VALID_VERSION_TAG;
  for (int i = 0; i < 2 && !PyType_HasFeature(&PyBaseObject_Type, kValid); ++i) {
    (void)_PyType_Lookup(&PyBaseObject_Type, names().has_next.get());  // str keys: runs no Python code
  }
  if (!PyType_HasFeature(&PyBaseObject_Type, kValid)) return 0;
  for (detail::MethodEntry& entry : detail::g_methods) entry = detail::MethodEntry{};
  for (detail::PlainTypeEntry& entry : detail::g_plain_types) entry = detail::PlainTypeEntry{};
  g_tag_sentinel.tp_version_tag = detail::kSentinelTag;
  g_tag_sentinel.tp_flags |= kValid;
  return ++detail::g_trust_period;
}

#else

int init_tag_trust() { return 0; }
unsigned long trust_tags() { return 1; }

#endif

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
  if (PyObject* known = detail::known_method(type, name)) return known;
  // The lookup may run a namespace key's __eq__: what it found is remembered only if the
  // type's tag held through it.
  unsigned long period = trust_tags();
  unsigned int before = type_version(type);
  PyObject* descr = _PyType_Lookup(type, name);
  if (descr != nullptr && is_plain_method(descr) && before != 0 && type_version(type) == before &&
      still_trusted(period)) {
    detail::remember_method(type, before, name, descr);
  }
  return descr;
}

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
      Ref held_type = Ref::borrow(reinterpret_cast<PyObject*>(type));
      descr = Ref::borrow(type_lookup(type, name));
      if (Py_TYPE(obj) != type) return get_attr(obj, name);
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
