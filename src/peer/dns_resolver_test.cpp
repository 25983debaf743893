/*
 * Checks that a staggered lookup which already has its answer still ends the other attempts,
 * running their destructors, before it returns.
 */
#include "peer/dns_resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "peer/test_support.hpp"

namespace yw::peer {
namespace {

using namespace std::chrono_literals;
using IpList = std::vector<netmon::IpAddr>;

// The first attempt answers once the second has started; the second would hang for a minute.
TEST(StaggeredLookup, TheAttemptsLeftAreOverWhenItReturns) {
  boost::asio::io_context io;
  int started = 0;
  int running = 0;
  DnsAttempt<IpList> attempt = [&]() -> Task<std::expected<IpList, ExternalError>> {
    int n = ++started;
    ++running;
    // Counts down in the destructor, so an attempt cancelled in the middle of its sleep is counted
    // as over too; a plain decrement after the sleep would be skipped.
    struct Count {
      int& running;
      ~Count() { --running; }
    } count{running};
    // Waiting for the second attempt makes sure there is one to cancel; the third would start at
    // 300 ms, so `started` is 2.
    if (n == 1) {
      while (started < 2) co_await test::sleep_ms(10);
      co_return IpList{netmon::IpAddr::v4(192, 0, 2, 1)};
    }
    co_await test::sleep_ms(60'000);
    co_return std::unexpected(ExternalError("test", "no answer"));
  };
  test::run_within(io, 30s, [&]() -> Task<bool> {
    auto found = co_await staggered_ip(attempt);
    EXPECT_TRUE(found.has_value());
    EXPECT_EQ(started, 2);
    EXPECT_EQ(running, 0);
    co_return true;
  }());
}

}  // namespace
}  // namespace yw::peer
