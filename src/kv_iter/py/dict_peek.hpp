// Reading a value out of an instance dict without the host's hash lookup.
//
// Every row reads about ten state attributes, and the host's lookup (hash probe, then the
// key's comparison) is most of the per-row cost. All instances of a class share one key
// table, so the entry where a name was last found is almost always where it is now: we
// look there, and accept the entry only when it holds that very name object and a value.
// A wrong guess costs a short walk over the entries; finding nothing sends the caller to
// the host's lookup, which stays the reference behaviour.
//
// The dict's key table is not public API: its layout is mirrored here for the CPython
// versions this module is built for, and checked against the host's own lookup when the
// module is executed (peek_layout_ok); on any mismatch, or another version, peeking is
// off and every read takes the host's way.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#if !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x030E0000
#define KV_ITER_DICT_PEEK 1
#else
#define KV_ITER_DICT_PEEK 0
#endif

namespace kv_iter::py {

// Checks the mirrored layout against real dicts; 0, or -1 with an exception set.
// Peeking stays off unless this found the layout right.
[[nodiscard]] int check_peek_layout();

namespace peek_detail {

extern bool g_layout_ok;

#if KV_ITER_DICT_PEEK

struct EntryWithHash {  // entries of a table with any kind of key
  Py_hash_t hash;
  PyObject* key;
  PyObject* value;
};

#if PY_VERSION_HEX < 0x030B0000
struct Keys {
  Py_ssize_t refcnt;
  Py_ssize_t size;
  void* lookup;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  // then the index table (size slots of 1, 2, 4 or 8 bytes), then the entries
};

inline const EntryWithHash* entries(const Keys* keys) {
  Py_ssize_t size = keys->size;
  size_t slot = size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffffLL ? 4 : 8;
  return reinterpret_cast<const EntryWithHash*>(reinterpret_cast<const char*>(keys + 1) +
                                                static_cast<size_t>(size) * slot);
}

// Only a split table is known to hold nothing but exact str keys, whose comparison runs
// no Python code; a combined one may hold any key and goes the host's way.
inline bool str_keys_only(const PyDictObject* dict, const Keys*) { return dict->ma_values != nullptr; }

inline PyObject* key_at(const Keys* keys, Py_ssize_t ix) { return entries(keys)[ix].key; }

inline size_t slot_count(const Keys* keys) { return static_cast<size_t>(keys->size); }

// Slot i of the hash index: an entry number, -1 for empty, -2 for a deleted entry.
inline Py_ssize_t index_at(const Keys* keys, size_t i) {
  const char* indices = reinterpret_cast<const char*>(keys + 1);
  Py_ssize_t size = keys->size;
  if (size <= 0xff) return reinterpret_cast<const int8_t*>(indices)[i];
  if (size <= 0xffff) return reinterpret_cast<const int16_t*>(indices)[i];
  if (size <= 0xffffffffLL) return reinterpret_cast<const int32_t*>(indices)[i];
  return reinterpret_cast<const int64_t*>(indices)[i];
}

inline PyObject* value_at(const PyDictObject* dict, const Keys* keys, Py_ssize_t ix) {
  if (dict->ma_values != nullptr) return dict->ma_values[ix];
  return entries(keys)[ix].value;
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
  // then the index table (1 << log2_index_bytes bytes), then the entries
};

struct StrEntry {
  PyObject* key;
  PyObject* value;
};

inline const char* entries(const Keys* keys) {
  return reinterpret_cast<const char*>(keys + 1) + (size_t{1} << keys->log2_index_bytes);
}

inline bool str_keys_only(const PyDictObject*, const Keys* keys) { return keys->kind != 0; }

inline PyObject* key_at(const Keys* keys, Py_ssize_t ix) {
  return reinterpret_cast<const StrEntry*>(entries(keys))[ix].key;
}

inline size_t slot_count(const Keys* keys) { return size_t{1} << keys->log2_size; }

// Slot i of the hash index: an entry number, -1 for empty, -2 for a deleted entry.
inline Py_ssize_t index_at(const Keys* keys, size_t i) {
  const char* indices = reinterpret_cast<const char*>(keys + 1);
  switch (keys->log2_index_bytes - keys->log2_size) {
    case 0: return reinterpret_cast<const int8_t*>(indices)[i];
    case 1: return reinterpret_cast<const int16_t*>(indices)[i];
    case 2: return reinterpret_cast<const int32_t*>(indices)[i];
    default: return reinterpret_cast<const int64_t*>(indices)[i];
  }
}

#if PY_VERSION_HEX < 0x030D0000
struct Values {
  PyObject* values[1];
};
inline bool value_slot_ok(const Values*, Py_ssize_t) { return true; }
#else
struct Values {
  uint8_t capacity;
  uint8_t size;
  uint8_t embedded;
  uint8_t valid;
  PyObject* values[1];
};
inline bool value_slot_ok(const Values* values, Py_ssize_t ix) { return ix < values->capacity; }
#endif

inline PyObject* value_at(const PyDictObject* dict, const Keys* keys, Py_ssize_t ix) {
  if (dict->ma_values != nullptr) {
    const Values* values = reinterpret_cast<const Values*>(dict->ma_values);
    return value_slot_ok(values, ix) ? values->values[ix] : nullptr;
  }
  return reinterpret_cast<const StrEntry*>(entries(keys))[ix].value;
}

#endif

// Instance dicts are small; a longer walk would cost more than the host's lookup.
inline constexpr Py_ssize_t kMaxWalk = 32;
inline constexpr int kMaxProbes = 16;

#endif  // KV_ITER_DICT_PEEK

}  // namespace peek_detail

// The value under `name` (an interned str) in `dict`, borrowed, when the dict is an exact
// dict of str keys and holds that very name object; nullptr, with no exception set, when
// the caller must ask the host. `hint` is where to look first and is updated.
[[nodiscard]] inline PyObject* peek(PyObject* dict, PyObject* name, Py_ssize_t* hint) {
#if KV_ITER_DICT_PEEK
  using namespace peek_detail;
  if (!g_layout_ok || !PyDict_CheckExact(dict)) return nullptr;
  const PyDictObject* d = reinterpret_cast<const PyDictObject*>(dict);
  const Keys* keys = reinterpret_cast<const Keys*>(d->ma_keys);
  if (!str_keys_only(d, keys)) return nullptr;
  Py_ssize_t count = keys->nentries;
  Py_ssize_t ix = *hint;
  if (ix >= count || key_at(keys, ix) != name) {
    Py_ssize_t limit = count < kMaxWalk ? count : kMaxWalk;
    for (ix = 0; ix < limit && key_at(keys, ix) != name; ++ix) {
    }
    if (ix == limit) return nullptr;
    *hint = ix;
  }
  return value_at(d, keys, ix);
#else
  (void)dict;
  (void)name;
  (void)hint;
  return nullptr;
#endif
}

// True when `dict` certainly holds nothing under `name` (an interned, hashed str): an
// exact dict of str keys whose hash index, probed in the host's order, reaches an empty
// slot before any key that is or may equal name. false when the caller must ask the host.
[[nodiscard]] inline bool peek_lacks(PyObject* dict, PyObject* name) {
#if KV_ITER_DICT_PEEK
  using namespace peek_detail;
  if (!g_layout_ok || !PyDict_CheckExact(dict)) return false;
  const PyDictObject* d = reinterpret_cast<const PyDictObject*>(dict);
  const Keys* keys = reinterpret_cast<const Keys*>(d->ma_keys);
  Py_hash_t hash = reinterpret_cast<const PyASCIIObject*>(name)->hash;
  if (!str_keys_only(d, keys) || hash == -1) return false;
  const size_t mask = slot_count(keys) - 1;
  size_t perturb = static_cast<size_t>(hash);
  size_t i = perturb & mask;
  for (int probe = 0; probe < kMaxProbes; ++probe) {
    Py_ssize_t ix = index_at(keys, i);
    if (ix == -1) return true;
    if (ix >= 0) {
      if (ix >= keys->nentries) return false;
      PyObject* key = key_at(keys, ix);
      // A split table holds every key of the class: an absent value is an absent attribute.
      if (key == name) return d->ma_values != nullptr && value_at(d, keys, ix) == nullptr;
      if (key != nullptr && reinterpret_cast<const PyASCIIObject*>(key)->hash == hash) return false;
    }
    perturb >>= 5;
    i = mask & (i * 5 + perturb + 1);
  }
  return false;
#else
  (void)dict;
  (void)name;
  return false;
#endif
}

}  // namespace kv_iter::py
