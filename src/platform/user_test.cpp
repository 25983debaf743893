/*
 * Runs the naming rule over a table of entries, then asks the real system once.
 */
#include "platform/user.hpp"

#include <gtest/gtest.h>

namespace yw::platform {
namespace {

TEST(UserDisplayName, TheFullNameFieldElseTheLoginName) {
  struct Case {
    std::string_view name, gecos, login;
    std::optional<std::string> want;
  };
  // The lone byte e9 is cut-off UTF-8, so it becomes U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {"full name with office fields", "Ada Lovelace,Room 1,555-1234,,", "ada", "Ada Lovelace"},
      {"full name alone", "  Grace Hopper  ", "grace", "Grace Hopper"},
      {"empty full name", ",Room 2", "alan", "alan"},
      {"no GECOS", "", "root", "root"},
      {"nothing at all", "", "", std::nullopt},
      {"not UTF-8", "Jos\xe9", "jose", "Jos\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_name_of(c.gecos, c.login), c.want);
  }
  // Needs a passwd entry or USER on the machine.
  EXPECT_TRUE(user_display_name().has_value());
}

}  // namespace
}  // namespace yw::platform
