// The module: PyInit_kv_iter, the create and execution steps of multi-phase
// initialisation, the interpreter check and the version check.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "../py/compat.hpp"
#include "../py/dict_peek.hpp"
#include "../py/names.hpp"
#include "../py/nesting.hpp"
#include "../py/ref.hpp"
#include "../store/cursor.hpp"
#include "callables.hpp"
#include "function.hpp"
#include "traceback.hpp"
#include "version.hpp"

namespace kv_iter::frame {

namespace {

constexpr const char* kModuleName = "lib_zad.kv_iter";

// Process-wide: the accepted module object, and the interpreter that first created one.
// Only that interpreter gets past the create step, so g_module and the caches are its own;
// the id is compared across interpreters, which may run at once when they have a GIL each.
PyObject* g_module = nullptr;
std::atomic<int64_t> g_interpreter_id{-1};

// Set once the runtime this module was first created in has been finalised. A runtime
// initialised again is another interpreter (its id may be 0 again), and g_module and the
// names belong to the finalised one.
std::atomic<bool> g_runtime_finalised{false};

// Runs after finalisation completed: no Python API here.
void note_runtime_finalised() { g_runtime_finalised = true; }

void set_interpreter_change_error() {
  PyErr_SetString(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one interpreter per "
                  "process.");
}

int check_single_interpreter(PyObject* spec) {
  if (g_runtime_finalised) {
    set_interpreter_change_error();
    return -1;
  }
  int64_t current = py::current_interpreter_id();
  if (current == -1) return -1;
  int64_t recorded = g_interpreter_id.load();
  if (recorded == -1) {
    // An isolated interpreter is refused, not recorded: the module object, the names, the
    // readied types and the caches would point into its memory once it is gone. The main
    // interpreter may still import after it.
    int takes = py::takes_process_wide_state(spec);
    if (takes <= 0) {
      if (takes == 0) set_interpreter_change_error();
      return -1;
    }
    if (g_interpreter_id.compare_exchange_strong(recorded, current)) {
      // Its table full (-1, no exception set): a re-initialised runtime goes unnoticed, as before.
      (void)Py_AtExit(note_runtime_finalised);
      return 0;
    }
    // Another interpreter recorded itself meanwhile; `recorded` now holds its id.
  }
  if (current != recorded) {
    set_interpreter_change_error();
    return -1;
  }
  return 0;
}

// spec.<from> as module.<to>; a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* dict, PyObject* from, const char* to, bool allow_none) {
  py::Ref value = py::get_attr(spec, from);
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (!allow_none && value.get() == Py_None) return 0;
  return PyDict_SetItemString(dict, to, value.get());
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*def*/) {
  if (check_single_interpreter(spec) < 0) return nullptr;
  if (g_module != nullptr) return py::Ref::borrow(g_module).release();
  if (py::init_names() < 0) return nullptr;
  const py::Names& n = py::names();
  py::Ref name = py::get_attr(spec, n.name.get());
  if (!name) return nullptr;
  py::Ref module = py::Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed from the module we hold
  if (copy_spec_attribute(spec, dict, n.loader.get(), "__loader__", true) < 0 ||
      copy_spec_attribute(spec, dict, n.origin.get(), "__file__", true) < 0 ||
      copy_spec_attribute(spec, dict, n.parent.get(), "__package__", true) < 0 ||
      copy_spec_attribute(spec, dict, n.submodule_search_locations.get(), "__path__", false) < 0) {
    return nullptr;
  }
  return module.release();
}

int check_version() {
  char compiled[32];
  PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  const char* runtime = Py_GetVersion();
  if (version_matches(compiled, runtime)) return 0;
  std::string_view shown = short_version(runtime);
  char runtime_short[8];  // four characters at most
  std::memcpy(runtime_short, shown.data(), shown.size());
  runtime_short[shown.size()] = '\0';
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compiletime version %s of module '%.100s' does not match runtime version %s", compiled,
                          kModuleName, runtime_short);
}

int register_in_sys_modules(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed, lives with the interpreter
  py::Ref key = py::Ref::steal(PyUnicode_FromString(kModuleName));
  if (!key) return -1;
  int present = PyDict_Contains(modules, key.get());
  if (present != 0) return present < 0 ? -1 : 0;
  return PyDict_SetItem(modules, key.get(), module);
}

// Binds the table's callables: a row without owner is a module function, consecutive rows
// with one owner are that class's functions, the class made as type(name, (), namespace).
int bind_callables(PyObject* globals) {
  py::Ref module_name = py::Ref::steal(PyUnicode_FromString(kModuleName));
  if (!module_name) return -1;
  CallableTable table = public_callables();
  for (Py_ssize_t i = 0; i < table.size;) {
    const CallableDecl& row = table.rows[i];
    if (row.owner == nullptr) {
      py::Ref function = new_function(row, globals, module_name.get());
      if (!function || PyDict_SetItemString(globals, row.name, function.get()) < 0) return -1;
      ++i;
      continue;
    }
    py::Ref class_name = py::Ref::steal(PyUnicode_FromString(row.owner));
    py::Ref ns = py::Ref::steal(PyDict_New());
    if (!class_name || !ns || PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", class_name.get()) < 0) {
      return -1;
    }
    for (; i < table.size && table.rows[i].owner != nullptr && std::strcmp(table.rows[i].owner, row.owner) == 0;
         ++i) {
      py::Ref function = new_function(table.rows[i], globals, module_name.get());
      if (!function || PyDict_SetItemString(ns.get(), table.rows[i].name, function.get()) < 0) return -1;
    }
    py::Ref bases = py::Ref::steal(PyTuple_New(0));
    if (!bases) return -1;
    py::Ref cls = py::Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                               class_name.get(), bases.get(), ns.get(), nullptr));
    if (!cls) return -1;
    install_class_call(cls.get());
    if (PyDict_SetItem(globals, class_name.get(), cls.get()) < 0) return -1;
  }
  py::Ref test = py::Ref::steal(PyDict_New());
  if (!test) return -1;
  return PyDict_SetItemString(globals, "__test__", test.get());
}

int exec_module(PyObject* module) {
  if (g_runtime_finalised) {  // g_module is the finalised runtime's: not to be compared
    set_interpreter_change_error();
    return -1;
  }
  if (g_module != nullptr) {
    if (g_module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'kv_iter' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  if (check_version() < 0) return -1;
  g_module = py::Ref::borrow(module).release();
  PyObject* globals = PyModule_GetDict(module);  // borrowed from g_module
  py::init_stack_window();
  if (py::init_names() < 0 || py::init_tag_trust() < 0 || py::check_peek_layout() < 0 || store::check_builtin_cursor_layout() < 0 ||
      ready_function_type() < 0 || register_in_sys_modules(module) < 0 || bind_callables(globals) < 0) {
    add_traceback("init lib_zad.kv_iter", 1, globals);
    Py_CLEAR(g_module);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // So that the create step runs in an isolated interpreter too, and refuses it there.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#if defined(Py_GIL_DISABLED)
    // Nothing is shared between threads there (see KV_ITER_SHARED_CACHES).
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = [] {
  PyModuleDef def = {};
  def.m_base = PyModuleDef_HEAD_INIT;
  def.m_name = "kv_iter";
  def.m_doc = nullptr;
  def.m_size = 0;
  def.m_methods = nullptr;
  def.m_slots = module_slots;
  return def;
}();

}  // namespace

}  // namespace kv_iter::frame

// Spelt out: 3.8's PyMODINIT_FUNC does not mark the symbol visible under -fvisibility=hidden.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kv_iter(void) { return PyModuleDef_Init(&kv_iter::frame::module_def); }
