// select_prefix_closure: the same-length big-endian increment of a prefix, or None.
//
//   buf = bytearray()
//   for i in range(len(prefix) - 1, -1, -1):
//       if prefix[i] == 255: buf.append(0); continue
//       x = bytearray(); x.append(prefix[i] + 1)
//       return prefix[:i] + bytes(x) + bytes(buf)
//   return None
#include "../py/ref.hpp"
#include "scans.hpp"

namespace kv_iter::scans {

namespace {

// Step numbers handed to call.fail by closure_of_sequence. The buffer path has no separate steps
// and reports any failure as kJoin.
enum Step : int { kLength = 1, kReadElement = 2, kCompare = 3, kAppend = 4, kIncrement = 5, kSlice = 6, kJoin = 7 };

// bytes and bytearray: the closed form, with the type that slicing and joining would give.
PyObject* closure_of_buffer(PyObject* prefix) {
  // The caller has already checked for an exact bytes or bytearray, so "not bytes" means bytearray
  // here. The unchecked access macros rely on that.
  const bool is_bytes = PyBytes_CheckExact(prefix);
  const char* data = is_bytes ? PyBytes_AS_STRING(prefix) : PyByteArray_AS_STRING(prefix);
  const Py_ssize_t size = is_bytes ? PyBytes_GET_SIZE(prefix) : PyByteArray_GET_SIZE(prefix);
  // Finds the last byte that can be raised without a carry. For b"a\xff\xff", i goes from 2 to 0,
  // and the result is b"b\x00\x00".
  Py_ssize_t i = size - 1;
  while (i >= 0 && static_cast<unsigned char>(data[i]) == 0xFF) --i;
  // An empty prefix starts at -1, and one made only of 0xFF bytes ends there. Neither has a larger
  // value of the same length, so the answer is None.
  if (i < 0) return py::new_none();
  // The new object's bytes are uninitialised. The head copy, the raised byte and the zero fill
  // below together must cover all of 0 to size - 1.
  PyObject* result = is_bytes ? PyBytes_FromStringAndSize(nullptr, size) : PyByteArray_FromStringAndSize(nullptr, size);
  if (result == nullptr) return nullptr;
  char* out = is_bytes ? PyBytes_AS_STRING(result) : PyByteArray_AS_STRING(result);
  for (Py_ssize_t k = 0; k < i; ++k) out[k] = data[k];
  // The cast avoids a signed char, and the sum cannot overflow because the loop stopped at a byte
  // below 0xFF. For example, 0x7F becomes 0x80.
  out[i] = static_cast<char>(static_cast<unsigned char>(data[i]) + 1);
  for (Py_ssize_t k = i + 1; k < size; ++k) out[k] = 0;
  return result;
}

// Returns 0, or -1 with an exception set. The buffer must be a bytearray, since its size and data
// are read through unchecked macros.
int append_byte(PyObject* buffer, Py_ssize_t byte) {
  if (byte < 0 || byte > 255) {
    PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
    return -1;
  }
  Py_ssize_t size = PyByteArray_GET_SIZE(buffer);
  if (PyByteArray_Resize(buffer, size + 1) < 0) return -1;
  // The data pointer is fetched after the resize, which may have moved the storage.
  PyByteArray_AS_STRING(buffer)[size] = static_cast<char>(byte);
  return 0;
}

// bytearray.append(value) for any object: the index conversion, then the byte range.
int append_object(PyObject* buffer, PyObject* value) {
  // Accepts integers and objects with __index__; a float raises TypeError.
  py::Ref index = py::Ref::steal(PyNumber_Index(value));
  if (!index) return -1;
  Py_ssize_t byte = PyLong_AsSsize_t(index.get());
  // -1 is also a valid conversion result, so only a pending exception marks failure. A genuine -1
  // goes on to append_byte and gets its ValueError there.
  if (byte == -1 && PyErr_Occurred()) return -1;
  return append_byte(buffer, byte);
}

// prefix[:stop], through the type's mapping subscription as a slice expression is.
py::Ref head_of(PyObject* prefix, Py_ssize_t stop) {
  // A type without mapping subscription is refused here with TypeError, even if it supports
  // indexing through the sequence slots.
  PyMappingMethods* mapping = Py_TYPE(prefix)->tp_as_mapping;
  if (mapping == nullptr || mapping->mp_subscript == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(prefix)->tp_name);
    return py::Ref();
  }
  py::Ref stop_index = py::Ref::steal(PyLong_FromSsize_t(stop));
  if (!stop_index) return stop_index;
  py::Ref slice = py::Ref::steal(PySlice_New(Py_None, stop_index.get(), Py_None));
  if (!slice) return slice;
  return py::Ref::steal(mapping->mp_subscript(prefix, slice.get()));
}

py::Ref bytes_of(PyObject* buffer) {
  return py::Ref::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(buffer), PyByteArray_GET_SIZE(buffer)));
}

// Any other object goes through the same steps, element by element.
PyObject* closure_of_sequence(frame::Call& call, PyObject* prefix) {
  // Collects one zero for each trailing element equal to 255, to be joined on after the raised
  // byte.
  py::Ref trailing = py::Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
  if (!trailing) return call.fail(kAppend);
  // The length is taken once, before any element is read. With length 0 the loop is skipped and
  // the result is None.
  const Py_ssize_t size = PyObject_Length(prefix);
  if (size < 0) return call.fail(kLength);
  py::Ref byte_max = py::Ref::steal(PyLong_FromLong(255));
  py::Ref one = py::Ref::steal(PyLong_FromLong(1));
  if (!byte_max || !one) return call.fail(kCompare);
  for (Py_ssize_t i = size - 1; i >= 0; --i) {
    py::Ref index = py::Ref::steal(PyLong_FromSsize_t(i));
    if (!index) return call.fail(kReadElement);
    py::Ref element = py::Ref::steal(PyObject_GetItem(prefix, index.get()));
    if (!element) return call.fail(kReadElement);
    // Object equality decides, so an element such as 255.0 counts as the maximum too.
    py::Ref equal = py::Ref::steal(PyObject_RichCompare(element.get(), byte_max.get(), Py_EQ));
    if (!equal) return call.fail(kCompare);
    int is_max = py::truth(equal.get());
    if (is_max < 0) return call.fail(kCompare);
    if (is_max) {
      if (append_byte(trailing.get(), 0) < 0) return call.fail(kAppend);
      continue;
    }
    py::Ref raised = py::Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!raised) return call.fail(kIncrement);
    // The element is read a second time, as the Python form above does with prefix[i]. An object
    // whose __getitem__ runs code therefore sees the same reads, and the value raised is the one
    // from this second read.
    element = py::Ref::steal(PyObject_GetItem(prefix, index.get()));
    if (!element) return call.fail(kReadElement);
    py::Ref sum = py::Ref::steal(PyNumber_Add(element.get(), one.get()));
    if (!sum || append_object(raised.get(), sum.get()) < 0) return call.fail(kIncrement);
    py::Ref head = head_of(prefix, i);
    if (!head) return call.fail(kSlice);
    py::Ref raised_bytes = bytes_of(raised.get());
    if (!raised_bytes) return call.fail(kJoin);
    // The type of the slice decides whether the join works. For the list [1, 2] the head is [1],
    // and adding bytes to a list raises TypeError, reported as kJoin.
    py::Ref joined = py::Ref::steal(PyNumber_Add(head.get(), raised_bytes.get()));
    if (!joined) return call.fail(kJoin);
    py::Ref trailing_bytes = bytes_of(trailing.get());
    if (!trailing_bytes) return call.fail(kJoin);
    PyObject* result = PyNumber_Add(joined.get(), trailing_bytes.get());
    return result != nullptr ? result : call.fail(kJoin);
  }
  return py::new_none();
}

}  // namespace

PyObject* prefix_closure(frame::Call& call, const py::Ref* args) {
  PyObject* prefix = args[0].get();
  // Exact types only: a subclass may override length, indexing or slicing, and the closed form
  // would bypass those overrides.
  if (PyBytes_CheckExact(prefix) || PyByteArray_CheckExact(prefix)) {
    PyObject* result = closure_of_buffer(prefix);
    return result != nullptr ? result : call.fail(kJoin);
  }
  return closure_of_sequence(call, prefix);
}

}  // namespace kv_iter::scans
