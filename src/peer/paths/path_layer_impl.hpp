// path_layer_impl.hpp: the path layer's state, shared by path_layer.cpp (its creation, its
// transmits and receive loops) and path_layer_actor.cpp (the path layer actor: network reports,
// link changes and the direct addresses). Internal to the path layer. Three parts: what is
// fixed at creation, what several tasks share, and the actor's own.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "core/watchable.hpp"
#include "netmon/monitor.hpp"
#include "peer/netreport/qad.hpp"
#include "peer/paths/relay_transport.hpp"
#include "peer/paths/path_layer.hpp"

namespace yw::peer {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kPathLayerTarget = "yw_peer::socket";
}  // namespace

struct PathLayer::Impl {
  // ---- Set at creation, then only read, from any thread. ----
  SecretKey key;
  EndpointId id;
  asio::any_io_executor executor;
  std::shared_ptr<Runtime> runtime;
  std::weak_ptr<PathLayer> self;
  std::shared_ptr<transports::Transports> transports;
  std::shared_ptr<RemoteMap> remotes;
  AddressLookupServices lookup;
  EndpointMetrics metrics;
  EndpointHooksList hooks;
  std::optional<std::string> proxy_url;
  std::shared_ptr<const DnsResolver> dns_resolver;
  std::shared_ptr<const HttpsTlsConfig> relay_tls;
  std::optional<std::string> user_data;
  std::optional<netmon::Monitor> monitor;  // dropped by the release, once the actor has ended
  std::shared_ptr<ActorClock> clock;
  RelayMap relay_map;
  std::vector<std::shared_ptr<transports::RelayTransport>> relays;
  NetReporter reporter;  // run by the report task, one run at a time (the run slot below)
  std::shared_ptr<netreport::QadClient> qad;  // takes its answers from the IP transports' receive loops
  std::shared_ptr<PortMapper> port_mapper;
  Watchable<std::optional<netmon::SocketAddr>> no_external{std::nullopt};  // mapping off: never changes
  std::vector<netmon::SocketAddr> ip_bind_addrs;
  std::vector<netmon::SocketAddr> configured;
  MappedAddrs mapped;  // its tables lock themselves
  CancelToken closing;
  CancelToken shutdown;

  // ---- Shared between the actor, the report task, the send path and the owner. The watchables
  // and atomics are safe alone; each lock names what it guards. ----
  Watchable<EndpointAddress> addr;
  Watchable<std::vector<netmon::SocketAddr>> direct{std::vector<netmon::SocketAddr>{}};
  Watchable<std::vector<DirectAddr>> direct_typed{std::vector<DirectAddr>{}};
  Watchable<std::optional<ReportSummary>> net_report{std::nullopt};  // set by the report task
  Watchable<std::uint64_t> report_done{0};   // raised by the report task as it ends
  std::atomic<bool> report_running{false};   // the run slot: the actor takes it, the report task gives it back
  Watchable<std::uint64_t> inbox_taken{0};  // room was made in the inbox
  Watchable<std::uint64_t> kick{0};  // raised by every source of the actor
  std::atomic<bool> closed{false};

  std::mutex inbox_lock;  // guards `inbox`
  std::deque<ActorMessage> inbox;

  std::mutex knobs_lock;  // guards `knobs`, `random`, `held` and `held_to`
  TestKnobs knobs;
  std::mt19937_64 random{std::random_device{}()};
  std::optional<std::vector<std::uint8_t>> held;  // reorder: the datagram held back
  std::optional<netmon::SocketAddr> held_to;
  std::atomic<bool> knobs_on{false};  // some knob is set: only then does a send take the lock

  // ---- The actor's own: touched by the creation until the actor starts, then only on the
  // actor's strand. ----
  struct ActorState {
    std::optional<EndpointDataFeed> feed;  // what of the endpoint's data the services are given
    std::optional<NetReportReason> queued_reason;
    std::mt19937_64 random{std::random_device{}()};
    ActorClock::TimePoint next_report{};
    std::chrono::nanoseconds report_period{};
    std::optional<NoRouteWait> no_route;
  };
  // Whether the caller may touch the actor's state: before the actor starts, anyone (the
  // creation); from then on, only the actor's strand.
  bool on_actor() const;
  // The actor's state, checked in debug builds.
  ActorState& actor();
  // Called first by the actor: from here its state is its strand's only.
  void actor_starts(asio::any_io_executor strand);

  Impl(SecretKey k, asio::any_io_executor ex) : key(std::move(k)), id(key.public_key()), executor(ex), addr(EndpointAddress{id, {}}) {}

  std::optional<RelayUrl> home_relay() const;

  netmon::interfaces::State interface_state() const { return monitor->interface_state(); }

  // Recomputes the direct addresses; a change is announced and published through the
  // address-lookup services.
  void update_direct_addrs(const std::optional<ReportSummary>& report);

  // The endpoint's data: its direct addresses, then its home relay, with the user data.
  void publish_endpoint_data();

  void schedule_periodic_net_report(bool initial_delay);

  IfStateDetails if_details() const;

  void trigger_net_report(NetReportReason reason);

  void start_queued_net_report(IfStateDetails details);

  // Holds the run slot; gives it back on the early stops, else the run task does.
  void run_net_report(NetReportReason reason, IfStateDetails details);

  static Task<void> run_report_task(std::shared_ptr<PathLayer> keep, NetReportReason reason, IfStateDetails details,
                                    CancelToken cancel);

  void handle_net_report(std::optional<ReportSummary> report);

  void handle_network_change(bool is_major);

  void refresh_local_addrs(bool is_major) { remotes->on_network_change(is_major); }

  Task<void> handle_actor_message(ActorMessage message);

  // The path layer actor: one event at a time from its sources, polled from a random one on each
  // pass so that none starves the others; it sleeps until one of them wakes it.
  Task<void> run_actor(CancelToken token);
  struct ActorLoop;

  // The transmit's QUIC-side destination to the transport path it stands for.
  Task<void> route(const netmon::udp::Transmit& t);

  Task<void> send_later(netmon::SocketAddr to, std::vector<std::uint8_t> d, std::chrono::milliseconds delay);

  // Each datagram of the transmit on its own, through the knobs.
  Task<void> send_with_knobs(const netmon::udp::Transmit& t);

  // The buffers of one receive: up to `groups` datagram groups and their sources.
  struct RecvBatch {
    explicit RecvBatch(std::size_t groups)
        : storage(groups, std::vector<std::uint8_t>(65536)), buffers(storage.begin(), storage.end()), metas(groups), sources(groups) {}
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<std::span<std::uint8_t>> buffers;
    std::vector<netmon::udp::RecvMeta> metas;
    std::vector<transports::Addr> sources;
  };

  // One receive loop per IP transport: every buffer is accounted, then handed on datagram by
  // datagram with the address QUIC knows its source by.
  Task<void> recv_loop(std::shared_ptr<transports::IpTransport> ip, Receiver receiver);

  // A relay or custom transport's loop: its sources become their mapped addresses.
  Task<void> other_recv_loop(std::shared_ptr<transports::Transport> t, Receiver receiver);

  // A failed receive: false when the path layer is closing, else logged and paused after.
  Task<bool> recv_failed(const std::string& message, const std::string& transport);

  // The first `n` groups of the batch, accounted, then delivered.
  void deliver_batch(RecvBatch& batch, std::size_t n, const netmon::SocketAddr& local, const Receiver& receiver,
                     netreport::QadClient* discovery);

  void deliver(const std::vector<std::uint8_t>& buffer, const netmon::udp::RecvMeta& m, const transports::Addr& source,
               const netmon::SocketAddr& local, const Receiver& receiver, netreport::QadClient* discovery);

 private:
  ActorState actor_;
  std::optional<asio::any_io_executor> actor_strand_;  // set once, before `actor_started_`
  std::atomic<bool> actor_started_{false};
};

}  // namespace yw::peer
