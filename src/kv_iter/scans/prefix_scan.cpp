// The prefix scan: its constructor and its acceptance test (the key carries the prefix).
#include <cstring>
#include <iterator>

#include "../frame/globals.hpp"
#include "../py/compat.hpp"
#include "../py/attr.hpp"
#include "../py/names.hpp"
#include "../store/cursor.hpp"
#include "lookahead.hpp"
#include "scans.hpp"

namespace kv_iter::scans {

namespace {

// Fills the gap between kConvert (6) and kMakeRow (8) in the steps of lookahead_has_next, which
// returns without setting a step itself when the test fails.
constexpr int kAcceptStep = 7;

// prefix != key[0:len(prefix)]: 1, 0 or -1.
int differs_from_head(PyObject* prefix, PyObject* key) {
  Py_ssize_t size = PyObject_Length(prefix);
  if (size < 0) return -1;
  // The slice is clipped to the key, so a key shorter than the prefix gives a shorter head and
  // normally compares as different.
  py::Ref head = py::Ref::steal(PySequence_GetSlice(key, 0, size));
  if (!head) return -1;
  py::Ref differs = py::Ref::steal(PyObject_RichCompare(prefix, head.get(), Py_NE));
  return differs ? py::truth(differs.get()) : -1;
}

// Key and prefix both exact bytes: starts_with compares them.
bool both_exact_bytes(PyObject* key, PyObject* prefix) { return PyBytes_CheckExact(prefix) && PyBytes_CheckExact(key); }

}  // namespace

//   prefix = self.start
//   keep when not (prefix != key[0:len(prefix)])
int accept_prefix(frame::Call& call, py::StateView& scan, PyObject* key) {
  // Exact bytes are compared without running code: the scan's own reference is enough.
  PyObject* in_place = scan.peek(py::State::start);
  if (in_place != nullptr && both_exact_bytes(key, in_place)) return starts_with(key, in_place);
  py::Ref prefix = scan.read(py::State::start);
  if (!prefix) return call.fail_status(kAcceptStep);
  PyObject* p = prefix.get();
  if (both_exact_bytes(key, p)) return starts_with(key, p);
  int result = differs_from_head(p, key);
  scan.renew();  // after the prefix's and the key's code
  scan.release(prefix);  // which may have taken the scan's own reference away
  return result < 0 ? call.fail_status(kAcceptStep) : !result;
}

PyObject* prefix_init(frame::Call& call, const py::Ref* args) {
  PyObject* self = args[0].get();
  PyObject* db_ref = args[1].get();
  PyObject* prefix = args[2].get();
  PyObject* include_value = args[4].get();
  PyObject* reverse = args[5].get();
  const py::Names& n = py::names();
  // Resolved by name through the callable's globals, not called directly as prefix_closure.
  py::Ref closure_function = frame::resolve_global(call.globals, n.select_prefix_closure.get());
  if (!closure_function) return call.fail(1);
  py::Ref closure = py::Ref::steal(py::vectorcall(closure_function.get(), &prefix, 1, nullptr));
  if (!closure) return call.fail(2);
  // The prefix and its closure become the key bounds: b"ab" gives b"ab" to b"ac". Should the
  // cursor yield b"ac" itself, accept_prefix drops it. A prefix of only 0xFF bytes passes None as
  // key_to.
  py::Ref cursor = store::open_cursor(db_ref, prefix, closure.get(), include_value, reverse);
  if (!cursor) return call.fail(3);
  // The array holds plain pointers; args and closure keep the objects alive until store_scan_state
  // returns.
  const Attribute attributes[] = {
      {py::State::start, prefix},
      {py::State::stop, closure.get()},
      {py::State::include_key, args[3].get()},
      {py::State::include_value, include_value},
      {py::State::reverse, reverse},
  };
  if (store_scan_state(self, cursor.get(), attributes, std::size(attributes)) < 0) return call.fail(4);
  return py::new_none();
}

PyObject* prefix_has_next(frame::Call& call, const py::Ref* args) {
  return lookahead_has_next(call, args[0].get(), accept_prefix);
}

}  // namespace kv_iter::scans
