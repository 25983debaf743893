/*
 * Exercises the HTTP client over loopback sockets against a Python server started as a child
 * process. A test writes its requests as one coroutine that awaits them in sequence and returns
 * plain values; the expectations on those values run after the coroutine has ended. All coroutines
 * are driven on one shared io_context, which outlasts the clients and the connections they keep.
 * The fixture starts a new server for each of its tests, so expected connection numbers begin at
 * 1.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/test_child.hpp"
#include "core/test_support.hpp"

namespace yw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test server, ending when its standard input closes.
struct Server : testing::Child {
  // The Child base is constructed before the member, so the process is already started when its
  // first output line is read as the port.
  explicit Server(std::vector<std::string> argv) : Child(std::move(argv)), port(read_line()) {}
  std::string port;
};

// Kept connections belong to the runtime: it outlives every client of a test.
boost::asio::io_context& runtime() {
  // Allocated once and never deleted, so no destructor at exit can pull the context from under
  // something still attached to it.
  static auto* io = new boost::asio::io_context;
  return *io;
}

// Blocks until the task has finished and returns its value. An exception in the task, or no result
// within the limit, is thrown to the caller and so fails the test.
template <class T>
T run(std::chrono::seconds limit, Task<T> task) {
  auto& io = runtime();
  // The previous call ended with stop(), and a stopped context returns from run_for at once;
  // without the restart every call after the first would find no result.
  io.restart();
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
    // Thrown from inside a handler, the exception leaves run_for and reaches the caller of run.
    if (failure) std::rethrow_exception(failure);
    result = std::move(value);
    // Ends run_for as soon as the value is there; work still pending on the context could
    // otherwise hold it until the limit.
    runtime().stop();
  });
  io.run_for(limit);
  if (!result) throw std::runtime_error("the request did not end in time");
  return std::move(*result);
}

const std::string kServer = std::string(YW_CORE_TESTDATA) + "/http_test_server.py";

// The server must stay declared before the base URL, whose initialiser reads its port.
struct HttpClientTest : ::testing::Test {
  Server server{{"python3", kServer}};
  std::string base = "http://127.0.0.1:" + server.port;
};

// Folds the three outcomes into one string whose prefix tells the stage: "error: " before the head
// had arrived, "body error: " while reading the body, otherwise the body itself.
std::string body_of(const Result<HttpResponse>& r) {
  if (!r) return "error: " + r.error().full();
  if (!r->body) return "body error: " + r->body.error().full();
  return *r->body;
}

TEST_F(HttpClientTest, OneConnectionPerHostIsKeptAndReused) {
  HttpClient client;
  // The closure is a temporary of this whole expression, so it outlives the coroutine that uses
  // its captures. Called in a statement of its own before run, it would be gone by the time the
  // coroutine resumed.
  auto connections = run(20s, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    // 70000 bytes exceed the default read chunk of 65536, so reuse is also tested after a body
    // that one read cannot deliver.
    const std::vector<std::string> paths{"/hello", "/bytes/70000", "/hello", "/close", "/hello"};
    for (const auto& path : paths) {
      auto r = co_await client.get(base + path);
      // The header is a view into the response, so it is copied before r ends with this iteration.
      seen.push_back(r ? std::string(r->header("x-connection").value_or(std::string_view("?"))) : r.error().full());
    }
    co_return seen;
  }());
  // "Connection: close" ends the first connection; the next request opens the second.
  EXPECT_EQ(connections, (std::vector<std::string>{"1", "1", "1", "1", "2"}));
}

TEST_F(HttpClientTest, PostAndDeleteCarryTheirHeadersAndBody) {
  HttpClient client;
  auto replies = run(20s, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    HttpRequest post{.method = "POST", .url = base + "/echo", .headers = {{"Authorization", "Bearer x"}}, .body = "{\"a\":1}"};
    HttpRequest del{.method = "DELETE", .url = base + "/echo"};
    auto posted = co_await client.request(std::move(post));
    out.push_back(body_of(posted));
    auto deleted = co_await client.request(std::move(del));
    out.push_back(body_of(deleted));
    co_return out;
  }());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].starts_with("POST\n")) << replies[0];
  EXPECT_NE(replies[0].find("authorization: Bearer x\n"), std::string::npos) << replies[0];
  // The body {"a":1} is 7 bytes long; the test sets no Content-Length itself, so the client must
  // have added it.
  EXPECT_NE(replies[0].find("content-length: 7\n"), std::string::npos) << replies[0];
  EXPECT_TRUE(replies[0].ends_with("\n{\"a\":1}")) << replies[0];
  EXPECT_TRUE(replies[1].starts_with("DELETE\n")) << replies[1];
}

// A kept connection that fails is tried once more on a new one only when the request surely
// did not arrive: its writing failed, nothing came back. A request written in full may have
// been taken, and is not sent twice. The new try is the request renewed when it says how.
TEST_F(HttpClientTest, ADeadKeptConnectionIsTriedOnceMoreOnlyWhenTheRequestCannotHaveArrived) {
  // Larger than what the two sockets' buffers take: its writing meets the closed connection.
  const std::string large(16 << 20, 'b');
  struct Case {
    std::string name, path;
    // A pointer, so that the cases share the 16 MiB text instead of copying it; both strings are
    // declared before the table and outlive it.
    const std::string* body;
    std::function<Result<void>(HttpRequest&)> renew;
    std::string expected;  // the echoed "x-try" line, or the start of the error
  };
  const std::string small = "b";
  const std::vector<Case> cases = {
      {"written, then closed unanswered", "/drop", &small, nullptr, "error: error reading response"},
      {"closed before the body was read: the same again", "/unread", &large, nullptr, "x-try: 1"},
      {"closed before the body was read: renewed", "/unread", &large, [](HttpRequest& again) -> Result<void> {
         // Changes x-try from 1 to 2, so the echoed line shows whether the first request or the
         // renewed one was answered.
         again.headers = {{"x-try", "2"}};
         again.body = "short";
         return {};
       }, "x-try: 2"},
      {"a renewal that fails ends it", "/unread", &large, [](HttpRequest&) -> Result<void> { return fail("cannot sign"); },
       "error: cannot sign"},
  };
  for (const Case& c : cases) {
    // 33554432 bytes; under the default limit of 1048576 the echo of the 16777216 byte body would
    // come back as a body error. A new client for each case also keeps connections from passing
    // between cases.
    HttpClient client(HttpClientOptions{.body_limit = 2 * large.size()});  // the echo carries the body
    auto got = run(20s, [&]() -> Task<std::string> {
      // Leaves a kept connection behind, so the POST starts on a reused one; the second try exists
      // only for those.
      auto opened = co_await client.get(base + "/hello");
      if (!opened) co_return "opening: " + opened.error().full();
      HttpRequest drop{.method = "POST", .url = base + c.path, .headers = {{"x-try", "1"}}, .body = *c.body, .renew = c.renew};
      auto r = co_await client.request(std::move(drop));
      const std::string text = body_of(r);
      if (!r || !r->body) co_return text;
      const auto at = text.find("x-try: ");
      // Cuts out the one line: "x-try: 2\n..." gives "x-try: 2". Without a newline the length
      // becomes huge and substr stops at the end of the text.
      co_return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
    }());
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got.substr(0, 200);
  }
}

// A kept connection the server closed while it waited is not used: the request goes on a new
// connection at once.
TEST_F(HttpClientTest, AKeptConnectionClosedWhileIdleIsNotUsed) {
  HttpClient client;
  auto connections = run(20s, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto first = co_await client.get(base + "/hang-up");
    seen.push_back(first ? std::string(first->header("x-connection").value_or("?")) : first.error().full());
    const auto port = static_cast<std::uint16_t>(std::stoul(server.port));
    // The close must have reached this side before the next request; otherwise the outcome would
    // hang on timing.
    if (!co_await testing::wait_until([port] { return testing::peer_closed(port); }, 10s))
      co_return std::vector<std::string>{"the server's close never came"};
    // A one-byte body fits the socket buffer even when the peer is gone, so on the old connection
    // it would count as written and not be sent again. Seeing connection 2 therefore shows that
    // the old one was not tried.
    HttpRequest post{.method = "POST", .url = base + "/drop", .body = "b"};
    auto second = co_await client.request(std::move(post));
    seen.push_back(second ? std::string(second->header("x-connection").value_or("?")) : second.error().full());
    co_return seen;
  }());
  EXPECT_EQ(connections, (std::vector<std::string>{"1", "2"}));
}

TEST_F(HttpClientTest, BodiesAreBoundedAndAnErrorBodyIsCutNotRefused) {
  // The limit is inclusive: 1000 bytes pass and 1001 fail, while the 5000 bytes of the 503 reply
  // are cut to 100.
  HttpClient client(HttpClientOptions{.body_limit = 1000, .error_body_limit = 100});
  auto r = run(20s, [&]() -> Task<std::vector<Result<HttpResponse>>> {
    std::vector<Result<HttpResponse>> out;
    out.push_back(co_await client.get(base + "/bytes/1000"));
    out.push_back(co_await client.get(base + "/bytes/1001"));
    out.push_back(co_await client.get(base + "/status/503/5000"));
    // Must directly follow the cut reply: on a reused connection the 4900 unread bytes would be
    // taken for the start of this answer.
    out.push_back(co_await client.get(base + "/hello"));
    co_return out;
  }());
  EXPECT_EQ(body_of(r[0]).size(), 1000u);
  EXPECT_EQ(body_of(r[1]), "body error: response body larger than 1000 bytes");
  ASSERT_TRUE(r[2]);
  EXPECT_EQ(r[2]->status, 503);
  EXPECT_EQ(body_of(r[2]), std::string(100, 'e'));
  // A cut body leaves its connection unusable; the next request gets a new one.
  EXPECT_EQ(body_of(r[3]), "hello");
}

TEST_F(HttpClientTest, TimeLimitsEndSilentAndTricklingServers) {
  // Each client leaves one limit to fire: here silence of 500 ms with no limit on the whole
  // request, below a total of 1 s that ends well before the 5 s read limit.
  HttpClient per_read(HttpClientOptions{.read_limit = 500ms, .request_limit = 0ms});
  HttpClient whole(HttpClientOptions{.read_limit = 5s, .request_limit = 1s});
  auto r = run(30s, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto silent = co_await per_read.get(base + "/silent");
    out.push_back(body_of(silent));
    auto trickle = co_await whole.get(base + "/trickle/50");
    out.push_back(body_of(trickle));
    // The trickle keeps each read within 500 ms, so only the download's own limit can end it.
    DownloadOptions slow{.whole_limit = 1s};
    auto d = co_await per_read.download(base + "/trickle/50", slow);
    out.push_back(d ? "downloaded" : d.error().full());
    co_return out;
  }());
  EXPECT_EQ(r[0], "error: error reading response: no data for 500 ms");
  EXPECT_EQ(r[1], "body error: error reading response body: request timed out after 1 s");
  EXPECT_EQ(r[2], "error reading response body: download took longer than 1 s");
}

TEST_F(HttpClientTest, DownloadsStreamToAFileWithinTheirLimit) {
  testing::TempDir temp;
  const fs::path dir = temp.path();
  HttpClient client;
  std::size_t largest_chunk = 0;
  auto r = run(30s, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto text = [](const Result<DownloadResult>& d) {
      return d ? "ok " + std::to_string(d->bytes) : d.error().full();
    };
    DownloadOptions whole{.file = dir / "a", .on_chunk = [&](std::string_view c) -> Result<void> {
                            largest_chunk = std::max(largest_chunk, c.size());
                            return {};
                          }, .max_bytes = 3'000'000};
    auto first = co_await client.download(base + "/bytes/3000000", whole);
    out.push_back(text(first));
    // Together with the first download this brackets the limit: 3000000 bytes are accepted and
    // 3000001 refused.
    DownloadOptions b{.file = dir / "b", .max_bytes = 3'000'000}, c{.file = dir / "c"}, d{.file = dir / "d"};
    auto rb = co_await client.download(base + "/bytes/3000001", std::move(b));
    out.push_back(text(rb));
    auto rc = co_await client.download(base + "/short/1000", std::move(c));
    out.push_back(text(rc));
    auto rd = co_await client.download(base + "/status/404/10", std::move(d));
    out.push_back(text(rd));
    // The callback's error text becomes the download's error unchanged.
    DownloadOptions refusing{.file = dir / "e", .on_chunk = [](std::string_view) -> Result<void> { return fail("no thanks"); }};
    auto re = co_await client.download(base + "/bytes/10", refusing);
    out.push_back(text(re));
    co_return out;
  }());
  EXPECT_EQ(r[0], "ok 3000000");
  EXPECT_EQ(fs::file_size(dir / "a"), 3'000'000u);
  EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_LE(largest_chunk, 64u * 1024);
  EXPECT_EQ(r[1], "body larger than 3000000 bytes");
  EXPECT_TRUE(r[2].starts_with("error reading response body: ")) << r[2];
  EXPECT_EQ(r[3], "HTTP status 404");
  EXPECT_EQ(r[4], "no thanks");
  // Whatever ended the download (limit, short body, status or callback), no partial file may
  // remain.
  for (const char* gone : {"b", "c", "d", "e"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
}

TEST(HttpsClientTest, TrustsOnlyItsAnchorsAndChecksTheHostName) {
  testing::TempDir temp;
  const fs::path dir = temp.path();
  ASSERT_EQ(std::system(("python3 " + std::string(YW_FAKES) + "/tls_ca.py " + dir.string()).c_str()), 0);
  Server tls({"python3", kServer, (dir / "cert.pem").string(), (dir / "key.pem").string()});
  auto anchors = HttpsTlsConfig::from_ca_file(dir / "ca.pem");
  ASSERT_TRUE(anchors) << anchors.error().full();
  // SSL_CERT_FILE moves the system store, as it does for every OpenSSL program.
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  // The variable is unset again before any handshake, so the second request succeeds only if this
  // call has already picked up the file.
  auto system = HttpsTlsConfig::system_roots();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(system) << system.error().full();
  auto other = HttpsTlsConfig::from_ca_file("/etc/ssl/certs/ca-certificates.crt");
  // The asserts above make the first two dereferences valid; the third result is not asserted and
  // is tested here instead.
  HttpClient trusted({.tls = *anchors}), via_env({.tls = *system}), stranger({.tls = other ? *other : nullptr});
  auto r = run(30s, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await trusted.get("https://localhost:" + tls.port + "/hello");
    out.push_back(body_of(a));
    // Uses the address where the first request used the name, so the certificate has to match
    // both.
    auto b = co_await via_env.get("https://127.0.0.1:" + tls.port + "/hello");
    out.push_back(body_of(b));
    auto c = co_await stranger.get("https://localhost:" + tls.port + "/hello");
    out.push_back(body_of(c));
    co_return out;
  }());
  EXPECT_EQ(r[0], "hello");
  EXPECT_EQ(r[1], "hello");
  EXPECT_TRUE(r[2].starts_with("error: tls handshake failed: ")) << r[2];
}

}  // namespace
}  // namespace yw
