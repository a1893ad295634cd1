#include "dict_peek.hpp"

#include <cstdio>

#include "ref.hpp"

namespace kv_iter::py {

#if KV_ITER_SPLIT_STORE
namespace {
uint64_t g_first_dict_version = uint64_t{1} << 62;
}  // namespace
#endif

namespace peek_detail {
bool g_layout_ok = false;
#if KV_ITER_SPLIT_STORE
uint64_t* g_dict_version = &g_first_dict_version;
#endif
}  // namespace peek_detail

#if KV_ITER_SPLIT_STORE

namespace {

// A second copy of this module (vendored under another name) starting a counter of its own
// at the same value would give other dicts the same tags: the first copy's counter is
// shared through the interpreter's dict, where the others find it. 1 when shared, 0 when
// there is nowhere to share it (no peeking then), -1 with an exception set.
constexpr char kDictVersionKey[] = "lib_zad.kv_iter.dict_version";

int share_dict_versions() {
#if PY_VERSION_HEX < 0x03090000
  PyObject* shared = PyInterpreterState_GetDict(PyThreadState_Get()->interp);  // borrowed
#else
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
#endif
  if (shared == nullptr) return 0;
  Ref counter = Ref::borrow(PyDict_GetItemString(shared, kDictVersionKey));
  if (!counter) {
    counter = Ref::steal(PyCapsule_New(&g_first_dict_version, kDictVersionKey, nullptr));
    if (!counter || PyDict_SetItemString(shared, kDictVersionKey, counter.get()) < 0) return -1;
  }
  void* first = PyCapsule_GetPointer(counter.get(), kDictVersionKey);
  if (first == nullptr) {  // something else under that key
    PyErr_Clear();
    return 0;
  }
  peek_detail::g_dict_version = static_cast<uint64_t*>(first);
  return 1;
}

}  // namespace

#endif

#if KV_ITER_DICT_PEEK

namespace {

constexpr int kProbeNames = 12;  // as many as a scan has state attributes

PyObject* probe_value(int i) { return i % 2 ? Py_True : Py_False; }

// The table holds every probe name with its value, found with a stale hint and then with
// the right one, and no probe name is said to be lacking; a name it lacks is never found,
// nor one equal to a key but another object, which is not said to be lacking either.
bool agrees(const AttrTable& table, PyObject* const* names, PyObject* absent, PyObject* equal_copy) {
  for (int i = 0; i < kProbeNames; ++i) {
    Py_ssize_t hint = kProbeNames - 1 - i;
    if (table.find(names[i], &hint) != probe_value(i) || hint != i) return false;
    if (table.find(names[i], &hint) != probe_value(i) || table.lacks(names[i])) return false;
  }
  Py_ssize_t hint = 0;
  return table.find(absent, &hint) == nullptr && table.find(equal_copy, &hint) == nullptr &&
         !table.lacks(equal_copy);
}

// No key of the dict (all str) is said to be lacking: the probe order is the host's.
bool no_key_lacking(const AttrTable& table, PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (table.lacks(key)) return false;
  }
  return true;
}

// What the host's own __sizeof__ says obj takes beyond `base` bytes, or -1.
Py_ssize_t host_bytes_beyond(PyObject* obj, size_t base) {
  // type(obj).__sizeof__(obj): a class's own __sizeof__ is its instances'.
  Ref size = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__sizeof__", "O", obj));
  if (!size) {
    PyErr_Clear();
    return -1;
  }
  Py_ssize_t bytes = PyLong_AsSsize_t(size.get());
  if (bytes < 0) {
    PyErr_Clear();
    return -1;
  }
  return bytes >= static_cast<Py_ssize_t>(base) ? bytes - static_cast<Py_ssize_t>(base) : -1;
}

int check_layout() {
  Ref names[kProbeNames];
  PyObject* raw[kProbeNames];
  for (int i = 0; i < kProbeNames; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "_kv_iter_probe_%d", i);
    names[i] = Ref::steal(PyUnicode_InternFromString(text));
    if (!names[i]) return -1;
    raw[i] = names[i].get();
  }
  Ref absent = Ref::steal(PyUnicode_InternFromString("_kv_iter_probe_absent"));
  if (!absent) return -1;
  // Same text as a key, but not the interned object.
  Ref equal_copy = Ref::steal(PyUnicode_FromStringAndSize(PyUnicode_AsUTF8(raw[0]), PyUnicode_GET_LENGTH(raw[0])));
  if (!equal_copy || PyObject_Hash(equal_copy.get()) == -1) return -1;  // hashed, as dict keys are

  // Instances of a plain class: their dicts share their keys with the class.
  Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                             "_kv_iter_probe", PyDict_New()));
  if (!cls) return -1;
  Ref instances[2];
  for (Ref& instance : instances) {
    instance = Ref::steal(PyObject_CallObject(cls.get(), nullptr));
    if (!instance) return -1;
    for (int i = 0; i < kProbeNames; ++i) {
      if (PyObject_SetAttr(instance.get(), raw[i], probe_value(i)) < 0) return -1;
    }
  }
  PyObject* first = instances[0].get();
  const void* shared_keys = reinterpret_cast<PyHeapTypeObject*>(cls.get())->ht_cached_keys;
#if KV_ITER_INLINE_VALUES
  // Where the first instance keeps its values, before its dict is made: only compared
  // below, never read through, until the dict made from them shows it is right.
  const void* first_values = peek_detail::inline_values(first);
#endif
  PyObject** dict_ptr = _PyObject_GetDictPtr(first);
  if (dict_ptr == nullptr || *dict_ptr == nullptr || !PyDict_CheckExact(*dict_ptr)) return 0;
  Ref instance_dict = Ref::borrow(*dict_ptr);
#if KV_ITER_MANAGED_DICT
  if (peek_detail::managed_dict(first) != instance_dict.get()) return 0;
#endif
  const PyDictObject* split = reinterpret_cast<const PyDictObject*>(instance_dict.get());
  if (split->ma_values == nullptr || split->ma_keys != shared_keys ||
      !peek_detail::table_fits(shared_keys, host_bytes_beyond(cls.get(), sizeof(PyHeapTypeObject)))) {
    return 0;
  }
  // Each table below must also tell that it lacks `absent`, else there is no point in peeking.
  AttrTable shared;
  if (!shared.of_dict(instance_dict.get()) || !agrees(shared, raw, absent.get(), equal_copy.get()) ||
      !shared.lacks(absent.get())) {
    return 0;
  }
#if KV_ITER_INLINE_VALUES
  // The dict took over the very values the instance held: the second instance, which has
  // no dict yet, is read where it keeps its values, and reading makes none.
  if (split->ma_values != first_values) return 0;
  AttrTable own;
  PyObject* second = instances[1].get();
  if (!own.of_inline_values(second) || !agrees(own, raw, absent.get(), equal_copy.get()) ||
      !own.lacks(absent.get()) || !own.of_inline_values(second)) {
    return 0;
  }
  // A third instance given its values here, in the reverse order, as first values: the
  // dict the host then makes of them has them in that order.
  Ref third = Ref::steal(PyObject_CallObject(cls.get(), nullptr));
  if (!third) return -1;
  AttrTable fresh;
  if (!fresh.of_inline_values(third.get())) return 0;
  for (int i = kProbeNames - 1; i >= 0; --i) {
    Py_ssize_t hint = 0;
    PyObject* old = nullptr;
    if (!fresh.store_inline(raw[i], &hint, probe_value(i), &old) || old != nullptr) return 0;
  }
  Ref made = Ref::steal(PyObject_GenericGetDict(third.get(), nullptr));
  if (!made) return -1;
  Py_ssize_t pos = 0, i = kProbeNames;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(made.get(), &pos, &key, &value)) {
    if (--i < 0 || key != raw[i] || value != probe_value(i)) return 0;
  }
  if (i != 0) return 0;
#endif

  // A plain dict, large enough for wider index slots, with the probe names first and
  // deleted entries among the rest. Only 3.11 and later peek such a combined table.
  Ref plain = Ref::steal(PyDict_New());
  if (!plain) return -1;
  for (int i = 0; i < kProbeNames; ++i) {
    if (PyDict_SetItem(plain.get(), raw[i], probe_value(i)) < 0) return -1;
  }
  for (int i = 0; i < 400; ++i) {
    Ref filler = Ref::steal(PyUnicode_FromFormat("_kv_iter_filler_%d", i));
    if (!filler || PyDict_SetItem(plain.get(), filler.get(), Py_None) < 0) return -1;
    if (i % 3 == 0 && PyDict_DelItem(plain.get(), filler.get()) < 0) return -1;
  }
  const PyDictObject* combined_dict = reinterpret_cast<const PyDictObject*>(plain.get());
  if (combined_dict->ma_values != nullptr ||
      !peek_detail::table_fits(combined_dict->ma_keys, host_bytes_beyond(plain.get(), sizeof(PyDictObject)))) {
    return 0;
  }
  AttrTable combined;
  if (!combined.of_dict(plain.get())) return 1;
  return no_key_lacking(combined, plain.get()) && agrees(combined, raw, absent.get(), equal_copy.get());
}

}  // namespace

int check_peek_layout() {
  peek_detail::g_layout_ok = true;  // tables answer only while this is set
  int ok = check_layout();
#if KV_ITER_SPLIT_STORE
  if (ok > 0) ok = share_dict_versions();
#endif
  peek_detail::g_layout_ok = ok > 0;
  return ok < 0 ? -1 : 0;
}

#else

int check_peek_layout() { return 0; }

#endif

}  // namespace kv_iter::py
