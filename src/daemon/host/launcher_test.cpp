#include "daemon/host/launcher.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/host/test_support.hpp"

namespace yw::daemon::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Launcher : public testing::TempHome {
 protected:
  Launcher() {
    std::ofstream(opener()) << "#!/bin/sh\necho \"$#:$1\" >> \"" << (root() / "opened").string() << "\"\n";
    fs::permissions(opener(), fs::perms::owner_all);
  }
  fs::path opener() const { return root() / "fake-xdg-open"; }
  LauncherOptions options() {
    return {.mint = [this]() -> std::optional<std::string> { return "T" + std::to_string(++minted_); },
            .port = 4242,
            .opener = opener()};
  }
  // The lines the opener wrote, waiting a while for `count` of them.
  std::vector<std::string> opened(std::size_t count) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 100; ++i) {
      lines.clear();
      std::ifstream in(root() / "opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(50ms);
    }
    return lines;
  }
  std::atomic<int> minted_{0};
};

TEST_F(Launcher, SocketNameFollowsTheDataFolder) {
  auto one = panel_socket_name(data());
  auto again = panel_socket_name(data() / "../.yarro-wells");
  auto other = panel_socket_name(home());
  ASSERT_TRUE(one && again && other);
  EXPECT_EQ(*one, *again);
  EXPECT_NE(*one, *other);
  EXPECT_TRUE(one->starts_with("YarroWellsPanel-"));
  EXPECT_EQ(one->size(), 16u + 64u);
  EXPECT_FALSE(panel_socket_name(root() / "missing"));
}

TEST_F(Launcher, OpensThePanelWithAFreshTicketEachTime) {
  auto launcher = PanelLauncher::start(data(), options());
  ASSERT_TRUE(launcher) << launcher.error().full();
  struct stat info {};
  ASSERT_EQ(::stat((data() / *panel_socket_name(data())).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(signal_running_panel(data(), true));
  // Each open runs an opener of its own: the first has written before the second starts, so
  // the lines come in the order the panel was asked for.
  ASSERT_EQ(opened(1).size(), 1u);
  ASSERT_TRUE(signal_running_panel(data(), false));
  EXPECT_EQ(opened(2), (std::vector<std::string>{"1:http://localhost:4242/setup#ticket=T1",
                                                 "1:http://localhost:4242/#ticket=T2"}));
  auto elsewhere = signal_running_panel(home(), false);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "cannot reach Yarro Wells");
}

TEST_F(Launcher, FailuresOnBothSides) {
  auto none = signal_running_panel(data(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "cannot reach Yarro Wells");

  auto stopping = options();
  stopping.mint = [] { return std::optional<std::string>(); };
  {
    auto launcher = PanelLauncher::start(data(), stopping);
    ASSERT_TRUE(launcher);
    auto refused = signal_running_panel(data(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot open the panel");
  }
  auto gone = signal_running_panel(data(), false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "cannot reach Yarro Wells");
  EXPECT_FALSE(fs::exists(data() / *panel_socket_name(data())));
}

// The socket file's mode keeps other users out; one that gets past it (here: keeping the
// right to ignore file modes) is still refused by its peer credentials.
TEST_F(Launcher, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper under another user id";
  auto launcher = PanelLauncher::start(data(), options());
  ASSERT_TRUE(launcher);
  // Relative to the data folder, which the helper enters while it is still root: the full
  // path is longer than a socket address holds.
  const std::string path = *panel_socket_name(data());
  const std::string folder = data().string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // Only system calls after fork: 0 refused, 1 answered, 2 no connection.
  auto attempt = [&](bool keep_file_rights) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(5);
      ::prctl(PR_SET_KEEPCAPS, 1);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      if (keep_file_rights) {
        __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
        __user_cap_data_struct caps[2] = {};
        caps[0].effective = caps[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(4);
      }
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      (void)!::send(fd, "open\n", 5, MSG_NOSIGNAL);
      char reply[4] = {};
      ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 && reply[0] == '1' ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(attempt(false), 2);
  EXPECT_EQ(attempt(true), 0);
  EXPECT_EQ(minted_.load(), 0);
  ASSERT_TRUE(signal_running_panel(data(), false));  // the owner still gets through
  EXPECT_EQ(opened(1).size(), 1u);
}

}  // namespace
}  // namespace yw::daemon::host
