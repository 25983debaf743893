// test_support.hpp: what the peer tests share: helper servers run as child processes, a
// bounded run of a coroutine, and files in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/test_child.hpp"
#include "core/test_support.hpp"
#include "netmon/ip_addr.hpp"
#include "peer/dns_resolver.hpp"
#include "peer/endpoint.hpp"

extern char** environ;

namespace yw::peer::test {

// What the tests' endpoints speak, and the zone their own DNS server answers for.
inline const std::string kAlpn = "yarrowells/1";
inline constexpr std::string_view kOrigin = "dns.test.";

// Network namespace tests need root: without it they fail in CI and say so loudly elsewhere.
inline bool may_run_namespace_tests() {
  if (::geteuid() == 0) return true;
  if (std::getenv("CI") != nullptr) {
    ADD_FAILURE() << "network namespace tests need root";
    return false;
  }
  std::fprintf(stderr, "SKIPPED LOUDLY: the network namespace tests need root\n");
  return false;
}

// For detached tasks whose end the test sees otherwise.
inline void ignore_end(std::exception_ptr) {}

inline Task<void> sleep_ms(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Until `done` holds, asking again every 20 ms; false once `limit` has passed.
inline Task<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_ms(20);
  }
  co_return true;
}

inline Task<Endpoint> bind_or_throw(Builder b) {
  auto e = co_await Endpoint::bind(std::move(b));
  if (!e) throw std::runtime_error(e.error().alternate());
  co_return std::move(*e);
}

// The endpoint's id with the addresses its sockets are bound to.
inline EndpointAddress address_of(const Endpoint& e) {
  EndpointAddress a{e.id(), {}};
  for (auto& s : e.bound_sockets()) a.addrs.emplace_back(s);
  return a;
}

// The next connection `b` accepts, or why there is none.
inline Task<std::expected<Connection, std::string>> accept_one(Endpoint b) {
  auto incoming = co_await b.accept();
  if (!incoming) co_return std::unexpected(std::string("endpoint closed"));
  auto connecting = incoming->accept();
  if (!connecting) co_return std::unexpected(connecting.error().to_string());
  auto c = co_await connecting->finish();
  if (!c) co_return std::unexpected(c.error().to_string());
  co_return *c;
}

// Echoes every bidirectional stream of `c` back (each up to 64 MiB) until the connection ends.
inline Task<void> echo_streams(Connection c) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    auto data = co_await s->second.read_to_end(64 << 20);
    if (!data || !co_await s->first.write_all(*data)) co_return;
    (void)co_await s->first.finish();
  }
}

inline std::filesystem::path testdata(std::string_view name) { return std::filesystem::path(YW_PEER_TESTDATA) / name; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path);
  out << text;
}

inline std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

using yw::testing::TempDir;

using yw::testing::Child;

// Runs `task` on `io` to its end, failing the test when it takes longer than `limit`.
template <class T>
T run_within(boost::asio::io_context& io, std::chrono::milliseconds limit, boost::asio::awaitable<T, boost::asio::any_io_executor> task) {
  std::optional<T> result = yw::testing::run_within(io, limit, std::move(task));
  if (!result) throw std::runtime_error("timed out");
  // Let dropped work unwind: a coroutine still suspended when the loop goes away is leaked.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  return std::move(*result);
}

// The test DNS server on 127.0.0.1, answering from a zone of JSON text.
struct DnsServer {
  TempDir dir;
  std::unique_ptr<Child> child;
  std::uint16_t port = 0;

  explicit DnsServer(const std::string& zone_json, int drop = 0) {
    write_file(dir / "zone.json", zone_json);
    child = std::make_unique<Child>(std::vector<std::string>{
        "python3", testdata("dns_server.py").string(), (dir / "zone.json").string(), (dir / "queries.log").string(),
        std::to_string(drop)});
    port = static_cast<std::uint16_t>(std::stoi(child->read_line()));
  }
  std::string queries() const { return read_file(dir / "queries.log"); }
  std::shared_ptr<const DnsResolver> resolver(std::chrono::milliseconds timeout = std::chrono::milliseconds(400)) const {
    netmon::SocketAddr server{*netmon::IpAddr::parse("127.0.0.1"), port};
    return std::make_shared<const DnsResolver>(DnsResolverOptions{{server}, timeout, 1});
  }
};

}  // namespace yw::peer::test
