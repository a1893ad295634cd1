#include "binding.hpp"

namespace kv_iter::frame {

namespace {

bool names_parameter(PyObject* key, const char* name) {
  return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// The index of the parameter the key names, or -1.
Py_ssize_t parameter_index(const CallableDecl& decl, PyObject* key) {
  for (Py_ssize_t i = 0; i < decl.n_params; ++i) {
    if (names_parameter(key, decl.params[i])) return i;
  }
  return -1;
}

// The value passed under the parameter's name (borrowed from the call), or nullptr.
PyObject* keyword_value(PyObject* const* kwvalues, PyObject* kwnames, const char* name) {
  if (kwnames == nullptr) return nullptr;
  Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < count; ++k) {
    if (names_parameter(PyTuple_GET_ITEM(kwnames, k), name)) return kwvalues[k];
  }
  return nullptr;
}

int count_error(const CallableDecl& decl, Py_ssize_t given) {
  const char* word = "exactly";
  Py_ssize_t expected = decl.n_params;
  if (decl.n_required < decl.n_params) {
    if (given < decl.n_required) {
      word = "at least";
      expected = decl.n_required;
    } else {
      word = "at most";
    }
  }
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", decl.name,
               word, expected, expected == 1 ? "" : "s", given);
  return -1;
}

// Binding step 5: the first keyword, in the caller's order, that no parameter took. A key
// naming a parameter from nargs on was taken, unless an earlier key (another object equal
// to the same name, as a str subclass can be) already named it: then that parameter is
// given twice, which Python refuses like a keyword for a positional parameter.
int keyword_error(const CallableDecl& decl, Py_ssize_t nargs, PyObject* kwnames) {
  bool named[kMaxParams] = {};
  Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < count; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", decl.name);
      return -1;
    }
    Py_ssize_t index = parameter_index(decl, key);
    if (index >= nargs && !named[index]) {
      named[index] = true;
      continue;
    }
    if (index >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", decl.name, key);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", decl.name, key);
    }
    return -1;
  }
  // Unreachable: a keyword was left over, so one of the cases above applies to it.
  PyErr_SetString(PyExc_SystemError, "keyword arguments could not be bound");
  return -1;
}

}  // namespace

int bind_arguments(const CallableDecl& decl, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   py::Ref* out) {
  const Py_ssize_t n = decl.n_params;
  const Py_ssize_t r = decl.n_required;
  if (nargs > n) return count_error(decl, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = py::Ref::borrow(args[i]);

  PyObject* const* kwvalues = args + nargs;
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  Py_ssize_t taken = 0;
  for (Py_ssize_t i = nargs; i < r; ++i) {
    PyObject* value = keyword_value(kwvalues, kwnames, decl.params[i]);
    if (value == nullptr) return count_error(decl, i);
    out[i] = py::Ref::borrow(value);
    ++taken;
  }
  for (Py_ssize_t i = nargs > r ? nargs : r; i < n; ++i) {
    PyObject* value = keyword_value(kwvalues, kwnames, decl.params[i]);
    if (value != nullptr) {
      ++taken;
    } else {
      value = default_value(decl.defaults[i - r]);
    }
    out[i] = py::Ref::borrow(value);
  }
  if (taken < nkw) return keyword_error(decl, nargs, kwnames);
  return 0;
}

}  // namespace kv_iter::frame
