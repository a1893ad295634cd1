// The few places where CPython versions differ; everything else uses the plain C API.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include "dict_peek.hpp"
#include "ref.hpp"

// The build passes whether the interpreter it builds for is a debug build.
#if defined(KV_ITER_HOST_PY_DEBUG)
#if defined(Py_DEBUG) && !KV_ITER_HOST_PY_DEBUG
#error "Python.h has Py_DEBUG but the interpreter is a release build: its headers are not the interpreter's"
#elif !defined(Py_DEBUG) && KV_ITER_HOST_PY_DEBUG
#error "the interpreter is a debug build but Python.h lacks Py_DEBUG: the release pyconfig.h was included"
#endif
#endif

namespace kv_iter::py {

#if PY_VERSION_HEX < 0x03090000
inline constexpr unsigned long kHaveVectorcall = _Py_TPFLAGS_HAVE_VECTORCALL;
#else
inline constexpr unsigned long kHaveVectorcall = Py_TPFLAGS_HAVE_VECTORCALL;
#endif

[[nodiscard]] inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                          PyObject* kwnames) {
#if PY_VERSION_HEX < 0x03090000
  return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
  return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#endif
}

[[nodiscard]] inline int64_t current_interpreter_id() {
#if PY_VERSION_HEX < 0x03090000
  return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#else
  return PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
#endif
}

// Whether the host lets the current interpreter load a module that keeps state for the
// whole process, as a single-phase one does: 1; 0 when it refuses (its ImportError
// cleared); -1 with another error set. It refuses in every interpreter that checks its
// extensions, as each one with an allocator of its own (an isolated one) must. Before 3.12
// every interpreter shares the main one's allocator and GIL.
[[nodiscard]] inline int takes_process_wide_state(PyObject* spec) {
#if PY_VERSION_HEX < 0x030C0000
  (void)spec;
  return 1;
#else
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return 1;
  // There is no call that tells: the host is asked by making, and dropping, a module that
  // declares it cannot be shared. The definition is this call's own, since PyModuleDef_Init
  // writes to it and interpreters with a GIL of their own may ask at the same moment.
  PyModuleDef_Slot slots[] = {
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#if defined(Py_GIL_DISABLED)
      {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
      {0, nullptr},
  };
  PyModuleDef def = {};
  def.m_base = PyModuleDef_HEAD_INIT;
  def.m_name = "kv_iter";
  def.m_slots = slots;
  Ref probe = Ref::steal(PyModule_FromDefAndSpec(&def, spec));
  if (probe) return 1;
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
  PyErr_Clear();
  return 0;
#endif
}

// The exception being raised, taken out of the thread state and put back.
class PendingError {
 public:
  PendingError() {
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Fetch(&type_, &value_, &traceback_);
#else
    value_ = PyErr_GetRaisedException();
#endif
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  void restore() {
#if PY_VERSION_HEX < 0x030C0000
    PyErr_Restore(type_, value_, traceback_);
    type_ = traceback_ = nullptr;
#else
    PyErr_SetRaisedException(value_);
#endif
    value_ = nullptr;
  }
  ~PendingError() {
    if (value_ != nullptr) restore();
  }

 private:
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type_ = nullptr;
  PyObject* traceback_ = nullptr;
#endif
  PyObject* value_ = nullptr;
};

// A type's version tag changes whenever it or a base is modified; 0 means none is valid.
[[nodiscard]] inline unsigned int type_version(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030C0000
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return type->tp_version_tag;
}

// The module's caches keyed on (type, version tag) trust a pair only while the host cannot
// have handed that tag out again since the pair was filed. From 3.11 the host's counter
// never restarts (it stops when spent, and a type left without a tag reads 0 here). 3.8 to
// 3.10 restart it on sys._clear_type_cache(), and a class may then get back the very tag
// it had (a test run again and again redefining its class at the same address gets it
// every time). The counter's wrap after 2**32 tags is the same event: the type given tag 0
// there is left without a valid tag, and the host clears its method cache and calls
// PyType_Modified(&PyBaseObject_Type), as the clear does. That walk clears the valid-tag
// flag of every type with a valid tag (3.10 also sets its tag to 0), a sentinel type of
// ours among them, which trust_tags marks valid by hand: while the mark stands, no tag was
// handed out again since the caches were last emptied. The wrap takes minutes of class
// changes and is reasoned here, not tested.
#if PY_VERSION_HEX < 0x030B0000
namespace detail {
extern PyTypeObject g_tag_sentinel;
extern unsigned long g_trust_period;
// The sentinel's tag while marked: the counter's last before it wraps, which another type
// holds only until the next tag is handed out (the wrap), so that a lookup on the sentinel
// meets no other type's entries in the host's method cache but for that moment.
inline constexpr unsigned int kSentinelTag = 0xFFFFFFFFu;
}  // namespace detail

[[nodiscard]] inline bool tags_trusted() {
#if PY_VERSION_HEX < 0x030A0000
  // The host gives no tag to a type without Py_TPFLAGS_HAVE_VERSION_TAG, which the
  // sentinel lacks: its valid flag is ours alone.
  return PyType_HasFeature(&detail::g_tag_sentinel, Py_TPFLAGS_VALID_VERSION_TAG);
#else
  // 3.10 ignores that flag, but zeroes the tag of each type the walk reaches; a tag the
  // host gave the sentinel would be kSentinelTag only at the counter's very last value.
  return detail::g_tag_sentinel.tp_version_tag == detail::kSentinelTag;
#endif
}
#else
[[nodiscard]] constexpr bool tags_trusted() { return true; }
#endif

// Empties the caches when tags_trusted() says a tag may have been handed out again, and
// returns the period of trust now current (one more each time they are emptied), or 0
// when they cannot be trusted yet. A tag read before a lookup that may run Python code is
// filed after it only while that period lasts: the code may clear the type cache, and a
// nested call of ours then starts a new period, which the tags of the restarted counter
// could not tell apart from the old.
[[nodiscard]] unsigned long trust_tags();

[[nodiscard]] inline bool still_trusted(unsigned long period) {
#if PY_VERSION_HEX < 0x030B0000
  return period != 0 && period == detail::g_trust_period && tags_trusted();
#else
  return period != 0;
#endif
}

// Readies the sentinel at the module's execution step; 0, or -1 with an exception set.
[[nodiscard]] int init_tag_trust();

// A free-threaded build shares nothing between threads: no verdict or method is cached,
// every state access is the host's own attribute access (which locks the object), and a
// method is looked up bound, with nothing borrowed.
#if defined(Py_GIL_DISABLED)
#define KV_ITER_SHARED_CACHES 0
#else
#define KV_ITER_SHARED_CACHES 1
#endif

// A descriptor that binds like a function and cannot be assigned through an instance.
[[nodiscard]] inline bool is_plain_method(PyObject* descr) {
  return PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR) && Py_TYPE(descr)->tp_descr_set == nullptr;
}

namespace detail {

// A method descriptor _PyType_Lookup found under a name on a type at a version tag. As in
// the host's own method cache, an entry holds while the tag is unchanged, and the
// descriptor (borrowed) is then still in the namespace it was found in. Names are the
// module's own interned names, which are never released.
struct MethodEntry {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;
  PyObject* name = nullptr;
  PyObject* descr = nullptr;
};
// A façade loop looks up has_next and get_next on the façade's type and its scan's.
inline constexpr size_t kMethodEntries = 8;
extern MethodEntry g_methods[kMethodEntries];

[[nodiscard]] inline PyObject* known_method(PyTypeObject* type, PyObject* name) {
  if (!KV_ITER_SHARED_CACHES || !tags_trusted()) return nullptr;
  for (const MethodEntry& entry : g_methods) {
    if (entry.type == type && entry.name == name) {
      return entry.version != 0 && entry.version == type_version(type) ? entry.descr : nullptr;
    }
  }
  return nullptr;
}

void remember_method(PyTypeObject* type, unsigned int version, PyObject* name, PyObject* descr);

}  // namespace detail

// _PyType_Lookup(type, name) (borrowed), answered by the remembered lookups where they know
// it; a method it finds is remembered (see remember_method).
[[nodiscard]] PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// lookup_method the whole way; `known` is what known_method gave, or nullptr.
[[nodiscard]] Ref lookup_method_slow(PyObject* obj, PyObject* name, PyObject* known, bool* unbound);

// Looks `name` up on `obj` as attribute access would, but like LOAD_METHOD it returns a
// method descriptor found on the type unbound (*unbound = true) instead of allocating a
// bound method; the caller then passes obj as the first argument. Inline where the type's
// lookup is remembered and obj's own attributes are known to lack the name.
[[nodiscard]] inline Ref lookup_method(PyObject* obj, PyObject* name, bool* unbound) {
#if !KV_ITER_SHARED_CACHES
  *unbound = false;
  return get_attr(obj, name);
#endif
  PyTypeObject* type = Py_TYPE(obj);
  PyObject* known = nullptr;
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    known = detail::known_method(type, name);
#if KV_ITER_PUBLIC_STATE
    if (known != nullptr) {
      // The dict's lookup may run a key's __eq__, which may change the class: what was
      // remembered is used only if it is still what the class's tag says.
      PyObject** slot = _PyObject_GetDictPtr(obj);
      if (slot != nullptr && *slot != nullptr) {
        Ref dict = Ref::borrow(*slot);
        if (PyDict_GetItemWithError(dict.get(), name) != nullptr) return lookup_method_slow(obj, name, nullptr, unbound);
        if (PyErr_Occurred()) return Ref();
        if (Py_TYPE(obj) != type || detail::known_method(type, name) != known) {
          return lookup_method_slow(obj, name, nullptr, unbound);
        }
      }
      *unbound = true;
      return Ref::borrow(known);
    }
#else
    if (known != nullptr) {
      AttrTable own;
      bool lacks;
      if (own.of_inline_values(obj)) {
        lacks = own.lacks(name);
      } else {
        PyObject* dict = existing_instance_dict(obj);
        lacks = dict != nullptr && peek_lacks(dict, name);
      }
      if (lacks) {
        *unbound = true;
        return Ref::borrow(known);
      }
    }
#endif
  }
  return lookup_method_slow(obj, name, known, unbound);
}

// Calls the result of lookup_method. `call` is obj, then the nargs positional arguments,
// then the values of kwnames; obj is passed only to a method found unbound, and its slot
// is lent to the callee otherwise (PY_VECTORCALL_ARGUMENTS_OFFSET).
[[nodiscard]] inline Ref call_method(PyObject* method, bool unbound, PyObject* const* call, size_t nargs,
                                     PyObject* kwnames) {
  if (unbound) return Ref::steal(vectorcall(method, call, nargs + 1, kwnames));
  return Ref::steal(vectorcall(method, call + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// The same with no arguments besides obj.
[[nodiscard]] inline Ref call_method(PyObject* method, bool unbound, PyObject* obj) {
  return call_method(method, unbound, &obj, 0, nullptr);
}

}  // namespace kv_iter::py
