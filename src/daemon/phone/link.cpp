#include "daemon/phone/link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <limits>
#include <span>
#include <vector>

#include "core/log.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "daemon/host/system_info.hpp"
#include "daemon/internal/broadcast_receive.hpp"
#include "daemon/internal/write_watchdog.hpp"
#include "daemon/push/service.hpp"
#include "daemon/session/budget.hpp"
#include "daemon/session/queues.hpp"
#include "json/record.hpp"
#include "p2p/frames.hpp"
#include "p2p/hello.hpp"
#include "p2p/peer_stream.hpp"
#include "p2p/stream_open.hpp"
#include "protocol/event.hpp"
#include "protocol/hello_reply.hpp"
#include "store/device_link.hpp"

namespace yw::daemon::phone {

namespace asio = boost::asio;
using boost::system::error_code;
using protocol::HelloRejectReason;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "yarro_wells::p2p";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string_view log_form(HelloRejectReason reason) {
  switch (reason) {
    case HelloRejectReason::kNotPaired: return "NotPaired";
    case HelloRejectReason::kBadCode: return "BadCode";
    case HelloRejectReason::kRateLimited: return "RateLimited";
    case HelloRejectReason::kIncompatible: return "Incompatible";
  }
  return "Incompatible";
}

// Refuses the connection with its reason unless cancelled first; the wait it bounds then ends
// with the connection's error, so nothing has to be cancelled mid-read.
class Deadline final {
 public:
  Deadline(const asio::any_io_executor& executor, peer::Connection connection, std::chrono::milliseconds after,
           std::string reason)
      : state_(std::make_shared<State>(executor)) {
    state_->timer.expires_after(after);
    state_->timer.async_wait(
        [state = state_, connection = std::move(connection), reason = std::move(reason)](error_code ec) {
          if (ec || state->cancelled) return;
          state->fired = true;
          connection.close(kCloseRefused, reason);
        });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { cancel(); }
  void cancel() {
    if (state_->cancelled.exchange(true)) return;
    state_->timer.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::atomic<bool> cancelled = false;
    std::atomic<bool> fired = false;
  };
  std::shared_ptr<State> state_;
};

struct HelloRead {
  peer::quic::SendStream send;
  peer::quic::RecvStream recv;
  p2p::Hello hello;
  p2p::Bytes bytes;
};

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

Task<Result<HelloRead>> read_hello(const peer::Connection& connection, const store::Store& store,
                                   const std::string& device_id) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return fail(stream.error().to_string());
  p2p::PeerSource source(stream->second);
  auto frame = co_await p2p::read_frame(source, p2p::kHelloFrameLimit);
  if (!frame) {
    store.security_log(device_id, "frame.refused");
    co_return std::unexpected(std::move(frame.error()));
  }
  if (!*frame) co_return fail("peer closed before hello");
  const p2p::Bytes& payload = **frame;
  auto first = std::ranges::find_if_not(payload, is_blank);
  if (first == payload.end() || *first != '{') {
    store.security_log(device_id, "frame.refused");
    co_return fail("expected a hello object");
  }
  auto hello = p2p::read_hello(payload);
  if (!hello) {
    store.security_log(device_id, "frame.refused");
    co_return std::unexpected(std::move(hello.error()));
  }
  co_return HelloRead{std::move(stream->first), std::move(stream->second), std::move(*hello), std::move(**frame)};
}

class ConnectionWire final : public PairingWire {
 public:
  ConnectionWire(TaskGroup& tasks, peer::Connection connection, peer::quic::SendStream& send,
                 std::chrono::milliseconds beat)
      : tasks_(tasks), connection_(std::move(connection)), send_(send), beat_(beat) {}
  Task<Result<void>> send_pending(std::optional<std::string> number) override {
    p2p::PeerSink sink(send_);
    protocol::HelloReply reply = protocol::hello::Pending{std::move(number)};
    co_return co_await p2p::write_json_frame(sink, reply);
  }
  void on_closed(std::function<void()> gone) override {
    auto watch = [](peer::Connection connection, std::function<void()> gone) -> Task<void> {
      (void)co_await connection.closed();
      gone();
    };
    tasks_.spawn(watch(connection_, std::move(gone)));
  }
  // QUIC's own keep-alive: a PING, which every phone takes (a datagram is refused when the
  // phone advertised no datagram size), and the phone's acknowledgement restarts this side's
  // idle timer. It ends with the wait.
  void keep_alive(std::shared_ptr<std::atomic<bool>> stop) override {
    connection_.keep_alive(beat_);
    auto until_stopped = [](peer::Connection connection, std::shared_ptr<std::atomic<bool>> stop,
                            std::chrono::milliseconds every) -> Task<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!*stop && !connection.close_reason()) {
        timer.expires_after(every);
        co_await timer.async_wait(kTuple);
      }
      connection.keep_alive(std::chrono::milliseconds(0));
    };
    tasks_.spawn(until_stopped(connection_, std::move(stop), beat_));
  }

 private:
  TaskGroup& tasks_;
  peer::Connection connection_;
  peer::quic::SendStream& send_;
  std::chrono::milliseconds beat_;
};

// The first stream's sender: queue order, one frame per text; the end or a write error
// finishes the stream and closes the queue, so the next frame cannot be queued. Every text
// queued by the time the sender wakes goes out in one write. A write the phone does not take
// within the write limit ends its connection, as a browser's socket: a phone that
// acknowledges packets but never reads would otherwise keep what is queued for it, and its
// share of the replies' room, for as long as it stays connected.
Task<void> frame_sender(peer::quic::SendStream send, std::shared_ptr<session::OutgoingQueue> outgoing,
                        peer::Connection connection, std::string device_id, std::chrono::milliseconds write_limit) {
  auto executor = co_await asio::this_coro::executor;
  internal::WriteWatchdog watchdog(executor, write_limit, [connection] { connection.close(kCloseBye, "bye"); });
  p2p::PeerSink sink(send);
  std::vector<std::shared_ptr<const std::string>> batch;
  std::vector<std::span<const std::uint8_t>> payloads;
  for (;;) {
    // The phone keeps its link alive itself: pings asked for are only taken off.
    const session::OutgoingQueue::Wake wake = co_await outgoing->next_batch(batch);
    if (wake.ended) break;
    if (!batch.empty()) {
      payloads.clear();
      for (const auto& queued : batch)
        payloads.emplace_back(reinterpret_cast<const std::uint8_t*>(queued->data()), queued->size());
      watchdog.began();
      auto written = co_await p2p::write_frames(sink, payloads);
      watchdog.ended();
      batch.clear();
      if (watchdog.fired()) log::warn(kTarget, "phone write timed out", {{"device", device_id}});
      if (!written) break;
    }
    if (wake.last) break;
  }
  // Frames still queued are dropped now, giving back their room; the next one cannot be queued.
  outgoing->close();
  (void)co_await send.finish();
}

// The first stream's reader: a frame that is not UTF-8, too long or cut off ends it, and
// with it the session. A full queue stops the reads, and QUIC's flow control the phone.
// A large frame is counted among the large requests as the panel's are, once it has been
// read (its length is the phone's word): it waits for their room before it is handed over,
// and the stream is not read meanwhile.
Task<void> frame_reader(peer::quic::RecvStream recv, std::shared_ptr<session::IncomingQueue> incoming,
                        session::SessionLimits limits, std::shared_ptr<session::ByteBudget> large) {
  p2p::PeerSource source(recv);
  for (;;) {
    auto frame = co_await p2p::read_frame(source, p2p::kMaxFrame);
    if (!frame || !*frame) break;
    std::string text((*frame)->begin(), (*frame)->end());
    frame->reset();
    if (!text::is_valid_utf8(text)) break;
    std::shared_ptr<session::Held> hold;
    if (large && text.size() > limits.large_message) {
      while (!hold) hold = co_await large->take(limits.large_room(large->total()), limits.idle_limit);
      hold->count(limits.large_held(text.size()));
    }
    session::Inbound inbound{std::move(text), std::move(hold)};
    if (!co_await incoming->push(std::move(inbound))) break;
  }
  incoming->close();
}

// Streams the phone opens beside the first: each is dispatched by the kind its first frame
// names; the acceptor does not track them.
Task<void> serve_stream(peer::quic::SendStream send, peer::quic::RecvStream recv, StreamServers streams,
                        std::string device_id, peer::Connection connection,
                        std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  // A stream that names nothing in time is reset rather than the connection closed.
  auto given_up = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(executor, limit);
  timer.async_wait([given_up, recv](error_code ec) mutable {
    if (ec) return;
    *given_up = true;
    recv.stop(0);
  });
  p2p::PeerSource source(recv);
  auto open = co_await p2p::read_stream_open(source);
  timer.cancel();
  if (!open || !*open || *given_up) {
    send.reset(0);
    co_return;
  }
  (void)connection;  // held while the stream is served
  OpenedStream opened{send, recv, std::move(device_id)};
  // One branch per kind of stream.
  if (auto* screen = std::get_if<protocol::screen::Open>(&**open)) {
    if (streams.screen) {
      auto serving = streams.screen(std::move(opened), std::move(*screen));
      co_await std::move(serving);
      co_return;
    }
  }
  opened.send.reset(0);
}

// The next event of a connection's paths that names one; none once the connection is gone.
Task<std::optional<peer::PathWatchEvent>> next_path(Broadcast<peer::PathWatchEvent>::Receiver& events) {
  for (;;) {
    auto got = co_await internal::receive<peer::PathWatchEvent>(events);
    if (std::holds_alternative<ChannelClosed>(got)) co_return std::nullopt;
    auto* event = std::get_if<peer::PathWatchEvent>(&got);
    // A closed path is no longer where the phone's traffic goes.
    if (event && event->kind != peer::PathWatchEvent::Kind::kClosed) co_return std::move(*event);
  }
}

// Follows the connection's path for the log until the connection is gone.
Task<void> path_status(Broadcast<peer::PathWatchEvent>::Receiver events, PathLog log) {
  while (auto event = co_await next_path(events)) log.path(event->path_id, event->addr);
}

Task<void> stream_acceptor(std::weak_ptr<PhoneLink> link, peer::Connection connection, StreamServers streams,
                           std::string device_id, std::chrono::milliseconds limit) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    auto owner = link.lock();
    if (!owner) co_return;
    owner->spawn(serve_stream(std::move(stream->first), std::move(stream->second), streams, device_id, connection,
                              limit));
  }
}

// The router's handler: every connection of "yarrowells/1" goes to the link.
class LinkHandler final : public peer::AlpnHandler {
 public:
  explicit LinkHandler(std::weak_ptr<PhoneLink> link) : link_(std::move(link)) {}
  std::string debug() const override { return "PhoneLink"; }
  Task<std::expected<void, peer::AcceptError>> handle(peer::Connection connection) override {
    auto link = link_.lock();
    if (!link) co_return std::expected<void, peer::AcceptError>{};
    auto handled = co_await link->handle_connection(std::move(connection));
    if (!handled) log::debug(kTarget, "P2P session ended: " + handled.error().message());
    co_return std::expected<void, peer::AcceptError>{};
  }

 private:
  std::weak_ptr<PhoneLink> link_;
};

}  // namespace

std::string clean_device_name(std::string_view name) {
  const std::string kept = text::remove_controls(text::to_valid_utf8(name));
  const std::string_view cleaned = text::trim(text::first_scalars(kept, 60));
  return cleaned.empty() ? "Phone" : std::string(cleaned);
}

std::string path_key(const peer::transports::Addr& addr) {
  using namespace peer::transports;
  if (const auto* ip = std::get_if<IpPath>(&addr)) return peer::to_string(peer::TransportAddr(ip->remote));
  if (const auto* relay = std::get_if<RelayPath>(&addr)) return peer::to_string(peer::TransportAddr(relay->url));
  return peer::to_string(peer::TransportAddr(std::get<CustomPath>(addr).remote));
}

void PathLog::path(std::uint32_t path_id, const peer::transports::Addr& addr) {
  std::string key = path_key(addr);
  if (last_ == key) return;
  const std::string_view via = std::holds_alternative<peer::transports::RelayPath>(addr) ? "relay"
                               : std::holds_alternative<peer::transports::IpPath>(addr)  ? "direct"
                                                                                         : "unknown";
  log::info(kTarget, "phone link path",
            {{"device", device_id_}, {"via", std::string(via)}, {"path_id", std::to_string(path_id)}, {"remote_addr", key}});
  last_ = std::move(key);
}

void PathLog::current(const peer::PathWatcher::Snapshot& snapshot) {
  if (const peer::PathInfo* shown = snapshot.selected_path()) path(shown->id, shown->addr);
}

void spawn_path_status(TaskGroup& tasks, const peer::PathWatcher& paths, std::string device_id) {
  // Subscribed before the first look, so no move between the two is missed.
  auto events = paths.subscribe();
  PathLog log(std::move(device_id));
  log.current(paths.current());
  tasks.spawn(path_status(std::move(events), std::move(log)));
}

PhoneLink::PhoneLink(store::Store store, peer::Endpoint endpoint, std::string computer_name,
                     std::shared_ptr<PairingHandler> pairing, LinkTimes times, std::size_t permits)
    : store_(std::move(store)),
      endpoint_(std::move(endpoint)),
      computer_name_(std::move(computer_name)),
      pairing_(std::move(pairing)),
      times_(times),
      limiter_(permits) {}

void PhoneLink::start_router(const asio::any_io_executor& executor, LinkServices services,
                             session::SessionLimits limits, StreamServers streams, std::vector<OtherProtocol> others) {
  std::call_once(started_, [&] {
    services_ = std::move(services);
    limits_ = limits;
    streams_ = std::move(streams);
    peer::RouterBuilder builder(endpoint_);
    builder.register_alpn(std::string(kAlpn), std::make_shared<LinkHandler>(weak_from_this()));
    for (auto& other : others) builder.register_alpn(std::move(other.alpn), std::move(other.handler));
    tasks_.emplace(executor, "phone link");
    router_ = peer::Router::spawn(executor, std::move(builder));
  });
}

bool PhoneLink::spawn(Task<void> task) { return tasks_ && tasks_->spawn(std::move(task)); }

Task<void> PhoneLink::stop() {
  if (router_ && !router_->is_shutdown()) co_await router_->shutdown();
  // The connections' tasks are told to end first; closing the endpoint then wakes any still
  // waiting on a connection, and the stop waits for the last of them.
  if (tasks_) tasks_->abort();
  co_await endpoint_.close();
  if (tasks_) co_await tasks_->stop();
}

void PhoneLink::close_device_connections(std::string_view device_id) {
  std::vector<peer::Connection> closing;
  {
    std::lock_guard hold(live_lock_);
    auto found = live_.find(device_id);
    if (found != live_.end()) {
      closing = std::move(found->second);
      live_.erase(found);
    }
  }
  for (const auto& connection : closing) connection.close(kCloseRefused, kAccessChanged);
  broadcast_devices();
}

void PhoneLink::unregister(std::string_view device_id, const peer::Connection& connection) {
  std::lock_guard hold(live_lock_);
  auto found = live_.find(device_id);
  if (found == live_.end()) return;
  std::erase_if(found->second, [&](const peer::Connection& c) { return c.stable_id() == connection.stable_id(); });
  if (found->second.empty()) live_.erase(found);
}

bool PhoneLink::online(std::string_view device_id) const {
  std::lock_guard hold(live_lock_);
  auto found = live_.find(device_id);
  return found != live_.end() && !found->second.empty();
}

void PhoneLink::broadcast_devices() const {
  if (auto hub = services_.hub.lock()) phone::broadcast_devices(*hub, store_, this);
}

Result<std::vector<protocol::DeviceInfo>> PhoneLink::list_devices() const {
  // The live map is held for the whole listing, before the store's lock.
  std::lock_guard hold(live_lock_);
  return device_infos(store_, [&](std::string_view id) {
    auto found = live_.find(id);
    return found != live_.end() && !found->second.empty();
  });
}

Task<peer::EndpointAddress> PhoneLink::address_when_online(std::chrono::milliseconds wait) const {
  // Online: the endpoint knows an address a phone could dial.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (endpoint_.addr().addrs.empty() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(100ms);
    co_await timer.async_wait(kTuple);
  }
  co_return endpoint_.addr();
}

Task<Result<void>> PhoneLink::handle_connection(peer::Connection connection) {
  auto executor = co_await asio::this_coro::executor;
  const std::string device_id = connection.remote_id().to_string();
  auto found = store::find_active_device(store_, device_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const bool paired = found->has_value();
  const bool proof_required = paired && **found;

  std::optional<HelloRead> read;
  {
    auto permit = limiter_.try_acquire(paired);
    if (!permit) {
      connection.close(kCloseRefused, "too many pending hellos");
      co_return Result<void>{};
    }
    Deadline deadline(executor, connection, paired ? times_.hello_paired : times_.hello_unpaired, "hello refused");
    auto got = co_await read_hello(connection, store_, device_id);
    deadline.cancel();
    if (deadline.fired()) co_return fail("hello timed out");
    if (!got) {
      connection.close(kCloseRefused, "hello refused");
      co_return std::unexpected(std::move(got.error()));
    }
    read.emplace(std::move(*got));
  }

  const p2p::Hello& hello = read->hello;
  const auto* pair = std::get_if<p2p::Hello::Pair>(&hello.form);
  const std::uint32_t version = pair ? pair->protocol : std::get<p2p::Hello::Connect>(hello.form).protocol;
  std::optional<HelloRejectReason> rejected;
  std::optional<AcceptedPairing> pairing;
  std::string name;
  if (version != p2p::kLinkProtocol || (proof_required && !hello.proof())) {
    rejected = HelloRejectReason::kIncompatible;
  } else if (!pair) {
    if (paired) name = clean_device_name(std::get<p2p::Hello::Connect>(hello.form).device_name);
    else rejected = HelloRejectReason::kNotPaired;
  } else {
    if (!tasks_) co_return fail("the phone link has not started");
    ConnectionWire wire(*tasks_, connection, read->send, times_.keep_alive);
    PairRequest request{device_id, pair->code, pair->device_name, pair->platform, pair->confirm};
    auto pairing_hello = pairing_->pair_hello(std::move(request), wire);
    PairOutcome outcome = co_await std::move(pairing_hello);
    if (auto* reason = std::get_if<HelloRejectReason>(&outcome)) rejected = *reason;
    else if (auto* failed = std::get_if<PairingFailed>(&outcome)) {
      // Not a verdict on the phone: no rejection it would show as one.
      store_.security_log(device_id, "device.pair_failed");
      connection.close(kCloseRefused, kPairingFailed);
      co_return std::unexpected(std::move(failed->error));
    } else {
      pairing = std::move(std::get<AcceptedPairing>(outcome));
      name = pairing->device_name;
    }
  }

  if (rejected) {
    store_.security_log(device_id, pair ? "device.pair_failed"
                                        : *rejected == HelloRejectReason::kNotPaired ? "device.unknown_key"
                                                                                     : "frame.refused");
    log::info(kTarget, "P2P connection refused", {{"device", device_id}, {"reason", std::string(log_form(*rejected))}});
    {
      Deadline deadline(executor, connection, times_.rejection, "hello rejected");
      p2p::PeerSink sink(read->send);
      protocol::HelloReply reply = protocol::hello::Rejected{*rejected};
      if (co_await p2p::write_json_frame(sink, reply)) {
        (void)co_await read->send.finish();
        (void)co_await connection.closed();
      }
    }
    connection.close(kCloseRefused, "hello rejected");
    co_return Result<void>{};
  }

  auto sessions = services_.sessions.lock();
  if (!sessions) co_return fail("daemon is shutting down");
  std::optional<p2p::proof::Nonce> nonce;
  if (hello.proof()) {
    nonce.emplace();
    random_bytes(*nonce);
  }
  protocol::HelloReply reply = protocol::hello::Accepted{
      .protocol = p2p::kLinkProtocol,
      .computer_name = computer_name_,
      .hostname = services_.host_name,
      .os = host::os_long_name(),
      .version = std::string(kProgramVersion),
      .current_addr = p2p::wire_address(endpoint_.addr()),
      .proof = nonce ? std::optional(std::vector<std::uint8_t>(nonce->begin(), nonce->end())) : std::nullopt};
  auto reply_text = json::try_to_text(reply);
  if (!reply_text) co_return std::unexpected(std::move(reply_text.error()));
  const p2p::Bytes reply_bytes(reply_text->begin(), reply_text->end());
  p2p::PeerSink sink(read->send);
  // One touch both checks the device and registers it: under the lock a revoke cannot slip
  // between the two. The last frame of the exchange goes out after it, and a failed write
  // takes the registration back.
  auto touch_and_register = [&](bool proof_given) -> Result<void> {
    std::lock_guard hold(live_lock_);
    auto touched = store_.touch_device(device_id, name, proof_given);
    if (!touched) return std::unexpected(std::move(touched.error()));
    if (!*touched) return fail(std::string(kAccessChanged));
    live_[device_id].push_back(connection);
    return {};
  };

  // A device that could not be stored is told so before the link ends.
  auto store_pairing = [&](bool proof_required) -> Result<void> {
    auto stored = pairing->finish(proof_required);
    if (!stored) connection.close(kCloseRefused, stored.error().message());
    return stored;
  };
  if (!nonce) {
    if (pairing)
      if (auto stored = store_pairing(false); !stored) co_return stored;
    if (auto registered = touch_and_register(false); !registered) co_return registered;
    if (auto written = co_await p2p::write_frame(sink, reply_bytes); !written) {
      unregister(device_id, connection);
      co_return written;
    }
  } else {
    if (auto written = co_await p2p::write_frame(sink, reply_bytes); !written) co_return written;
    auto permit = limiter_.try_acquire(!pairing, connection);
    if (!permit) co_return Result<void>{};
    p2p::proof::ProofTranscript transcript{read->bytes, reply_bytes, *nonce};
    Deadline deadline(executor, connection, times_.proof, "stream proof refused");
    p2p::PeerSource source(read->recv);
    auto answer = co_await p2p::proof::verify_and_answer(transcript, source, connection.remote_id().bytes(),
                                                         endpoint_.secret_key());
    deadline.cancel();
    if (deadline.fired() || !answer) {
      store_.security_log(device_id, "device.proof_refused");
      connection.close(kCloseRefused, "stream proof refused");
      if (deadline.fired()) co_return fail("stream proof timed out");
      co_return std::unexpected(std::move(answer.error()));
    }
    if (pairing)
      if (auto stored = store_pairing(true); !stored) co_return stored;
    if (auto registered = touch_and_register(true); !registered) co_return registered;
    if (auto written = co_await p2p::write_frame(sink, *answer); !written) {
      unregister(device_id, connection);
      co_return written;
    }
  }
  log::info(kTarget, "phone connected", {{"device", device_id}, {"name", name}});
  co_return co_await run_connected(std::move(connection), device_id, std::move(name), hello.proof(), std::move(sessions),
                                   std::move(read->send), std::move(read->recv));
}

Task<Result<void>> PhoneLink::run_connected(peer::Connection connection, std::string device_id, std::string name,
                                            bool proof, std::shared_ptr<const session::Sessions> sessions,
                                            peer::quic::SendStream send,
                                            peer::quic::RecvStream recv) {
  auto executor = co_await asio::this_coro::executor;
  // The connection's tasks are the link's: its stop ends them and waits for them.
  if (tasks_) spawn_path_status(*tasks_, connection.paths(), device_id);
  spawn(stream_acceptor(weak_from_this(), connection, streams_, device_id, times_.stream_open));
  broadcast_devices();
  auto outgoing = std::make_shared<session::OutgoingQueue>(executor, limits_);
  auto incoming = std::make_shared<session::IncomingQueue>(executor, limits_);
  spawn(frame_sender(std::move(send), outgoing, connection, device_id, limits_.write_limit));
  spawn(frame_reader(std::move(recv), incoming, limits_, services_.large));

  co_await sessions->run(session::Peer::phone(device_id), *incoming, outgoing, limits_);

  // The per-phone tasks end with the connection; the queues outlive them as they hold them.
  incoming->close();
  outgoing->close();
  connection.close(kCloseBye, "bye");
  unregister(device_id, connection);
  (void)store_.touch_device(device_id, name, proof);
  log::info(kTarget, "phone disconnected", {{"device", device_id}});
  broadcast_devices();
  co_return Result<void>{};
}

Result<std::vector<protocol::DeviceInfo>> device_infos(const store::Store& store,
                                                       const std::function<bool(std::string_view)>& online) {
  constexpr std::int64_t kStaleAfter = 7'775'999'999;  // ms: 90 days and more
  auto rows = store.list_devices();
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::int64_t now = store.now();
  std::vector<protocol::DeviceInfo> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    const bool live = online(row.id);
    const std::int64_t last = row.last_seen_at.value_or(row.paired_at);
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, last, &age)) age = last < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
    out.push_back(protocol::DeviceInfo{.id = std::move(row.id),
                                       .name = std::move(row.name),
                                       .platform = std::move(row.platform),
                                       .paired_at = row.paired_at,
                                       .last_seen_at = row.last_seen_at,
                                       .online = live,
                                       .role = row.role,
                                       .approval_key_weak = row.approval_key_weak,
                                       .stale = !live && age > kStaleAfter});
  }
  return out;
}

Result<std::vector<protocol::DeviceInfo>> list_devices(const store::Store& store, const PhoneLink* link) {
  if (link) return link->list_devices();
  return device_infos(store, [](std::string_view) { return false; });
}

void broadcast_devices(const Hub& hub, const store::Store& store, const PhoneLink* link) {
  auto devices = list_devices(store, link);
  if (!devices) {
    log::warn("yarro_wells::session", "cannot list devices: " + devices.error().full());
    return;
  }
  hub.publish(protocol::Event(protocol::event::DevicesChanged{std::move(*devices)}));
}

Result<void> revoke_device(const store::Store& store, const Hub& hub, push::PushService* push, PhoneLink* link,
                           std::string_view device_id) {
  if (auto revoked = store::revoke_device(store, device_id); !revoked) return revoked;
  store.audit("user", "device.revoke", device_id);
  // Its pushes end with it: the registration here and at the gateway.
  if (push) push->spawn_unregister(std::string(device_id));
  if (link) link->close_device_connections(device_id);
  else broadcast_devices(hub, store, nullptr);
  return {};
}

}  // namespace yw::daemon::phone
