/*
 * Compares and shortens version strings by their leading characters alone, never parsing numbers.
 */
#include "version.hpp"

namespace kv_iter::frame {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool version_matches(std::string_view compiled, std::string_view runtime) {
  if (runtime.substr(0, compiled.size()) != compiled) return false;
  // The size test comes first: it keeps the index in range.
  return runtime.size() == compiled.size() || !is_digit(runtime[compiled.size()]);
}

std::string short_version(std::string_view runtime) {
  std::string result;
  bool seen_dot = false;
  // "3.8.10" is cut to "3.8.", whose second stop ends the loop, giving "3.8".
  for (char c : runtime.substr(0, 4)) {
    if (is_digit(c)) {
      result += c;
    } else if (c == '.' && !seen_dot) {
      seen_dot = true;
      result += c;
    } else {
      break;
    }
  }
  return result;
}

}  // namespace kv_iter::frame
