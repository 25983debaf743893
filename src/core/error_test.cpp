#include "core/error.hpp"

#include <gtest/gtest.h>

namespace yw {
namespace {

TEST(Error, ChainsCausesOutermostFirst) {
  Error e("migration 7 failed", Error("cannot open db", Error("permission denied")));
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"migration 7 failed", "cannot open db",
                                                 "permission denied"}));
  EXPECT_EQ(e.full(), "migration 7 failed: cannot open db: permission denied");
  Error copy = e;
  EXPECT_EQ(copy.full(), e.full());
  ASSERT_NE(copy.cause(), nullptr);
  EXPECT_NE(copy.cause(), e.cause());
}

TEST(Check, ThrowsWithLocationOnlyWhenFalse) {
  EXPECT_NO_THROW(check(true, "fine"));
  try {
    check(false, "queue is empty");
    FAIL();
  } catch (const InvariantError& e) {
    EXPECT_NE(std::string(e.what()).find("invariant broken: queue is empty"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("error_test.cpp"), std::string::npos);
  }
}

}  // namespace
}  // namespace yw
