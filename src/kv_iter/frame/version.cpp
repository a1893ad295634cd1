/*
 * Matches and shortens version strings through views of the caller's characters, copying nothing.
 */
#include "version.hpp"

namespace kv_iter::frame {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool version_matches(std::string_view compiled, std::string_view runtime) {
  // substr clamps to the end, so a runtime shorter than compiled compares unequal.
  if (runtime.substr(0, compiled.size()) != compiled) return false;
  return runtime.size() == compiled.size() || !is_digit(runtime[compiled.size()]);
}

std::string_view short_version(std::string_view runtime) {
  std::string_view head = runtime.substr(0, 4);
  size_t n = 0;
  bool seen_dot = false;
  for (; n < head.size(); ++n) {
    if (head[n] == '.' && !seen_dot) {
      seen_dot = true;
    } else if (!is_digit(head[n])) {
      // "3.8.10" is first cut to "3.8.", and its second full stop ends the scan at "3.8".
      break;
    }
  }
  return head.substr(0, n);
}

}  // namespace kv_iter::frame
