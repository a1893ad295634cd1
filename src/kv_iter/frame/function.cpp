#include "function.hpp"

#include <structmember.h>

#include <cstddef>

#include "../py/compat.hpp"
#include "../py/names.hpp"
#include "../py/nesting.hpp"
#include "binding.hpp"
#include "traceback.hpp"

namespace kv_iter::frame {

// Out of line, so that its buffer is not on the stack of every nested call.
[[gnu::noinline, gnu::cold]] void add_failure_entry(const CallableDecl& decl, int line, PyObject* globals) {
  char name[256];
  PyOS_snprintf(name, sizeof name, "lib_zad.kv_iter.%s%s%s", decl.owner ? decl.owner : "",
                decl.owner ? "." : "", decl.name);
  add_traceback(name, line, globals);
}

namespace {

Function* as_function(PyObject* obj) { return reinterpret_cast<Function*>(obj); }

// Binds the arguments and runs the body. Out of line, with its array of references, so
// that the calls of has_next and get_next, once per row, need neither.
[[gnu::noinline]] PyObject* bind_and_run(const CallableDecl& decl, Call& call, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  py::Ref bound[kMaxParams];
  if (bind_arguments(decl, args, nargs, kwnames, bound) < 0) return nullptr;
  return decl.impl(call, bound);
}

PyObject* invoke(Function* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 bool counted = true) {
  const CallableDecl& decl = *function->decl;
  return run_as(function, counted, [&](Call& call) {
    if (decl.n_params == 1 && nargs == 1 && kwnames == nullptr) {
      // The passed arguments may lose every other reference while the body runs.
      const py::Ref only = py::Ref::borrow(args[0]);  // has_next and get_next, once per row
      return decl.impl(call, &only);
    }
    return bind_and_run(decl, call, args, nargs, kwnames);
  });
}

}  // namespace

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Function* function = as_function(callable);
  const CallableDecl& decl = *function->decl;
  if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != nullptr || decl.n_params != 1) {
    return invoke(function, args, PyVectorcall_NARGS(nargsf), kwnames);
  }
  // has_next and get_next, once per row, straight to the body. The host's caller holds
  // the function and the object for the whole call, as the vectorcall protocol has it:
  // the body is lent the object, without a reference of its own.
  return run_as(function, /*counted=*/true, [&](Call& call) {
    py::Ref lent = py::Ref::steal(args[0]);
    PyObject* result = decl.impl(call, &lent);
    (void)lent.release();
    return result;
  }, /*caller_holds=*/true);
}

namespace {

// Read through an instance: a bound method; through the class: the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_function(self)->globals);
  Py_VISIT(as_function(self)->defaults);
  return 0;
}

int function_clear(PyObject* self) {
  Py_CLEAR(as_function(self)->globals);
  Py_CLEAR(as_function(self)->defaults);
  return 0;
}

void function_dealloc(PyObject* self) {
  Function* function = as_function(self);
  PyObject_GC_UnTrack(self);
  if (function->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(function->name);
  Py_CLEAR(function->qualname);
  Py_CLEAR(function->module);
  PyObject_GC_Del(self);
}

PyObject* get_doc(PyObject* /*self*/, void* /*closure*/) { return py::new_none(); }

PyObject* get_defaults(PyObject* self, void* /*closure*/) {
  PyObject* defaults = as_function(self)->defaults;
  Py_INCREF(defaults);
  return defaults;
}

// As for Python functions: a tuple or None; deleting sets None.
int set_defaults(PyObject* self, PyObject* value, void* /*closure*/) {
  if (value == nullptr) value = Py_None;
  if (value != Py_None && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(as_function(self)->defaults, value);
  return 0;
}

// inspect.Signature from the row: positional-or-keyword parameters with the row's defaults.
PyObject* get_signature(PyObject* self, void* /*closure*/) {
  const CallableDecl& decl = *as_function(self)->decl;
  py::Ref inspect = py::Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  py::Ref parameter = py::Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!parameter) return nullptr;
  py::Ref kind = py::Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
  if (!kind) return nullptr;
  py::Ref params = py::Ref::steal(PyList_New(decl.n_params));
  if (!params) return nullptr;
  for (Py_ssize_t i = 0; i < decl.n_params; ++i) {
    py::Ref args = py::Ref::steal(Py_BuildValue("(sO)", decl.params[i], kind.get()));
    py::Ref kwargs;
    if (!args) return nullptr;
    if (i >= decl.n_required) {
      kwargs = py::Ref::steal(Py_BuildValue("{sO}", "default", default_value(decl.defaults[i - decl.n_required])));
      if (!kwargs) return nullptr;
    }
    PyObject* param = PyObject_Call(parameter.get(), args.get(), kwargs.get());
    if (param == nullptr) return nullptr;
    PyList_SET_ITEM(params.get(), i, param);
  }
  py::Ref signature = py::Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!signature) return nullptr;
  return PyObject_CallFunctionObjArgs(signature.get(), params.get(), nullptr);
}

// As for Python functions, copy and pickle go by reference: the qualified name, which
// pickle looks up in __module__ (and copy takes as "the object itself").
PyObject* function_reduce(PyObject* self, PyObject* /*unused*/) {
  PyObject* qualname = as_function(self)->qualname;
  Py_INCREF(qualname);
  return qualname;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject FunctionType = [] {
  PyTypeObject type = {};
  type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};  // the host's header of a static type
  type.tp_name = "lib_zad.kv_iter.function";
  type.tp_basicsize = sizeof(Function);
  type.tp_dealloc = function_dealloc;
  type.tp_vectorcall_offset = offsetof(Function, vectorcall);
  type.tp_repr = function_repr;
  type.tp_call = PyVectorcall_Call;
  type.tp_getattro = PyObject_GenericGetAttr;
  // METHOD_DESCRIPTOR: it.has_next() calls us with `it` first, no bound method made.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | py::kHaveVectorcall;
  type.tp_traverse = function_traverse;
  type.tp_clear = function_clear;
  type.tp_weaklistoffset = offsetof(Function, weakrefs);
  type.tp_methods = function_methods;
  type.tp_members = function_members;
  type.tp_getset = function_getset;
  type.tp_descr_get = function_descr_get;
  return type;
}();

int ready_function_type() { return PyType_Ready(&FunctionType); }

py::Ref new_function(const CallableDecl& decl, PyObject* globals, PyObject* module_name) {
  py::Ref defaults;
  if (decl.n_required < decl.n_params) {
    defaults = py::Ref::steal(PyTuple_New(decl.n_params - decl.n_required));
    if (!defaults) return defaults;
    for (Py_ssize_t i = decl.n_required; i < decl.n_params; ++i) {
      PyObject* value = default_value(decl.defaults[i - decl.n_required]);
      Py_INCREF(value);
      PyTuple_SET_ITEM(defaults.get(), i - decl.n_required, value);
    }
  } else {
    defaults = py::Ref::borrow(Py_None);
  }
  py::Ref name = py::Ref::steal(PyUnicode_InternFromString(decl.name));
  if (!name) return name;
  py::Ref qualname = decl.owner == nullptr ? py::Ref::borrow(name.get())
                                           : py::Ref::steal(PyUnicode_FromFormat("%s.%s", decl.owner, decl.name));
  if (!qualname) return qualname;

  Function* function = PyObject_GC_New(Function, &FunctionType);
  if (function == nullptr) return py::Ref();
  function->vectorcall = decl.fast != nullptr ? decl.fast : function_vectorcall;
  function->decl = &decl;
  function->globals = py::Ref::borrow(globals).release();
  function->name = name.release();
  function->qualname = qualname.release();
  function->module = py::Ref::borrow(module_name).release();
  function->defaults = defaults.release();
  function->weakrefs = nullptr;
  PyObject_GC_Track(function);
  return py::Ref::steal(reinterpret_cast<PyObject*>(function));
}

#if PY_VERSION_HEX >= 0x03090000  // before 3.9 the host calls a class through type.__call__ only
namespace {

// What type.__call__ does for a class whose __new__ and __init__ are the defaults' slots:
// tp_new, then __init__ looked up on the instance's class and called with it first, then
// the check that it returned None. Our own __init__ is invoked with the caller's arguments
// as they are; anything else (a replaced __new__ or __init__, an abstract class, a long
// call) is handed to type.__call__ itself, with the tuple and dict it takes.
initproc g_default_init = nullptr;  // the tp_init of a class whose __init__ is in its namespace
constexpr Py_ssize_t kMaxClassCall = kMaxParams + 1;

// The vectorcall arguments as the tuple and dict of a tp_call; false with an exception set.
bool as_tuple_and_dict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, py::Ref* positional,
                       py::Ref* keywords) {
  *positional = py::Ref::steal(PyTuple_New(nargs));
  if (!*positional) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(positional->get(), i, args[i]);
  }
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) return true;
  *keywords = py::Ref::steal(PyDict_New());
  if (!*keywords) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
    if (PyDict_SetItem(keywords->get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return false;
  }
  return true;
}

PyObject* generic_class_call(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  py::Ref positional, keywords;
  if (!as_tuple_and_dict(args, nargs, kwnames, &positional, &keywords)) return nullptr;
  return PyType_Type.tp_call(cls, positional.get(), keywords.get());
}

PyObject* class_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* cls = reinterpret_cast<PyTypeObject*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  if (Py_TYPE(callable) != &PyType_Type || cls->tp_new != PyBaseObject_Type.tp_new ||
      cls->tp_init != g_default_init || 1 + nargs + nkw > kMaxClassCall) {
    return generic_class_call(callable, args, nargs, kwnames);
  }
  py::Ref empty = py::Ref::steal(PyTuple_New(0));
  if (!empty) return nullptr;
  // object.__new__ ignores the arguments here, __init__ being overridden; it refuses an
  // abstract class.
  py::Ref obj = py::Ref::steal(cls->tp_new(cls, empty.get(), nullptr));
  if (!obj || !PyObject_TypeCheck(obj.get(), cls)) return obj.release();
  PyTypeObject* type = Py_TYPE(obj.get());
  py::Ref held_type = py::Ref::borrow(reinterpret_cast<PyObject*>(type));
  py::Ref init = py::Ref::borrow(_PyType_Lookup(type, py::names().dunder_init.get()));
  if (!init || !is_function(init.get()) || type->tp_init != g_default_init) {
    // The host's own __init__ call (its lookup again, its errors).
    py::Ref positional, keywords;
    if (!as_tuple_and_dict(args, nargs, kwnames, &positional, &keywords)) return nullptr;
    if (type->tp_init != nullptr && type->tp_init(obj.get(), positional.get(), keywords.get()) < 0) return nullptr;
    return obj.release();
  }
  PyObject* call[kMaxClassCall];
  call[0] = obj.get();
  for (Py_ssize_t i = 0; i < nargs + nkw; ++i) call[1 + i] = args[i];
  py::Ref result = py::Ref::steal(invoke(as_function(init.get()), call, nargs + 1, kwnames));
  if (!result) return nullptr;
  if (result.get() != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.get())->tp_name);
    return nullptr;
  }
  return obj.release();
}

}  // namespace
#endif

void install_class_call(PyObject* cls) {
#if PY_VERSION_HEX >= 0x03090000
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  if (g_default_init == nullptr) g_default_init = type->tp_init;
  // A host that gives classes a call of its own keeps it.
  if (type->tp_init == g_default_init && type->tp_vectorcall == nullptr) type->tp_vectorcall = class_vectorcall;
#else
  (void)cls;
#endif
}

py::Ref call_looked_up(PyObject* method, bool unbound, PyObject* obj, bool caller_counted) {
  if (Function* function = own_unbound(method, unbound)) {
    return py::Ref::steal(invoke(function, &obj, 1, nullptr, counts_when_called_by_own(function, caller_counted)));
  }
  return py::call_method(method, unbound, obj);
}

}  // namespace kv_iter::frame
