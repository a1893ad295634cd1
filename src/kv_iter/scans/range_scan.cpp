// The range scan: its constructor and its acceptance test (the excluded bounds).
#include <cstring>
#include <iterator>

#include "../py/attr.hpp"
#include "../py/names.hpp"
#include "../store/cursor.hpp"
#include "lookahead.hpp"
#include "scans.hpp"

namespace kv_iter::scans {

namespace {

constexpr int kAcceptStep = 7;

// Key equality that runs no code: a bound of None, or a key and a bound of exact bytes.
// 1 or 0, or -1 when the host's equality must decide.
inline int plain_key_equals(PyObject* key, PyObject* bound) {
  if (bound != Py_None && (!PyBytes_CheckExact(key) || !PyBytes_CheckExact(bound))) return -1;
  return equals_plain_bound(key, bound);
}

// Bounds match keys by equality only, never by order; None matches no key.
int key_equals(py::StateView& scan, PyObject* key, PyObject* bound) {
  int plain = plain_key_equals(key, bound);
  if (plain >= 0) return plain;
  py::Ref equal = py::Ref::steal(PyObject_RichCompare(key, bound, Py_EQ));
  int result = equal ? py::truth(equal.get()) : -1;
  equal = py::Ref();
  scan.renew();  // after the key's and the bound's code
  return result;
}

// 1 when the key is not the bound, or the bound's flag lets it through; 0 to drop it.
KV_ITER_ALWAYS_INLINE inline int passes_bound(py::StateView& scan, PyObject* key, py::State bound_name, py::State flag_name) {
  PyObject* in_place = scan.peek(bound_name);
  int equal = in_place != nullptr ? plain_key_equals(key, in_place) : -1;  // the scan's own reference is enough
  if (equal < 0) {
    py::Ref held = scan.read(bound_name);
    if (!held) return -1;
    equal = key_equals(scan, key, held.get());
    scan.release(held);  // a comparison may have taken the scan's own reference away
  }
  if (equal <= 0) return equal < 0 ? -1 : 1;
  return scan.flag(flag_name);
}

}  // namespace

//   if key == self.start and not self.include_start: drop
//   if key == self.stop and not self.include_stop: drop
int accept_range(frame::Call& call, py::StateView& scan, PyObject* key) {
  int passes = passes_bound(scan, key, py::State::start, py::State::include_start);
  if (passes == 1) passes = passes_bound(scan, key, py::State::stop, py::State::include_stop);
  return passes < 0 ? call.fail_status(kAcceptStep) : passes;
}

PyObject* range_init(frame::Call& call, const py::Ref* args) {
  PyObject* self = args[0].get();
  PyObject* db_ref = args[1].get();
  PyObject* start = args[2].get();
  PyObject* stop = args[3].get();
  PyObject* include_value = args[7].get();
  PyObject* reverse = args[8].get();
  py::Ref cursor = store::open_cursor(db_ref, start, stop, include_value, reverse);
  if (!cursor) return call.fail(1);
  const Attribute attributes[] = {
      {py::State::start, start},
      {py::State::stop, stop},
      {py::State::include_start, args[4].get()},
      {py::State::include_stop, args[5].get()},
      {py::State::include_key, args[6].get()},
      {py::State::include_value, include_value},
      {py::State::reverse, reverse},
  };
  if (store_scan_state(self, cursor.get(), attributes, std::size(attributes)) < 0) return call.fail(2);
  return py::new_none();
}

PyObject* range_has_next(frame::Call& call, const py::Ref* args) {
  return lookahead_has_next(call, args[0].get(), accept_range);
}

}  // namespace kv_iter::scans
