// The one table of public callables. Binding, function objects, signatures, class
// namespaces and traceback names are all read from these rows.
#include "callables.hpp"

#include <iterator>

#include "../scans/scans.hpp"

namespace kv_iter::frame {

namespace {

using scans::get_next;

constexpr const char* kPrefix[] = {"prefix"};
// Binding treats self like any other parameter, so it can also be passed by keyword.
constexpr const char* kSelf[] = {"self"};
constexpr const char* kRangeInit[] = {"self",          "db_ref",       "start",       "stop",
                                      "include_start", "include_stop", "include_key", "include_value",
                                      "reverse"};
constexpr const char* kPrefixInit[] = {"self",        "db_ref",        "prefix",
                                       "include_key", "include_value", "reverse"};
// Ten names, exactly kMaxParams: one more needs a larger kMaxParams, or the assertion on the table
// stops the build.
constexpr const char* kFacadeInit[] = {"self",          "db_ref",       "start",       "stop",
                                       "prefix",        "include_start", "include_stop", "include_key",
                                       "include_value", "reverse"};
// start, stop, prefix, include_start, include_stop, include_key, include_value, reverse
constexpr Default kFacadeDefaults[] = {Default::kNone,  Default::kNone,  Default::kNone,
                                       Default::kTrue,  Default::kFalse, Default::kTrue,
                                       Default::kTrue,  Default::kFalse};

// Takes the array by reference so that its length is deduced; a plain pointer does not match.
template <size_t N>
constexpr Py_ssize_t count(const char* const (&)[N]) {
  return static_cast<Py_ssize_t>(N);
}

constexpr CallableDecl kCallables[] = {
    // name, owner, params, n, required, defaults, body, base line, reenters by cursor only, fast way
    {"select_prefix_closure", nullptr, kPrefix, 1, 1, nullptr, scans::prefix_closure, 10},
    {"__init__", "ldb_range_iter", kRangeInit, count(kRangeInit), count(kRangeInit), nullptr,
     scans::range_init, 40},
    {"has_next", "ldb_range_iter", kSelf, 1, 1, nullptr, scans::range_has_next, 70, true, KV_ITER_FAST_WAY(scans::range_has_next)},
    {"get_next", "ldb_range_iter", kSelf, 1, 1, nullptr, get_next, 100, false, KV_ITER_FAST_WAY(scans::get_next)},
    {"__init__", "ldb_prefix_iterator", kPrefixInit, count(kPrefixInit), count(kPrefixInit), nullptr,
     scans::prefix_init, 130},
    {"has_next", "ldb_prefix_iterator", kSelf, 1, 1, nullptr, scans::prefix_has_next, 160, true,
     KV_ITER_FAST_WAY(scans::prefix_has_next)},
    {"get_next", "ldb_prefix_iterator", kSelf, 1, 1, nullptr, get_next, 190, false, KV_ITER_FAST_WAY(scans::get_next)},
    {"__init__", "ldb_iterator", kFacadeInit, count(kFacadeInit), 2, kFacadeDefaults, scans::facade_init, 220},
    {"has_next", "ldb_iterator", kSelf, 1, 1, nullptr, scans::facade_has_next, 250, false,
     KV_ITER_FAST_WAY(scans::facade_has_next)},
    {"get_next", "ldb_iterator", kSelf, 1, 1, nullptr, scans::facade_get_next, 280, false,
     KV_ITER_FAST_WAY(scans::facade_get_next)},
};

// The 2 is the n_required of the ldb_iterator __init__ row. Binding reads defaults[i - 2], so
// reverse, at index 9, takes entry 7, kFalse; a shorter array would be read past its end.
static_assert(std::size(kFacadeDefaults) == std::size(kFacadeInit) - 2);

// Binding writes one value per parameter into an array of kMaxParams and reads names up to
// n_required, so a row over either bound would run off an array.
constexpr bool fits_binding(const CallableDecl* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].n_params > kMaxParams || rows[i].n_required > rows[i].n_params) return false;
  }
  return true;
}
static_assert(fits_binding(kCallables, std::size(kCallables)));

}  // namespace

// Function objects keep the address of their row, so the rows need static storage.
CallableTable public_callables() {
  return {kCallables, static_cast<Py_ssize_t>(std::size(kCallables))};
}

}  // namespace kv_iter::frame
