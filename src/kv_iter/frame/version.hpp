// The interpreter version check's two rules, as pure functions so they can be
// unit-tested for versions other than the one the module is built for.
#pragma once

#include <string_view>

namespace kv_iter::frame {

// "3.8" matches "3.8.10 (default, ...)" but not "3.9.1" nor "3.80".
[[nodiscard]] bool version_matches(std::string_view compiled, std::string_view runtime);

// At most four characters of digits and the first full stop: "3.10.4" -> "3.10". Always a
// prefix of `runtime`, so a view of it (no std::string: its out-of-line members would raise
// the libstdc++ the wheels need).
[[nodiscard]] std::string_view short_version(std::string_view runtime);

}  // namespace kv_iter::frame
