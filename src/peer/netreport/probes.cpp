// The probes over HTTP: the HTTPS latency probe and the captive-portal check.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/log.hpp"
#include "core/random.hpp"
#include "peer/netreport/internal.hpp"

namespace yw::peer::netreport {
namespace {

// The drained part of a probe's answer: reading stops after the read that passes this.
constexpr std::size_t kDrainBytes = 8192;
// With reads of this size the drain passes kDrainBytes by less than one more chunk would, so a
// probe takes in at most 8192 + 4096 = 12288 body bytes.
constexpr std::size_t kProbeReadChunk = 4096;

// Sorts by the start of the client's error text, so a change of wording there would turn connect
// failures into plain HTTP errors without a compile error.
bool connect_failure(std::string_view text) { return text.starts_with("error trying to connect") || text.starts_with("dns error"); }

// The type name chosen here is read again in captive_portal_task, which logs a connect failure in
// other words than the remaining errors.
Cause http_cause(const Error& error) {
  const std::string text = error.message();
  return cause(ExternalError(connect_failure(text) ? "HttpConnectError" : "HttpError", text));
}

// Folds eight random bytes, the first one highest, into one number and reduces it modulo `n`. `n`
// must not be zero; check_captive_portal calls this only with two or more relays.
std::size_t random_below(std::size_t n) {
  std::array<std::uint8_t, 8> bytes{};
  random_bytes(bytes);
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return static_cast<std::size_t>(v % n);
}

}  // namespace

// A literal address is parsed and printed anew, so two spellings of one address come out the same,
// while a name keeps its case. A URL that does not parse or has no host gives none.
std::optional<std::string> relay_host_name(const RelayUrl& url) {
  auto parsed = boost::urls::parse_uri(url.str());
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  std::string host(parsed->encoded_host_address());
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (auto ip = netmon::IpAddr::parse(host)) return ip->to_string();
  return host;
}

std::expected<HttpClientOptions, std::string> http_client_builder(const ProbeContext& context) {
  // Checked before the options are filled, so an unusable proxy surfaces as kCreateHttpClient in
  // both callers and not as a failed request.
  if (context.proxy_url)
    if (auto usable = HttpClient::check_proxy_url(*context.proxy_url); !usable) return std::unexpected(usable.error().message());
  HttpClientOptions options;
  options.tls = context.tls;
  options.lookup = staggered_host_lookup(context.dns ? context.dns : std::make_shared<const DnsResolver>());
  options.proxy_url = context.proxy_url;  // never the system's
  options.log_target = std::string(kGenTarget);
  options.connect_limit = context.timings.http_connect_limit;
  options.read_limit = context.timings.http_request_limit;
  options.request_limit = context.timings.http_request_limit;
  options.keep_alive = false;  // one client per probe
  options.read_chunk = kProbeReadChunk;
  return options;
}

// The latency is `head_after`, the time to the response head, so the size of the body has no part
// in it. The arguments are taken by value because the coroutine may read them after its caller has
// moved on.
Task<std::expected<HttpsMeasurement, MeasureHttpsLatencyError>> measure_https(RelayUrl relay, ProbeContext context) {
  using E = MeasureHttpsLatencyError;
  log::trace(kGenTarget, "HTTPS probe start");
  auto parsed = boost::urls::parse_uri(relay.str());
  if (!parsed || !parsed->has_authority()) co_return std::unexpected(E(E::Kind::kInvalidUrl));
  boost::urls::url url(*parsed);
  // Scheme, host and port stay and the rest is replaced: r.test:8443/a?q=1#x is probed as
  // r.test:8443/ping.
  url.set_encoded_path("/ping");
  url.remove_query();
  url.remove_fragment();
  auto options = http_client_builder(context);
  if (!options) co_return std::unexpected(E(E::Kind::kCreateHttpClient, cause(ExternalError::http(options.error()))));
  HttpClient client(std::move(*options));
  std::size_t total = 0;
  HttpRequest request{.url = std::string(url.buffer())};
  // `total` lives in this coroutine's frame and is captured by reference, so the request has to be
  // awaited here. With reads of 4096 bytes the totals 4096 and 8192 return true, and 12288 returns
  // false and ends the reading.
  std::function<bool(std::string_view)> drain = [&total](std::string_view chunk) {
    total += chunk.size();
    return total <= kDrainBytes;
  };
  auto response = co_await client.request_streamed(std::move(request), std::move(drain));
  if (!response) co_return std::unexpected(E(E::Kind::kHttpRequest, http_cause(response.error())));
  // A redirect fails like an error status does: the time of a 301 is not taken as the relay's
  // latency.
  if (!response->ok()) co_return std::unexpected(E::invalid_response(response->status));
  // A body that fails half-way is no failure of the probe: the head came.
  co_return HttpsMeasurement{std::chrono::duration_cast<Latency>(response->head_after), response->body_bytes};
}

Task<std::expected<Latency, MeasureHttpsLatencyError>> measure_https_latency(RelayUrl relay, ProbeContext context) {
  auto measured = co_await measure_https(std::move(relay), std::move(context));
  if (!measured) co_return std::unexpected(std::move(measured.error()));
  co_return measured->latency;
}

namespace {

// Turns both outcomes into a ProbeFinished value, so https_probe has only the deadline and the
// cancellation left to tell apart.
Task<ProbeFinished> https_probe_body(std::chrono::milliseconds delay, std::shared_ptr<const RelayConfig> relay,
                                     ProbeContext context) {
  // The delay is slept inside the body, so it counts against the deadline that https_probe sets
  // around it.
  if (delay.count() > 0) {
    log::trace(kGenTarget, "delaying probe");
    co_await sleep_until(Clock::now() + delay);
  }
  log::trace(kGenTarget, "starting probe");
  auto latency = co_await measure_https_latency(relay->url, std::move(context));
  if (!latency) {
    ProbeError error(ProbeError::Kind::kHttps, cause(std::move(latency.error())));
    log::debug(kGenTarget, "probe failed: " + error.alternate());
    ProbeFinished out = ProbeFailure{error.alternate()};
    log::debug(kGenTarget, "probe finished", {{"report", finished_debug(out)}});
    co_return out;
  }
  ProbeFinished out = ProbeReport::https(HttpsProbeReport{relay->url, *latency});
  log::debug(kGenTarget, "probe finished", {{"report", finished_debug(out)}});
  co_return out;
}

}  // namespace

Task<ProbeFinished> https_probe(ProbeKind kind, std::chrono::milliseconds delay, std::shared_ptr<const RelayConfig> relay,
                                ProbeContext context, Clock::time_point deadline, CancelToken cancel) {
  (void)kind;  // the plan holds HTTPS probes only
  auto body = https_probe_body(delay, std::move(relay), std::move(context));
  auto [how, value] = co_await bounded(std::move(body), deadline, std::move(cancel));
  // `value` is read only for kDone; the other two outcomes leave no result of the body to use and
  // get a fixed text.
  if (how == Bound::kDone) co_return std::move(*value);
  co_return ProbeFailure{how == Bound::kTimedOut ? "probe timed out" : "probe cancelled"};
}

// True means that a portal seems to stand in the way, false that the relay itself answered or that
// there was no relay to ask.
Task<std::expected<bool, CaptivePortalError>> check_captive_portal(RelayMap relays, std::optional<RelayUrl> preferred,
                                                                   ProbeContext context) {
  using E = CaptivePortalError;
  // The preferred relay counts only while it is still in the map; otherwise one is drawn at
  // random.
  std::optional<RelayUrl> chosen;
  auto all = relays.relays();
  if (preferred)
    for (const auto& r : all)
      if (r.url == *preferred) chosen = r.url;
  if (!chosen) {
    if (all.empty()) {
      log::trace(kGenTarget, "No suitable relay for captive portal check");
      co_return false;
    }
    std::size_t at = 0;
    if (all.size() > 1) at = random_below(all.size());
    chosen = all[at].url;
  }
  auto options = http_client_builder(context);
  if (!options) co_return std::unexpected(E(E::Kind::kCreateHttpClient, cause(ExternalError::http(options.error()))));
  HttpClient client(std::move(*options));
  std::string host;
  if (auto parsed = boost::urls::parse_uri(chosen->str()); parsed && parsed->has_authority())
    host = std::string(parsed->encoded_host_address());
  const std::string challenge = "ts_" + host;
  std::string url = "http://" + host;
  // Port 80 is what http implies and is left out of the URL; 8080 would give ":8080" before the
  // path.
  if (context.timings.portal_port != 80) url += ":" + std::to_string(context.timings.portal_port);
  url += "/generate_204";
  // The challenge becomes a header value, where a control character such as a line feed would
  // break the header apart, so it is refused before sending.
  for (char c : challenge)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      co_return std::unexpected(E(E::Kind::kHttpRequest, cause(ExternalError::http("invalid header value"))));
  // No reader: the body of a portal's page is never fetched.
  HttpRequest request{.url = url, .headers = {{"X-Dare-Challenge", challenge}}};
  std::function<bool(std::string_view)> no_reader;
  auto response = co_await client.request_streamed(std::move(request), std::move(no_reader));
  if (!response) co_return std::unexpected(E(E::Kind::kHttpRequest, http_cause(response.error())));
  std::string value;
  if (auto got = response->header("X-Dare-Response")) {
    value = std::string(*got);
    for (char c : value)
      if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) value.clear();
  }
  // The relay has to echo the challenge behind "response ", compared byte for byte, so a different
  // case does not count.
  const bool valid = response->header("X-Dare-Response").has_value() && value == "response " + challenge;
  log::trace(kGenTarget, "check_captive_portal url=" + url + " status_code=" + std::to_string(response->status) +
                             " valid_response=" + (valid ? "true" : "false"));
  // Both signs are needed: status 200 with the right echo is a portal, 204 without the echo is one
  // too, and only 204 with the echo gives false.
  co_return response->status != 204 || !valid;
}

// None means that the check came to no verdict, which is different from false, "no portal".
// Cancellation, timeout and errors all end as none, with one log line each.
Task<std::optional<bool>> captive_portal_task(Task<std::expected<bool, CaptivePortalError>> check, CancelToken cancel,
                                              std::chrono::milliseconds limit) {
  // `check` has not been awaited yet, so leaving here means that its request is never sent.
  if (cancel.is_cancelled()) {
    log::trace(kGenTarget, "probe cancelled");
    co_return std::nullopt;
  }
  auto [how, result] = co_await bounded(std::move(check), Clock::now() + limit, std::move(cancel));
  if (how == Bound::kCancelled) {
    log::trace(kGenTarget, "probe cancelled");
    co_return std::nullopt;
  }
  if (how == Bound::kTimedOut) {
    log::debug(kGenTarget, "probe timed out");
    co_return std::nullopt;
  }
  if (!*result) {
    const auto& error = result->error();
    const auto* source = error.source();
    // Relies on the name that http_cause gives; renaming it in one place only would send connect
    // failures to the other branch.
    if (source && source->type_name() == "HttpConnectError") {
      log::debug(kGenTarget, "check_captive_portal failed: " + source->to_string());
    } else {
      log::debug(kGenTarget, "check_captive_portal error: " + error.alternate());
    }
    co_return std::nullopt;
  }
  // Two layers are opened: the optional that `bounded` returns and the expected of the check
  // itself, both known to hold a value here.
  co_return **result;
}

}  // namespace yw::peer::netreport
