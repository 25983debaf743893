/*
 * Runs password_from_input over a table of inputs, checking which characters it strips from the
 * end and that bytes that are not UTF-8 are refused with their message.
 */
#include "daemon/password_input.hpp"

#include <gtest/gtest.h>

namespace yw::daemon {
namespace {

TEST(PasswordFromInput, DropsOnlyTrailingLineBreaks) {
  struct Case {
    std::string_view name;
    std::string input;
    std::optional<std::string> want;  // none: refused
  };
  const Case cases[] = {
      {"plain", "secret", "secret"},
      {"several breaks", "secret\r\n\n\r\r\n", "secret"},
      {"spaces stay", "  my secret \t\n", "  my secret \t"},
      {"inner breaks stay", "a\nb\n", "a\nb"},
      {"only breaks", "\r\n\n", ""},
      {"not UTF-8", "caf\xe9\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = password_from_input(c.input);
    // Ends the test on a mismatch, so below a value in got means c.want has one to compare with.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_EQ(*got, *c.want);
    else EXPECT_EQ(got.error().message(), "stream did not contain valid UTF-8");
  }
}

}  // namespace
}  // namespace yw::daemon
