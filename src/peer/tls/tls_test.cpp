#include "peer/tls/tls.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/temp_dir.hpp"

namespace yw::peer::tls {
namespace {

namespace fs = std::filesystem;
const std::string kAlpn = "yarrowells/1";

SessionOptions client_of(std::string name, std::vector<std::string> alpns, bool keylog = false) {
  SessionOptions o;
  o.alpns = std::move(alpns);
  o.server_name = std::move(name);
  o.keylog = keylog;
  return o;
}
SessionOptions server_of(std::vector<std::string> alpns, bool keylog = false) {
  SessionOptions o;
  o.alpns = std::move(alpns);
  o.keylog = keylog;
  return o;
}

struct Outcome {
  Result<void> client = {};
  Result<void> server = {};
  std::optional<PublicKey> client_saw, server_saw;
  std::string client_alpn, server_alpn;
};

// One client and one server session over a socket pair, the server on its own thread.
Outcome handshake_pair(const SecretKey& client_key, SessionOptions client, const SecretKey& server_key,
                       SessionOptions server) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  client.role = Role::kClient;
  server.role = Role::kServer;
  auto c = Session::create(client_key, client, fds[0]);
  auto s = Session::create(server_key, server, fds[1]);
  EXPECT_TRUE(c.has_value() && s.has_value());
  Outcome out;
  std::thread server_thread([&] {
    out.server = (*s)->handshake();
    // A failed side closes, so the other one never waits for the time-out.
    if (!out.server) ::shutdown(fds[1], SHUT_RDWR);
  });
  out.client = (*c)->handshake();
  if (!out.client) ::shutdown(fds[0], SHUT_RDWR);
  server_thread.join();
  out.client_saw = (*c)->peer_key();
  out.server_saw = (*s)->peer_key();
  out.client_alpn = (*c)->alpn();
  out.server_alpn = (*s)->alpn();
  c->reset();
  s->reset();
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

TEST(TlsTest, MutualRawKeyHandshakeReadsBothKeysAndTheProtocol) {
  auto a = SecretKey::generate(), b = SecretKey::generate();
  auto out = handshake_pair(a, client_of(server_name(b.public_key()), {"other/9", kAlpn}), b,
                            server_of({kAlpn}));
  ASSERT_TRUE(out.client.has_value()) << out.client.error().full();
  ASSERT_TRUE(out.server.has_value()) << out.server.error().full();
  EXPECT_EQ(out.client_saw, b.public_key());
  EXPECT_EQ(out.server_saw, a.public_key());
  EXPECT_EQ(out.client_alpn, kAlpn);
  EXPECT_EQ(out.server_alpn, kAlpn);
}

TEST(TlsTest, ClientRefusals) {
  auto a = SecretKey::generate(), b = SecretKey::generate(), other = SecretKey::generate();
  struct Row {
    std::string name;
    SessionOptions client;
    std::string client_error;
  };
  const std::vector<Row> rows = {
      {"another key expected", client_of(server_name(other.public_key()), {kAlpn}), "unknown issuer"},
      {"ip address as name", client_of("127.0.0.1", {kAlpn}), "unsupported name type"},
      {"name of no endpoint", client_of("example.dare.invalid", {kAlpn}), "not valid for name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto out = handshake_pair(a, row.client, b, server_of({kAlpn}));
    ASSERT_FALSE(out.client.has_value());
    EXPECT_NE(out.client.error().full().find(row.client_error), std::string::npos) << out.client.error().full();
    EXPECT_FALSE(out.server.has_value());
  }
}

TEST(TlsTest, ServerRefusesAClientWithoutAlpnAndAnUnknownProtocol) {
  auto a = SecretKey::generate(), b = SecretKey::generate();
  auto none = handshake_pair(a, client_of(server_name(b.public_key()), {}), b, server_of({kAlpn}));
  ASSERT_FALSE(none.server.has_value());
  EXPECT_EQ(none.server.error().full(), "no ALPN provided");
  auto unknown = handshake_pair(a, client_of(server_name(b.public_key()), {"other/9"}), b,
                                server_of({kAlpn}));
  EXPECT_FALSE(unknown.server.has_value());
  EXPECT_FALSE(unknown.client.has_value());
}

TEST(TlsTest, KeyLogIsWrittenOnlyWhenSwitchedOn) {
  yw::testing::TempDir dir;
  auto keylog = dir / "keys.txt";
  auto logfile = dir / "service.log";
  ::setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
  ::setenv("YW_LOG", "yw_peer=debug", 1);
  ASSERT_TRUE(log::init_file(logfile, 1 << 20, 1).has_value());
  auto a = SecretKey::generate(), b = SecretKey::generate();

  auto off = handshake_pair(a, client_of(server_name(b.public_key()), {kAlpn}), b, server_of({kAlpn}));
  ASSERT_TRUE(off.client.has_value() && off.server.has_value());
  EXPECT_FALSE(fs::exists(keylog));

  // The usual umask would leave a file of fopen's readable by everyone.
  mode_t umask_before = ::umask(022);
  auto on = handshake_pair(a, client_of(server_name(b.public_key()), {kAlpn}, true), b,
                           server_of({kAlpn}, true));
  ::umask(umask_before);
  ASSERT_TRUE(on.client.has_value() && on.server.has_value());
  EXPECT_EQ(fs::status(keylog).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  log::init_discard();
  ::unsetenv("SSLKEYLOGFILE");
  ::unsetenv("YW_LOG");
  ASSERT_TRUE(fs::exists(keylog));
  std::ifstream keys(keylog);
  std::string line;
  std::size_t lines = 0;
  while (std::getline(keys, line)) {
    ++lines;
    EXPECT_TRUE(line.starts_with("CLIENT_") || line.starts_with("SERVER_") || line.starts_with("EXPORTER_"))
        << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 2) << line;
  }
  EXPECT_GE(lines, 8u);  // both sides write their handshake and traffic secrets
  std::stringstream text;
  text << std::ifstream(logfile).rdbuf();
  auto all = text.str();
  std::size_t warnings = 0;
  for (auto p = all.find("enabling SSLKEYLOGFILE for TLS pre-master keys"); p != std::string::npos;
       p = all.find("enabling SSLKEYLOGFILE for TLS pre-master keys", p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << all;
}

}  // namespace
}  // namespace yw::peer::tls
