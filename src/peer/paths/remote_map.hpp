// remote_map.hpp: one actor per remote endpoint the path layer deals with. Each owns what is
// known about its remote (addresses, connections, the selected path) and is reached only
// through its bounded inbox. Actors start on the first message for their remote, stop after
// 60 s idle or at shutdown, and start again with the messages that reached them while they
// stopped. The send path reads a remote's selected path from its route slot without asking
// the actor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/cancel_token.hpp"
#include "core/watchable.hpp"
#include "netmon/udp_types.hpp"
#include "peer/lookup/address_lookup.hpp"
#include "peer/paths/biased_rtt_path_selector.hpp"
#include "peer/paths/mapped_addrs.hpp"
#include "peer/paths/metrics.hpp"
#include "peer/paths/path_watcher.hpp"
#include "peer/paths/probe.hpp"
#include "peer/paths/transports.hpp"

namespace yw::peer {

class Runtime;

// The actors' clock: real time, or one a test moves by hand.
class ActorClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ActorClock() = default;
  virtual TimePoint now() const = 0;
  // Cancelled, it throws: a race cancelled from outside must not read as its deadline.
  virtual Task<void> sleep_until(TimePoint deadline) = 0;
  // As `sleep_until`, for a race that reads only whether something happened: taken back by the
  // race, the wait may end without an exception, which costs more than the wait itself.
  virtual Task<void> sleep_until_or_taken_back(TimePoint deadline);
};
std::shared_ptr<ActorClock> steady_actor_clock();

class ManualClock final : public ActorClock {
 public:
  TimePoint now() const override { return now_.get(); }
  Task<void> sleep_until(TimePoint deadline) override;
  void advance(std::chrono::steady_clock::duration by) {
    now_.modify([by](TimePoint& t) { t += by; });
  }

 private:
  Watchable<TimePoint> now_{TimePoint{}};
};

// A one-time reply; dropping the sending half unanswered is seen as a drop.
template <class T>
class Reply;
template <class T>
class ReplySender;

namespace detail {
template <class T>
struct ReplyState {
  std::mutex lock;
  std::optional<T> value;
  bool dropped = false;
  Watchable<std::uint64_t> epoch{0};
};
}  // namespace detail

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender() {
    if (!state_) return;
    {
      std::lock_guard hold(state_->lock);
      if (state_->value) return;
      state_->dropped = true;
    }
    state_->epoch.modify([](std::uint64_t& n) { ++n; });
  }
  void send(T value) {
    auto s = std::move(state_);
    if (!s) return;
    {
      std::lock_guard hold(s->lock);
      s->value = std::move(value);
    }
    s->epoch.modify([](std::uint64_t& n) { ++n; });
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
class Reply {
 public:
  Reply() : state_(std::make_shared<detail::ReplyState<T>>()) {}
  std::shared_ptr<ReplySender<T>> sender() const { return std::make_shared<ReplySender<T>>(state_); }
  // None when the reply was dropped.
  Task<std::optional<T>> receive() const;
  std::optional<T> try_receive() const {
    std::lock_guard hold(state_->lock);
    return state_->value;
  }

 private:
  std::shared_ptr<detail::ReplyState<T>> state_;
};

// The path layer's answer to a resolve request: ready, no address (with the lookup's error), the
// reply was dropped, or no room for another remote.
struct ResolveDropped {};
struct RemotesFull {};
using ResolveOutcome = std::variant<std::monostate, AddressLookupError, ResolveDropped, RemotesFull>;

// A connection as its remote's actor watches it.
struct ConnectionHandle {
  std::uint64_t id = 0;
  bool is_server = false;
  netmon::SocketAddr quic_remote;  // the QUIC-side address: mapped for a client, real for a server
  PathStatsSource stats;           // live statistics while the connection exists
  // For a client: the real source of its latest packet, which is the path its handshake took.
  std::function<std::optional<netmon::SocketAddr>()> last_source;
  // Calls back once with the close reason (at once when already closed).
  std::function<void(std::function<void(const std::string&)>)> on_closed;
  // For a server: where its client is now (it follows the client's packets).
  std::function<netmon::SocketAddr()> remote_now;
  // For a client whose real path changed: QUIC's congestion state and MTU start over.
  std::function<bool()> restart_path;
};

struct SendDatagramMsg {
  std::vector<std::uint8_t> contents;
  netmon::udp::Ecn ecn = netmon::udp::Ecn::kNotEct;
  std::optional<std::size_t> segment_size;
};
struct AddConnectionMsg {
  ConnectionHandle conn;
  std::shared_ptr<ReplySender<PathWatcher>> reply;
};
struct ResolveRemoteMsg {
  std::vector<transports::Addr> addrs;
  std::shared_ptr<ReplySender<ResolveOutcome>> reply;
};
struct NetworkChangeMsg {
  bool is_major = false;
};
// The end of this actor's address lookup: the addresses it found, or its error.
struct LookupDoneMsg {
  std::vector<transports::Addr> addrs;
  std::optional<AddressLookupError> error;
};
using RemoteStateMessage = std::variant<SendDatagramMsg, AddConnectionMsg, ResolveRemoteMsg, NetworkChangeMsg, LookupDoneMsg>;
std::string message_name(const RemoteStateMessage& m);

// The remote's selected path, read by the send path without the actor; while none is
// selected, the few addresses a datagram goes to.
struct RouteSlot {
  std::atomic<std::shared_ptr<const transports::Addr>> selected;
  std::atomic<std::shared_ptr<const std::vector<transports::Addr>>> candidates;
};

struct RemoteMapConfig {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<transports::Transports> transports;
  MappedAddrs* mapped = nullptr;  // the path layer's, alive as long as the map
  std::shared_ptr<PathLayerMetrics> metrics;
  AddressLookupServices lookup;
  Watchable<std::vector<netmon::SocketAddr>> direct_addrs{std::vector<netmon::SocketAddr>{}};
  CancelToken shutdown;
  std::shared_ptr<ActorClock> clock;
  std::size_t max_remotes = 4096;
  // Seals and opens path probes; none: no probing (the actors keep their first path).
  std::shared_ptr<probe::Sealer> sealer;
  std::shared_ptr<const PathSelector> selector;  // none: the default biases
};

class RemoteMap final : public std::enable_shared_from_this<RemoteMap> {
 public:
  static constexpr std::size_t kInboxSize = 16;
  static constexpr std::size_t kMaxSendTasks = 16;
  static constexpr std::size_t kMaxAddrsPerRemote = 16;
  // While no path is selected a datagram goes to at most this many known direct addresses,
  // and to every known relay besides.
  static constexpr std::size_t kMaxFanout = 4;
  static constexpr std::chrono::seconds kIdleTimeout{60};

  static std::shared_ptr<RemoteMap> create(RemoteMapConfig config);
  ~RemoteMap();

  // Waits for room in the remote's inbox; starts its actor when it has none. False when the
  // map is shut down or full of remotes still in use.
  Task<bool> send_to_actor(const EndpointId& remote, RemoteStateMessage message);
  Task<ResolveOutcome> resolve_remote(const EndpointId& remote, std::vector<transports::Addr> addrs);
  Task<std::optional<PathWatcher>> add_connection(const EndpointId& remote, ConnectionHandle conn);
  // The datagram path: the selected path when there is one, else the actor. Never waits for
  // room: a full inbox drops the datagram.
  Task<void> send_datagram(const EndpointIdMappedAddr& dst, const netmon::udp::Transmit& transmit);
  // Offers every actor a network-change notice; a full inbox misses it.
  void on_network_change(bool is_major);
  // A datagram that starts like a probe, from `from`: opened and handed to its sender's actor.
  // False when it is not one of our probes (no actor for the id it names, or it does not
  // authenticate): ngtcp2 greases the QUIC bit (RFC 9287), so a QUIC packet can start so too.
  // `waited`: how long it lay in the socket before it was read (a probe's time is its arrival).
  bool on_probe(const transports::Addr& from, std::span<const std::uint8_t> packet,
                std::chrono::nanoseconds waited = std::chrono::nanoseconds(0));
  void shutdown();

  bool has_actor(const EndpointId& remote) const;
  std::size_t actors() const;
  // May the mapped address of `remote` go when its table is full: not while it has an actor.
  bool may_evict(const EndpointId& remote) const { return !has_actor(remote); }
  std::optional<transports::Addr> selected_path(const EndpointId& remote) const;

  // For tests: called with the remote's id when its actor's loop has ended, before its
  // leftover messages are taken.
  void set_before_finish(std::function<void(const EndpointId&)> hook) { before_finish_ = std::move(hook); }

  struct Actor;
  struct Core;

 private:
  explicit RemoteMap(RemoteMapConfig config) : config_(std::move(config)) {}
  // The entry's core; starts an actor when there is none. Lock held.
  std::shared_ptr<Core> start_actor(const EndpointId& remote, std::vector<RemoteStateMessage> initial);
  void finish(const EndpointId& remote, const std::shared_ptr<Core>& core);
  // Full: the first actor without connections or requests goes. Lock held.
  bool evict_idle();

  friend struct Actor;
  RemoteMapConfig config_;
  mutable std::shared_mutex lock_;
  std::map<EndpointId, std::shared_ptr<Core>> actors_;
  std::map<EndpointIdMappedAddr, std::shared_ptr<RouteSlot>> routes_;
  bool shut_down_ = false;
  std::function<void(const EndpointId&)> before_finish_;
};

}  // namespace yw::peer
