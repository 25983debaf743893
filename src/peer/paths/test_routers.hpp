// test_routers.hpp: for the hole-punching tests and benchmark: two homes, each behind a
// router namespace of its own (masquerade, masquerade with random ports per destination, or
// plain routing), joined by an "internet" namespace where the test relay runs. Every link is
// made inside the namespaces, never in the machine's own. Needs root. YW_TEST_RELAY must be
// defined by the includer.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/test_child.hpp"
#include "peer/paths/ns_loop.hpp"
#include "peer/endpoint.hpp"
#include "peer/internal/testing.hpp"
#include "peer/paths/path_layer.hpp"

namespace yw::peer::test::routers {

enum class Nat { kPortRestricted, kSymmetric, kNone };
inline const char* nat_name(Nat n) {
  switch (n) {
    case Nat::kPortRestricted: return "port-restricted";
    case Nat::kSymmetric: return "symmetric";
    case Nat::kNone: return "none";
  }
  return "?";
}

using test::sh;

// net: 10.253.1.1 towards router A (10.253.1.2), 10.253.2.1 towards router B (10.253.2.2);
// home A 10.253.11.0/24 and home B 10.253.12.0/24, the hosts at .2. The relay is at 10.253.1.1.
struct World {
  std::string net, router[2], home[2];
  Nat kinds[2];
  static constexpr const char* kRelayIp = "10.253.1.1";

  World(Nat a, Nat b) : kinds{a, b} {
    static std::atomic<int> counter{0};
    std::string id = "ywp-" + std::to_string(::getpid() % 100000) + "-" + std::to_string(counter++);
    net = id + "-net";
    for (int i = 0; i < 2; ++i) {
      router[i] = id + "-r" + std::to_string(i);
      home[i] = id + "-h" + std::to_string(i);
    }
    try {
      build();
    } catch (...) {
      remove();
      throw;
    }
  }
  ~World() { remove(); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  static std::string in(const std::string& ns) { return "ip netns exec " + ns + " "; }
  std::string side(int i) const { return std::to_string(i + 1); }

  void build() {
    sh("ip netns add " + net);
    for (int i = 0; i < 2; ++i) sh("ip netns add " + router[i]), sh("ip netns add " + home[i]);
    sh("ip -n " + net + " link set lo up");
    sh(in(net) + "sysctl -w net.ipv4.ip_forward=1");
    for (int i = 0; i < 2; ++i) {
      const std::string s = side(i), r = router[i], h = home[i];
      sh("ip -n " + net + " link add up" + s + " type veth peer name wan netns " + r);
      sh("ip -n " + r + " link add lan type veth peer name eth netns " + h);
      sh("ip -n " + net + " addr add 10.253." + s + ".1/24 dev up" + s);
      sh("ip -n " + net + " link set up" + s + " up");
      sh("ip -n " + net + " route add 10.253.1" + s + ".0/24 via 10.253." + s + ".2");
      for (auto dev : {"lo", "wan", "lan"}) sh("ip -n " + r + " link set " + dev + " up");
      sh("ip -n " + r + " addr add 10.253." + s + ".2/24 dev wan");
      sh("ip -n " + r + " addr add 10.253.1" + s + ".1/24 dev lan");
      sh("ip -n " + r + " route add default via 10.253." + s + ".1");
      sh(in(r) + "sysctl -w net.ipv4.ip_forward=1");
      for (auto dev : {"lo", "eth"}) sh("ip -n " + h + " link set " + dev + " up");
      sh("ip -n " + h + " addr add 10.253.1" + s + ".2/24 dev eth");
      sh("ip -n " + h + " route add default via 10.253.1" + s + ".1");
      if (kinds[i] == Nat::kNone) continue;
      // Masquerade outside, and a firewall that drops what nobody inside asked for: without
      // it an early probe from outside would make a connection to the router itself and move
      // the next mapping to another port.
      sh(in(r) + "nft add table ip nat");
      sh(in(r) + "nft 'add chain ip nat post { type nat hook postrouting priority srcnat; }'");
      sh(in(r) + "nft add rule ip nat post oifname wan masquerade" + (kinds[i] == Nat::kSymmetric ? " fully-random" : ""));
      sh(in(r) + "nft add table inet fw");
      for (auto hook : {"input", "forward"}) {
        sh(in(r) + "nft 'add chain inet fw " + hook + " { type filter hook " + hook + " priority filter; policy accept; }'");
        sh(in(r) + "nft add rule inet fw " + hook + " iifname wan ct state established,related accept");
        sh(in(r) + "nft add rule inet fw " + hook + " iifname wan drop");
      }
    }
  }

  // Cuts (or mends) everything between the two homes at router A; the relay stays reachable.
  void block_direct(bool on) {
    if (on) {
      sh(in(router[0]) + "nft add table inet cut");
      sh(in(router[0]) + "nft 'add chain inet cut forward { type filter hook forward priority -10; policy accept; }'");
      for (auto dir : {"saddr", "daddr"})
        for (auto net_b : {"10.253.2.0/24", "10.253.12.0/24"})
          sh(in(router[0]) + "nft add rule inet cut forward ip " + dir + " " + net_b + " drop");
    } else {
      sh(in(router[0]) + "nft delete table inet cut");
    }
  }

  void remove() {
    std::vector<std::string> all{net};
    for (int i = 0; i < 2; ++i) all.push_back(router[i]), all.push_back(home[i]);
    for (auto& ns : all) std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  }
};

// The test relay inside the internet namespace, with its discovery port.
struct Relay {
  std::unique_ptr<yw::testing::Child> child;
  std::uint16_t port = 0, discovery = 0;
  explicit Relay(const World& w) {
    child = std::make_unique<yw::testing::Child>(std::vector<std::string>{
        "ip", "netns", "exec", w.net, YW_TEST_RELAY, "--port", "0", "--bind", World::kRelayIp, "--discovery", "0"});
    port = read_port("listening ");
    discovery = read_port("discovery ");
  }
  std::uint16_t read_port(const std::string& word) {
    auto line = child->read_line();
    if (!line.starts_with(word)) throw std::runtime_error("test relay: " + line);
    return static_cast<std::uint16_t>(std::stoi(line.substr(word.size())));
  }
  RelayUrl url() const { return *RelayUrl::parse("http://" + std::string(World::kRelayIp) + ":" + std::to_string(port) + "/"); }
  RelayConfig config() const { return RelayConfig{url(), RelayQuicConfig{discovery}, std::nullopt}; }
};

using test::NsLoop;

inline Builder home_builder(const Relay& relay, const std::string& alpn) {
  IpConfig v4{*netmon::IpAddr::parse("0.0.0.0"), 0, 0, 0, true, false};
  return Builder()
      .default_crypto_provider()
      .transports({v4, RelayMap::from({relay.config()})})
      .alpns({alpn})
      .port_mapping_off(true);
}

// Reachable as a home's peers would be: a home relay, and the public address discovery found.
inline bool ready(const Endpoint& e) {
  if (!e.addr().first_relay()) return false;
  for (auto& d : internal::path_layer_of(e)->direct_addrs())
    if (d.typ == DirectAddrType::kQad) return true;
  return false;
}

// The selected path of a connection's watcher: 'd'irect, 'r'elay or '-' (none yet).
inline char path_kind(const Connection& c) {
  auto snap = c.paths().current();
  auto* p = snap.selected_path();
  if (!p) return '-';
  return p->is_ip() ? 'd' : (p->is_relay() ? 'r' : '?');
}

}  // namespace yw::peer::test::routers

namespace yw::peer::test::routers {

// Binds an endpoint in a home and waits until it is reachable as its peers would see it.
// (An optional: the loop's future needs a value it can make empty.)
inline Task<std::optional<Endpoint>> bind_home(Builder builder) {
  auto bound = co_await Endpoint::bind(std::move(builder));
  if (!bound) throw std::runtime_error(bound.error().alternate());
  Endpoint e = std::move(*bound);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready(e)) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no home relay or discovered address");
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  co_return e;
}


// A client in home A and a server in home B, each on a loop inside its home.
struct Homes {
  NsLoop a, b;
  std::optional<Endpoint> client, server;
  Homes(const World& w, const Relay& relay, const std::string& alpn) : a(w.home[0]), b(w.home[1]) {
    auto s = b.start(bind_home(home_builder(relay, alpn)));
    auto c = a.start(bind_home(home_builder(relay, alpn)));
    server = s.get();
    client = c.get();
    if (!server || !client) throw std::runtime_error("no endpoint");
  }
  ~Homes() { test::close_on_loops(a, client, b, server); }
};

inline std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

// Until the client connection's selected path is direct, at most `limit`; the time it took.
inline Task<std::optional<std::chrono::nanoseconds>> until_direct(Connection c, std::chrono::milliseconds limit) {
  auto start = now();
  while (path_kind(c) != 'd') {
    if (now() - start > limit) co_return std::nullopt;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  co_return now() - start;
}

}  // namespace yw::peer::test::routers
