// Push through the running service and the fake push gateway: the key file and the start-up
// line, and the heartbeat a phone paired and registered as the app does gets from a quiet
// computer, its offline seal opened with the phone's content key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "core/test_child.hpp"
#include "json/value.hpp"
#include "push_gateway.hpp"
#include "service.hpp"

namespace yw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;


class PushService : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.emplace(site());
    fs::create_directories(data() / "home");
    port_ = free_port();
  }
  fs::path data() const { return temp_.path() / "data"; }
  fs::path site() const { return temp_.path() / "site"; }
  std::string gateway_url() const { return gateway_->url(); }

  void configure(const std::string& gateway) {
    std::ofstream(data() / "config.toml") << "listen = \"127.0.0.1:" << port_ << "\"\npush_gateway_url = \"" << gateway
                                          << "\"\n";
  }
  // Starts the service, lets `during` look at it, and stops it.
  void serve(const std::function<void()>& during = [] {}) {
    Daemon daemon(data(), "/usr/bin:/bin", {gateway_->trust()});
    ASSERT_EQ(http_get(port_, "/api/health", 30s).status, 200);
    during();
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait_exit(kStopLimit), 0) << daemon.error_output();
  }
  // The gateway's heartbeat requests: other notices (a nearly full disk here) may come too.
  std::vector<json::Value> requests() const { return gateway_->requests("/v1/heartbeat"); }
  static std::string line(const json::Value& r) { return *r.find_string("method") + " " + *r.find_string("path"); }

  testing::TempDir temp_;
  std::optional<FakePushGateway> gateway_;
  std::uint16_t port_ = 0;
};

TEST_F(PushService, EnabledStartMakesTheKeyOnceAndAQuietComputerBeatsOnceForItsPhone) {
  configure(gateway_url() + "/ ");
  serve();
  const std::string log = read_file(data() / "daemon.log");
  EXPECT_THAT(log, HasSubstr(" INFO yarro_wells: push notifications enabled gateway=" + gateway_url() + "/\n"));
  const std::string key = read_file(data() / "push_key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat info{};
  ASSERT_EQ(::stat((data() / "push_key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(requests().empty()) << "no phone, no heartbeat";

  // A phone pairs and registers as the app does. Nothing runs, so this start's heartbeat
  // loop, past its first cycle, has nothing to tell; the next start's first cycle beats.
  YW_PHONES_NEED_ROOT();
  PhoneNamespace ns;
  ASSERT_TRUE(ns.ok()) << "cannot set up the phone's network namespace";
  ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
  std::string content_key;
  serve([&] {
    auto phone = pair_with_service(ns, port_, log_in(port_, "a long password"));
    ASSERT_TRUE(phone);
    ASSERT_EQ(phone->register_push(*gateway_, std::string(64, 'a')), "h-aaaaaaaaaaaa");
    content_key = phone->content_key();
  });
  ASSERT_FALSE(content_key.empty());
  auto beats_until = [&](std::size_t count) {
    const auto deadline = Clock::now() + 30s;
    while (requests().size() < count && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  };
  serve([&] { beats_until(2); });
  // And nothing more: the next start's first beat, after this start has ended, comes next.
  const double ended = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  serve([&] { beats_until(3); });
  EXPECT_EQ(read_file(data() / "push_key"), key) << "the second start reads the same key";
  auto seen = requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_GE(*seen[2].find("at")->if_f64(), ended);
  EXPECT_EQ(line(seen[2]), "POST /v1/heartbeat");
  seen.resize(2);
  EXPECT_EQ(line(seen[0]), "POST /v1/heartbeat");
  EXPECT_EQ(line(seen[1]), "DELETE /v1/heartbeat");
  for (const auto& r : seen) EXPECT_EQ(*r.find("signed"), json::Value(true)) << json::to_text(r);
  const json::Value* opened = seen[0].find("opened");
  ASSERT_TRUE(opened && opened->if_array() && opened->if_array()->size() == 1) << json::to_text(seen[0]);
  EXPECT_EQ(*(*opened->if_array())[0].find_string("kind"), "host_offline");
  const std::string later = read_file(data() / "daemon.log");
  EXPECT_THAT(later, Not(HasSubstr(key)));
  EXPECT_THAT(later, Not(HasSubstr(content_key)));
}

// A key file that does not read as a key ends the start with its reason in the log, where a
// service started at sign-in is looked at, and the endpoint bound before it closes in order.
TEST_F(PushService, ACorruptKeyFileEndsTheStartWithItsReasonInTheLog) {
  fs::create_directories(data());
  configure(gateway_url());
  std::ofstream(data() / "push_key") << "not a key";
  Daemon daemon(data(), "/usr/bin:/bin", {gateway_->trust()});
  ASSERT_EQ(daemon.wait_exit(kStopLimit), 1);
  const std::string err = daemon.error_output();
  const std::string log = read_file(data() / "daemon.log");
  const std::string reason = (data() / "push_key").string() + " is corrupted";
  EXPECT_THAT(err, HasSubstr(reason));
  EXPECT_THAT(log, HasSubstr(" ERROR yarro_wells: cannot start: " + reason));
  EXPECT_THAT(log + err, Not(HasSubstr("Endpoint dropped")));
  EXPECT_EQ(read_file(data() / "push_key"), "not a key") << "a corrupted key is never replaced";
}

TEST_F(PushService, BlankGatewayLeavesPushOff) {
  configure("   ");
  serve();
  EXPECT_FALSE(fs::exists(data() / "push_key"));
  EXPECT_THAT(read_file(data() / "daemon.log"), Not(HasSubstr("push notifications enabled")));
}

}  // namespace
}  // namespace yw::e2e
