// router.hpp: serves an endpoint's application protocols. Each ALPN name has one shared
// handler; one accept task takes every incoming attempt, optionally filters it, and runs each
// accepted connection in its own task with the handler its negotiated name selects.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/asio_fwd.hpp"
#include "peer/endpoint.hpp"
#include "peer/error.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace yw::peer {

// An accepted attempt whose handshake is in progress.
class IncomingHandshake final {
 public:
  explicit IncomingHandshake(Connecting connecting) : connecting_(std::move(connecting)) {}
  // The negotiated protocol name, once the peer's hello has been processed.
  Task<std::expected<std::string, AlpnError>> alpn() const;
  // Finishes the handshake.
  Task<std::expected<Connection, ConnectingError>> finish();

 private:
  Connecting connecting_;
};

// One protocol's handler; one value serves every connection of its protocol, concurrently.
class AlpnHandler {
 public:
  virtual ~AlpnHandler() = default;
  virtual std::string debug() const = 0;
  // By default awaits the handshake.
  virtual Task<std::expected<Connection, AcceptError>> finish_handshake(IncomingHandshake handshake);
  virtual Task<std::expected<void, AcceptError>> handle(Connection connection) = 0;
  // Awaited once when the router stops; by default does nothing.
  virtual Task<void> shutdown();
};

enum class IncomingDecision { kAccept, kRetry, kRefuse, kIgnore };
using IncomingFilter = std::function<IncomingDecision(const Incoming&)>;

class Router;

class RouterBuilder final {
 public:
  explicit RouterBuilder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  // (`register` is a keyword in C++.) A name registered twice keeps the later handler and
  // is offered twice.
  RouterBuilder& register_alpn(std::string alpn, std::shared_ptr<AlpnHandler> handler);
  RouterBuilder& incoming_filter(IncomingFilter filter);
  // How often failed incoming connections past the few written whole are summed up in one
  // line (10 s); lowered by tests.
  RouterBuilder& failure_summary_interval(std::chrono::milliseconds interval);
  const std::vector<std::string>& alpns() const { return alpns_; }

 private:
  friend class Router;
  std::vector<std::string> alpns_;
  std::unordered_map<std::string, std::shared_ptr<AlpnHandler>> handlers_;
  Endpoint endpoint_;
  IncomingFilter incoming_filter_;
  std::chrono::milliseconds failure_summary_interval_{10'000};
};

// A handle on the running router; copies share it. When the last one goes, the accept task
// and its connection tasks are aborted without the shutdown sequence, and the endpoint is left
// as it is.
class Router final {
 public:
  static Router spawn(const boost::asio::any_io_executor& executor, RouterBuilder builder);

  const Endpoint& endpoint() const;
  // Fires the stop signal and waits until the accept task has ended.
  Task<void> shutdown() const;
  // The accept task has ended.
  bool is_shutdown() const;

  struct Shared;

 private:
  explicit Router(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace yw::peer
