/*
 * Binds an endpoint, makes and takes connections through it, and shuts it down. Bind puts the path
 * layer, its runtime and the QUIC engine into one shared state, which the endpoint and its pending
 * handshakes hold. A dial resolves the remote, then has the engine connect to a mapped address; an
 * incoming attempt is accepted, refused, retried or ignored. Both directions meet in
 * Connecting::finish, which settles the peer's key and ALPN, registers the connection with the
 * path layer and asks the hooks. Close tells the connections first, then drains and releases in a
 * detached task; dropping the state without a close aborts instead.
 */
#include "peer/endpoint.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

#include "core/async_wake.hpp"
#include "core/exception_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/watchable.hpp"
#include "peer/dns_resolver.hpp"
#include "core/http_client.hpp"
#include "peer/internal/testing.hpp"
#include "peer/quic/engine.hpp"
#include "peer/runtime.hpp"
#include "peer/tls/tls.hpp"

namespace yw::peer {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kEndpointTarget = "yw_peer::endpoint";
constexpr std::string_view kEventTarget = "yw_peer::events::conn";
// The peer stack's version, logged at bind.
constexpr std::string_view kPeerStackVersion = "1.4.1";


Cause connection_error(const quic::CloseReason& reason) { return cause(ExternalError("ConnectionError", reason.to_string())); }
}  // namespace

// Owned jointly by Endpoint, Incoming, Connecting and a running close. finish does not hand it to
// the Connection it builds, so holding on to a Connection does not by itself put off the
// destructor below.
struct EndpointState {
  SecretKey key;
  asio::any_io_executor executor;
  std::shared_ptr<tls::TlsConfig> tls;
  tls::CryptoConfig server_crypto, client_crypto;
  std::shared_ptr<const TransportSettings> settings;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<PathLayer> path_layer;
  std::shared_ptr<quic::Engine> engine;
  EndpointHooksList hooks;
  std::shared_ptr<const HttpsTlsConfig> relay_tls;
  std::shared_ptr<const DnsResolver> resolver;
  std::optional<std::string> proxy_url;
  RelayMap relays;
  // Guards `shutdown_started`, which decides whether finish_close may run the last steps. It is
  // held for short blocks without a co_await, so no coroutine is suspended while owning it.
  std::mutex shutdown_lock;
  bool shutdown_started = false;
  // Set last on both ways out of a close, the orderly and the failed one; Endpoint::close waits on
  // it.
  Watchable<bool> shutdown_done{false};
  std::function<void()> before_release;  // tests: a fault in the close's last steps

  EndpointState(SecretKey k) : key(std::move(k)) {}

  // The abort path: the last handle went without close.
  ~EndpointState() {
    // The path layer is null when bind failed before spawning it, for example on a bad CA root:
    // there is nothing to abort then. After a finished or failed close it is marked closed, and
    // the destructor does nothing either.
    if (!path_layer || path_layer->is_closed()) return;
    log::error(kEndpointTarget, "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
    log::trace(kEndpointTarget, "socket aborting...");
    abort_now();
    log::trace(kEndpointTarget, "socket closed");
  }

  // Ends at once what a close would have ended in order.
  void abort_now() {
    // Cancelled first, so that whoever watches shutdown_signal() learns of the end before the
    // services, the tasks and the engine are stopped.
    path_layer->closing_token().cancel();
    path_layer->address_lookup().clear();
    path_layer->shutdown_token().cancel();
    runtime->abort();
    engine->abort();
    // Marked closed before the sockets are released, unlike in finish_close, because the release
    // below runs detached. It also keeps the destructor from aborting a second time after
    // close_failed.
    path_layer->set_closed();
    // The receive loops wait on the sockets: closing them ends the loops, which hold the path
    // layer, so nothing is left behind. Nobody waits for this: the release holds the path layer
    // itself until it is done.
    asio::co_spawn(executor, [](std::shared_ptr<PathLayer> s) -> Task<void> { co_await s->release(); }(path_layer),
                   [](std::exception_ptr) {});
  }
};

quic::QuicConnection Connection::quic() const { return quic::QuicConnection(conn_); }
Side Connection::side() const { return quic().is_server() ? Side::kServer : Side::kClient; }
std::uint64_t Connection::stable_id() const { return quic().stable_id(); }
void Connection::close(std::uint64_t code, std::string_view reason) const { quic().close(code, reason); }
std::optional<quic::CloseReason> Connection::close_reason() const { return quic().close_reason(); }
std::expected<void, quic::SendDatagramError> Connection::send_datagram(std::span<const std::uint8_t> data) const {
  return quic().send_datagram(data);
}
std::optional<std::size_t> Connection::max_datagram_size() const { return quic().max_datagram_size(); }
void Connection::keep_alive(std::chrono::milliseconds idle) const { quic().keep_alive(idle); }
quic::QuicConnection Connecting::quic() const { return quic::QuicConnection(conn_); }

// Keeps a handle of its own in the coroutine frame, so that the wait, once begun, no longer goes
// through this Connection object. accept_bi, closed and read_datagram do the same.
Task<std::expected<std::pair<quic::SendStream, quic::RecvStream>, quic::CloseReason>> Connection::open_bi() const {
  const quic::QuicConnection quic_ = quic();
  co_return co_await quic_.open_bi();
}
Task<std::expected<std::pair<quic::SendStream, quic::RecvStream>, quic::CloseReason>> Connection::accept_bi() const {
  const quic::QuicConnection quic_ = quic();
  co_return co_await quic_.accept_bi();
}
Task<quic::CloseReason> Connection::closed() const {
  const quic::QuicConnection quic_ = quic();
  co_return co_await quic_.closed();
}
Task<std::expected<std::vector<std::uint8_t>, quic::CloseReason>> Connection::read_datagram() const {
  const quic::QuicConnection quic_ = quic();
  co_return co_await quic_.read_datagram();
}

namespace {
// What the address-lookup builders take from the endpoint while bind turns them into services.
class BindingEndpoint final : public AddressLookupEndpoint {
 public:
  explicit BindingEndpoint(const EndpointState& state) : state_(state) {}
  std::expected<std::shared_ptr<const DnsResolver>, Closed> dns_resolver() const override {
    // An endpoint closed in the meantime yields Closed here; the other getters answer from the
    // state whether it is closed or not.
    if (state_.path_layer->is_closed()) return std::unexpected(Closed());
    return state_.resolver;
  }
  std::optional<std::string> proxy_url() const override { return state_.proxy_url; }
  std::shared_ptr<const HttpsTlsConfig> tls_client_config() const override { return state_.relay_tls; }
  const SecretKey& secret_key() const override { return state_.key; }
  // The task belongs to the endpoint's runtime, which both the close and the abort path stop, so a
  // service's background work ends with the endpoint.
  void spawn(Task<void> task, std::string_view name) const override { state_.runtime->spawn(std::move(task), name); }

 private:
  // A reference, not an owner: the object lives in bind's frame. A service that outlasts
  // into_address_lookup must not keep a reference to the BindingEndpoint.
  const EndpointState& state_;
};
}  // namespace

// --- finishing a handshake ----------------------------------------------------------------

Task<std::expected<Connection, ConnectingError>> Connecting::finish() {
  using E = ConnectingError;
  const quic::QuicConnection quic_ = quic();
  // Nothing about the peer is read before the handshake is over; a connection that ends during it
  // is reported with its close reason.
  auto hs = co_await quic_.handshake();
  if (!hs) co_return std::unexpected(E(E::Kind::kConnectionError, connection_error(hs.error())));

  const tls::QuicSession* session = quic_.tls();
  std::optional<AuthenticationError> auth;
  std::optional<PublicKey> remote;
  std::optional<std::string> alpn;
  if (session == nullptr) {
    log::warn(kEndpointTarget, "no peer certificate found");
    auth.emplace(AuthenticationError::Kind::kRemoteId, cause(RemoteEndpointIdError()));
  } else {
    std::size_t count = session->peer_certificate_count();
    remote = session->peer_key();
    // `remote_` is the id that was dialled. Incoming::accept passes none, so an incoming
    // connection without a certificate takes the next branch and is turned down unless the session
    // itself gave a key.
    if (count == 0 && session->resumed() && remote_) {
      // A resumed session carries no certificate; its ticket came from a handshake in which
      // this very server proved the key its name names.
      remote = remote_;
    } else if (count == 0) {
      log::warn(kEndpointTarget, "no peer certificate found");
    } else if (count != 1) {
      log::warn(kEndpointTarget, "expected a single peer certificate, but " + std::to_string(count) + " found");
      // With two certificates, say, peer_key() may still have given a key. Dropping it makes the
      // check below fail instead of letting one of several stand for the peer.
      remote.reset();
    } else if (!remote) {
      log::warn(kEndpointTarget, "invalid peer certificate: not a raw Ed25519 public key");
    }
    if (!remote) auth.emplace(AuthenticationError::Kind::kRemoteId, cause(RemoteEndpointIdError()));
    alpn = session->alpn();
    // The ALPN is judged only once the identity holds, so a connection that lacks both is reported
    // as an identity failure.
    if (!auth && !alpn) auth.emplace(AuthenticationError::Kind::kNoAlpn);
  }
  if (auth) {
    // Read before the close below, which would leave a reason of its own. If the connection had
    // already ended, the caller gets that reason as a connection error, not a handshake failure.
    auto reason = quic_.close_reason();
    // Releasing the handshake's connection closes it.
    quic_.close(0x100 + 120, "");
    if (reason) co_return std::unexpected(E(E::Kind::kConnectionError, connection_error(*reason)));
    co_return std::unexpected(E(E::Kind::kHandshakeFailure, cause(std::move(*auth))));
  }

  // Every handshake passes here: the fields are built only when the line is written.
  if (log::enabled(log::Level::kDebug, kEventTarget)) {
    log::debug(kEventTarget, "connected",
               {{"conn_id", std::to_string(quic_.stable_id())},
                {"side", quic_.is_server() ? "server" : "client"},
                {"remote_id", remote->fmt_short()},
                {"alpn", text::to_valid_utf8(*alpn)}});
  }

  // From here on `remote` and `alpn` are both set: a missing one would have filled `auth` and
  // returned above.
  auto layer = endpoint_->path_layer;
  auto paths = co_await layer->add_connection(*remote, quic_);
  if (!paths) {
    // The path layer did not take the connection, so it is closed rather than left open with no
    // Connection to stand for it.
    quic_.close(0, "");
    co_return std::unexpected(E(E::Kind::kInternalConsistencyError, cause(RemoteStateActorStoppedError())));
  }
  Connection connection(*alpn, *remote, std::move(*paths), conn_);
  // The hooks run in list order on a connection that is already registered, for dialled and
  // accepted ones alike. The first to refuse closes it with its own code and reason, and the hooks
  // after it are not asked.
  for (auto& hook : endpoint_->hooks.inner) {
    auto outcome = co_await hook->after_handshake(connection);
    if (!outcome.accept) {
      quic_.close(outcome.code, outcome.reason);
      co_return std::unexpected(E(E::Kind::kLocallyRejected));
    }
  }
  co_return connection;
}

// --- incoming -----------------------------------------------------------------------------

Incoming::Incoming(std::shared_ptr<EndpointState> endpoint, std::shared_ptr<quic::Attempt> attempt)
    : endpoint_(std::move(endpoint)), attempt_(std::move(attempt)) {}

// An Incoming dropped without a decision is ignored by the engine. accept, retry, refuse and
// ignore empty `attempt_`, as does moving from the object, so an attempt that was dealt with is
// not ignored afterwards.
Incoming::~Incoming() {
  if (attempt_ && endpoint_) endpoint_->engine->ignore(attempt_);
}

// The engine may know the peer by a mapped address, so the path layer is asked for the real one:
// an IP address, a relay's URL or a custom address. Call it before the attempt is decided, since
// `attempt_` is dereferenced.
TransportAddr Incoming::remote_addr() const {
  auto quic_side = quic::Engine::attempt_remote(*attempt_);
  auto path = endpoint_->path_layer->mapped_addrs().transport_addr_for(quic_side);
  if (path) {
    if (auto* ip = std::get_if<transports::IpPath>(&*path)) return ip->remote;
    if (auto* relay = std::get_if<transports::RelayPath>(&*path)) return relay->url;
    if (auto* custom = std::get_if<transports::CustomPath>(&*path)) return custom->remote;
  }
  // The connection goes on with the raw address.
  log::error(kEndpointTarget, "Incoming::remote_addr: invalid mapped address", {{"mapped_addr", quic_side.to_string()}});
  return quic_side;
}

bool Incoming::remote_address_validated() const { return quic::Engine::attempt_validated(*attempt_); }

std::expected<Connecting, ConnectingError> Incoming::accept() {
  // Moved out before the engine is asked, so that the destructor leaves the attempt alone even
  // when accepting fails. An Incoming can therefore be accepted just once.
  auto attempt = std::move(attempt_);
  auto conn = endpoint_->engine->accept(attempt);
  if (!conn) {
    return std::unexpected(ConnectingError(ConnectingError::Kind::kConnectionError,
                                           cause(ExternalError("ConnectionError", conn.error()))));
  }
  // No dialled id exists on this side, so finish has to take the peer's key from the TLS session.
  return Connecting(conn->state(), endpoint_, std::nullopt);
}

// On success the attempt is used up. On failure the whole Incoming moves into the error, and the
// caller can still accept, refuse or ignore it from there.
std::expected<void, Incoming> Incoming::retry() {
  // An address validated already gets no second Retry: the attempt comes back.
  if (!endpoint_->engine->retry(attempt_)) return std::unexpected(std::move(*this));
  attempt_.reset();
  return {};
}

void Incoming::refuse() {
  // The exchange empties `attempt_`, so a second call, or the destructor, finds nothing left to
  // do.
  if (attempt_) endpoint_->engine->refuse(std::exchange(attempt_, nullptr));
}
void Incoming::ignore() {
  if (attempt_) endpoint_->engine->ignore(std::exchange(attempt_, nullptr));
}

// --- the endpoint -------------------------------------------------------------------------

Task<std::expected<Endpoint, EndpointBindError>> Endpoint::bind(Builder builder) {
  using E = EndpointBindError;
  auto executor = co_await asio::this_coro::executor;
  // Without a key in the builder each bind draws a new one, and with it a new endpoint id.
  SecretKey key = builder.key() ? *builder.key() : SecretKey::generate();
  // The provider must offer a TLS 1.3 suite: QUIC runs on nothing else. The address-validation
  // tokens are sealed by the QUIC engine under 32 random bytes of its own, drawn when it starts.
  if (!builder.provider() || !builder.provider()->first_tls13_suite())
    co_return std::unexpected(E(E::Kind::kInvalidCryptoProvider));
  // Up to the spawn of the path layer a failure just drops this state: its destructor sees no path
  // layer and returns.
  auto state = std::make_shared<EndpointState>(key);
  state->executor = executor;
  state->tls = std::make_shared<tls::TlsConfig>(key, builder.tls_tickets());
  auto server = tls::server_config(state->tls, builder.keylog_on());
  if (!server) co_return std::unexpected(E(E::Kind::kTlsConfigError, cause(std::move(server.error()))));
  auto client = tls::client_config(state->tls, builder.keylog_on());
  if (!client) co_return std::unexpected(E(E::Kind::kTlsConfigError, cause(std::move(client.error()))));
  state->server_crypto = *server;
  state->client_crypto = *client;
  state->settings = builder.shared_transport_settings();
  state->hooks = builder.hooks();
  state->proxy_url = builder.proxy();
  // Keeps a copy of the relay map for relay_map(). Should the list hold several, the last one is
  // kept.
  for (const auto& entry : builder.transports())
    if (auto* relays = std::get_if<RelayMap>(&entry)) state->relays = *relays;

  auto relay_tls = builder.ca_roots() ? HttpsTlsConfig::from_pem(*builder.ca_roots()) : HttpsTlsConfig::system_roots();
  if (!relay_tls)
    co_return std::unexpected(
        E(E::Kind::kInvalidCaRootConfig, cause(ExternalError::http(relay_tls.error().full()))));
  state->relay_tls = *relay_tls;
  // The default resolver has empty options, which means the system's name servers and the
  // library's own limits.
  state->resolver = builder.resolver() ? builder.resolver() : std::make_shared<const DnsResolver>();

  PathLayer::Options layer_options;
  layer_options.key = key;
  layer_options.transports = builder.transports();
  layer_options.user_data = builder.user_data();
  layer_options.max_remotes = builder.limits().max_remotes;
  layer_options.hooks = state->hooks;
  layer_options.proxy_url = state->proxy_url;
  layer_options.dns_resolver = state->resolver;
  layer_options.relay_tls = state->relay_tls;
  layer_options.port_mapping = !builder.no_port_mapping();
  layer_options.net_report = builder.second_net_report();
  quic::EngineConfig config;
  config.server = state->server_crypto;
  config.alpns = builder.alpn_list();
  config.settings = *state->settings;
  config.max_pending_incoming = builder.limits().max_pending_incoming;
  config.max_handshaking = builder.limits().max_handshaking;
  config.max_connections = builder.limits().max_connections;
  config.handshake_timeout = builder.limits().handshake_timeout;
  config.retry_above = builder.limits().retry_above;
  config.max_attempts_per_address = builder.limits().max_attempts_per_address;
  // The path layer comes first because the engine is created on top of it and of the runtime it
  // owns.
  auto layer = co_await PathLayer::spawn(std::move(layer_options));
  if (!layer) co_return std::unexpected(std::move(layer.error()));
  state->path_layer = *layer;
  state->runtime = state->path_layer->runtime();
  state->engine = quic::Engine::create(state->path_layer, state->runtime, std::move(config));
  state->engine->start();
  log::debug(kEndpointTarget, "bound", {{"id", key.public_key().to_string()}, {"version", std::string(kPeerStackVersion)}});

  // The endpoint now owns the state and `state` is empty, hence `endpoint.state_` below.
  Endpoint endpoint(std::move(state));
  auto lookup = endpoint.address_lookup();
  // address_lookup() fails only on a closed path layer, and nobody else has had this endpoint yet
  // to close it.
  if (!lookup) throw std::logic_error("just created the endpoint");
  // Set before the first service is added, so that no service joins while the filter is still
  // missing.
  if (builder.address_filter()) lookup->set_addr_filter(builder.address_filter());
  BindingEndpoint binding(*endpoint.state_);
  for (auto& lookup_builder : builder.address_lookups()) {
    auto service = lookup_builder->into_address_lookup(binding);
    // The endpoint goes without close: its abort path releases the sockets.
    if (!service) co_return std::unexpected(E(E::Kind::kAddressLookup, cause(std::move(service.error()))));
    lookup->add(std::move(*service));
  }
  co_return std::move(endpoint);
}

const EndpointId& Endpoint::id() const { return state_->key.public_key(); }
const SecretKey& Endpoint::secret_key() const { return state_->key; }

std::vector<netmon::SocketAddr> Endpoint::bound_sockets() const { return state_->path_layer->local_addrs(); }

EndpointAddress Endpoint::addr() const { return watch_addr().get(); }
AddrWatcher Endpoint::watch_addr() const { return state_->path_layer->watch_addr(); }

std::expected<AddressLookupServices, Closed> Endpoint::address_lookup() const {
  if (is_closed()) return std::unexpected(Closed());
  return state_->path_layer->address_lookup();
}

bool Endpoint::is_closed() const { return state_->path_layer->is_closed(); }
// True from the first step of a close, whereas is_closed() turns true near its end. In between,
// the connections drain and the sockets are released.
bool Endpoint::is_closing() const { return is_closed() || shutdown_signal().is_cancelled(); }
const CancelToken& Endpoint::shutdown_signal() const { return state_->path_layer->closing_token(); }
RelayMap Endpoint::relay_map() const { return state_->relays; }

Task<void> Endpoint::notify_relay_map_change() const {
  if (is_closed()) co_return;
  co_await state_->path_layer->post_waiting(ActorMessage::kRelayMapChange);
}

void Endpoint::set_alpns(std::vector<std::string> alpns) {
  if (is_closed()) {
    log::warn(kEndpointTarget, "Attempting to set ALPNs for a closed endpoint. Ignoring.");
    return;
  }
  state_->engine->set_alpns(std::move(alpns));
}

void internal::Access::set_test_knobs(const Endpoint& e, TestKnobs knobs) { e.state_->path_layer->set_test_knobs(knobs); }
quic::Engine::Counters internal::Access::quic_counters(const Endpoint& e) { return e.state_->engine->counters(); }
std::expected<void, std::string> internal::Access::rebind_sockets(const Endpoint& e) { return e.state_->path_layer->rebind(); }
std::expected<void, std::string> internal::Access::rebind_on_new_ports(const Endpoint& e) {
  return e.state_->path_layer->rebind_on_new_ports();
}
std::shared_ptr<PathLayer> internal::Access::path_layer_of(const Endpoint& e) { return e.state_->path_layer; }
// The step runs inside finish_close, just before the path layer's release; if it throws, the close
// ends through close_failed.
void internal::Access::before_release(const Endpoint& e, std::function<void()> step) {
  e.state_->before_release = std::move(step);
}
quic::QuicConnection internal::Access::quic_of(const Connection& c) { return c.quic(); }
quic::QuicConnection internal::Access::quic_of(const Connecting& c) { return c.quic(); }

Task<std::expected<Connecting, ConnectWithOptionsError>> Endpoint::connect_with_options(EndpointAddress address,
                                                                                        std::string alpn,
                                                                                        ConnectOptions options) {
  using E = ConnectWithOptionsError;
  EndpointState& m = *state_;
  if (m.path_layer->is_closed()) co_return std::unexpected(E(E::Kind::kEndpointClosed));
  // The hooks come before the two checks below, so they are also asked about a dial to the
  // endpoint's own id or with an empty ALPN. The first refusal ends the dial before any address is
  // looked up.
  for (auto& hook : m.hooks.inner) {
    if (!co_await hook->before_connect(address, alpn)) co_return std::unexpected(E(E::Kind::kLocallyRejected));
  }
  if (address.id == id()) co_return std::unexpected(E(E::Kind::kSelfConnect));
  if (alpn.empty()) co_return std::unexpected(E(E::Kind::kInvalidAlpn));
  if (log::enabled(log::Level::kDebug, kEventTarget)) {
    log::debug(kEventTarget, "connecting", {{"remote_id", address.id.fmt_short()}, {"alpn", text::to_valid_utf8(alpn)}});
  }
  if (log::enabled(log::Level::kDebug, kEndpointTarget)) {
    std::string ips;
    for (auto& a : address.ip_addrs()) ips += (ips.empty() ? "" : ", ") + a.to_string();
    auto relay = address.first_relay();
    log::debug(kEndpointTarget, "connecting",
               {{"me", id().fmt_short()}, {"remote", address.id.fmt_short()},
                {"relay_url", relay ? relay->str() : std::string("None")}, {"ip_addresses", "[" + ips + "]"}});
  }

  // Copied because `address` is moved into the resolve call, while the id is needed for the
  // mapping, the server name and the Connecting.
  EndpointId remote = address.id;
  auto resolved = co_await m.path_layer->resolve_remote(std::move(address));
  if (auto* err = std::get_if<AddressLookupError>(&resolved)) {
    co_return std::unexpected(E(E::Kind::kNoAddress, cause(std::move(*err))));
  }
  if (std::holds_alternative<ResolveDropped>(resolved)) {
    co_return std::unexpected(E(E::Kind::kInternalConsistencyError, cause(RemoteStateActorStoppedError())));
  }
  // Either table full of remotes in use: no room for one more, whatever its addresses.
  if (std::holds_alternative<RemotesFull>(resolved)) co_return std::unexpected(E(E::Kind::kQuic, cause(TooManyRemotesError())));
  // The engine gets a mapped address that stands for the remote's id, not one of its real
  // addresses; the path layer translates between the two.
  auto mapped = m.path_layer->endpoint_mapped_addr(remote);
  if (!mapped) co_return std::unexpected(E(E::Kind::kQuic, cause(TooManyRemotesError())));
  // A transport config in the options replaces the endpoint's settings as a whole; the two are not
  // merged.
  auto settings = options.transport_config ? options.transport_config : m.settings;
  // The ALPN asked for goes first and the additional ones keep their order: "a" with {"b", "c"}
  // offers a, b, c. finish reports the one agreed on, which need not be the first.
  std::vector<std::string> alpns{alpn};
  for (auto& a : options.additional_alpns) alpns.push_back(a);
  auto conn = m.engine->connect(m.client_crypto, alpns, *settings, mapped->socket_addr(), tls::server_name(remote));
  if (!conn) co_return std::unexpected(E(E::Kind::kQuic, cause(ExternalError("ConnectError", conn.error()))));
  // Handing over the id lets finish name the peer when a resumed session brings no certificate.
  co_return Connecting(conn->state(), state_, remote);
}

// Runs both halves of a dial and keeps their failures apart: kConnect for what went wrong up to
// starting the connection, kConnecting for the handshake and the checks in finish.
Task<std::expected<Connection, ConnectError>> Endpoint::connect(EndpointAddress address, std::string alpn) {
  using E = ConnectError;
  ConnectOptions defaults;
  auto connecting = co_await connect_with_options(std::move(address), alpn, std::move(defaults));
  if (!connecting) co_return std::unexpected(E(E::Kind::kConnect, cause(std::move(connecting.error()))));
  auto connection = co_await connecting->finish();
  if (!connection) co_return std::unexpected(E(E::Kind::kConnecting, cause(std::move(connection.error()))));
  if (log::enabled(log::Level::kDebug, kEndpointTarget)) {
    log::debug(kEndpointTarget, "Connection established.",
               {{"me", id().fmt_short()}, {"remote", connection->remote_id().fmt_short()}, {"alpn", text::to_valid_utf8(alpn)}});
  }
  co_return std::move(*connection);
}

Task<std::optional<Incoming>> Endpoint::accept() {
  auto attempt = co_await state_->engine->next_incoming();
  // The engine gives no attempt when there is nothing more to accept, so an accept loop ends on
  // nullopt.
  if (!attempt) co_return std::nullopt;
  // Wrapped at once, so that the attempt is ignored, not left pending, if it is dropped before the
  // caller decides.
  Incoming incoming(state_, attempt);
  if (log::enabled(log::Level::kDebug, kEventTarget)) {
    auto addr = incoming.remote_addr();
    auto* ip = std::get_if<netmon::SocketAddr>(&addr);
    log::debug(kEventTarget, "incoming", {{"remote_addr", ip ? ip->to_string() : to_string(addr)}});
  }
  co_return std::move(incoming);
}

namespace {
// Close after the connections were told: their draining, then the shutdown. A task of its own,
// so that a close whose caller stops waiting still ends in a closed endpoint.
Task<void> finish_close(std::shared_ptr<EndpointState> state) {
  EndpointState& m = *state;
  log::trace(kEndpointTarget, "wait_all_draining start");
  // The draining comes before the runtime and the path layer are stopped, because the engine is
  // built on both and still needs them to finish its connections.
  co_await m.engine->wait_all_draining();
  log::trace(kEndpointTarget, "wait_all_draining done");
  bool run_shutdown = false;
  {
    std::lock_guard hold(m.shutdown_lock);
    // Checked and set under the lock, so that the steps below run at most once and not after
    // close_failed has taken over.
    if (!m.shutdown_started) {
      m.shutdown_started = true;
      run_shutdown = true;
      m.path_layer->shutdown_token().cancel();
      m.runtime->abort();
    }
  }
  if (run_shutdown) {
    co_await m.runtime->shutdown();
    if (m.before_release) m.before_release();
    // The sockets are released before the endpoint counts as closed, and `shutdown_done` is set
    // after that. A caller woken from close() thus finds is_closed() true, and dropping the
    // endpoint then does not start the abort path.
    co_await m.path_layer->release();
    m.engine->abort();
    m.path_layer->set_closed();
    m.shutdown_done.set(true);
    log::trace(kEndpointTarget, "socket closed");
  }
}

// A close whose steps threw: what they left undone is aborted, as the abort path does, so that
// nothing of the endpoint runs on and the close's wait ends.
void close_failed(EndpointState& m, std::exception_ptr failure) {
  log::error(kEndpointTarget, "closing failed, aborting: " + exception_text(failure));
  {
    std::lock_guard hold(m.shutdown_lock);
    // Claims the shutdown whether or not finish_close got that far. The lock is let go before
    // abort_now, which does not need it.
    m.shutdown_started = true;
  }
  m.abort_now();
  m.shutdown_done.set(true);
}
}  // namespace

Task<void> Endpoint::close() {
  EndpointState& m = *state_;
  // A call made while another close is under way returns at once and does not wait for it, so
  // is_closed() may still be false afterwards.
  if (m.path_layer->is_closed() || m.path_layer->closing_token().is_cancelled()) co_return;
  log::trace(kEndpointTarget, "socket closing...");
  // The signal goes first, then the lookup services are dropped, and only then do the connections
  // close. Peers see code 0 with an empty reason.
  m.path_layer->closing_token().cancel();
  m.path_layer->address_lookup().clear();
  m.engine->close(0, "");
  // Whichever way the task ends, `shutdown_done` is set: a throw aborts what it left undone.
  asio::co_spawn(m.executor, finish_close(state_), [state = state_](std::exception_ptr failure) {
    if (failure) close_failed(*state, failure);
  });
  // Only the wait belongs to the caller: if it is given up, the spawned task goes on, with the
  // state kept alive by its own pointer.
  co_await until(m.shutdown_done);
}

}  // namespace yw::peer
