// ldb_iterator: chooses and builds one scan, then forwards has_next and get_next to it.
#include <iterator>

#include "../frame/function.hpp"
#include "../frame/globals.hpp"
#include "../py/attr.hpp"
#include "../py/compat.hpp"
#include "../py/names.hpp"
#include "lookahead.hpp"
#include "scans.hpp"

namespace kv_iter::scans {

using frame::Call;

namespace {

// Parameters of ldb_iterator.__init__, in order.
enum Param { kSelf, kDbRef, kStart, kStop, kPrefix, kIncludeStart, kIncludeStop, kIncludeKey, kIncludeValue, kReverse };

//   getattr(scan, name)(), the whole way
PyObject* forward_looked_up(Call& call, PyObject* scan, PyObject* name) {
  bool unbound = false;
  py::Ref method = py::lookup_method(scan, name, &unbound);
  if (!method) return call.fail(2);
  // The façade's own calls are always counted.
  py::Ref answer = frame::call_looked_up(method.get(), unbound, scan, /*caller_counted=*/true);
  if (!answer) return call.fail(3);
  return answer.release();
}

// The scan's answer from one of our own bodies, or a failed call's step.
PyObject* forwarded(Call& call, PyObject* answer) { return answer != nullptr ? answer : call.fail(3); }

}  // namespace

//   if prefix != None: scan = ldb_prefix_iterator(db_ref, prefix, include_key, include_value, reverse)
//   else: scan = ldb_range_iter(db_ref, start, stop, include_start, include_stop, include_key, ...)
//   self.base_it = scan
PyObject* facade_init(Call& call, const py::Ref* args) {
  const py::Names& n = py::names();
  PyObject* prefix = args[kPrefix].get();
  int use_prefix;
  if (prefix == Py_None || PyBytes_CheckExact(prefix)) {
    use_prefix = prefix != Py_None;  // what `prefix != None` gives these, which run no code of their own
  } else {
    py::Ref differs = py::Ref::steal(PyObject_RichCompare(prefix, Py_None, Py_NE));
    if (!differs) return call.fail(1);
    use_prefix = py::truth(differs.get());
    if (use_prefix < 0) return call.fail(1);
  }
  py::Ref scan_class = frame::resolve_global(call.globals, use_prefix ? n.ldb_prefix_iterator.get() : n.ldb_range_iter.get());
  if (!scan_class) return call.fail(2);
  py::Ref scan;
  if (use_prefix) {
    PyObject* const passed[] = {args[kDbRef].get(), args[kPrefix].get(), args[kIncludeKey].get(),
                                args[kIncludeValue].get(), args[kReverse].get()};
    scan = py::Ref::steal(py::vectorcall(scan_class.get(), passed, std::size(passed), nullptr));
  } else {
    PyObject* const passed[] = {args[kDbRef].get(),        args[kStart].get(),      args[kStop].get(),
                                args[kIncludeStart].get(), args[kIncludeStop].get(), args[kIncludeKey].get(),
                                args[kIncludeValue].get(), args[kReverse].get()};
    scan = py::Ref::steal(py::vectorcall(scan_class.get(), passed, std::size(passed), nullptr));
  }
  if (!scan) return call.fail(3);
  if (py::init_state(args[kSelf].get(), py::State::base_it, scan.get()) < 0) return call.fail(4);
  return py::new_none();
}

// Both forwards first see whether the scan's method is a scan's own, found on its class
// with nothing of the instance's in the way: its body then runs on a view of the scan's
// state, without a lookup or the host's dispatch.

//   return self.base_it.has_next()
PyObject* facade_has_next(Call& call, const py::Ref* args) {
  py::Ref scan = py::read_state(args[0].get(), py::State::base_it);
  if (!scan) return call.fail(1);
  PyObject* name = py::names().has_next.get();
  py::StateView state(scan.get());
  frame::Function* own = frame::own_unbound(state.unbound_method(name), true);
  if (AcceptTest accept = own_accept_test(own)) return forwarded(call, run_own_has_next(own, accept, state));
  return forward_looked_up(call, scan.get(), name);
}

//   return self.base_it.get_next()
PyObject* facade_get_next(Call& call, const py::Ref* args) {
  py::Ref scan = py::read_state(args[0].get(), py::State::base_it);
  if (!scan) return call.fail(1);
  PyObject* name = py::names().get_next.get();
  py::StateView state(scan.get());
  frame::Function* own = frame::own_unbound(state.unbound_method(name), true);
  if (is_own_get_next(own)) {
    PyObject* s = scan.get();
    return forwarded(call, frame::run_as(own, frame::counts_when_called_by_own(own, /*caller_counted=*/true),
                                         [&](Call& inner) { return get_next_on(inner, s, state); }));
  }
  return forward_looked_up(call, scan.get(), name);
}

}  // namespace kv_iter::scans
