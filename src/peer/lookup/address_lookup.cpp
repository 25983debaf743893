/*
 * Fans a lookup out to the registered services and merges their answers, and carries the
 * endpoint's own addresses the other way, to the services that publish them. `resolve` collects
 * the services' streams and starts nothing; the first `next` spawns a `drain` task per stream, and
 * these feed one channel that `next` reads until the streams have ended. For publishing,
 * `EndpointDataFeed` drops unchanged data, then the registry filters it, tells the services and
 * remembers it for later ones. The text helpers for addresses and z-base-32 stand alone.
 */
#include "peer/lookup/address_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>

#include "core/async_wake.hpp"
#include "core/exception_text.hpp"
#include "core/log.hpp"

namespace yw::peer {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kLookupTarget = "yw_peer::address_lookup";
constexpr std::string_view kZ32 = "ybndrfg8ejkmcpqxot1uwisza345h769";

// Compares all four fields, because a set keeps only one of two addresses that rank equal: the
// same IP and port with scopes 2 and 3 must stay two entries.
std::strong_ordering compare(const netmon::SocketAddr& a, const netmon::SocketAddr& b) {
  if (auto c = a.ip <=> b.ip; c != 0) return c;
  if (auto c = a.port <=> b.port; c != 0) return c;
  if (auto c = a.flowinfo <=> b.flowinfo; c != 0) return c;
  return a.scope_id <=> b.scope_id;
}

}  // namespace

// The alternative's place in the variant decides first, so the `std::get` calls on `b` meet the
// same alternative as in `a`.
bool TransportAddrLess::operator()(const TransportAddr& a, const TransportAddr& b) const {
  if (a.index() != b.index()) return a.index() < b.index();
  if (auto* x = std::get_if<RelayUrl>(&a)) return *x < std::get<RelayUrl>(b);
  if (auto* x = std::get_if<netmon::SocketAddr>(&a)) return compare(*x, std::get<netmon::SocketAddr>(b)) < 0;
  return std::get<CustomAddr>(a) < std::get<CustomAddr>(b);
}

std::string to_string(const TransportAddr& addr) {
  if (auto* relay = std::get_if<RelayUrl>(&addr)) return "Relay(" + relay->str() + ")";
  if (auto* ip = std::get_if<netmon::SocketAddr>(&addr)) return "Ip(" + ip->to_string() + ")";
  const auto& custom = std::get<CustomAddr>(addr);
  std::string hex;
  // Two digits per byte keep the text unambiguous: 0x0a, 0xff give "0aff".
  for (auto b : custom.data) hex += fmt::format("{:02x}", b);
  return fmt::format("Custom({}, {})", custom.id, hex);
}

std::optional<netmon::SocketAddr> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  std::uint32_t scope = 0;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto s = host.substr(pct + 1);
      // The scope must be a decimal number that fills the rest of the host; an interface name such
      // as "%eth0" is refused.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), scope);
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
      host = host.substr(0, pct);
    }
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  auto ip = netmon::IpAddr::parse(host);
  if (!ip || ip->is_v4() != !text.starts_with('[')) return std::nullopt;
  std::uint16_t number = 0;
  // Parsing into 16 bits does the range check: 70000 is an error, not a wrapped port. The end
  // pointer catches trailing text such as "5x". Port 0 is accepted.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || p != port.data() + port.size() || port.empty()) return std::nullopt;
  netmon::SocketAddr out;
  out.ip = *ip;
  out.port = number;
  out.scope_id = scope;
  return out;
}

std::string EndpointData::debug() const {
  std::string list;
  for (const auto& addr : addrs) {
    if (!list.empty()) list += ", ";
    list += to_string(addr);
  }
  // `{:?}` quotes and escapes the user data, so a line break in it cannot split a log line.
  return fmt::format("EndpointData {{ addrs: {{{}}}, user_data: {} }}", list,
                     user_data ? fmt::format("Some(UserData({:?}))", *user_data) : std::string("None"));
}

std::string EndpointInfo::debug() const {
  return fmt::format("EndpointInfo {{ endpoint_id: PublicKey({}), data: {} }}", endpoint_id.to_string(), data.debug());
}

std::string debug(const AddrFilter& filter) { return filter ? "AddrFilter(..)" : "identity"; }

// A provenance that was never counted reads as 0 and gets no entry. The lock guards the two maps;
// `lookups` and `lookups_failed` are atomics outside it.
std::uint64_t AddressLookupMetrics::service_results(std::string_view provenance) const {
  std::lock_guard hold(lock_);
  auto it = results_.find(provenance);
  return it == results_.end() ? 0 : it->second;
}
std::uint64_t AddressLookupMetrics::service_errors(std::string_view provenance) const {
  std::lock_guard hold(lock_);
  auto it = errors_.find(provenance);
  return it == errors_.end() ? 0 : it->second;
}
void AddressLookupMetrics::add_result(std::string_view provenance) {
  std::lock_guard hold(lock_);
  ++results_[std::string(provenance)];
}
void AddressLookupMetrics::add_error(std::string_view provenance) {
  std::lock_guard hold(lock_);
  ++errors_[std::string(provenance)];
}

// ---- the merged stream ----

struct ResolveStream::State {
  std::vector<std::unique_ptr<LookupStream>> streams;  // until the first poll hands them out
  // True when the registry was empty, which ends in a different error than services that gave no
  // stream.
  bool no_service = false;
  std::shared_ptr<AddressLookupMetrics> metrics;
  bool started = false;
  bool finished = false;
  bool got_item = false;
  // Streams whose end mark `next` has not yet received; at 0 the merge is over.
  std::size_t running = 0;
  // Copies of the failures already passed on, for the closing `NoResults`.
  std::vector<AddressLookupFailure> failures;
  // None marks the end of one service's stream.
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<LookupElement>)>;
  // Null until the first poll, whose executor it is built on.
  std::unique_ptr<Channel> channel;
  CancelToken stop;
};

namespace {

// Pumps one service's stream into the channel. `keep` owns the state, so `state_raw` stays valid
// after the `ResolveStream` itself is gone.
Task<void> drain(std::unique_ptr<LookupStream> stream, ResolveStream::State* state_raw,
                 std::shared_ptr<void> keep, CancelToken stop) {
  auto body = [&]() -> Task<void> {
    for (;;) {
      std::optional<LookupElement> element;
      try {
        element = co_await stream->next();
      } catch (...) {
        // Dropping the resolve cuts the stream's wait short; anything else is a fault of the
        // service's own, which ends its part of the resolve: the others go on.
        if (stop.is_cancelled()) co_return;
        log::error(kLookupTarget, "an address lookup stream failed: " + exception_text(std::current_exception()));
      }
      // After a throw `element` is still empty, so a broken stream sends the same end mark as a
      // finished one. Without that mark `running` would never reach 0 and `next` would wait on.
      bool end = !element;
      // Waits while the channel is full, which holds a service to the reader's pace. As a tuple, a
      // closed channel gives an error code instead of a throw; it can be ignored, since the
      // channel is closed only after `stop` is cancelled.
      co_await state_raw->channel->async_send(boost::system::error_code{}, std::move(element),
                                              asio::as_tuple(asio::use_awaitable));
      if (end) co_return;
    }
  };
  // The race ends when the stream does or when the resolve is dropped, whichever comes first.
  co_await (body() || cancelled(stop));
  stream.reset();
  (void)keep;
}

}  // namespace

ResolveStream::ResolveStream(std::vector<std::unique_ptr<LookupStream>> streams, bool no_service,
                             std::shared_ptr<AddressLookupMetrics> metrics)
    : state_(std::make_shared<State>()) {
  state_->streams = std::move(streams);
  state_->no_service = no_service;
  state_->metrics = std::move(metrics);
}
namespace {
// A moved-from stream has no state and a stream never polled has no channel, hence both checks.
void stop_resolve(ResolveStream::State* state) {
  if (!state) return;
  state->stop.cancel();
  // A poll still waiting (the caller dropped the stream under it) ends instead of hanging.
  if (state->channel) state->channel->close();
}
}  // namespace

ResolveStream::ResolveStream(ResolveStream&&) noexcept = default;
ResolveStream& ResolveStream::operator=(ResolveStream&& other) noexcept {
  // Letting go of the old pointer would not end its lookups, as each drain task holds the state
  // too; they must be stopped first.
  stop_resolve(state_.get());
  state_ = std::move(other.state_);
  return *this;
}
ResolveStream::~ResolveStream() { stop_resolve(state_.get()); }

Task<std::optional<ResolveElement>> ResolveStream::next() {
  auto keep = state_;  // the stream may be dropped while this poll waits
  State& s = *keep;
  if (s.finished) co_return std::nullopt;
  if (s.no_service) {
    // Set before the error is returned, so the error comes once and the next call gives none.
    s.finished = true;
    ++s.metrics->lookups_failed;
    co_return ResolveElement(AddressLookupError::no_service_configured());
  }
  if (!s.started) {
    s.started = true;
    auto executor = co_await asio::this_coro::executor;
    // Room for one waiting element per stream. The minimum of 1 covers services that gave no
    // stream at all; `running` is then 0 and the loop below is skipped.
    s.channel = std::make_unique<State::Channel>(executor, std::max<std::size_t>(1, s.streams.size()));
    s.running = s.streams.size();
    // Each ends with the resolve (`s.stop`, cancelled when the stream is dropped) and holds the
    // state it writes to.
    for (auto& stream : s.streams)
      asio::co_spawn(executor, drain(std::move(stream), &s, state_, s.stop), asio::detached);
    s.streams.clear();
  }
  while (s.running > 0) {
    auto [ec, element] = co_await s.channel->async_receive(asio::as_tuple(asio::use_awaitable));
    // The channel was closed because the resolve was dropped.
    if (ec) break;
    if (!element) {
      --s.running;
      continue;
    }
    if (auto* item = std::get_if<Item>(&*element)) {
      s.got_item = true;
      s.metrics->add_result(item->provenance);
      co_return ResolveElement(std::move(*item));
    }
    auto& failure = std::get<AddressLookupFailure>(*element);
    log::debug(kLookupTarget, "address lookup error: " + failure.to_string());
    s.metrics->add_error(failure.provenance());
    // Copied before the original is moved out to the caller.
    s.failures.push_back(failure);
    co_return ResolveElement(std::move(failure));
  }
  s.finished = true;
  // A single item makes the resolve a success, whatever else failed. Otherwise it counts as
  // failed, even with an empty failure list, as when the one service only publishes.
  if (s.got_item) co_return std::nullopt;
  ++s.metrics->lookups_failed;
  co_return ResolveElement(AddressLookupError::no_results(std::exchange(s.failures, {})));
}

// ---- the registry ----

struct AddressLookupServices::Shared {
  // Each lock guards the field after it. The methods below hold at most one of the three at a
  // time, so there is no lock order to keep.
  mutable std::shared_mutex services_lock;
  std::vector<std::unique_ptr<AddressLookup>> services;
  mutable std::shared_mutex data_lock;
  std::optional<EndpointData> last_data;
  mutable std::shared_mutex filter_lock;
  AddrFilter filter;
  std::shared_ptr<AddressLookupMetrics> metrics = std::make_shared<AddressLookupMetrics>();
};

AddressLookupServices::AddressLookupServices() : shared_(std::make_shared<Shared>()) {}

void AddressLookupServices::add(std::unique_ptr<AddressLookup> service) {
  {
    std::shared_lock hold(shared_->data_lock);
    if (shared_->last_data) service->publish(*shared_->last_data);
  }
  std::unique_lock hold(shared_->services_lock);
  shared_->services.push_back(std::move(service));
}

void AddressLookupServices::clear() {
  // Declared before the lock and so destroyed after it: the services' destructors run with the
  // registry unlocked. Streams already handed out stay with their resolves.
  std::vector<std::unique_ptr<AddressLookup>> dropped;
  std::unique_lock hold(shared_->services_lock);
  dropped.swap(shared_->services);
}

void AddressLookupServices::set_addr_filter(AddrFilter filter) {
  // Outlives the lock as in `clear`. Nothing is republished here; the new filter first applies at
  // the next `publish`.
  AddrFilter previous;
  std::unique_lock hold(shared_->filter_lock);
  previous = std::exchange(shared_->filter, std::move(filter));
}

void AddressLookupServices::publish(const EndpointData& data) {
  EndpointData published = data;
  {
    std::shared_lock hold(shared_->filter_lock);
    // The filter sees the addresses alone; the user data passes as it is. The filtered form is
    // also what `last_data` keeps.
    if (shared_->filter) published.addrs = (*shared_->filter)(data.addrs);
  }
  {
    std::shared_lock hold(shared_->services_lock);
    // Runs under the shared lock, so a service's `publish` must not call `add` or `clear`: they
    // would wait for this same lock.
    for (auto& service : shared_->services) service->publish(published);
  }
  std::unique_lock hold(shared_->data_lock);
  shared_->last_data = std::move(published);
}

ResolveStream AddressLookupServices::resolve(const EndpointId& id) {
  ++shared_->metrics->lookups;
  std::vector<std::unique_ptr<LookupStream>> streams;
  bool no_service = false;
  {
    std::shared_lock hold(shared_->services_lock);
    // Taken from the services, not the streams: a service that returns null is skipped below but
    // still counts as configured.
    no_service = shared_->services.empty();
    for (auto& service : shared_->services)
      if (auto stream = service->resolve(id)) streams.push_back(std::move(stream));
  }
  return ResolveStream(std::move(streams), no_service, shared_->metrics);
}

std::optional<EndpointData> AddressLookupServices::last_data() const {
  std::shared_lock hold(shared_->data_lock);
  return shared_->last_data;
}

std::size_t AddressLookupServices::size() const {
  std::shared_lock hold(shared_->services_lock);
  return shared_->services.size();
}

const AddressLookupMetrics& AddressLookupServices::metrics() const { return *shared_->metrics; }

// ---- the path layer's face ----

std::optional<EndpointData> endpoint_data_of(const std::vector<netmon::SocketAddr>& direct,
                                             const std::optional<RelayUrl>& home_relay,
                                             const std::optional<std::string>& user_data) {
  if (direct.empty() && !home_relay && !user_data) return std::nullopt;
  EndpointData data;
  for (const auto& addr : direct) data.addrs.insert(addr);
  if (home_relay) data.addrs.insert(*home_relay);
  data.user_data = user_data;
  return data;
}

struct EndpointDataFeed::State {
  AddressLookupServices services;
  std::mutex lock;  // one update at a time, so publishes keep the order of the changes
  std::vector<netmon::SocketAddr> direct;
  std::optional<RelayUrl> home_relay;
  std::optional<std::string> user_data;
  // The data last handed to the registry, before its filter; a changed filter alone therefore
  // publishes nothing.
  std::optional<EndpointData> last;
};

// Publishes nothing yet; the user data first goes out when a setter is called.
EndpointDataFeed::EndpointDataFeed(AddressLookupServices services, std::optional<std::string> user_data)
    : state_(std::make_shared<State>()) {
  state_->services = std::move(services);
  state_->user_data = std::move(user_data);
}

void EndpointDataFeed::set_direct_addrs(std::vector<netmon::SocketAddr> addrs) {
  std::lock_guard hold(state_->lock);
  state_->direct = std::move(addrs);
  publish_if_changed();
}

void EndpointDataFeed::set_home_relay(std::optional<RelayUrl> relay) {
  std::lock_guard hold(state_->lock);
  state_->home_relay = std::move(relay);
  publish_if_changed();
}

// Changing both under one lock spares the services a state with new addresses and the old relay.
void EndpointDataFeed::set(std::vector<netmon::SocketAddr> addrs, std::optional<RelayUrl> relay) {
  std::lock_guard hold(state_->lock);
  state_->direct = std::move(addrs);
  state_->home_relay = std::move(relay);
  publish_if_changed();
}

// The caller holds `lock`. With nothing to say, `last` keeps its value: addresses {A}, then none,
// then {A} again publish once if there is no relay or user data.
void EndpointDataFeed::publish_if_changed() {
  auto data = endpoint_data_of(state_->direct, state_->home_relay, state_->user_data);
  if (!data || data == state_->last) return;
  state_->last = data;
  state_->services.publish(*data);
}

// ---- z-base-32 ----

std::string z32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Bits already written stay in `buffer`, but the mask hides them and later shifts push them
    // out. At most 4 bits are left over, so no more than 12 are ever pending.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kZ32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last character is filled up with zero bits: 0xff gives index 31, then 111 becomes 11100,
  // index 28, so the text is "9h".
  if (bits > 0) out += kZ32[(buffer << (5 - bits)) & 31];
  return out;
}

// Accepts only what the encoder can produce, so upper case is refused. 52 characters carry 260
// bits: 32 bytes and 4 bits that must be zero. "y" alone leaves 5 bits and no byte, so it gives
// none; empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> z32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto at = kZ32.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(at);
    bits += 5;
    // One check is enough: at most 7 bits wait before the 5 new ones, so a character completes at
    // most one byte.
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Left-over bits must be the zero padding of the encoder.
  if (bits >= 5 || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

namespace defaults {
std::string origin_domain() {
  // The trailing dot marks the name as fully qualified, so no search domain is added to it.
  return force_staging_relays() ? "staging-dns.yarrowells.invalid." : "dns.yarrowells.invalid.";
}
std::string signed_record_relay() {
  return force_staging_relays() ? "https://staging-dns.yarrowells.invalid/records"
                                : "https://dns.yarrowells.invalid/records";
}
}  // namespace defaults

std::expected<std::shared_ptr<const DnsResolver>, AddressLookupBuilderError> resolver_or_endpoints(
    std::shared_ptr<const DnsResolver> own, const AddressLookupEndpoint& endpoint) {
  // The endpoint is not asked when the builder has its own resolver, so a closed endpoint is no
  // error here.
  if (own) return own;
  auto taken = endpoint.dns_resolver();
  if (!taken) return std::unexpected(AddressLookupBuilderError::endpoint_closed(std::move(taken.error())));
  return std::move(*taken);
}

}  // namespace yw::peer
