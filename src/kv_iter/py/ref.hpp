// Owned references and the few helpers every source file uses.
//
// Rules of use:
//  - A Ref is the only way code keeps a reference; it releases in its destructor.
//  - Ref::steal() takes over a new reference (what most C API calls return);
//    Ref::borrow() adds a reference to an object the caller lends us.
//  - Anything used across a call that can run Python code is held in a Ref,
//    because that code may drop every other reference to it.
//  - Raw PyObject* only appear as parameters that do not outlive the call.
#pragma once

#include <Python.h>

#include <utility>

namespace kv_iter::py {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = obj_;
      obj_ = other.obj_;
      other.obj_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  [[nodiscard]] static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  [[nodiscard]] static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller (a function returning a new reference).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept { Py_CLEAR(obj_); }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

static_assert(sizeof(Ref) == sizeof(PyObject*), "a Ref array must read as a PyObject* array");

// Host truth value, without a call for the objects the scans write themselves.
[[nodiscard]] inline int truth(PyObject* obj) {
  if (obj == Py_True) return 1;
  if (obj == Py_False || obj == Py_None) return 0;
  return PyObject_IsTrue(obj);
}

[[nodiscard]] inline Ref get_attr(PyObject* obj, PyObject* name) {
  return Ref::steal(PyObject_GetAttr(obj, name));
}

[[nodiscard]] inline PyObject* new_bool(bool value) {
  PyObject* result = value ? Py_True : Py_False;
  Py_INCREF(result);
  return result;
}

[[nodiscard]] inline PyObject* new_none() {
  Py_INCREF(Py_None);
  return Py_None;
}

}  // namespace kv_iter::py
