// phone_support.hpp: what the end-to-end tests of the phone link share: a coroutine run to its
// end on the test's own context, the UDP ports the service bound, the computer's key, and a
// paired test phone connected to the running service.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <stdexcept>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/encoding.hpp"
#include "p2p/test_support.hpp"
#include "peer/tls/identity.hpp"
#include "phone.hpp"
#include "service.hpp"

namespace yw::e2e {

// Runs `task` on `io` until it ends; past `limit` the test fails and the process ends.
template <class T>
T run(boost::asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return p2p::testing::run(io, std::move(task), limit, std::chrono::milliseconds(0));
}

// The UDP ports the process has bound, from its descriptors and /proc/net/udp.
inline std::vector<std::uint16_t> udp_ports(pid_t pid) {
  namespace fs = std::filesystem;
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> ports;
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (inodes.contains(inode))
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return ports;
}

// The computer's endpoint key, as the service stored it; none when it is not there yet.
inline std::optional<peer::SecretKey> computer_key(Database& db) {
  auto stored = db.column("SELECT value FROM settings WHERE key = 'p2p.secret_key'");
  if (stored.size() != 1) return std::nullopt;
  auto seed = encoding::hex_decode(stored[0]);
  if (!seed || seed->size() != 32) return std::nullopt;
  return peer::SecretKey::from_seed(std::span<const std::uint8_t, 32>(seed->data(), 32));
}

// Dials the service as a paired phone on each UDP port it has bound until one answers, rounds
// of them until `limit`: on a loaded machine a first handshake can outlast its time limit.
inline bool connect_to_service(boost::asio::io_context& io, fakes::TestPhone& phone, pid_t service,
                               const peer::PublicKey& computer, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (std::uint16_t udp : udp_ports(service)) {
      peer::EndpointAddress address{computer, {}};
      address.addrs.emplace_back(netmon::SocketAddr{netmon::IpAddr::v4(127, 0, 0, 1), udp});
      if (run(io, phone.connect_and_prove(address))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A test phone on loopback, stored as a paired android phone with `role` in the running
// service's store, then connected and proven; none when the key is missing or no port answered.
inline std::unique_ptr<fakes::TestPhone> paired_phone(boost::asio::io_context& io, Database& db, pid_t service,
                                                      std::string_view role) {
  const auto computer = computer_key(db);
  if (!computer) return nullptr;
  auto phone = run(io, fakes::TestPhone::bind(netmon::IpAddr::v4(127, 0, 0, 1)));
  db.exec("INSERT INTO devices(id, name, platform, paired_at, role) VALUES('" + phone->device_id() +
          "', 'phone', 'android', 100, '" + std::string(role) + "')");
  if (!connect_to_service(io, *phone, service, computer->public_key())) return nullptr;
  return phone;
}

// Waits for the service started in `folder` to answer, then pairs a test phone with `role` and
// connects it; none when the service never answered or no port took the phone.
inline std::unique_ptr<fakes::TestPhone> phone_of_service(boost::asio::io_context& io, const ServiceFolder& folder,
                                                          const Daemon& service, std::string_view role) {
  if (http_get(folder.port, "/api/health", std::chrono::seconds(30)).status != 200) return nullptr;
  Database db(folder.data / "yarro-wells.db");
  return paired_phone(io, db, service.pid(), role);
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
          sh("ip netns exec " + name_ + " ip link set lo up") == 0;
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

}  // namespace yw::e2e
