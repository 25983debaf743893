#include "daemon/http/setup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/providers.hpp"
#include "daemon/host/blocking_pool.hpp"
#include "daemon/host/test_support.hpp"
#include "daemon/test_support.hpp"
#include "json/value.hpp"

namespace yw::daemon::http {
namespace {

using namespace std::chrono_literals;

class SetupRoutes : public host::testing::TempHome {
 protected:
  SetupRoutes() {
    agent::ProviderTables tables;
    tables.claude.binary = "/nonexistent/claude";
    tables.codex.binary = "/nonexistent/codex";
    auto providers = std::make_shared<agent::Providers>(tables, db(), pool_->executor());
    providers->detect_blocking();
    config::Config config;
    config.ios_invite_url = "  https://example.invalid/invite ";
    context_ = make_setup_context(providers, config.ios_invite_url, db(), pool_);
  }

  Response run(Task<Response> task) {
    auto got = daemon::testing::run_within(io_, 10s, std::move(task));
    return got ? std::move(*got) : text_response(0, "timed out");
  }

  static Request action_request(std::vector<Header> extra = {}) {
    Request request{.method = "POST", .target = "/api/setup/action", .headers = {{"host", "127.0.0.1:7878"}},
                    .body = {}, .peer = *parse_socket_address("127.0.0.1:50000"), .body_error = std::nullopt};
    for (Header& h : extra) request.headers.push_back(std::move(h));
    return request;
  }

  boost::asio::io_context io_;  // outlives the pool
  std::shared_ptr<host::BlockingPool> pool_ = std::make_shared<host::BlockingPool>();
  std::shared_ptr<SetupContext> context_;
};

TEST_F(SetupRoutes, StatusHasItsSeventeenKeysInOrderAndSaysLinux) {
  host::testing::ScopedEnv no_screen("DISPLAY", std::nullopt);  // the capture test fails
  Response response = run(setup_status(*context_));
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(response.header("content-type"), "application/json");
  std::vector<std::string> keys;
  for (std::size_t at = 0; (at = response.body.find("\":", at)) != std::string::npos; ++at) {
    const std::size_t open = response.body.rfind('"', at - 1);
    // Only the outer object's keys: those right after "{" or "," at depth one.
    int depth = 0;
    for (std::size_t i = 0; i < open; ++i) {
      if (response.body[i] == '{' || response.body[i] == '[') ++depth;
      if (response.body[i] == '}' || response.body[i] == ']') --depth;
    }
    if (depth == 1) keys.push_back(response.body.substr(open + 1, at - open - 1));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"accessibility", "screen_recording", "screen_capture_works",
                                            "full_disk_access", "automation", "providers", "ios_invite_url",
                                            "paired_devices", "ready", "managed", "app_path", "platform", "git",
                                            "update", "restart_needed", "restarting", "restart_tried"}));
  auto parsed = json::parse(response.body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->find_string("platform"), "linux");
  EXPECT_EQ(*parsed->find_string("ios_invite_url"), "https://example.invalid/invite");
  EXPECT_EQ(*parsed->find("screen_capture_works"), json::Value(false));
  EXPECT_EQ(*parsed->find("paired_devices"), json::Value(std::uint64_t{0}));
}

TEST_F(SetupRoutes, ActionsAreRefusedHereAndOnlyTakenFromThisComputer) {
  const protocol::SetupActionBody restart{.action = protocol::SetupAction::kRestart};
  Response here = run(setup_action(action_request(), restart, *context_));
  EXPECT_EQ(here.status, 400u);
  EXPECT_EQ(here.body, "Linux needs no extra permissions for Yarro Wells");
  EXPECT_EQ(here.header("content-type"), "text/plain; charset=utf-8");

  Response forwarded = run(setup_action(action_request({{"x-forwarded-for", "203.0.113.9"}}), restart, *context_));
  EXPECT_EQ(forwarded.status, 403u);
  EXPECT_EQ(forwarded.body, "setup actions only work on this computer");

  Request remote = action_request();
  remote.peer = *parse_socket_address("192.0.2.7:50000");
  Response elsewhere = run(setup_action(remote, restart, *context_));
  EXPECT_EQ(elsewhere.status, 403u);
}

}  // namespace
}  // namespace yw::daemon::http
