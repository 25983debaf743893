// The HTTP front door of a running `yarro-wells serve`, seen by a raw HTTP client: the Host
// and Origin guards, the security headers, the JSON-body refusals, password login with its
// limits, the session cookie, logout, the session probe and `set-password`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "program.hpp"
#include "service.hpp"

namespace yw::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kSecurityHeaders[] = {"x-content-type-options", "x-frame-options", "referrer-policy",
                                            "content-security-policy"};

class Http : public ::testing::Test {
 protected:
  void start(std::string extra_config = "") {
    port_ = free_port();
    fs::create_directories(data());
    std::ofstream(data() / "config.toml") << "listen = \"127.0.0.1:" << port_ << "\"\n" << extra_config;
    daemon_.emplace(data());
    ASSERT_EQ(http_get(port_, "/api/health").status, 200);
  }
  fs::path data() const { return temp_.path() / "data"; }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  Reply request(std::string method, std::string path, std::string headers, std::string body = "") {
    std::string text = method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n";
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return http_send(port_, text + "\r\n" + body);
  }
  // A POST from the panel's own origin.
  Reply post(std::string path, std::string body, std::string extra = "",
             std::string type = "application/json") {
    return request("POST", path,
                   "Host: " + host() + "\r\nOrigin: http://" + host() + "\r\nContent-Type: " + type + "\r\n" + extra,
                   body);
  }
  Reply login(std::string password, std::string extra = "") {
    return post("/api/auth/login", R"({"password":")" + password + R"("})", extra);
  }
  Ran set_password(std::string input) { return e2e::set_password(data(), std::move(input)); }
  static std::string token_of(const Reply& reply) { return session_token_of(reply); }

  TempDir temp_;
  std::uint16_t port_ = 0;
  std::optional<Daemon> daemon_;
};

// Holds `count` connections to the service on `port`, each sending the same head of
// `head_bytes` that never ends; one the service answers (refused for want of room) is closed
// and opened again at once, so the flood stays as long as the object lives.
class HeadFlood {
 public:
  HeadFlood(std::uint16_t port, std::size_t count, std::size_t head_bytes)
      : head_("GET /api/health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-Pad: " +
              std::string(head_bytes, 'p')),
        thread_([this, port, count](std::stop_token stop) { run(stop, port, count); }) {}
  ~HeadFlood() {
    thread_.request_stop();
    thread_.join();
  }
  int refused() const { return refused_; }

 private:
  struct Sender {
    int fd = -1;
    std::size_t sent = 0;
  };
  Sender open(std::uint16_t port) {
    Sender sender{.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), .sent = 0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(sender.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // completes when writable
    return sender;
  }
  void run(const std::stop_token& stop, std::uint16_t port, std::size_t count) {
    std::vector<Sender> senders;
    std::vector<pollfd> polled(count);
    for (std::size_t i = 0; i < count; ++i) senders.push_back(open(port));
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < count; ++i)
        polled[i] = {.fd = senders[i].fd,
                     .events = static_cast<short>(POLLIN | (senders[i].sent < head_.size() ? POLLOUT : 0)),
                     .revents = 0};
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < count; ++i) {
        Sender& s = senders[i];
        const short got = polled[i].revents;
        if (got & (POLLIN | POLLERR | POLLHUP)) {
          char answer[64] = {};
          if (::recv(s.fd, answer, sizeof answer - 1, MSG_DONTWAIT) > 0 &&
              std::string_view(answer).starts_with("HTTP/1.1 503 "))
            ++refused_;
          ::close(s.fd);
          s = open(port);
        } else if (got & POLLOUT) {
          const ssize_t n = ::send(s.fd, head_.data() + s.sent, head_.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) s.sent += static_cast<std::size_t>(n);
        }
      }
    }
    for (Sender& s : senders) ::close(s.fd);
  }

  const std::string head_;
  std::atomic<int> refused_ = 0;
  std::jthread thread_;
};

TEST_F(Http, GuardsAndTheJsonBodyRefusals) {
  start();
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;
    bool headers;
  };
  const Case cases[] = {
      {"foreign host", request("GET", "/api/health", "Host: example.org\r\n"), 421, "unknown host", false},
      {"upper-case host", request("GET", "/api/health", "Host: LOCALHOST:" + std::to_string(port_) + "\r\n"), 421,
       "unknown host", false},
      {"post without origin", request("POST", "/api/auth/login", "Host: " + host() + "\r\nContent-Type: application/json\r\n", "{}"),
       403, "cross-origin request refused", false},
      {"post from another origin", request("POST", "/api/auth/logout", "Host: " + host() + "\r\nOrigin: http://localhost:1\r\n"),
       403, "cross-origin request refused", false},
      {"health", request("GET", "/api/health", "Host: " + host() + "\r\n"), 200, "ok", true},
      {"guarded without a session", request("GET", "/ws", "Host: " + host() + "\r\n"), 401, "", true},
      {"not json", post("/api/auth/login", "{}", "", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`", true},
      {"3 MB", post("/api/auth/login", std::string(3'000'000, ' ')), 413,
       "Failed to buffer the request body: length limit exceeded", true},
      {"lone brace", post("/api/auth/login", "{"), 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1", true},
      {"empty object", post("/api/auth/login", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 2", true},
      {"no password set", login("a long password"), 409,
       "no password set; run `yarro-wells set-password` on the machine", true},
      // An absolute-form target names the host asked for: the Host header does not vouch for it.
      {"absolute form naming another host", request("GET", "http://evil.example/api/health", "Host: " + host() + "\r\n"),
       421, "unknown host", false},
      {"absolute form hiding another host", request("GET", "http://" + host() + "@evil.example/api/health",
                                                    "Host: " + host() + "\r\n"),
       421, "unknown host", false},
      {"absolute form naming this host", request("GET", "http://" + host() + "/api/health", "Host: " + host() + "\r\n"),
       200, "ok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body, c.body);
    for (const char* name : kSecurityHeaders) EXPECT_EQ(header_of(c.reply, name).has_value(), c.headers) << name;
  }
  // The embedded entry page has one inline script, so the policy carries one hash.
  EXPECT_THAT(header_of(cases[4].reply, "content-security-policy").value_or(""),
              MatchesRegex("default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-[A-Za-z0-9+/]{43}='; "
                           "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                           "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
                           "form-action 'self'"));
  // Every other path gets the panel's entry page, with the security headers.
  Reply fallback = request("GET", "/nowhere", "Host: " + host() + "\r\n");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_THAT(fallback.body, StartsWith("<!doctype html>\n"));
  for (const char* name : kSecurityHeaders) EXPECT_TRUE(header_of(fallback, name).has_value()) << name;
}

TEST_F(Http, LoginCookieLogoutAndANewPasswordSigningEveryoneOut) {
  start();
  EXPECT_EQ(request("GET", "/api/auth/session", "Host: " + host() + "\r\n").body,
            R"({"authenticated":false,"password_set":false,"local":true})");
  Ran saved = set_password("a long password\n");
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Password saved. All devices were signed out.\n");
  Reply wrong = login("not the password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "wrong password");
  Reply in = login("a long password");
  ASSERT_EQ(in.status, 204);
  const std::string token = token_of(in);
  ASSERT_EQ(token.size(), 43u);
  EXPECT_EQ(header_of(in, "set-cookie").value_or(""),
            "yw_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  EXPECT_THAT(header_of(login("a long password", "X-Forwarded-Proto: https\r\n"), "set-cookie").value_or(""),
              ::testing::EndsWith("; Max-Age=2592000; Secure"));

  const std::string cookie = "Cookie: theme=dark; yw_session=" + token + "\r\n";
  EXPECT_EQ(request("GET", "/api/auth/session", "Host: " + host() + "\r\n" + cookie).body,
            R"({"authenticated":true,"password_set":true,"local":true})");
  EXPECT_EQ(request("GET", "/api/auth/session", "Host: " + host() + "\r\nX-Forwarded-Host: a\r\n" + cookie).body,
            R"({"authenticated":true,"password_set":true,"local":false})");
  EXPECT_NE(request("GET", "/ws", "Host: " + host() + "\r\n" + cookie).status, 401);

  // The command runs in its own process beside the service, on the same database.
  ASSERT_EQ(set_password("another long password\r\n\n").status, 0);
  EXPECT_EQ(request("GET", "/ws", "Host: " + host() + "\r\n" + cookie).status, 401);
  EXPECT_EQ(login("a long password").status, 401);

  Reply again = login("another long password");
  ASSERT_EQ(again.status, 204);
  const std::string second = "Cookie: yw_session=" + token_of(again) + "\r\n";
  Reply out = post("/api/auth/logout", "", second);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(header_of(out, "set-cookie").value_or(""), "yw_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(request("GET", "/ws", "Host: " + host() + "\r\n" + second).status, 401);
  EXPECT_EQ(post("/api/auth/logout", "", "X-Forwarded-Proto: https\r\n").status, 204);
}

// A guarded route refuses a body without a session before it reads a byte of it (the client
// here sends the head alone), and the service raised its soft open-files limit to the hard one.
TEST_F(Http, GuardedBodyIsRefusedUnreadAndTheOpenFilesLimitIsRaised) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(1024, was.rlim_max / 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  std::smatch found;
  const std::string limits = read_file("/proc/" + std::to_string(daemon_->pid()) + "/limits");
  ASSERT_TRUE(std::regex_search(limits, found, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) << limits;
  EXPECT_EQ(found[1], found[2]) << limits;

  for (const char* path : {"/api/setup/action", "/api/pair/confirm"}) {
    SCOPED_TRACE(path);
    Reply refused = http_send(port_, std::string("POST ") + path + " HTTP/1.1\r\nHost: " + host() +
                                         "\r\nOrigin: http://" + host() +
                                         "\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(header_of(refused, "connection").value_or(""), "close");
  }
}

// The setup action: the body is read first, so a bad one is refused with 422 whoever asks;
// then only this computer may ask, and here every action is one this system needs no help with.
TEST_F(Http, SetupActionRefusesABadBodyFirstThenOtherComputersThenTheAction) {
  start();
  ASSERT_EQ(set_password("a long password\n").status, 0);
  const std::string token = token_of(login("a long password"));
  ASSERT_EQ(token.size(), 43u);
  const std::string cookie = "Cookie: yw_session=" + token + "\r\n";
  const std::string forwarded = "X-Forwarded-For: 203.0.113.9\r\n";
  const std::string unknown_action =
      "Failed to deserialize the JSON body into the target type: action: unknown variant `reboot`, expected one of "
      "`request_accessibility`, `request_screen_recording`, `request_automation`, `open_accessibility`, "
      "`open_screen_recording`, `open_full_disk_access`, `open_automation`, `reveal_app`, `restart` at line 1 column 18";
  const struct {
    const char* name;
    std::string body, extra;
    int status;
    std::string text;
  } cases[] = {
      {"an action outside the nine", R"({"action":"reboot"})", cookie, 422, unknown_action},
      {"the same from elsewhere", R"({"action":"reboot"})", cookie + forwarded, 422, unknown_action},
      {"no action", "{}", cookie + forwarded, 422,
       "Failed to deserialize the JSON body into the target type: missing field `action` at line 1 column 2"},
      {"not a text", R"({"action":7})", cookie, 422,
       "Failed to deserialize the JSON body into the target type: action: expected value at line 1 column 11"},
      {"not JSON", "{", cookie, 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"from elsewhere", R"({"action":"restart"})", cookie + forwarded, 403, "setup actions only work on this computer"},
      {"here", R"({"action":"restart"})", cookie, 400, "Linux needs no extra permissions for Yarro Wells"},
      {"here, another action", R"({"action":"open_full_disk_access"})", cookie, 400,
       "Linux needs no extra permissions for Yarro Wells"},
      {"no session", R"({"action":"reboot"})", "", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = post("/api/setup/action", c.body, c.extra);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.text);
  }
}

// A local client without the password holds 1,300 connections, each an unfinished head of
// 62 KB, and opens a new one for each the service refuses: more than the bound on what requests
// hold together. The health probe and the owner's login still find room, every time.
TEST_F(Http, AFloodOfUnfinishedLongHeadsLeavesRoomForHealthAndTheOwnersLogin) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr std::size_t kFlood = 1300;
  if (files.rlim_cur < kFlood + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kFlood + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, kFlood + 256) << "the flood needs more open files than the hard limit allows";
  start();
  ASSERT_EQ(set_password("a long password\n").status, 0);
  HeadFlood flood(port_, kFlood, 62 * 1024);
  // The first refusal: the flood has taken all the room it may.
  for (auto deadline = Clock::now() + 60s; flood.refused() == 0 && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(flood.refused(), 0) << "the flood never filled its room";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (int probe = 0; probe < 2; ++probe) {
      Reply health = request("GET", "/api/health", "Host: " + host() + "\r\n");
      EXPECT_EQ(health.status, 200) << health.body;
    }
    Reply in = login("a long password");
    EXPECT_EQ(in.status, 204) << in.body;
  }
}

TEST_F(Http, LoginLimitsPerAddressAndForEveryone) {
  start("session_days = 0\n");
  ASSERT_EQ(set_password("a long password\n").status, 0);
  auto from = [](std::string address) { return "X-Forwarded-For: " + address + "\r\n"; };

  // Twenty wrong guesses at once from one address: the limiter counts each before any is
  // checked, so only five are verified.
  std::vector<std::future<int>> guesses;
  for (int i = 0; i < 20; ++i)
    guesses.push_back(std::async(std::launch::async, [&] { return login("wrong guess", from("198.51.100.1")).status; }));
  int verified = 0, refused = 0;
  for (auto& guess : guesses) {
    const int status = guess.get();
    verified += status == 401;
    refused += status == 429;
  }
  EXPECT_EQ(verified, 5);
  EXPECT_EQ(refused, 15);
  Reply locked = login("a long password", from("198.51.100.1"));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "too many attempts");
  EXPECT_THAT(header_of(locked, "retry-after").value_or(""), MatchesRegex("8[0-9][0-9]"));

  // Four failures, then the right password: the count starts again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("wrong guess", from("198.51.100.2")).status, 401);
  Reply right = login("a long password", from("198.51.100.2"));
  EXPECT_EQ(right.status, 204);
  EXPECT_THAT(header_of(right, "set-cookie").value_or(""), HasSubstr("; Max-Age=86400"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("wrong guess", from("198.51.100.2")).status, 401);

  // 5 + 4 + 4 failures so far this minute (the right login gave its attempt back); seven more
  // from fresh addresses reach twenty.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(login("wrong guess", from("203.0.113." + std::to_string(i))).status, 401);
  EXPECT_EQ(login("a long password", from("192.0.2.99")).status, 429) << "an address that never failed";
}

}  // namespace
}  // namespace yw::e2e
