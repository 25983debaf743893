// remote_actor.hpp: the remote actor's state and its constants, shared by the files that hold
// its parts: remote_actor.cpp (its loop, messages, addresses and connections), holepunch.cpp
// (probes and hole punching), path_selection.cpp (the selected path) and send_path.cpp (the
// datagram send path). remote_map.cpp keeps the map of actors. Internal to the path layer.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "peer/paths/remote_map.hpp"

namespace yw::peer {

namespace {
constexpr std::string_view kRemoteMapTarget = "yw_peer::socket::remote_map";
constexpr std::string_view kActorTarget = "yw_peer::socket::remote_map::remote_state";
constexpr std::string_view kSendTarget = "yw_peer::socket::transports";
constexpr std::string_view kRemoteEventTarget = "yw_peer::events::conn";
constexpr std::string_view kPathOpenTarget = "yw_peer::events::path::open";
constexpr std::string_view kPathSelectedTarget = "yw_peer::events::path::selected";
constexpr std::string_view kPathAbandonedTarget = "yw_peer::events::path::abandoned";
constexpr std::string_view kQntTarget = "yw_peer::events::qnt::init";
constexpr auto kSendTimeout = std::chrono::seconds(3);

// Probing. Each round pings every candidate in bursts (NATs need both sides to send at about
// the same time); rounds repeat, spaced out, while no direct path is open, and stop after a
// few until something new is learnt. Open paths are pinged every second and are lost after
// 3 s without an answer.
using namespace std::chrono_literals;
constexpr std::array<std::chrono::milliseconds, 4> kBursts{0ms, 100ms, 433ms, 1433ms};
constexpr auto kFirstRetry = std::chrono::seconds(5);
constexpr auto kLastRetry = std::chrono::seconds(60);
constexpr int kMaxRounds = 8;
constexpr auto kKeepalive = std::chrono::seconds(1);
constexpr auto kPathLost = std::chrono::seconds(3);
// A working direct path is left only for one that answered this often, this lately.
constexpr unsigned kProvenPongs = 3;
constexpr auto kProvenWithin = std::chrono::seconds(2);
constexpr std::size_t kRttSamples = 8;
constexpr std::size_t kMaxOutstanding = 128;
constexpr std::size_t kMaxProbeQueue = 64;
constexpr std::size_t kMaxProbeSends = 32;

// Inline: not every file that includes this uses each of them.
inline bool is_own(const std::vector<netmon::SocketAddr>& own, const netmon::SocketAddr& a) {
  return std::find(own.begin(), own.end(), a) != own.end();
}

inline bool is_loopback(const netmon::IpAddr& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 127;
  static const std::array<std::uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kOne;
}

inline bool is_link_local(const netmon::IpAddr& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

inline bool is_unspecified(const netmon::IpAddr& ip) {
  auto n = ip.is_v4() ? 4 : 16;
  return std::all_of(ip.bytes.begin(), ip.bytes.begin() + n, [](std::uint8_t b) { return b == 0; });
}

// An address worth telling a remote about, or taking from one: a loopback address names the
// sender's own host, a link-local one needs a scope the other side does not know.
inline bool is_candidate(const netmon::SocketAddr& a) {
  return a.port != 0 && !is_loopback(a.ip) && !is_link_local(a.ip) && !is_unspecified(a.ip);
}

inline bool is_direct(const transports::Addr& a) { return std::holds_alternative<transports::IpPath>(a); }
inline bool is_loopback_path(const transports::Addr& a) {
  auto* ip = std::get_if<transports::IpPath>(&a);
  return ip && is_loopback(ip->remote.ip);
}

inline std::string addrs_text(const std::vector<netmon::SocketAddr>& addrs) {
  std::string out = "{";
  for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? ", " : "") + addrs[i].to_string();
  return out + "}";
}
}  // namespace

// What the map and the send path share with one actor: its inbox and the closes it is told of.
struct RemoteMap::Core {
  explicit Core(EndpointId r) : remote(r) {}
  EndpointId remote;
  std::shared_ptr<RouteSlot> route;
  CancelToken cancel;
  std::mutex lock;
  std::deque<RemoteStateMessage> inbox;
  bool closed = false;
  std::vector<std::pair<std::uint64_t, std::string>> closed_conns;
  Watchable<std::uint64_t> wake{0};  // a message, a close or the cancel
  Watchable<std::uint64_t> room{0};  // a message was taken
  std::atomic<std::size_t> send_tasks{0};
  // Connections or resolve requests: an actor without them may give its place to another.
  std::atomic<bool> busy{false};
  // The loop's next deadline (idle or probing), watched by a task of its own so the loop's
  // wait needs no timer.
  Watchable<ActorClock::TimePoint> deadline{ActorClock::TimePoint::max()};
  std::atomic<bool> ended{false};
  struct ProbeIn {
    transports::Addr from;
    probe::Body body;
    ActorClock::TimePoint at;
  };
  std::deque<ProbeIn> probes;  // opened probes for the actor, bounded
  std::atomic<std::size_t> probe_sends{0};

  void bump() { wake.modify([](std::uint64_t& n) { ++n; }); }
  enum class Push { kOk, kFull, kClosed };
  Push push(RemoteStateMessage& m) {
    {
      std::lock_guard hold(lock);
      if (closed) return Push::kClosed;
      if (inbox.size() >= kInboxSize) return Push::kFull;
      inbox.push_back(std::move(m));
    }
    bump();
    return Push::kOk;
  }
  std::optional<RemoteStateMessage> pop() {
    std::optional<RemoteStateMessage> out;
    {
      std::lock_guard hold(lock);
      if (inbox.empty()) return std::nullopt;
      out = std::move(inbox.front());
      inbox.pop_front();
    }
    room.modify([](std::uint64_t& n) { ++n; });
    return out;
  }
  bool has_messages() {
    std::lock_guard hold(lock);
    return !inbox.empty();
  }
  bool push_probe(ProbeIn in) {
    {
      std::lock_guard hold(lock);
      if (closed || probes.size() >= kMaxProbeQueue) return false;
      probes.push_back(std::move(in));
    }
    bump();
    return true;
  }
  std::optional<ProbeIn> pop_probe() {
    std::lock_guard hold(lock);
    if (probes.empty()) return std::nullopt;
    auto out = std::move(probes.front());
    probes.pop_front();
    return out;
  }
  std::optional<std::pair<std::uint64_t, std::string>> pop_closed() {
    std::lock_guard hold(lock);
    if (closed_conns.empty()) return std::nullopt;
    auto out = std::move(closed_conns.front());
    closed_conns.erase(closed_conns.begin());
    return out;
  }
};

struct RemoteMap::Actor {
  using TimePoint = ActorClock::TimePoint;
  struct Conn {
    ConnectionHandle handle;
    PathData paths;
    std::optional<transports::Addr> shown;  // the path its watcher shows
    bool counted_direct = false;
  };
  // A path that answered a probe.
  struct Probed {
    transports::Addr addr;
    bool open = false;
    TimePoint last_pong{};
    std::optional<TimePoint> lost_at;
    unsigned pongs = 0;  // since it opened
    std::deque<std::chrono::nanoseconds> rtts;
    // The least of the latest samples: a loaded machine only ever adds to a round trip.
    std::optional<std::chrono::nanoseconds> rtt() const {
      if (rtts.empty()) return std::nullopt;
      return *std::min_element(rtts.begin(), rtts.end());
    }
  };
  struct Outstanding {
    probe::TxId tx;
    transports::Addr to;
    TimePoint sent;
    // When the ping was handed to its transport (0 while it waits): the pings of one round leave
    // one after another, and the wait behind the others is no part of a path's round trip.
    std::shared_ptr<std::atomic<TimePoint::rep>> handed;
  };
  // While the actor lives its remote's relay addresses, and the custom addresses it knows,
  // keep their mapped addresses: its connections and probes name them.
  Actor(std::shared_ptr<RemoteMap> m, std::shared_ptr<Core> c) : map(std::move(m)), core(std::move(c)), remote(core->remote) {
    config().mapped->users->hold_remote(remote);
  }
  ~Actor() {
    auto& users = *config().mapped->users;
    for (auto& a : held_custom) users.release_custom(a);
    users.release_remote(remote);
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  std::shared_ptr<RemoteMap> map;
  std::shared_ptr<Core> core;
  EndpointId remote;
  std::map<std::uint64_t, Conn> conns;
  std::vector<transports::Addr> known;
  std::optional<transports::Addr> selected;
  std::vector<std::shared_ptr<ReplySender<ResolveOutcome>>> waiting;
  bool lookup_running = false;
  bool warned_no_paths = false;
  bool dialled = false;  // asked for this remote's addresses: we dial it, not only it us

  // Probing.
  std::vector<Probed> probed;
  std::deque<Outstanding> outstanding;
  probe::ReplayWindow replay;
  std::optional<TimePoint> round_start;
  std::size_t burst = 0;
  std::optional<TimePoint> next_round;
  int rounds_without_direct = 0;
  std::optional<TimePoint> next_keepalive;
  std::vector<netmon::SocketAddr> told;  // our candidates as the last round carried them
  std::set<CustomAddr> held_custom;      // the custom addresses of `known`, held in the table

  void hold_known_custom();

  const RemoteMapConfig& config() const { return map->config_; }
  TimePoint now() const { return config().clock->now(); }

  Task<void> run(std::vector<RemoteStateMessage> initial);

  // Wakes the loop once its deadline has passed; ends with the actor.
  static Task<void> watch_deadline(std::shared_ptr<Core> core, std::shared_ptr<ActorClock> clock);

  void handle(RemoteStateMessage& m);

  bool is_kept(const transports::Addr& a) const;

  // Returns how many addresses were new.
  std::size_t add_addrs(const std::vector<transports::Addr>& addrs);

  bool reachable(const transports::Addr& a) const;

  std::optional<transports::Addr> transport_addr_of(const netmon::SocketAddr& from) const;

  // The path a client connection's packets last came in on, as the send path names it.
  std::optional<transports::Addr> answered_on() const;

  // A client connection's path is where its handshake was answered from.
  void select_answered();

  // Where a datagram goes while no path is selected: the newest known addresses, not our own.
  std::vector<transports::Addr> fan_out() const;

  // One path per remote, and only once a connection runs: nothing has proved an address
  // before, so an address that never answered cannot hold a later dial. Until then the send
  // path goes to the newest known addresses. With a connection, the first path is where its
  // handshake went; probes move it from there.
  void select_path();

  void show(Conn& c, const transports::Addr& path);

  void set_selected(std::optional<transports::Addr> next);

  // A server's watcher follows the source its client's packets come from.
  void follow_clients();

  // --- probing ---

  bool probing() const { return config().sealer && !conns.empty(); }
  bool has_client() const;

  Probed* find_probed(const transports::Addr& a);
  const Probed* find_probed(const transports::Addr& a) const { return const_cast<Actor*>(this)->find_probed(a); }
  bool has_open_direct() const;

  // Our direct addresses as a remote may use them: the first 8 that are candidates.
  std::vector<netmon::SocketAddr> own_candidates() const;

  // Where pings go: every known address we can send to, not our own.
  std::vector<transports::Addr> ping_targets() const;

  std::optional<TimePoint> next_probe_time() const;

  void on_probe_timer(TimePoint at);

  // `proven`: a direct path the first burst leaves out (a handshake has just taken it).
  void start_round(TimePoint at, std::string_view why, const std::optional<transports::Addr>& proven = std::nullopt);

  void run_burst(TimePoint at, const std::optional<transports::Addr>& skip = std::nullopt);

  void keepalive(TimePoint at);

  void send_ping(const transports::Addr& to, TimePoint at);

  void send_probe(const transports::Addr& to, const probe::Body& body, std::shared_ptr<std::atomic<TimePoint::rep>> handed = nullptr);

  // Addresses a remote named, and the source its ping came from (a NAT's mapping towards us).
  std::size_t learn(const std::vector<netmon::SocketAddr>& candidates, const transports::Addr& from);

  void handle_probe(Core::ProbeIn in);

  bool proven(const transports::Addr& a, TimePoint at) const;

  std::optional<std::chrono::nanoseconds> quic_rtt() const;

  // The probes' verdict for client connections (a server follows its client).
  void reselect(TimePoint at);

  void restart_client_paths(const char* why);

  void resolve_remote(ResolveRemoteMsg& m);

  // The registry's answer for `remote`: the first item with a usable address, else the error.
  static Task<void> run_lookup(std::shared_ptr<RemoteMap> map, EndpointId remote);

  void answer_waiting(std::optional<AddressLookupError> error);

  void add_connection(AddConnectionMsg& m);

  // A remote that only ever dials us brings its addresses with each connection: the direct
  // ones of connections that have ended (a phone's earlier sockets, the mappings its NAT gave
  // them) answer no more, and every new connection's probe round would ping them all.
  void forget_ended_paths(const std::optional<transports::Addr>& arriving);

  void handle_connection_closed(std::uint64_t id, const std::string& reason);

  void send_datagram(SendDatagramMsg m);

  static Task<void> send_one(std::shared_ptr<transports::Transports> t, transports::Addr to, const SendDatagramMsg& m);

  static Task<void> send_all(std::shared_ptr<transports::Transports> t, std::vector<transports::Addr> to,
                             SendDatagramMsg m);

  static Task<void> send_task(std::shared_ptr<transports::Transports> t, std::shared_ptr<Core> core,
                              std::vector<transports::Addr> to, SendDatagramMsg m);
};

}  // namespace yw::peer
