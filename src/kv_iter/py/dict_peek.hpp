// Reading an instance attribute in place, without the host's hash lookup.
//
// Every row reads about ten state attributes, and the host's lookup (hash probe, then the
// key's comparison) was most of the per-row cost. All instances of a class share one key
// table, so the entry where a name was last found is almost always where it is now: we
// look there, and accept the entry only when it holds that very name object and a value.
// A wrong guess costs a short walk over the entries; finding nothing sends the caller to
// the host's lookup, which stays the reference behaviour. Method lookups, which mostly
// miss the instance, probe the hash index in the host's order to tell that it lacks a name.
//
// The key table and the values an instance keeps in itself (3.11, 3.12) are not public
// API: their layouts are mirrored here for the CPython versions this module is built for
// and checked against the host's own lookups when the module is executed
// (check_peek_layout); on any mismatch, or another version, peeking is off and every read
// takes the host's way.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define KV_ITER_ALWAYS_INLINE __attribute__((always_inline))
#else
#define KV_ITER_ALWAYS_INLINE
#endif

// 3.14 and 3.15 keep the layout of 3.13; the host's public lookups cost a row about 1,400
// instructions more there (twelve lookups and stores a row), which is the difference
// between 1.5 and 2.5 times plain Python's speed. KV_ITER_PUBLIC_STATE_ONLY (a build
// option) turns the mirrored layouts off, for measuring the public path against them.
#if !defined(Py_GIL_DISABLED) && !defined(KV_ITER_PUBLIC_STATE_ONLY) && PY_VERSION_HEX >= 0x03080000 && \
    PY_VERSION_HEX < 0x03100000
#define KV_ITER_DICT_PEEK 1
#else
#define KV_ITER_DICT_PEEK 0
#endif

// Without a mirrored layout (a later version, or the build option) the state is read from
// the instance dict the host gives out, with its public lookups (see StateView); from 3.11
// on, where a type's version tag is never handed out again. A free-threaded build keeps no
// cache and takes the generic way.
#if !KV_ITER_DICT_PEEK && !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030B0000
#define KV_ITER_PUBLIC_STATE 1
#else
#define KV_ITER_PUBLIC_STATE 0
#endif

namespace kv_iter::py {

// Checks the mirrored layout against real dicts; 0, or -1 with an exception set.
// Peeking stays off unless this found the layout right.
[[nodiscard]] int check_peek_layout();

namespace peek_detail {

extern bool g_layout_ok;

#if KV_ITER_DICT_PEEK

#if PY_VERSION_HEX < 0x030B0000
struct Keys {
  Py_ssize_t refcnt;
  Py_ssize_t size;
  void* lookup;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  // then the hash index (size slots of 1, 2, 4 or 8 bytes), then the entries
};

struct Entry {  // one entry per key, whatever kind of key the table holds
  Py_hash_t hash;
  PyObject* key;
  PyObject* value;
};

inline size_t slot_count(const Keys* keys) { return static_cast<size_t>(keys->size); }
inline size_t index_width(const Keys* keys) {
  Py_ssize_t size = keys->size;
  return size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffffLL ? 4 : 8;
}
inline size_t index_bytes(const Keys* keys) { return slot_count(keys) * index_width(keys); }

// Only a split table is known to hold nothing but exact str keys, whose comparison runs
// no Python code; a combined one may hold any key and goes the host's way.
inline bool str_keys_only(const PyDictObject* dict, const Keys*) { return dict->ma_values != nullptr; }

inline PyObject* split_value(const void* values, Py_ssize_t ix) {
  return static_cast<PyObject* const*>(values)[ix];
}

// A dict's version tag (PEP 509) must change with every change of the dict and never
// repeat: the interpreter's global-lookup caches take a dict with a tag they saw for the
// dict they saw it on. The host's counter is not exported: values stored in place here
// take their tags from a range of their own, far above anything the host's counter
// reaches, counted by one counter for every copy of this module in the process (see
// share_dict_versions).
#define KV_ITER_SPLIT_STORE 1
extern uint64_t* g_dict_version;

inline bool gc_tracked(PyObject* obj) {
#if PY_VERSION_HEX < 0x03090000
  return _PyObject_GC_IS_TRACKED(obj);
#else
  return PyObject_GC_IsTracked(obj) != 0;
#endif
}

#else

struct Keys {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // 0: any keys (entries with hash); 1, 2: str keys only (combined, split)
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  // then the hash index (1 << log2_index_bytes bytes), then the entries
};

struct Entry {  // the entries of a table of str keys, the only kind peeked
  PyObject* key;
  PyObject* value;
};

inline size_t slot_count(const Keys* keys) { return size_t{1} << keys->log2_size; }
inline size_t index_width(const Keys* keys) {
  return size_t{1} << (keys->log2_index_bytes - keys->log2_size);
}
inline size_t index_bytes(const Keys* keys) { return size_t{1} << keys->log2_index_bytes; }

inline bool str_keys_only(const PyDictObject*, const Keys* keys) { return keys->kind != 0; }

#if PY_VERSION_HEX < 0x030D0000
struct Values {
  PyObject* values[1];
};
inline bool value_slot_ok(const Values*, Py_ssize_t) { return true; }
// As many as the class's shared keys can ever hold: the host sizes every value array so.
inline Py_ssize_t value_capacity(const Values*) { return PY_SSIZE_T_MAX; }
#else
struct Values {
  uint8_t capacity;
  uint8_t size;
  uint8_t embedded;
  uint8_t valid;
  PyObject* values[1];
};
inline bool value_slot_ok(const Values* values, Py_ssize_t ix) { return ix < values->capacity; }
inline Py_ssize_t value_capacity(const Values* values) { return values->capacity; }
#endif

inline PyObject* split_value(const void* values, Py_ssize_t ix) {
  const Values* v = static_cast<const Values*>(values);
  return value_slot_ok(v, ix) ? v->values[ix] : nullptr;
}

// The dict object of an instance of a class with a managed dict, where the host keeps it
// before the object (a tagged word on 3.12, whose values tag means "no dict object").
#define KV_ITER_MANAGED_DICT 1
inline PyObject* managed_dict(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
  uintptr_t tagged = *(reinterpret_cast<const uintptr_t*>(obj) - 3);
  return (tagged & 1) ? nullptr : reinterpret_cast<PyObject*>(tagged);
#else
  return *(reinterpret_cast<PyObject* const*>(obj) - 3);
#endif
}

// From 3.11 on, an instance of a class with a managed dict keeps its attribute values in
// itself, indexed like the class's shared keys, until something asks for its dict object;
// making that dict costs the interpreter its attribute caches for the instance, so these
// are read and written where they are. nullptr when the instance has a dict object (or
// no values): then the dict is the one to use.
#define KV_ITER_INLINE_VALUES 1
inline constexpr unsigned long kInlineValuesFlag =
#if PY_VERSION_HEX < 0x030D0000
    Py_TPFLAGS_MANAGED_DICT;
#else
    Py_TPFLAGS_INLINE_VALUES;
#endif
// What the host does when an attribute kept in an instance's own values gets its first
// value: its index goes after the others in the insertion order. False when there is no
// room for it (the host then makes the instance a dict).
inline constexpr Py_ssize_t kSharedKeysMaxSize = 30;
inline bool add_to_insertion_order(Values* values, Py_ssize_t ix) {
  if (ix >= kSharedKeysMaxSize) return false;
#if PY_VERSION_HEX < 0x030D0000
  // The order is kept in the bytes before the values: [-1] their count, [-2] the number
  // in use, then one byte an index, backwards.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(values);
  int size = bytes[-2];
  if (size + 2 >= bytes[-1]) return false;
  ++size;
  bytes[-2 - size] = static_cast<uint8_t>(ix);
  bytes[-2] = static_cast<uint8_t>(size);
#else
  // After the values, one byte an index.
  if (values->size >= values->capacity) return false;
  reinterpret_cast<uint8_t*>(&values->values[values->capacity])[values->size] = static_cast<uint8_t>(ix);
  ++values->size;
#endif
  return true;
}

inline const void* inline_values(PyObject* obj) {
#if PY_VERSION_HEX < 0x030C0000
  return *(reinterpret_cast<const Values* const*>(obj) - 4);
#elif PY_VERSION_HEX < 0x030D0000
  // A tagged pointer: the values address minus one, or the dict.
  uintptr_t tagged = *(reinterpret_cast<const uintptr_t*>(obj) - 3);
  return (tagged & 1) ? reinterpret_cast<const void*>(tagged + 1) : nullptr;
#else
  // Embedded after the object's own fields, and in use while marked valid.
  if (managed_dict(obj) != nullptr) return nullptr;
  const Values* values = reinterpret_cast<const Values*>(reinterpret_cast<const char*>(obj) + Py_TYPE(obj)->tp_basicsize);
  return values->valid ? values : nullptr;
#endif
}

#endif

// Slot i of the hash index: an entry number, -1 for empty, -2 for a deleted entry.
inline Py_ssize_t index_at(const Keys* keys, size_t i) {
  const char* indices = reinterpret_cast<const char*>(keys + 1);
  switch (index_width(keys)) {
    case 1: return reinterpret_cast<const int8_t*>(indices)[i];
    case 2: return reinterpret_cast<const int16_t*>(indices)[i];
    case 4: return reinterpret_cast<const int32_t*>(indices)[i];
    default: return reinterpret_cast<const int64_t*>(indices)[i];
  }
}

inline const Entry* entries(const Keys* keys) {
  return reinterpret_cast<const Entry*>(reinterpret_cast<const char*>(keys + 1) + index_bytes(keys));
}

// Instance dicts are small; a longer walk would cost more than the host's lookup.
inline constexpr Py_ssize_t kMaxWalk = 32;
inline constexpr int kMaxProbes = 16;

// Whether a key table of `bytes` bytes (as the host counts them) reads as the mirrored
// layout says: its header first, and only when that fits, the sizes it gives must add up
// to exactly `bytes` with every entry in use inside them. Until this holds nothing past
// the header is read, so a host of another layout cannot make the check itself crash.
inline bool table_fits(const void* table, Py_ssize_t bytes) {
  if (table == nullptr || bytes < static_cast<Py_ssize_t>(sizeof(Keys))) return false;
  const Keys* keys = static_cast<const Keys*>(table);
#if PY_VERSION_HEX < 0x030B0000
  if (keys->size < 8 || keys->size > (Py_ssize_t{1} << 30) || (keys->size & (keys->size - 1)) != 0) return false;
#else
  if (keys->log2_size < 3 || keys->log2_size > 30 || keys->log2_index_bytes < keys->log2_size ||
      keys->log2_index_bytes > keys->log2_size + 3 || keys->kind == 0 || keys->kind > 2) {
    return false;
  }
#endif
  const size_t capacity = (slot_count(keys) << 1) / 3;  // the host's usable fraction
  if (keys->nentries < 0 || keys->usable < 0 || static_cast<size_t>(keys->nentries) > capacity) return false;
  return sizeof(Keys) + index_bytes(keys) + capacity * sizeof(Entry) == static_cast<size_t>(bytes);
}

#endif  // KV_ITER_DICT_PEEK

}  // namespace peek_detail

#ifndef KV_ITER_INLINE_VALUES
#define KV_ITER_INLINE_VALUES 0
#endif
#ifndef KV_ITER_MANAGED_DICT
#define KV_ITER_MANAGED_DICT 0
#endif
#ifndef KV_ITER_SPLIT_STORE
#define KV_ITER_SPLIT_STORE 0
#endif

// obj's instance dict object if it has one (borrowed), without making one; nullptr when
// it has none, or when where it keeps it is not known for sure.
[[nodiscard]] inline PyObject* existing_instance_dict(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type->tp_dictoffset > 0) return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
#if KV_ITER_MANAGED_DICT
  if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
    return peek_detail::g_layout_ok ? peek_detail::managed_dict(obj) : nullptr;
  }
#endif
  if (type->tp_dictoffset == 0) return nullptr;
  PyObject** dict_ptr = _PyObject_GetDictPtr(obj);  // a variable-size object's: never made here
  return dict_ptr == nullptr ? nullptr : *dict_ptr;
}

// One table of attributes, read in place: a str-keyed dict's keys and, for a split table
// or an instance's own values, the values kept apart from them.
struct AttrTable {
#if KV_ITER_DICT_PEEK
  const peek_detail::Keys* keys = nullptr;
#endif
  const void* split = nullptr;  // nullptr: the values are in the entries
#if KV_ITER_SPLIT_STORE
  PyDictObject* dict = nullptr;  // the dict of of_dict
#endif
#if KV_ITER_DICT_PEEK && !KV_ITER_INLINE_VALUES
  // Where the entries begin and how many there are, found once for every find. From 3.11
  // the state is read by slot (see StateView) and a find is rare: found when needed.
  const peek_detail::Entry* located_first = nullptr;
  Py_ssize_t located_count = 0;
#endif

  // An exact dict whose keys are known to be str; false when the host must be asked.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool of_dict(PyObject* dict_object) {
#if KV_ITER_DICT_PEEK
    using namespace peek_detail;
    if (!g_layout_ok || !PyDict_CheckExact(dict_object)) return false;
    PyDictObject* d = reinterpret_cast<PyDictObject*>(dict_object);
    keys = reinterpret_cast<const Keys*>(d->ma_keys);
    split = d->ma_values;
    if (!str_keys_only(d, keys)) return false;
#if KV_ITER_SPLIT_STORE
    dict = d;
#endif
    locate();
    return true;
#else
    (void)dict_object;
    return false;
#endif
  }

  // The values obj keeps in itself (3.11 on); false when it has none or a dict object.
  [[nodiscard]] bool of_inline_values(PyObject* obj) {
#if KV_ITER_INLINE_VALUES
    using namespace peek_detail;
    PyTypeObject* type = Py_TYPE(obj);
    if (!g_layout_ok || !PyType_HasFeature(type, kInlineValuesFlag)) return false;
    split = inline_values(obj);
    keys = reinterpret_cast<const Keys*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    if (split == nullptr || keys == nullptr) return false;
    locate();
    return true;
#else
    (void)obj;
    return false;
#endif
  }

  // The value under `name` (an interned str), borrowed, when this table holds that very
  // name object and a value; nullptr, with no exception set, when the caller must ask the
  // host. `hint` is where to look first and is updated.
  [[nodiscard]] PyObject* find(PyObject* name, Py_ssize_t* hint) const {
#if KV_ITER_DICT_PEEK
    Py_ssize_t ix = index_of(name, hint);
    return ix < 0 ? nullptr : value(ix);
#else
    (void)name;
    (void)hint;
    return nullptr;
#endif
  }

#if KV_ITER_DICT_PEEK && !KV_ITER_INLINE_VALUES
  // find(), inline where `hint` is right (the per-row reads of one object's state).
  [[nodiscard]] KV_ITER_ALWAYS_INLINE PyObject* find_hinted(PyObject* name, Py_ssize_t* hint) const {
    Py_ssize_t ix = *hint;
    if (ix < entry_count() && first_entry()[ix].key == name) return value(ix);
    return find(name, hint);
  }
#endif

#if KV_ITER_INLINE_VALUES
  // For a table of an instance's own values (of_inline_values): stores `value` under
  // `name`, a key the class's shared keys already hold, as the interpreter's own
  // specialised attribute store does: in place of the value there, or as a first value,
  // recorded in the values' insertion order. True when stored; *old is then the value
  // replaced or nullptr, a reference for the caller to release after the store (releasing
  // may run code). False when the caller must store the host's way.
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool store_inline(PyObject* name, Py_ssize_t* hint, PyObject* value_in, PyObject** old) const {
    Py_ssize_t ix = index_of(name, hint);
    if (ix < 0) return false;
    auto* values = static_cast<peek_detail::Values*>(const_cast<void*>(split));
    if (!peek_detail::value_slot_ok(values, ix)) return false;
    PyObject** slot = &values->values[ix];
    *old = *slot;
    if (*old == nullptr && !peek_detail::add_to_insertion_order(values, ix)) return false;
    Py_INCREF(value_in);
    *slot = value_in;
    return true;
  }
#endif

#if KV_ITER_SPLIT_STORE
  // For the split table of an instance dict (of_dict): replaces the value under `name`,
  // which the dict already holds, in place, as the host's store of an existing key does,
  // and gives the dict a new version tag. True when stored; *old is then the value
  // replaced, for the caller to release after the store. False when the caller must
  // store the host's way (also where the host would have to start tracking the dict).
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool store_split(PyObject* name, Py_ssize_t* hint, PyObject* value_in,
                                                       PyObject** old) const {
    if (dict == nullptr || split == nullptr) return false;
    if (PyObject_IS_GC(value_in) && !peek_detail::gc_tracked(reinterpret_cast<PyObject*>(dict))) return false;
    Py_ssize_t ix = index_of(name, hint);
    if (ix < 0) return false;
    PyObject** slot = &static_cast<PyObject**>(const_cast<void*>(split))[ix];
    if (*slot == nullptr) return false;  // a first value changes the table's order: the host's way
    *old = *slot;
    Py_INCREF(value_in);
    *slot = value_in;
    dict->ma_version_tag = ++*peek_detail::g_dict_version;
    return true;
  }
#endif

#if KV_ITER_DICT_PEEK
  // Where this table holds that very name object (see find), or -1.
  [[nodiscard]] Py_ssize_t index_in(PyObject* name, Py_ssize_t* hint) const { return index_of(name, hint); }
#endif

  // True when this table certainly holds nothing under `name` (an interned, hashed str):
  // its hash index, probed in the host's order, reaches an empty slot before any key that
  // is or may equal name. false when the caller must ask the host. *not_a_key, where
  // given, is set when the name is not among the keys at all (not merely without a value).
  [[nodiscard]] bool lacks(PyObject* name) const { return lacks_noting(name, nullptr); }
  [[nodiscard]] bool lacks(PyObject* name, bool* not_a_key) const { return lacks_noting(name, not_a_key); }

 private:
  [[nodiscard]] KV_ITER_ALWAYS_INLINE bool lacks_noting(PyObject* name, bool* not_a_key) const {
#if KV_ITER_DICT_PEEK
    using namespace peek_detail;
    Py_hash_t hash = reinterpret_cast<const PyASCIIObject*>(name)->hash;
    if (hash == -1) return false;
    const size_t mask = slot_count(keys) - 1;
    size_t perturb = static_cast<size_t>(hash);
    size_t i = perturb & mask;
    for (int probe = 0; probe < kMaxProbes; ++probe) {
      Py_ssize_t ix = index_at(keys, i);
      if (ix == -1) {
        if (not_a_key != nullptr) *not_a_key = true;
        return true;
      }
      if (ix >= 0) {
        if (ix >= keys->nentries) return false;
        PyObject* key = first_entry()[ix].key;
        // Split values go with keys shared by the whole class: no value, no attribute.
        if (key == name) return split != nullptr && value(ix) == nullptr;
        if (key != nullptr && reinterpret_cast<const PyASCIIObject*>(key)->hash == hash) return false;
      }
      perturb >>= 5;
      i = mask & (i * 5 + perturb + 1);
    }
    return false;
#else
    (void)name;
    (void)not_a_key;
    return false;
#endif
  }

#if KV_ITER_DICT_PEEK
  // Where this table holds that very name object, looked for at `hint` first (updated);
  // -1 when not within the first entries.
#if KV_ITER_INLINE_VALUES
  void locate() {}
  const peek_detail::Entry* first_entry() const { return peek_detail::entries(keys); }
  Py_ssize_t entry_count() const { return keys->nentries; }
#else
  void locate() {
    located_first = peek_detail::entries(keys);
    located_count = keys->nentries;
  }
  const peek_detail::Entry* first_entry() const { return located_first; }
  Py_ssize_t entry_count() const { return located_count; }
#endif

  Py_ssize_t index_of(PyObject* name, Py_ssize_t* hint) const {
    using namespace peek_detail;
    const Entry* first = first_entry();
    const Py_ssize_t count = entry_count();
    Py_ssize_t ix = *hint;
    if (ix >= count || first[ix].key != name) {
      Py_ssize_t limit = count < kMaxWalk ? count : kMaxWalk;
      for (ix = 0; ix < limit && first[ix].key != name; ++ix) {
      }
      if (ix == limit) return -1;
      *hint = ix;
    }
    return ix;
  }

  PyObject* value(Py_ssize_t ix) const {
    return split != nullptr ? peek_detail::split_value(split, ix) : first_entry()[ix].value;
  }
#endif
};

// table.find / table.lacks on a dict, for callers that have one.
[[nodiscard]] inline PyObject* peek(PyObject* dict, PyObject* name, Py_ssize_t* hint) {
  AttrTable table;
  return table.of_dict(dict) ? table.find(name, hint) : nullptr;
}

[[nodiscard]] inline bool peek_lacks(PyObject* dict, PyObject* name) {
  AttrTable table;
  return table.of_dict(dict) && table.lacks(name);
}

}  // namespace kv_iter::py
