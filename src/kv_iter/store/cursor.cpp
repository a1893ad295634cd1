#include "cursor.hpp"

#include <initializer_list>

#include "../py/compat.hpp"
#include "../py/names.hpp"
#include "../py/nesting.hpp"

namespace kv_iter::store {

py::Ref open_cursor(PyObject* db_ref, PyObject* key_from, PyObject* key_to, PyObject* include_value,
                    PyObject* reverse) {
  // As the interpreter calls a method: one found on the handle's class is called with the
  // handle first, without making a bound method.
  bool unbound = false;
  py::Ref range_iter = py::lookup_method(db_ref, py::names().RangeIter.get(), &unbound);
  if (!range_iter) return range_iter;
  PyObject* call[] = {db_ref, key_from, key_to, include_value, reverse};  // writable: its first slot is lent
  return py::call_method(range_iter.get(), unbound, call, 0, py::names().range_iter_kwnames.get());
}

RowLender detail::g_lender = {};
PyTypeObject* detail::g_not_lender = nullptr;

bool detail::learn_lender(PyTypeObject* type) {
  // tp_dict is null for the host's own static types from 3.12. The lookup raises nothing.
  PyObject* found = type->tp_dict != nullptr ? PyDict_GetItemString(type->tp_dict, kRowLenderKey) : nullptr;
  if (found != nullptr && PyCapsule_IsValid(found, kRowLenderCapsule)) {
    const auto* lender = static_cast<const RowLender*>(PyCapsule_GetPointer(found, kRowLenderCapsule));
    if (lender->version == kRowLenderVersion && lender->type == type && lender->next_entry != nullptr &&
        lender->take_entry != nullptr) {
      Py_INCREF(type);
      g_lender = *lender;
      Py_CLEAR(g_not_lender);
      return true;
    }
  }
  Py_INCREF(type);
  Py_XSETREF(g_not_lender, type);
  return false;
}

bool g_builtin_cursor_layout_ok = false;

int check_builtin_cursor_layout() {
  g_builtin_cursor_layout_ok = false;
  py::Ref list = py::Ref::steal(Py_BuildValue("[ii]", 1, 2));
  if (!list) return -1;
  py::Ref tuple = py::Ref::steal(PyList_AsTuple(list.get()));
  if (!tuple) return -1;
  bool ok = true;
  for (PyObject* seq : {list.get(), tuple.get()}) {
    py::Ref cursor = py::Ref::steal(PyObject_GetIter(seq));
    if (!cursor) return -1;
    py::Ref first = py::Ref::steal(PyIter_Next(cursor.get()));
    if (!first) return PyErr_Occurred() ? -1 : 0;
    auto* it = reinterpret_cast<BuiltinCursor*>(cursor.get());
    ok = ok && is_builtin_cursor(cursor.get()) && it->index == 1 && it->seq == seq;
  }
  g_builtin_cursor_layout_ok = ok;
  return 0;
}

py::Ref next_or_none(PyObject* cursor) {
  // A C-level cursor may call back into the scan (iter(scan.has_next, None)): the call is
  // counted, except for the host's list and tuple iterators, which run no code of anyone's.
  PyObject* entry;
  if (is_builtin_cursor(cursor)) {
    entry = (*Py_TYPE(cursor)->tp_iternext)(cursor);
  } else {
    if (!PyIter_Check(cursor)) {
      PyErr_Format(PyExc_TypeError, "%.200s object is not an iterator", Py_TYPE(cursor)->tp_name);
      return py::Ref();
    }
    PyThreadState* nested = nullptr;
    if (py::enter_nested_call(&nested) < 0) return py::Ref();
    entry = (*Py_TYPE(cursor)->tp_iternext)(cursor);
    py::leave_nested_call(nested);
  }
  if (entry != nullptr) return py::Ref::steal(entry);
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return py::Ref();
    PyErr_Clear();
  }
  return py::Ref::borrow(Py_None);
}

int is_end(PyObject* entry) {
  if (entry == Py_None) return 1;
  // These types have no equality with None of their own: the host falls back to identity.
  if (PyTuple_CheckExact(entry) || PyList_CheckExact(entry) || PyBytes_CheckExact(entry) ||
      PyByteArray_CheckExact(entry)) {
    return 0;
  }
  py::Ref equal = py::Ref::steal(PyObject_RichCompare(entry, Py_None, Py_EQ));
  if (!equal) return -1;
  return py::truth(equal.get());
}

py::Ref to_bytes(PyObject* obj) {
  if (PyBytes_CheckExact(obj)) return py::Ref::borrow(obj);
  if (PyByteArray_CheckExact(obj)) {
    return py::Ref::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj)));
  }
  return py::Ref::steal(py::vectorcall(reinterpret_cast<PyObject*>(&PyBytes_Type), &obj, 1, nullptr));
}

namespace {

// entry[index]: lists and tuples directly, anything else by subscription.
py::Ref element(PyObject* entry, Py_ssize_t index) {
  if (PyTuple_CheckExact(entry) && index < PyTuple_GET_SIZE(entry)) {
    return py::Ref::borrow(PyTuple_GET_ITEM(entry, index));
  }
  if (PyList_CheckExact(entry) && index < PyList_GET_SIZE(entry)) {
    return py::Ref::borrow(PyList_GET_ITEM(entry, index));
  }
  py::Ref key = py::Ref::steal(PyLong_FromSsize_t(index));
  if (!key) return key;
  return py::Ref::steal(PyObject_GetItem(entry, key.get()));
}

}  // namespace

int refuse_bare_key(PyObject* entry) {
  PyErr_Format(PyExc_TypeError,
               "store cursor entry is a bare key of type '%.200s', but values were asked for: "
               "entries must be (key, value) pairs when include_value is true",
               Py_TYPE(entry)->tp_name);
  return -1;
}

int read_entry(PyObject* entry, bool with_value, py::Ref* key, py::Ref* value) {
  // A pair first: telling a tuple from a bytearray subclass would cost a walk of its MRO.
  if (!PyTuple_CheckExact(entry) && (PyBytes_Check(entry) || PyByteArray_Check(entry))) {
    if (with_value) return refuse_bare_key(entry);
    *key = to_bytes(entry);
    return *key ? 0 : -1;
  }
  py::Ref raw_key = element(entry, 0);
  if (!raw_key) return -1;
  *key = to_bytes(raw_key.get());
  if (!*key) return -1;
  if (!with_value) return 0;
  py::Ref raw_value = element(entry, 1);
  if (!raw_value) return -1;
  *value = to_bytes(raw_value.get());
  return *value ? 0 : -1;
}

}  // namespace kv_iter::store
