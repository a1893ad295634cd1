// The one traceback entry each failing public callable adds, as a nested Python
// function would: a frame in file "lib_zad/kv_iter" with the module namespace as globals.
#pragma once

#include <Python.h>

namespace kv_iter::frame {

// With an exception set: adds the entry `function_name` at `line` to its traceback.
// Never replaces the exception; if the entry cannot be made, the exception goes on without it.
void add_traceback(const char* function_name, int line, PyObject* globals);

}  // namespace kv_iter::frame
