#include "daemon/host/notifications.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/host/session_bus.hpp"
#include "daemon/host/test_support.hpp"

namespace yw::daemon::host {
namespace {

using namespace std::chrono_literals;

TEST(Notifications, EscapingTakesAmpersandsFirstAndLeavesQuotes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a & b", "a &amp; b"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"&lt;", "&amp;lt;"},
      {"\"quoted\" 'too'", "\"quoted\" 'too'"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(Notifications, ScreenWatchNoticeIsDueOnlyAfterMoreThanThirtyQuietSeconds) {
  ScreenWatchNotice notice;
  const auto t0 = ScreenWatchNotice::Clock::time_point{} + 1000s;
  EXPECT_TRUE(notice.record(t0));
  EXPECT_FALSE(notice.record(t0 + 10s));
  EXPECT_TRUE(notice.record(t0 + 41s));        // 31 s after the second
  EXPECT_FALSE(notice.record(t0 + 71s));       // exactly 30 s: not more
  EXPECT_FALSE(notice.record(t0 + 101s));      // each call restarts the quiet time
  EXPECT_TRUE(notice.record(t0 + 101s + 30s + 1ms));
}

TEST(Notifications, WithoutASessionBusNothingIsShown) {
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto sent = send_notification("Yarro Wells", "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "no session bus");
  show_toast("Yarro Wells", "x");  // logged, not thrown
}

// A notification server on a bus of the test's own: python3-dbusmock's template, which logs
// every call it gets.
class NotificationServer {
 public:
  NotificationServer() : log_(std::filesystem::temp_directory_path() / ("yw-notify-" + std::to_string(::getpid()))) {
    if (!bus_.up()) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "notification_daemon", "-l",
              log_.c_str(), nullptr);
      ::_exit(127);
    }
    auto bus = open_session_bus();
    if (!bus) return;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !ready_) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      int owned = 0;
      if (sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error, &reply, "s", "org.freedesktop.Notifications") >= 0)
        sd_bus_message_read(reply, "b", &owned);
      sd_bus_message_unref(reply);
      sd_bus_error_free(&error);
      ready_ = owned != 0;
      if (!ready_) std::this_thread::sleep_for(50ms);
    }
  }
  ~NotificationServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  bool ready() const { return ready_; }

  // The Notify lines of the log, once there are `count` of them (or after `within`).
  std::vector<std::string> notified(std::size_t count, std::chrono::milliseconds within = 10s) const {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
      lines.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);)
        if (line.find(" Notify ") != std::string::npos) lines.push_back(line.substr(line.find(" Notify ") + 1));
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
  }

 private:
  testing::PrivateBus bus_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(Notifications, TheServerGetsTheTitleAndTheEscapedBody) {
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  NotificationServer server;
  ASSERT_TRUE(server.ready()) << "no notification server (scripts/setup installs dbus-daemon and python3-dbusmock)";
  auto sent = send_notification("Yarro Wells", "1 < 2 & 3 > 2");
  ASSERT_TRUE(sent) << sent.error().full();
  auto lines = server.notified(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Notify \"Yarro Wells\" 0 \"applications-internet\" \"Yarro Wells\" \"1 &lt; 2 &amp; 3 &gt; 2\" [] {} -1");
}

TEST(Notifications, ScreenWatchShowsOneNoticeForFramesCloserThanThirtySeconds) {
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  NotificationServer server;
  ASSERT_TRUE(server.ready()) << "no notification server (scripts/setup installs dbus-daemon and python3-dbusmock)";
  ScreenWatchNotice notice;
  const auto t0 = ScreenWatchNotice::Clock::now();
  EXPECT_TRUE(notice.announce(t0));
  EXPECT_EQ(server.notified(1).size(), 1u);
  EXPECT_FALSE(notice.announce(t0 + 10s));
  EXPECT_TRUE(notice.announce(t0 + 41s));
  auto lines = server.notified(3, 2s);  // waits the bound: a third would show by then
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Notify \"Yarro Wells\" 0 \"applications-internet\" \"Yarro Wells\" \"Ekran bir telefondan izleniyor.\" [] {} -1");
}

}  // namespace
}  // namespace yw::daemon::host
