#include "daemon/host/sign_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "daemon/host/test_support.hpp"

namespace yw::daemon::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback listener that answers one connection with `answer` after `delay`.
class OneAnswer {
 public:
  OneAnswer(std::string answer, std::chrono::milliseconds delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, answer = std::move(answer), delay] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[512];
      (void)!::recv(client, buffer, sizeof buffer, 0);
      std::this_thread::sleep_for(delay);
      (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(delay);
      ::close(client);
    });
  }
  ~OneAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ProbeHealth, CountsTwoHundredAndOkAnywhereWithinItsLimits) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::chrono::milliseconds delay;
    bool want;
  };
  const Case cases[] = {
      {"health answer", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", 0ms, true},
      {"both in a header", "HTTP/1.1 503 x\r\nx-note: 200 ok\r\n\r\n", 0ms, true},
      {"no ok", "HTTP/1.1 200 Fine\r\n\r\nfine", 0ms, false},
      {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", 0ms, false},
      {"too slow", "HTTP/1.1 200 OK\r\n\r\nok", 1200ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswer server(c.answer, c.delay);
    EXPECT_EQ(probe_health(server.port()), c.want);
  }
  std::uint16_t closed = 0;
  {
    OneAnswer gone("", 0ms);
    closed = gone.port();
  }
  EXPECT_FALSE(probe_health(closed));
}

class SignIn : public testing::TempHome {
 protected:
  void config(std::string_view text) const { std::ofstream(data() / "config.toml") << text; }
};

TEST_F(SignIn, ConfiguredPortFallsBackTo7878) {
  EXPECT_EQ(configured_port(data()), 7878);  // no file
  config("listen = \"127.0.0.1:9123\"\n");
  EXPECT_EQ(configured_port(data()), 9123);
  config("listen = \"[::1]:9124\"\n");
  EXPECT_EQ(configured_port(data()), 9124);
  config("listen = \"localhost:9125\"\n");
  EXPECT_EQ(configured_port(data()), 7878);
  config("listen = ");
  EXPECT_EQ(configured_port(data()), 7878);
}

TEST_F(SignIn, StartingWithoutTheUnitNamesTheInstallCommand) {
  OneAnswer taken("", 0ms);  // a port where nothing answers health
  std::uint16_t port = taken.port();
  config("listen = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  testing::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  auto started = start_supervised_task(data());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "Yarro Wells's supervised unit is missing; run yarro-wells install");
}

}  // namespace
}  // namespace yw::daemon::host
