// link.hpp: the phone link: the router's handler for "yarrowells/1". A connection is
// admitted from one of two bounded pools, says hello, may prove itself, and then runs the
// same session as the panel's WebSocket, with framed QUIC streams as its queues. The live
// connections are kept by device, so a revoked device loses them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "daemon/hub.hpp"
#include "daemon/phone/pairing.hpp"
#include "daemon/session/transport.hpp"
#include "p2p/proof.hpp"
#include "peer/endpoint.hpp"
#include "peer/router.hpp"
#include "protocol/device_info.hpp"
#include "protocol/screen_control.hpp"
#include "store/store.hpp"

namespace yw::daemon::push {
class PushService;
}  // namespace yw::daemon::push

namespace yw::daemon::session {
class ByteBudget;
}  // namespace yw::daemon::session

namespace yw::daemon::phone {

inline constexpr std::string_view kAlpn = "yarrowells/1";
inline constexpr std::uint64_t kCloseRefused = 1;
inline constexpr std::uint64_t kCloseBye = 0;
inline constexpr std::string_view kAccessChanged = "device access changed";
inline constexpr std::string_view kPairingFailed = "pairing could not be recorded";

struct LinkTimes {
  std::chrono::milliseconds hello_unpaired{5'000};
  std::chrono::milliseconds hello_paired{20'000};
  std::chrono::milliseconds rejection{2'000};
  std::chrono::milliseconds proof{5'000};
  std::chrono::milliseconds stream_open{10'000};  // the first frame of a further stream
  std::chrono::milliseconds keep_alive{10'000};   // a third of the idle time-out
};

// A further stream the phone opened, proven by its connection, with its first frame read.
struct OpenedStream {
  peer::quic::SendStream send;
  peer::quic::RecvStream recv;
  std::string device_id;
};

// One server per kind of further stream; a kind without one is refused by resetting it.
struct StreamServers {
  std::function<Task<void>(OpenedStream, protocol::screen::Open)> screen;
};

// What the link is handed from the rest of the service when its router starts.
struct LinkServices {
  std::string host_name;  // the hello's; empty when the system reports none
  // Runs each phone's session, as the panel's; gone once the service stops.
  std::weak_ptr<const session::Sessions> sessions;
  // Where a change of the device list is told to every client.
  std::weak_ptr<const Hub> hub;
  // What large requests take together, shared with the panel's connections; none counts none.
  std::shared_ptr<session::ByteBudget> large;
};

// Further protocols served on the same router (the endpoint has one).
struct OtherProtocol {
  std::string alpn;
  std::shared_ptr<peer::AlpnHandler> handler;
};

// How the log names a path's remote address: "Relay(url)", "Ip(address)" or "Custom(id, hex)".
std::string path_key(const peer::transports::Addr& addr);

// One connection's "phone link path" lines: a path is logged when its address differs from the
// last one logged, so a move between direct and relay shows and a repeated report does not.
class PathLog final {
 public:
  explicit PathLog(std::string device_id) : device_id_(std::move(device_id)) {}
  void path(std::uint32_t path_id, const peer::transports::Addr& addr);
  // The selected path, or the only one when none is selected.
  void current(const peer::PathWatcher::Snapshot& snapshot);

 private:
  std::string device_id_;
  std::optional<std::string> last_;
};

// Logs the connection's path now and then every move of it, until the connection is gone, as
// a task of `tasks`.
void spawn_path_status(TaskGroup& tasks, const peer::PathWatcher& paths, std::string device_id);

// "Phone" when nothing is left; control characters out, 60 characters, trimmed.
std::string clean_device_name(std::string_view name);

class PhoneLink final : public std::enable_shared_from_this<PhoneLink> {
 public:
  PhoneLink(store::Store store, peer::Endpoint endpoint, std::string computer_name,
            std::shared_ptr<PairingHandler> pairing, LinkTimes times = {},
            std::size_t permits = p2p::ProofLimiter::kPermitsPerPool);

  const peer::Endpoint& endpoint() const { return endpoint_; }

  // Once: keeps the services and the sessions' limits, and starts the router. A second call
  // changes nothing.
  void start_router(const boost::asio::any_io_executor& executor, LinkServices services, session::SessionLimits limits,
                    StreamServers streams = {}, std::vector<OtherProtocol> others = {});

  // The router first (no new connections, the running ones end), then the connections' tasks
  // and the endpoint; waits until every task of the link has ended.
  Task<void> stop();
  // Starts a task the link owns: the stop ends it and waits for it. False once stopped, or
  // before the router started.
  bool spawn(Task<void> task);

  // Every open connection of the device ends with code 1 "device access changed".
  void close_device_connections(std::string_view device_id);
  bool online(std::string_view device_id) const;
  // The paired devices, newest pairing first, with whether each is connected now.
  Result<std::vector<protocol::DeviceInfo>> list_devices() const;
  // The endpoint's address once it knows one a phone could dial, or as it is after `wait`.
  Task<peer::EndpointAddress> address_when_online(std::chrono::milliseconds wait) const;
  // Hello admissions still free in the paired or the unpaired pool.
  std::size_t admission_left(bool paired) const { return limiter_.available(paired); }

  // The router's handler body: success, or why the connection ended.
  Task<Result<void>> handle_connection(peer::Connection connection);

 private:
  struct Registered;
  Task<Result<void>> run_connected(peer::Connection connection, std::string device_id, std::string name, bool proof,
                                   std::shared_ptr<const session::Sessions> sessions, peer::quic::SendStream send,
                                   peer::quic::RecvStream recv);
  void broadcast_devices() const;
  // Takes one connection of the device out of the live map.
  void unregister(std::string_view device_id, const peer::Connection& connection);

  store::Store store_;
  peer::Endpoint endpoint_;
  std::string computer_name_;
  std::shared_ptr<PairingHandler> pairing_;
  LinkTimes times_;
  p2p::ProofLimiter limiter_;

  mutable std::mutex live_lock_;
  std::map<std::string, std::vector<peer::Connection>, std::less<>> live_;

  std::once_flag started_;
  LinkServices services_;
  session::SessionLimits limits_;
  StreamServers streams_;
  std::optional<peer::Router> router_;
  // The connections' tasks: their streams' readers and writers, the further streams, the
  // path log and the pairing's keep-alive.
  std::optional<TaskGroup> tasks_;
};

// The paired devices as clients see them, `online` saying which are connected.
Result<std::vector<protocol::DeviceInfo>> device_infos(const store::Store& store,
                                                       const std::function<bool(std::string_view)>& online);
// Through the service's phone link when there is one, else all offline.
Result<std::vector<protocol::DeviceInfo>> list_devices(const store::Store& store, const PhoneLink* link);

// Sends devices_changed with the paired devices to every client.
void broadcast_devices(const Hub& hub, const store::Store& store, const PhoneLink* link);

// Revokes the device: the row, the audit entry, its push registration (when there is a push
// service), its open connections and the device list.
Result<void> revoke_device(const store::Store& store, const Hub& hub, push::PushService* push, PhoneLink* link,
                           std::string_view device_id);

}  // namespace yw::daemon::phone
