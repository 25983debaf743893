// phone_support.hpp: what the end-to-end tests of the phone link share: a coroutine run to its
// end on the test's own context, a network namespace for the phones, and a test phone paired
// with the running service as the app pairs, under the role the owner gives it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "core/asio_fwd.hpp"
#include "json/value.hpp"
#include "p2p/test_support.hpp"
#include "phone.hpp"
#include "service.hpp"
#include "ws_pipe.hpp"

namespace yw::e2e {

// Runs `task` on `io` until it ends; past `limit` the test fails and the process ends.
template <class T>
T run(boost::asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return p2p::testing::run(io, std::move(task), limit, std::chrono::milliseconds(0));
}

// A namespace for the phone, joined to ours by a veth pair on a private /30.
class PhoneNamespace {
 public:
  PhoneNamespace() {
    // A test process may make one after another: a namespace still held by a closing socket
    // must not stand in the next one's way.
    static int made = 0;
    const int nth = made++ % 10;
    const std::string id = std::to_string(::getpid()) + "n" + std::to_string(nth);
    // One of the 16,384 /30s of 10.231.0.0/16 by pid: test processes running at once rarely meet.
    const int slot = static_cast<int>((::getpid() * 10 + nth) % 16384);
    const auto address = [slot](int host) {
      return "10.231." + std::to_string(slot / 64) + "." + std::to_string(slot % 64 * 4 + host);
    };
    name_ = "ywpair" + id;
    host_ip_ = address(1);
    const std::string outer = "ywp" + id + "h", inner = "ywp" + id + "p";
    ok_ = sh("ip netns add " + name_) == 0 && sh("ip link add " + outer + " type veth peer name " + inner) == 0 &&
          sh("ip link set " + inner + " netns " + name_) == 0 && sh("ip addr add " + host_ip_ + "/30 dev " + outer) == 0 &&
          sh("ip link set " + outer + " up") == 0 &&
          sh("ip netns exec " + name_ + " ip addr add " + address(2) + "/30 dev " + inner) == 0 &&
          sh("ip netns exec " + name_ + " ip link set " + inner + " up") == 0 &&
          sh("ip netns exec " + name_ + " ip link set lo up") == 0 &&
          // The phone's router: through it every address of the computer is reachable, not only
          // the one on the phone's own network.
          sh("ip netns exec " + name_ + " ip route add default via " + host_ip_) == 0;
  }
  ~PhoneNamespace() { sh("ip netns del " + name_); }  // takes the veth pair with it
  bool ok() const { return ok_; }
  const std::string& host_ip() const { return host_ip_; }

  // Runs `task` on the phones' context with this thread inside the namespace. Everything a
  // phone does happens in such a run: its sockets, a rebind after a link change, its reading
  // of the links, so it lives in the namespace and never sees the host's links.
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    Inside here(name_);
    return e2e::run(io_, std::move(task), limit);
  }

 private:
  class Inside {
   public:
    explicit Inside(const std::string& name)
        : home_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)),
          there_(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC)) {
      if (home_ < 0 || there_ < 0 || ::setns(there_, CLONE_NEWNET) != 0) {
        close_both();
        throw std::runtime_error("cannot enter the namespace");
      }
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    ~Inside() {
      if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
      close_both();
    }

   private:
    void close_both() {
      if (home_ >= 0) ::close(home_);
      if (there_ >= 0) ::close(there_);
    }
    int home_, there_;
  };

  boost::asio::io_context io_;
 private:
  std::string name_, host_ip_;
  bool ok_ = false;
};

// How the computer closed a phone's connection: "code reason".
inline std::string close_text(const peer::quic::CloseReason& reason) {
  return std::to_string(reason.code) + " " + reason.reason;
}

// A test whose phones live in a network namespace needs root to make it; it never skips
// silently.
#define YW_PHONES_NEED_ROOT()                                                     \
  do {                                                                            \
    if (::geteuid() != 0) {                                                       \
      if (::getenv("CI")) FAIL() << "the phones' network namespace needs root";   \
      GTEST_SKIP() << "NOT RUN: the phones' network namespace needs root";        \
    }                                                                             \
  } while (false)

// The owner's browser: one request to the panel's API with the session cookie.
inline Reply owner_request(std::uint16_t port, const std::string& token, std::string_view method,
                           std::string_view path, std::string_view body = "") {
  const std::string host = "localhost:" + std::to_string(port);
  return http_send(port, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
                             "\r\nOrigin: http://" + host + "\r\nCookie: yw_session=" + token +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + std::string(body));
}

class FakePushGateway;

// A test phone paired with the running service as the app pairs: from a network namespace of
// its own it knows the computer only from the offer's link, and the owner confirms it. Its
// requests then go over its link, as the app's do.
class LinkedPhone {
 public:
  LinkedPhone(PhoneNamespace& ns, fakes::PairingLink link, std::unique_ptr<fakes::TestPhone> phone, std::string hello)
      : ns_(ns), link_(std::move(link)), phone_(std::move(phone)), hello_text_(std::move(hello)),
        hello_(json::parse(hello_text_).value_or(json::Value())) {}
  LinkedPhone(const LinkedPhone&) = delete;
  LinkedPhone& operator=(const LinkedPhone&) = delete;
  ~LinkedPhone() { ns_.run(phone_->close()); }

  std::string device_id() const { return phone_->device_id(); }
  // The link the phone paired from: the computer's id and the addresses it reaches.
  const fakes::PairingLink& link() const { return link_; }
  // The service's hello event, as the phone read it.
  const json::Value& hello() const { return hello_; }
  const std::string& hello_text() const { return hello_text_; }
  // The phone itself, for what a test does on its connection; each step goes through `run`.
  fakes::TestPhone& phone() { return *phone_; }
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return ns_.run(std::move(task), limit);
  }

  // One request; the answer frame (null when none came).
  json::Value call(const std::string& method, const std::string& params) {
    const std::string id = std::to_string(++next_id_);
    EXPECT_TRUE(run(phone_->send_text(R"({"id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}")));
    auto frame = run(phone_->read_until(R"("id":)" + id + ","));
    if (!frame) return {};
    return json::parse(*frame).value_or(json::Value());
  }

  // The same phone (its key) connects again from a fresh endpoint, to the computer as `link`
  // tells (none: the link it paired from), and reads the hello. False when it could not (the
  // test fails then).
  bool reconnect(std::optional<fakes::PairingLink> link = std::nullopt) {
    if (link) link_ = std::move(*link);
    run(phone_->close());
    phone_ = run(fakes::TestPhone::bind(netmon::IpAddr::v4(0, 0, 0, 0), phone_->key()));
    if (auto proven = run(phone_->connect_and_prove(link_.computer)); !proven) {
      ADD_FAILURE() << "reconnecting: " << proven.error().full();
      return false;
    }
    auto hello = run(phone_->read_until(R"("type":"hello")"));
    if (!hello) {
      ADD_FAILURE() << "no hello after reconnecting: " << hello.error().full();
      return false;
    }
    hello_text_ = *hello;
    hello_ = json::parse(hello_text_).value_or(json::Value());
    return true;
  }

  // Registers for push as the app does (push_gateway.hpp).
  std::string register_push(FakePushGateway& gateway, const std::string& apns, const std::string& env = "sandbox");
  // The content key of the last registration.
  const std::string& content_key() const { return content_key_; }

 private:
  PhoneNamespace& ns_;
  fakes::PairingLink link_;
  std::unique_ptr<fakes::TestPhone> phone_;
  std::string hello_text_;
  json::Value hello_;
  std::string content_key_;
  int next_id_ = 0;
};

// A fresh link from the owner's offer once it carries an address of the computer: a fresh
// endpoint may not know its addresses yet, so the owner renews the offer until it does, as the
// devices page does. None when it never did (the test fails then). The link carries the two
// lowest of the computer's private addresses; the run has a network of its own
// (`own_network.cpp`), so they are this run's, which the phone reaches through its router.
inline std::optional<fakes::PairingLink> reachable_link(PhoneNamespace& ns, std::uint16_t port, const std::string& owner) {
  std::optional<fakes::PairingLink> link;
  const auto reachable = [&] {
    return std::ranges::any_of(link->computer.addrs,
                               [](const auto& transport) { return std::holds_alternative<netmon::SocketAddr>(transport); });
  };
  for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    auto offer = json::parse(owner_request(port, owner, "POST", "/api/pair/offer").body);
    if (!offer) continue;
    auto read = fakes::read_pairing_link(text_at(*offer, {"uri"}));
    if (!read) {
      ADD_FAILURE() << read.error().full();
      return std::nullopt;
    }
    link = std::move(*read);
    if (reachable()) return link;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ADD_FAILURE() << "the link never carried an address of the computer (the phone's network: " << ns.host_ip() << ")";
  return std::nullopt;
}

// Pairs a new phone of `platform` with the service on `port` as `LinkedPhone` tells; the owner
// is logged in with `owner` and, when `role` is not the "full" that pairing gives, sets it over
// the panel's WebSocket, after which the phone connects again under it. None when a step
// failed (the test fails then). An iPhone paired now must sign what needs the owner's approval;
// an Android phone without a key need not.
inline std::unique_ptr<LinkedPhone> pair_with_service(PhoneNamespace& ns, std::uint16_t port, const std::string& owner,
                                                      std::string_view role = "full",
                                                      std::string_view platform = "ios") {
  auto link = reachable_link(ns, port, owner);
  if (!link) return nullptr;
  auto phone = ns.run(fakes::TestPhone::bind(netmon::IpAddr::v4(0, 0, 0, 0)));
  auto pending = ns.run(phone->pair(link->computer, {.code = link->code, .platform = std::string(platform)}));
  if (!pending || !std::holds_alternative<protocol::hello::Pending>(*pending)) {
    ADD_FAILURE() << (pending ? json::to_text(*pending) : pending.error().full());
    return nullptr;
  }
  auto waiting = json::parse(owner_request(port, owner, "GET", "/api/pair/pending").body);
  const std::string confirm = R"({"id":")" + (waiting ? text_at(*waiting, {"id"}) : "") + R"("})";
  if (const Reply confirmed = owner_request(port, owner, "POST", "/api/pair/confirm", confirm); confirmed.status != 204) {
    ADD_FAILURE() << "confirming: " << confirmed.status << " " << confirmed.body;
    return nullptr;
  }
  auto accepted = ns.run(phone->next_reply());
  if (!accepted || !std::holds_alternative<protocol::hello::Accepted>(*accepted) || !ns.run(phone->prove())) {
    ADD_FAILURE() << "the phone was not accepted";
    return nullptr;
  }
  auto hello = ns.run(phone->read_until(R"("type":"hello")"));
  if (!hello) {
    ADD_FAILURE() << "no hello: " << hello.error().full();
    return nullptr;
  }
  auto linked = std::make_unique<LinkedPhone>(ns, std::move(*link), std::move(phone), std::move(*hello));
  if (role == "full") return linked;
  auto ws = connect_ws(port, owner);
  const json::Value set = ws->call("devices.set_role", json::Value(obj({{"id", json::Value(linked->device_id())},
                                                                       {"role", json::Value(std::string(role))}})));
  if (text_at(set, {"kind"}) != "response") {
    ADD_FAILURE() << "setting the role: " << json::to_text(set);
    return nullptr;
  }
  // The phone comes back under its new role, as the app does when its connection ends so.
  if (const auto reason = linked->run(linked->phone().closed()); reason.reason != "device access changed") {
    ADD_FAILURE() << "closed with " << reason.code << " " << reason.reason;
    return nullptr;
  }
  if (!linked->reconnect()) return nullptr;
  return linked;
}

}  // namespace yw::e2e
