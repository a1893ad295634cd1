// The interpreter version check's rules, for versions the module is never loaded into.
#include "kv_iter/frame/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kv_iter::frame::short_version;
using kv_iter::frame::version_matches;

// One pair of version strings and the expected verdict: compiled is the short form, runtime the
// string an interpreter reports.
struct MatchCase {
  const char* compiled;
  const char* runtime;
  bool matches;
};

class VersionMatches : public ::testing::TestWithParam<MatchCase> {};

// The runtime string must start with the compiled one, and the character after it must not be a
// digit. End of string, a dot, a plus sign or a letter is accepted.
TEST_P(VersionMatches, FollowsPrefixAndNextCharacterRule) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(version_matches(c.compiled, c.runtime), c.matches) << c.compiled << " vs " << c.runtime;
}

// "3.8" against "3.80" fails on the digit that follows, and so does "3.1" against "3.10.4". "3.10"
// against "3.1" fails because the runtime string ends too early, and "2.3.8" because the match
// must begin at the first character.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionMatches,
    ::testing::Values(MatchCase{"3.8", "3.8.10 (default, Jun  2 2021, 10:49:15) [GCC 9.4.0]", true},
                      MatchCase{"3.8", "3.8.18", true}, MatchCase{"3.8", "3.8", true},
                      MatchCase{"3.8", "3.8+", true}, MatchCase{"3.8", "3.8a", true},
                      MatchCase{"3.8", "3.9.1", false}, MatchCase{"3.8", "3.80", false},
                      MatchCase{"3.8", "3.81.0", false}, MatchCase{"3.8", "3.", false},
                      MatchCase{"3.8", "", false}, MatchCase{"3.8", "2.3.8", false},
                      MatchCase{"3.1", "3.10.4", false}, MatchCase{"3.10", "3.10.4", true},
                      MatchCase{"3.10", "3.1", false}, MatchCase{"3.13", "3.13.0 (main)", true}));

struct ShortCase {
  const char* runtime;
  const char* expected;
};

class ShortVersion : public ::testing::TestWithParam<ShortCase> {};

// Wrapping the expected text in std::string makes the comparison one of contents.
TEST_P(ShortVersion, KeepsDigitsAndFirstDotWithinFourCharacters) {
  const ShortCase& c = GetParam();
  EXPECT_EQ(short_version(c.runtime), std::string(c.expected)) << c.runtime;
}

// Reading stops at the first character that does not fit: the second dot in "3..9" leaves "3.",
// and the leading letter in "x3.9" leaves nothing. The limit of four characters turns "3.123" into
// "3.12" and "12345" into "1234".
INSTANTIATE_TEST_SUITE_P(Table, ShortVersion,
                         ::testing::Values(ShortCase{"3.10.4", "3.10"}, ShortCase{"3.9.1", "3.9"},
                                           ShortCase{"3.8.18 (default)", "3.8"}, ShortCase{"3.80", "3.80"},
                                           ShortCase{"3.123", "3.12"}, ShortCase{"12.3.4", "12.3"},
                                           ShortCase{"3.9+", "3.9"}, ShortCase{"3.9a1", "3.9"},
                                           ShortCase{"3", "3"}, ShortCase{"", ""}, ShortCase{"x3.9", ""},
                                           ShortCase{"3..9", "3."}, ShortCase{"1234", "1234"},
                                           ShortCase{"12345", "1234"}));

}  // namespace
