/*
 * Keeps an endpoint's signed address record up to date on a record relay. The builder collects the
 * settings and the endpoint's key, resolver and proxy, and the publisher it makes spawns one
 * long-running task. publish() filters the data and stores it in a watchable that the task shares;
 * the task wakes on a change or a timer, signs the newest value and uploads it. Only the latest
 * value is kept, so changes made during an upload lead to a single further one. Destroying the
 * publisher cancels a token, which ends the task and wipes its copy of the key.
 */
#include "peer/lookup/record_publisher.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/async_wake.hpp"
#include "core/log.hpp"
#include "peer/lookup/record_format.hpp"
#include "peer/paths/remote_map.hpp"

namespace yw::peer {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kPublisherTarget = "yw_peer::address_lookup::signed_record";

// All that the task needs, held on its own so that it never reaches into the publisher, which may
// be destroyed while the task still runs. The watchable is the link between them: what publish()
// sets on the publisher's copy must be seen through this one.
struct PublishTask {
  Watchable<std::optional<EndpointInfo>> watchable;
  SignedRecordRelayClient client;
  SecretKey key;
  std::uint32_t ttl;
  std::chrono::milliseconds republish_interval;
  std::shared_ptr<ActorClock> clock;
};

// The stamp is taken at each call, so a republish of unchanged data still carries a newer one. A
// record that cannot be encoded, for example one over the packet limit, comes back as kEncoding
// without any request, and run() retries it like any other failure.
Task<std::expected<void, SignedRecordError>> upload(const PublishTask& t, const EndpointInfo& info) {
  auto payload = sign_record(t.key, info.data, t.ttl, record_timestamp_now());
  if (!payload)
    co_return std::unexpected(SignedRecordError(SignedRecordError::Kind::kEncoding, cause(std::move(payload.error()))));
  co_return co_await t.client.publish(info.endpoint_id, std::move(*payload));
}

// Never returns by itself; run_until_dropped() ends it by cancellation. `t` is a reference and
// must outlive the coroutine.
Task<void> run(PublishTask& t) {
  using TimePoint = ActorClock::TimePoint;
  std::optional<TimePoint> republish;  // none: never
  std::uint64_t failed_attempts = 0;
  std::optional<EndpointInfo> info;
  std::uint64_t seen = 0;
  // Value and epoch are read together. The waits below compare against this epoch, so a change
  // that arrives during an upload is noticed afterwards and not lost.
  std::tie(info, seen) = t.watchable.get_with_epoch();
  const std::string& relay = t.client.record_relay_url();
  for (;;) {
    if (info) {
      log::debug(kPublisherTarget, "Publishing endpoint info to the record relay",
                 {{"data", info->data.debug()}, {"record_relay", relay}});
      auto sent = co_await upload(t, *info);
      if (sent) {
        log::trace(kPublisherTarget, "Published endpoint info to the record relay",
                   {{"data", info->data.debug()}, {"record_relay", relay}});
        failed_attempts = 0;
        // Counted from the end of the upload, not from its start.
        republish = t.clock->now() + t.republish_interval;
      } else {
        ++failed_attempts;
        // The delay grows by one second with each failure in a row and has no upper limit. New
        // data is tried at once but does not reset the count: if it fails after three failures,
        // the next wait is 4 s.
        auto retry_after = std::chrono::seconds(failed_attempts);
        republish = t.clock->now() + retry_after;
        log::warn(kPublisherTarget, "Failed to publish to the record relay",
                  {{"err", sent.error().alternate()},
                   {"url", relay},
                   {"retry_after", fmt::format("{}s", retry_after.count())},
                   {"failed_attempts", std::to_string(failed_attempts)}});
      }
    }
    // Only chooses the log text below; the loop goes on in the same way after a change and after
    // the timer.
    bool interval = false;
    if (republish) {
      auto on_change = changed(t.watchable, seen);
      auto on_timer = t.clock->sleep_until(*republish);
      // The first wait to finish cancels the other, so no old timer is left behind. Index 1 is the
      // timer, the right-hand operand.
      auto which = co_await (std::move(on_change) || std::move(on_timer));
      interval = which.index() == 1;
    } else {
      co_await changed(t.watchable, seen);
    }
    log::debug(kPublisherTarget, interval ? "Publish endpoint info to the record relay (interval elapsed)"
                                 : "Publish endpoint info to the record relay (info changed)");
    // Read again after either wake-up: a timer gives the same data once more, and several changes
    // give just the last of them.
    std::tie(info, seen) = t.watchable.get_with_epoch();
  }
}

// Holding the shared pointer as a parameter keeps the task's state alive for as long as run()
// refers to it.
Task<void> run_until_dropped(std::shared_ptr<PublishTask> t, CancelToken dropped) {
  auto body = run(*t);
  auto gone = cancelled(dropped);
  // Cancellation also reaches an upload in progress. The operator returns only when both sides
  // have ended, so nothing reads the key any more when it is wiped.
  co_await (std::move(body) || std::move(gone));
  t->key.wipe();
}

}  // namespace

// Builds a new set and leaves the given one as it is. Data with IP addresses only comes out with
// no address, and publish() still passes it on.
AddrFilter relay_only_filter() {
  return std::make_shared<const std::function<AddrSet(const AddrSet&)>>([](const AddrSet& addrs) {
    AddrSet out;
    for (const auto& addr : addrs)
      if (std::holds_alternative<RelayUrl>(addr)) out.insert(addr);
    return out;
  });
}

SignedRecordPublisherBuilder::SignedRecordPublisherBuilder()
    : record_relay_(defaults::signed_record_relay()), filter_(relay_only_filter()) {}
SignedRecordPublisherBuilder::SignedRecordPublisherBuilder(std::string record_relay)
    : record_relay_(std::move(record_relay)), filter_(relay_only_filter()) {}

SignedRecordPublisherBuilder& SignedRecordPublisherBuilder::ttl(std::uint32_t seconds) {
  ttl_ = seconds;
  return *this;
}
SignedRecordPublisherBuilder& SignedRecordPublisherBuilder::republish_interval(std::chrono::milliseconds interval) {
  republish_interval_ = interval;
  return *this;
}
SignedRecordPublisherBuilder& SignedRecordPublisherBuilder::filter(AddrFilter filter) {
  filter_ = std::move(filter);
  return *this;
}
SignedRecordPublisherBuilder& SignedRecordPublisherBuilder::dns_resolver(std::shared_ptr<const DnsResolver> resolver) {
  dns_resolver_ = std::move(resolver);
  return *this;
}
SignedRecordPublisherBuilder& SignedRecordPublisherBuilder::proxy_url(std::string url) {
  proxy_url_ = std::move(url);
  return *this;
}
SignedRecordPublisherBuilder& SignedRecordPublisherBuilder::clock(std::shared_ptr<ActorClock> clock) {
  clock_ = std::move(clock);
  return *this;
}

std::expected<std::unique_ptr<AddressLookup>, AddressLookupBuilderError> SignedRecordPublisherBuilder::into_address_lookup(
    const AddressLookupEndpoint& endpoint) {
  auto resolver = resolver_or_endpoints(dns_resolver_, endpoint);
  if (!resolver) return std::unexpected(std::move(resolver.error()));
  // Assigned even when the endpoint has no proxy, which clears a URL set on the builder;
  // proxy_url() then reports the endpoint's value.
  proxy_url_ = endpoint.proxy_url();
  log::debug(kPublisherTarget, "creating record publisher that publishes to " + record_relay_);
  SignedRecordRelayClient client(record_relay_, endpoint.tls_client_config(), std::move(*resolver), proxy_url_);
  return std::make_unique<SignedRecordPublisher>(std::move(client), endpoint.secret_key(), ttl_, republish_interval_,
                                                 filter_, clock_ ? clock_ : steady_actor_clock(), endpoint);
}

SignedRecordPublisher::SignedRecordPublisher(SignedRecordRelayClient client, const SecretKey& key, std::uint32_t ttl,
                                             std::chrono::milliseconds republish_interval, AddrFilter filter,
                                             std::shared_ptr<ActorClock> clock, const AddressLookupEndpoint& spawner)
    : endpoint_id_(key.public_key()), record_client_(client), addr_filter_(std::move(filter)) {
  // The member initialisers have already copied the client for record_client() and debug(), so the
  // parameter can be moved from here.
  auto task = std::make_shared<PublishTask>(PublishTask{watchable_, std::move(client), key, ttl, republish_interval, std::move(clock)});
  spawner.spawn(run_until_dropped(std::move(task), drop_guard_), "record_publish");
}

// Only gives the signal. The task ends, and wipes its key, when its event loop next runs it, which
// may be after this destructor has returned.
SignedRecordPublisher::~SignedRecordPublisher() { drop_guard_.cancel(); }

std::string SignedRecordPublisher::debug() const {
  return fmt::format(
      "SignedRecordPublisher {{ endpoint_id: PublicKey({}), addr_filter: {}, record_client: SignedRecordRelayClient {{ "
      "record_relay_url: {:?} }} }}",
      endpoint_id_.to_string(), peer::debug(addr_filter_), record_client_.record_relay_url());
}

// User data passes unfiltered. The comparison with the previous value comes after the filter, so
// under the relay-only filter a change of a local address alone causes no upload.
void SignedRecordPublisher::publish(const EndpointData& data) {
  EndpointInfo info{endpoint_id_, data};
  if (addr_filter_) info.data.addrs = (*addr_filter_)(data.addrs);
  watchable_.set(std::move(info));
}

}  // namespace yw::peer
