#include "dict_peek.hpp"

#include <cstdio>

#include "ref.hpp"

namespace kv_iter::py {

namespace peek_detail {
bool g_layout_ok = false;
}  // namespace peek_detail

#if KV_ITER_DICT_PEEK

namespace {

constexpr int kProbeNames = 12;  // as many as a scan has state attributes

// Every name in `names` is found by peeking, with a stale hint and with the right one,
// and the value is the one the host's lookup finds; none is said to be lacking. -1 on an
// error of the host's.
int all_found(PyObject* dict, PyObject* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    PyObject* expected = PyDict_GetItemWithError(dict, names[i]);
    if (expected == nullptr) return PyErr_Occurred() ? -1 : 0;
    if (peek_lacks(dict, names[i])) return 0;
    Py_ssize_t stale = count - 1 - i;
    if (peek(dict, names[i], &stale) != expected || stale != i) return 0;
    if (peek(dict, names[i], &stale) != expected || stale != i) return 0;
  }
  return 1;
}

// A name the dict lacks is never found, nor one equal to a key but another object, which
// is not said to be lacking either.
int none_found(PyObject* dict, PyObject* absent, PyObject* equal_copy) {
  Py_ssize_t hint = 0;
  return peek(dict, absent, &hint) == nullptr && peek(dict, equal_copy, &hint) == nullptr &&
         !peek_lacks(dict, equal_copy);
}

// Every key of the dict, a str, is either not said to be lacking or the host lacks it too:
// the probe order is the host's. -1 on an error of the host's.
int no_key_lacking(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (peek_lacks(dict, key)) return 0;
  }
  return 1;
}

// The instance's own values give what attribute access gives, for the names it has and
// for one it lacks. -1 on an error of the host's.
int inline_values_found(PyObject* instance, PyObject* const* names, int count, PyObject* absent) {
  AttrTable own;
  if (!own.of_inline_values(instance)) return 0;
  for (int i = 0; i < count; ++i) {
    Ref expected = Ref::steal(PyObject_GetAttr(instance, names[i]));
    if (!expected) return -1;
    Py_ssize_t stale = count - 1 - i;
    if (own.find(names[i], &stale) != expected.get() || stale != i || own.lacks(names[i])) return 0;
  }
  Py_ssize_t hint = 0;
  if (own.find(absent, &hint) != nullptr || !own.lacks(absent)) return 0;
  return own.of_inline_values(instance) ? 1 : 0;  // and reading made no dict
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

  // An instance of a plain class: its dict shares its keys with the class's other instances.
  Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                             "_kv_iter_probe", PyDict_New()));
  if (!cls) return -1;
  Ref instance = Ref::steal(PyObject_CallObject(cls.get(), nullptr));
  if (!instance) return -1;
  for (int i = 0; i < kProbeNames; ++i) {
    if (PyObject_SetAttr(instance.get(), raw[i], i % 2 ? Py_True : Py_False) < 0) return -1;
  }
  if (KV_ITER_INLINE_VALUES) {
    // Still no dict object: its values are read where the instance keeps them.
    int values_ok = inline_values_found(instance.get(), raw, kProbeNames, absent.get());
    if (values_ok <= 0) return values_ok;
  }
  PyObject** dict_ptr = _PyObject_GetDictPtr(instance.get());
  if (dict_ptr == nullptr || *dict_ptr == nullptr) return 0;
  Ref instance_dict = Ref::borrow(*dict_ptr);
  int ok = all_found(instance_dict.get(), raw, kProbeNames);
  if (ok <= 0) return ok;
  if (!none_found(instance_dict.get(), absent.get(), equal_copy.get())) return 0;
  if (!peek_lacks(instance_dict.get(), absent.get())) return 0;  // else no point in peeking

  // A plain dict, large enough for wider index slots, with the probe names first.
  Ref plain = Ref::steal(PyDict_New());
  if (!plain) return -1;
  for (int i = 0; i < kProbeNames; ++i) {
    if (PyDict_SetItem(plain.get(), raw[i], raw[i]) < 0) return -1;
  }
  for (int i = 0; i < 400; ++i) {
    Ref filler = Ref::steal(PyUnicode_FromFormat("_kv_iter_filler_%d", i));
    if (!filler || PyDict_SetItem(plain.get(), filler.get(), Py_None) < 0) return -1;
    if (i % 3 == 0 && PyDict_DelItem(plain.get(), filler.get()) < 0) return -1;  // leaves deleted slots
  }
  ok = no_key_lacking(plain.get());
  if (ok <= 0) return ok;
  // A combined table is peeked only where its keys are known to be str (3.11 and later).
  Py_ssize_t hint = 0;
  if (peek(plain.get(), raw[0], &hint) != nullptr) {
    ok = all_found(plain.get(), raw, kProbeNames);
    if (ok <= 0) return ok;
  }
  return none_found(plain.get(), absent.get(), equal_copy.get());
}

}  // namespace

int check_peek_layout() {
  peek_detail::g_layout_ok = true;  // peek() answers only while this is set
  int ok = check_layout();
  peek_detail::g_layout_ok = ok > 0;
  return ok < 0 ? -1 : 0;
}

#else

int check_peek_layout() { return 0; }

#endif

}  // namespace kv_iter::py
