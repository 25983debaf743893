// The panel's WebSocket on a running `yarro-wells serve`, driven by a real WebSocket client
// (Python websockets): the handshake behind the session cookie, hello first, the error
// frames and peer-gate refusals, and a logout that ends the open socket.
#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "program.hpp"
#include "service.hpp"
#include "ws_pipe.hpp"

namespace yw::e2e {
namespace {

using ::testing::StartsWith;

// The owner as the system knows the account running the tests (its passwd full name).
std::string owner_name() {
  // The full name is the part of the gecos field before the first comma: "Test User,Room 1,,"
  // gives "Test User". Without a comma, find returns npos and substr keeps the whole field.
  const passwd* entry = ::getpwuid(::getuid());
  // An account without a passwd entry yields an empty name.
  if (entry == nullptr) return "";
  std::string full = std::string(entry->pw_gecos).substr(0, std::string(entry->pw_gecos).find(','));
  // An empty full name falls back to the login name.
  return full.empty() ? entry->pw_name : full;
}

// Every test starts with a running service and a logged-in session, both made in SetUp. Tests then
// reach /ws in two ways: client() runs the real WebSocket client for whole conversations, while
// upgrade() writes the handshake by hand so that single headers can be wrong or absent.
class WebSocket : public ::testing::Test {
 protected:
  // The config and password must exist before the Daemon is constructed, and the login needs a
  // service that already answers.
  void SetUp() override {
    port_ = free_port();
    fs::create_directories(data());
    // Push off: no outside gateway. Sharing is on, as on a fresh computer.
    std::ofstream(data() / "config.toml") << "listen = \"127.0.0.1:" << port_ << "\"\npush_gateway_url = \"\"\n";
    ASSERT_EQ(set_password(data(), "a long password\n").status, 0);
    daemon_.emplace(data());
    ASSERT_EQ(http_get(port_, "/api/health").status, 200);
    token_ = login();
  }
  fs::path data() const { return temp_.path() / "data"; }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  std::string login() { return log_in(port_, "a long password"); }
  // The port is put in front, so callers pass the token first, then the mode and its input. The
  // exit status is left to the caller to judge.
  Ran client(std::vector<std::string> args) {
    return run_program("/usr/bin/python3", {YW_WS_CLIENT, std::to_string(port_)}, std::move(args));
  }
  static Ran run_program(std::string program, std::vector<std::string> first, std::vector<std::string> rest) {
    Launch launch;
    launch.args = std::move(first);
    for (auto& a : rest) launch.args.push_back(std::move(a));
    launch.program = std::move(program);
    return run(launch);
  }
  // Adds a matching Origin, so a refusal seen through this helper is not about a missing one. The
  // closing "Connection: close" is sent as well as any Connection header in extra, whose lines
  // must end with CRLF.
  Reply upgrade(std::string extra) {
    return http_send(port_, "GET /ws HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() + "\r\n" + extra +
                                "Connection: close\r\n\r\n");
  }

  // Declared before daemon_, so the directory is removed after the Daemon object is destroyed.
  TempDir temp_;
  std::uint16_t port_ = 0;
  std::optional<Daemon> daemon_;
  std::string token_;
};

TEST_F(WebSocket, HelloComesFirstAndEveryRequestGetsItsFrame) {
  ASSERT_EQ(token_.size(), 43u);
  // The entry "not json" is no request object and has no id, so its error comes back with id 0.
  // Params may be an empty array (id 1) but not null (id 8), and an unknown field is ignored (id
  // 13).
  const std::string requests = R"([{"id":1,"method":"server.info","params":[]},
    {"id":7,"method":"no.such"},
    "not json",
    {"id":8,"method":"server.info","params":null},
    {"id":9,"method":"away.get","params":{}},
    {"id":10,"method":"devices.pairing_offer","params":{}},
    {"id":11,"method":"screen.stream","params":{}},
    {"id":12,"method":"auth.challenge","params":{}},
    {"id":13,"method":"agents.list","params":{"include_archived":false,"unknown":1}},
    {"id":14,"method":"trust.remove","params":{"id":"r1"}},
    {"id":15,"method":"client.features","params":{"features":["acp"]}}])";
  Ran ran = client({token_, "requests", requests});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const auto lines = lines_of(ran.out);
  // Eleven answers and the hello.
  ASSERT_EQ(lines.size(), 12u) << ran.out;
  // The hostname depends on the machine, so this check stops just before its value and the next
  // one picks up at the features. The hello is compared without spaces after colons, the answers
  // with them.
  EXPECT_THAT(lines[0], StartsWith(R"({"kind":"event","event":{"type":"hello","info":{"protocol":1,"version":"1.0.0","hostname":)"));
  // The feature list is compared as text, so adding, dropping or reordering a feature means
  // changing it here too.
  EXPECT_THAT(lines[0], ::testing::HasSubstr(
                            R"("features":["away","jobs","permissions","text_delta_offsets","p2p","notify","trust","screen",)"
                            R"("queue","screen_stream","limits","clipboard","images","acp","interests","background",)"
                            R"("task_output","journal","release_notes","update","update_manifest_v2","provider_switch",)"
                            R"("steer","respond_digest","command_len","local_ticket","device_approval","pairing_confirm",)"
                            R"("shared_watch"],)"
                            R"("owner_name":")" + owner_name() + R"(","push_sender_key":null,"default_mode":"auto"}}})"));
  // In request order. Entries are prefixes: some stop where the rest is a parser's wording or
  // further fields that this test does not fix.
  const std::string expected[] = {
      R"({"kind": "response", "id": 1, "result": {"default_mode": "auto")",
      R"({"kind": "error", "id": 7, "error": {"code": "unknown_method", "message": "unknown method no.such"}})",
      R"({"kind": "error", "id": 0, "error": {"code": "bad_request", "message": "malformed request: )",
      R"({"kind": "error", "id": 8, "error": {"code": "bad_request", "message": "invalid params: )",
      R"({"kind": "error", "id": 9, "error": {"code": "bad_request", "message": "away state belongs to a paired phone"}})",
      // The pairing offer stays closed until the owner opens it.
      R"({"kind": "response", "id": 10, "result": {"closed": true, "code": "", )",
      R"({"kind": "error", "id": 11, "error": {"code": "unknown_method", "message": "unknown method screen.stream"}})",
      R"({"kind": "error", "id": 12, "error": {"code": "bad_request", "message": "method is not allowed for this peer"}})",
      R"({"kind": "response", "id": 13, "result": []})",
      R"({"kind": "error", "id": 14, "error": {"code": "not_found", "message": "no trust rule r1"}})",
      R"({"kind": "response", "id": 15, "result": {}})",
  };
  // The offset skips the hello: expected[2], the malformed request, is checked against lines[3].
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_THAT(lines[i + 1], StartsWith(expected[i])) << i;
}

TEST_F(WebSocket, HandshakeRefusalsAndALogoutThatEndsTheSocket) {
  // A valid session, so the cases that send it are refused for their handshake headers alone.
  const std::string cookie = "Cookie: yw_session=" + token_ + "\r\n";
  // Each case with the cookie has one thing wrong: "version 8" does send a key, and "no key" does
  // send version 13. The case without a cookie also lacks both, yet gets 401, so the session is
  // checked before the handshake headers.
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"plain GET", cookie, 400, "Connection header did not include 'upgrade'"},
      {"version 8", cookie + "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n",
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", cookie + "Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Version: 13\r\n", 400,
       "`Sec-WebSocket-Key` header missing"},
      {"no cookie", "Upgrade: websocket\r\nConnection: upgrade\r\n", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = upgrade(c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Written out here because upgrade() always sends an Origin. The cookie is valid, so the 403 is
  // not about the session.
  Reply foreign = http_send(port_, "GET /ws HTTP/1.1\r\nHost: " + host() + "\r\n" + cookie +
                                       "Upgrade: websocket\r\nConnection: upgrade\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 403) << "a WebSocket needs its Origin";
  // The same refusal seen by the real client, with an empty token.
  EXPECT_EQ(lines_of(client({"", "refused"}).out), std::vector<std::string>{R"({"status": 401})"});

  // The socket has to be open and greeted before the logout; otherwise its end would prove nothing
  // about sockets already in use.
  auto held = connect_ws(port_, token_);  // once greeted
  // Logs out with the same cookie value that opened the held socket.
  Reply out = http_send(port_, "POST /api/auth/logout HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
                                   "\r\n" + cookie + "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.status, 204);
  // The 30 seconds are an upper limit for the service to end the socket by itself; the test does
  // not close it.
  EXPECT_TRUE(held->ended_within(30s)) << held->dump();
  // The one frame is the hello, so the socket ends without an extra event or error frame.
  EXPECT_EQ(held->size(), 1u) << "nothing after the hello:\n" << held->dump();
}

}  // namespace
}  // namespace yw::e2e
