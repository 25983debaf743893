/*
 * Checks the start-up rules through tables of inputs and expected results. Each listen text goes
 * through listen_address, and one that is accepted goes on to to_string and exposure_warning, so a
 * row covers parsing, printing and the warning together.
 */
#include "daemon/startup.hpp"

#include <gtest/gtest.h>

namespace yw::daemon {
namespace {

TEST(ListenAddress, ReadsNumericAddressesAndWarnsUnlessLoopback) {
  struct Case {
    const char* listen;
    const char* shown;  // nullptr: refused
    bool warns;
  };
  const Case cases[] = {
      {"127.0.0.1:7878", "127.0.0.1:7878", false},
      {"127.8.9.10:0", "127.8.9.10:0", false},
      {"0.0.0.0:7878", "0.0.0.0:7878", true},
      {"192.168.1.20:65535", "192.168.1.20:65535", true},
      {"[::1]:7878", "[::1]:7878", false},
      {"[0:0:0:0:0:0:0:1]:7878", "[::1]:7878", false},
      {"[::ffff:127.0.0.1]:7878", "[::ffff:127.0.0.1]:7878", true},
      {"[::]:7878", "[::]:7878", true},
      {"localhost:7878", nullptr, false},
      {"127.0.0.1", nullptr, false},
      {"127.0.0.1:", nullptr, false},
      {"127.0.0.1:65536", nullptr, false},
      {"127.0.0.1:+80", nullptr, false},
      {"127.0.0.01:7878", nullptr, false},
      {"127.1:7878", nullptr, false},
      {" 127.0.0.1:7878", nullptr, false},
      {"::1:7878", nullptr, false},
      {"[::1]7878", nullptr, false},
      {"[::1:7878", nullptr, false},
      {"[127.0.0.1]:7878", nullptr, false},
      {"[fe80::1%eth0]:7878", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto address = listen_address(c.listen);
    // A refused row stops here, so its `warns` value is not read.
    if (!c.shown) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().message(), std::string("invalid listen address ") + c.listen);
      // An assertion, because the next line dereferences the cause.
      ASSERT_NE(address.error().cause(), nullptr);
      EXPECT_EQ(address.error().cause()->message(), "invalid socket address syntax");
      continue;
    }
    ASSERT_TRUE(address) << address.error().full();
    EXPECT_EQ(address->to_string(), c.shown);
    auto warning = exposure_warning(*address);
    EXPECT_EQ(warning.has_value(), c.warns);
    if (warning) {
      EXPECT_EQ(*warning, std::string("listening on ") + c.shown +
                              ", which is not loopback; prefer a tunnel in front of 127.0.0.1");
    }
  }
}

TEST(ComputerName, DropsEveryTrailingDotLocal) {
  // "a.local.local" loses the suffix twice and ".local" ends up empty. "box.LOCAL" stays whole, as
  // the match is case-sensitive, and so does "box.local.lan", whose ".local" is not at the end.
  const std::pair<const char*, const char*> cases[] = {
      {"box.local", "box"}, {"a.local.local", "a"}, {"box", "box"},           {".local", ""},
      {"local", "local"},   {"box.LOCAL", "box.LOCAL"}, {"box.local.lan", "box.local.lan"}, {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(computer_name(host), want) << host;
}

}  // namespace
}  // namespace yw::daemon
