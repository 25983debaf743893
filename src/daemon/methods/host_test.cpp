#include "daemon/methods/host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/host/blocking_pool.hpp"
#include "daemon/host/system_info.hpp"
#include "daemon/host/test_support.hpp"
#include "daemon/state.hpp"
#include "daemon/test_support.hpp"
#include "json/value.hpp"

namespace yw::daemon::methods {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SearchLimit, DefaultsAndCaps) {
  EXPECT_EQ(search_limit(std::nullopt), 30u);
  EXPECT_EQ(search_limit(500), 100u);
  EXPECT_EQ(search_limit(100), 100u);
  EXPECT_EQ(search_limit(7), 7u);
  EXPECT_EQ(search_limit(0), 0u);
}

class HostMethods : public host::testing::TempHome {
 protected:
  HostMethods() {
    auto daemon = std::make_shared<DaemonState>(DaemonState{.config = {}, .providers = nullptr, .store = db(), .hub = Hub()});
    context_.app = std::make_shared<AppState>();
    context_.app->daemon = daemon;
    context_.app->blocking = pool_;
    context_.app->system_info = std::make_shared<host::SystemInfo>();
    add_host_methods(handlers_);
  }

  Result<json::Value> call(std::string_view method, protocol::Params params) {
    const session::ErasedHandler* handler = handlers_.find(method);
    if (handler == nullptr) return fail("no handler");
    auto got = testing::run_within(io_, 10s, (*handler)(context_, std::move(params)));
    if (!got) return fail("timed out");
    return std::move(*got);
  }

  boost::asio::io_context io_;  // outlives the pool
  std::shared_ptr<host::BlockingPool> pool_ = std::make_shared<host::BlockingPool>();
  session::Handlers handlers_;
  session::RequestContext context_;
};

TEST_F(HostMethods, ListSearchAndSnapshotAnswerTheirRecords) {
  folder(home() / "src/api/.git");
  auto listing = call("fs.list_dir", protocol::ListDir{.path = "~/src"});
  ASSERT_TRUE(listing) << listing.error().full();
  EXPECT_EQ(json::to_text(*listing), R"({"entries":[{"is_dir":true,"is_git_repo":true,"name":"api","path":")" +
                                         (home() / "src/api").string() + R"("}],"parent":")" + home().string() +
                                         R"(","path":")" + (home() / "src").string() + R"("})");

  auto refused = call("fs.list_dir", protocol::ListDir{.path = "/etc"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "folder is outside home and known projects");

  auto found = call("fs.search_dirs", protocol::SearchDirs{.query = "API", .root = std::nullopt, .limit = 500});
  ASSERT_TRUE(found) << found.error().full();
  ASSERT_TRUE(found->is_array());
  EXPECT_EQ(found->if_array()->size(), 1u);

  auto snapshot = call("system.snapshot", protocol::GetSystemSnapshot{});
  ASSERT_TRUE(snapshot) << snapshot.error().full();
  const json::Value* top = snapshot->find("top_processes");
  ASSERT_NE(top, nullptr);
  EXPECT_LE(top->if_array()->size(), host::kTopProcesses);
}

}  // namespace
}  // namespace yw::daemon::methods
