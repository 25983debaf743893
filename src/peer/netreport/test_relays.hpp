// test_relays.hpp: for the network report tests: the test relay as a child with its discovery
// and portal ports, and a client over a set of them.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "peer/netreport/qad.hpp"
#include "peer/netreport/report.hpp"
#include "peer/test_support.hpp"

namespace yw::peer::netreport::test {

using peer::test::Child;

struct Relay {
  std::unique_ptr<Child> child;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0, discovery = 0, portal = 0;

  // `prefix` runs the relay inside something (ip netns exec NAME).
  explicit Relay(std::vector<std::string> args = {}, std::vector<std::string> prefix = {}, std::string bind = "127.0.0.1")
      : host(bind) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {YW_TEST_RELAY, "--port", "0", "--bind", bind, "--discovery", "0", "--portal-port", "0"});
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<Child>(argv);
    port = read_port("listening ");
    discovery = read_port("discovery ");
    portal = read_port("portal ");
  }
  std::uint16_t read_port(const std::string& word) {
    auto line = child->read_line();
    if (!line.starts_with(word)) throw std::runtime_error("test relay: " + line);
    return static_cast<std::uint16_t>(std::stoi(line.substr(word.size())));
  }
  std::string url() const { return "http://" + host + ":" + std::to_string(port) + "/"; }
  RelayConfig config(std::optional<std::uint16_t> discovery_port = std::nullopt) const {
    return RelayConfig{*RelayUrl::parse(url()), RelayQuicConfig{discovery_port.value_or(discovery)}, std::nullopt};
  }
};

inline Timings short_timings(std::uint16_t portal_port = 80) {
  Timings t;
  t.generator_limit = std::chrono::milliseconds(4000);
  t.probe_limit = std::chrono::milliseconds(2500);
  t.portal_delay = std::chrono::milliseconds(50);
  t.portal_limit = std::chrono::milliseconds(1500);
  t.portal_port = portal_port;
  return t;
}

// The test's own steady clock, moved by hand.
struct TestClock {
  std::shared_ptr<Clock::time_point> at = std::make_shared<Clock::time_point>(Clock::now());
  std::function<Clock::time_point()> fn() const {
    return [at = at] { return *at; };
  }
  void advance(std::chrono::seconds s) const { *at += s; }
};

}  // namespace yw::peer::netreport::test
