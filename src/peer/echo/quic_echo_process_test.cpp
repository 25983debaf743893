// Two processes of the echo program on loopback: one serves, the other dials it by its id.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child start(std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  std::string program = YW_QUIC_ECHO;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  c.out = ::fdopen(fds[0], "r");
  return c;
}

std::string line(Child& c) {
  char buf[512];
  if (std::fgets(buf, sizeof buf, c.out) == nullptr) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

int finish(Child& c) {
  std::fclose(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QuicEchoProcessTest : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicEchoProcessTest, FourMegabytesEchoBetweenTwoProcessesAndTheServersCloseArrives) {
  Child server = start({"serve", GetParam()});
  std::istringstream ready(line(server));
  std::string word, id, port;
  ready >> word >> id >> port;
  ASSERT_EQ(word, "ready");
  Child client = start({"connect", id, GetParam(), port, std::to_string(4 << 20)});
  std::string peer = line(client), sent = line(client), back = line(client), closed = line(client);
  EXPECT_EQ(peer, "peer " + id + " yarrowells/1");
  EXPECT_EQ(sent.substr(0, 5), "sent ");
  EXPECT_EQ(back.substr(5), sent.substr(5));
  // Kind 3: closed by the peer's application, with code 0 and an empty reason.
  EXPECT_EQ(closed, "closed kind=3 code=0 reason=\"\"");
  std::string server_peer = line(server);
  EXPECT_EQ(server_peer.substr(0, 5), "peer ");
  EXPECT_EQ(server_peer.substr(70), "yarrowells/1");
  EXPECT_EQ(finish(client), 0);
  EXPECT_EQ(finish(server), 0);
}

INSTANTIATE_TEST_SUITE_P(Loopback, QuicEchoProcessTest, ::testing::Values("127.0.0.1", "::1"));

// The client closes with code 0 as soon as its few bytes are back: a clean end for the server.
TEST(QuicEchoProcessClientClosesTest, TheServerEndsWellAfterAShortEcho) {
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    Child server = start({"serve", "127.0.0.1"});
    std::istringstream ready(line(server));
    std::string word, id, port;
    ready >> word >> id >> port;
    ASSERT_EQ(word, "ready");
    Child client = start({"connect", id, "127.0.0.1", port, "10", "close-first"});
    std::string peer = line(client), sent = line(client), back = line(client), closed = line(client);
    EXPECT_EQ(back.substr(5), sent.substr(5));
    // Closed locally, or by the server's clean close when it won the race to close: both ends clean.
    EXPECT_TRUE(closed.starts_with("closed kind=6") || closed == "closed kind=3 code=0 reason=\"\"") << closed;
    EXPECT_EQ(finish(client), 0);
    EXPECT_EQ(finish(server), 0);
  }
}

TEST(QuicEchoProcessWrongIdTest, AnotherKeyAtTheServersAddressIsRefused) {
  Child server = start({"serve", "127.0.0.1"});
  std::istringstream ready(line(server));
  std::string word, id, port;
  ready >> word >> id >> port;
  ASSERT_EQ(word, "ready");
  // A valid point that the server does not hold: the base point's encoding.
  std::string other = "5866666666666666666666666666666666666666666666666666666666666666";
  Child client = start({"connect", other, "127.0.0.1", port, "10"});
  std::string error = line(client);
  EXPECT_NE(error.find("unknown issuer"), std::string::npos) << error;
  EXPECT_EQ(finish(client), 3);
  ::kill(server.pid, SIGTERM);
  finish(server);
}

}  // namespace
