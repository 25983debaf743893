/*
 * Talks to the push gateway over HTTPS and turns its answers into results. Apart from the health
 * probe, each call goes through `signed_request`, which signs method, path and body, sends them
 * and sorts the reply by status: no content, unknown handle, a body to parse, or a refusal. The
 * public calls then decide what an empty or unknown-handle answer means for them. A signature
 * covers the exact bytes sent, so whatever changes the body or path has to happen before signing.
 */
#include "daemon/push/gateway.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "json/value.hpp"

namespace yw::daemon::push {

namespace {

// Used alike for connecting, for reading and for the request as a whole.
constexpr std::chrono::milliseconds kRequestLimit{20'000};

// The characters that RFC 3986 lets stand unescaped in a URL. Plain range checks keep the answer
// independent of the locale.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Keeps a handle within one path segment: "a/b" becomes "a%2Fb", so its slash cannot split the
// path.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (unreserved(c)) {
      out += c;
      continue;
    }
    // A plain char may be negative, and shifting it would give a negative index. As unsigned, byte
    // 0xC3 picks digits 12 and 3 and gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// The refusal's own words: a JSON object's `error` text, else the whole body.
std::string refusal_message(const Result<std::string>& body) {
  // A body that could not be read gives no words; the status still appears in the caller's
  // message.
  if (!body) return "";
  if (auto value = json::parse(*body); value && value->is_object())
    if (const std::string* error = value->find_string("error")) return *error;
  return *body;
}

template <class T>
Result<T> read_reply(const std::optional<std::string>& body) {
  // Both failures carry the same outer message, with the particular reason as the cause.
  if (!body) return fail(std::string(kUnexpectedReply), Error("empty reply body"));
  auto record = json::from_text<T>(*body);
  if (!record) return fail(std::string(kUnexpectedReply), std::move(record.error()));
  return std::move(*record);
}

// The gateway's health answer; other members are its own.
struct HealthAnswer {
  // Stays false unless the gateway says otherwise, so an answer without this member never counts
  // as support.
  bool seal_v2 = false;
};

}  // namespace

}  // namespace yw::daemon::push

// A specialization has to sit outside the push namespace and come before the first `from_text` of
// this type, which is why that namespace is closed and opened again around it.
template <> struct yw::json::Describe<yw::daemon::push::HealthAnswer> {
  using T = daemon::push::HealthAnswer;
  static constexpr std::string_view name = "GatewayHealth";
  static constexpr auto fields = std::tuple{field("seal_v2", &T::seal_v2)};
};

namespace yw::daemon::push {

// A 404 produces exactly this message without a cause. The same words wrapped around another
// error, or quoted in a refusal, do not match.
bool is_unknown_handle(const Error& error) { return error.message() == kUnknownHandle && !error.cause(); }

std::string_view reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  // Beast also names three codes of one server's own making; they have no standard phrase.
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown || status == 444 || status == 499 || status == 599) return "<unknown status code>";
  const auto phrase = http::obsolete_reason(known);
  return {phrase.data(), phrase.size()};
}

std::string base_url_of(std::string_view configured) {
  // Blanks go first, because a trailing blank would hide the slashes behind it. Paths begin with
  // their own slash, so the two parts join without doubling it.
  std::string_view url = text::trim(configured);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Result<std::shared_ptr<PushSender>> PushSender::create(std::string_view gateway_url, const Key32& seed) {
  auto tls = HttpsTlsConfig::system_roots();
  if (!tls) return fail("cannot build the push gateway's HTTP client", std::move(tls.error()));
  HttpClientOptions options;
  options.tls = std::move(*tls);
  options.log_target = "yarro_wells::notify";
  options.connect_limit = kRequestLimit;
  options.read_limit = kRequestLimit;
  options.request_limit = kRequestLimit;
  return std::make_shared<PushSender>(base_url_of(gateway_url), seed, std::move(options));
}

// `key_text_` is computed from `key_`, so `key_` must be declared earlier in the class: members
// are initialized in declaration order, not in the order written here.
PushSender::PushSender(std::string base_url, const Key32& seed, HttpClientOptions client)
    : base_url_(std::move(base_url)),
      key_(seed),
      key_text_(encoding::base64_encode(key_.public_key())),
      client_(std::make_unique<HttpClient>(std::move(client))) {}

Result<HttpHeaders> PushSender::signed_headers(std::string_view method, std::string_view path,
                                              std::string_view body) const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge unsigned time below, so a clock set before the epoch
  // fails here.
  if (since_epoch.count() < 0) return fail("system time is before the Unix epoch");
  const auto ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  std::array<std::uint8_t, 16> nonce_bytes{};
  random_bytes(nonce_bytes);
  const std::string nonce = encoding::hex_encode(nonce_bytes);
  // The time and nonce signed here must be the very ones sent in the headers, or the gateway
  // cannot rebuild the text. The 16 random bytes travel as 32 hex digits in both places.
  const auto signature = key_.sign(request_signing_text(method, path, ts, nonce, body));
  return HttpHeaders{{"x-yw-key", key_text_},
                     {"x-yw-ts", std::to_string(ts)},
                     {"x-yw-nonce", nonce},
                     {"x-yw-sig", encoding::base64_encode(signature)},
                     {"content-type", "application/json"}};
}

Task<Result<std::optional<std::string>>> PushSender::signed_request(std::string_view method, std::string path,
                                                                    std::string body, FreshBody fresh_body) const {
  // Signing comes first because the body is moved into the request below.
  auto headers = signed_headers(method, path, body);
  if (!headers) co_return std::unexpected(std::move(headers.error()));
  HttpRequest request;
  request.method = std::string(method);
  request.url = base_url_ + path;
  request.headers = std::move(*headers);
  request.body = std::move(body);
  // The gateway refuses a nonce it has seen: a request tried again on a new connection is
  // signed again.
  request.renew = [this, path, fresh_body = std::move(fresh_body)](HttpRequest& again) -> Result<void> {
    // When there is a fresh body, it is put in place before signing, since the signature covers
    // its digest. Without one, the same body goes out again under a new time and nonce. The
    // callback holds `this`, so the sender must outlive the request.
    if (fresh_body) {
      auto body = fresh_body();
      if (!body) return fail("the push could not be sealed again");
      again.body = std::move(*body);
    }
    auto fresh = signed_headers(again.method, path, again.body);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    again.headers = std::move(*fresh);
    return {};
  };
  auto sent = co_await client_->request(std::move(request));
  if (!sent) co_return fail(std::string(kUnreachable), std::move(sent.error()));
  const HttpResponse& reply = *sent;
  // An empty optional means success with nothing to read, which is distinct from every error.
  if (reply.status == 204) co_return std::optional<std::string>();
  // Applies to every signed call, whatever its path, and the reply's body is not looked at.
  if (reply.status == 404) co_return fail(std::string(kUnknownHandle));
  if (reply.ok()) {
    // The status was good but the body could not be read, so the outcome is unclear and is
    // reported as an error.
    if (!reply.body) co_return fail(std::string(kUnexpectedReply), reply.body.error());
    co_return std::optional<std::string>(*reply.body);
  }
  // For example, status 429 with the body {"error":"slow down"} reads "push gateway answered 429
  // Too Many Requests: slow down".
  co_return fail("push gateway answered " + std::to_string(reply.status) + " " +
                 std::string(reason_phrase(reply.status)) + ": " + refusal_message(reply.body));
}

Task<Result<std::string>> PushSender::register_phone(const GatewayRegistration& registration) const {
  std::string text = json::to_text(registration);
  auto body = co_await signed_request("POST", "/v1/register", std::move(text));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The handle is the whole point of this call, so a 204, which other calls accept, is a failure
  // here.
  if (!*body) co_return fail("empty registration reply");
  auto registered = read_reply<protocol::GatewayRegistered>(*body);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  co_return std::move(registered->handle);
}

Task<Result<protocol::PushOutcome>> PushSender::send(const GatewayPush& push, Reseal reseal) const {
  std::string text = json::to_text(push);
  FreshBody fresh;
  // Stays empty without `reseal`, and a retry then repeats the first body. With it, a retry seals
  // the push anew, and a `reseal` that returns nothing makes the retry fail.
  if (reseal)
    fresh = [reseal = std::move(reseal)]() -> std::optional<std::string> {
      auto again = reseal();
      if (!again) return std::nullopt;
      return json::to_text(*again);
    };
  auto body = co_await signed_request("POST", "/v1/push", std::move(text), std::move(fresh));
  if (!body) {
    // A forgotten handle is an outcome, not an error, so the caller can tell a phone that is no
    // longer registered from a send that failed.
    if (is_unknown_handle(body.error())) co_return protocol::PushOutcome::kUnregistered;
    co_return std::unexpected(std::move(body.error()));
  }
  if (!*body) co_return protocol::PushOutcome::kSent;
  auto result = read_reply<protocol::GatewayPushResult>(*body);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return result->outcome;
}

Task<Result<std::optional<protocol::HeartbeatAck>>> PushSender::heartbeat(const GatewayHeartbeat& beat) const {
  std::string text = json::to_text(beat);
  auto body = co_await signed_request("POST", "/v1/heartbeat", std::move(text));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The beat was accepted but no acknowledgement came with it; that is still success.
  if (!*body) co_return std::optional<protocol::HeartbeatAck>();
  auto ack = read_reply<protocol::HeartbeatAck>(*body);
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  co_return std::optional<protocol::HeartbeatAck>(std::move(*ack));
}

Task<Result<void>> PushSender::end_heartbeat() const {
  std::string none;
  auto body = co_await signed_request("DELETE", "/v1/heartbeat", std::move(none));
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (*body) {
    // Parsed merely to check that it is JSON; the value is dropped.
    auto any = read_reply<json::Value>(*body);
    if (!any) co_return std::unexpected(std::move(any.error()));
  }
  co_return Result<void>{};
}

Task<bool> PushSender::supports_seal_v2() const {
  HttpRequest request;
  request.url = base_url_ + "/healthz";
  auto answered = co_await client_->request(std::move(request));
  // No signature is attached to this request, and every failure reads as no support. False can
  // therefore also mean that the gateway was not reached.
  if (!answered || answered->status >= 400 || !answered->body) co_return false;
  auto health = json::from_text<HealthAnswer>(*answered->body);
  co_return health && health->seal_v2;
}

Task<Result<void>> PushSender::unregister(std::string_view handle) const {
  // The escaped path is both signed and requested, so the two cannot differ.
  std::string path = "/v1/register/" + path_segment(handle), none;
  auto body = co_await signed_request("DELETE", std::move(path), std::move(none));
  // An unknown handle comes back as an error here, unlike in `send`; `is_unknown_handle`
  // recognizes it.
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Result<void>{};
}

}  // namespace yw::daemon::push
