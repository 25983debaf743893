// gateway.hpp: the push gateway's protocol. Every request is signed with the computer's push
// key over its method, path, time, a fresh nonce and the body's digest; replies become typed
// results, a 404 the one error callers test for (the gateway forgot the handle).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "daemon/push/crypto.hpp"
#include "json/record.hpp"
#include "protocol/enums.hpp"
#include "protocol/push_gateway.hpp"

namespace yw::daemon::push {

inline constexpr std::string_view kUnknownHandle = "the push gateway does not know this handle";
inline constexpr std::string_view kUnreachable = "push gateway unreachable";
inline constexpr std::string_view kUnexpectedReply = "unexpected push gateway reply";

// Only the phone's signed registration goes to the gateway: its content key and language stay here.
struct GatewayRegistration {
  std::string phone_key{};
  std::string apns_token{};
  protocol::PushEnv env = protocol::PushEnv::kSandbox;
  std::string topic{};
  std::uint64_t ts = 0;
  std::string sig{};
};

struct LiveActivityPush {
  std::optional<bool> alert{};
  std::optional<bool> sound{};
  std::string event{};
  std::string token{};
  std::uint64_t timestamp = 0;
  json::Value content_state{};
  std::optional<json::Value> attributes{};
  std::optional<std::uint64_t> stale_date{};
  std::optional<std::uint64_t> dismissal_date{};
};

enum class PushType { kAlert, kBackground, kLiveActivity };
enum class InterruptionLevel { kPassive, kActive, kTimeSensitive };

struct GatewayPush {
  std::string handle{};
  PushType push_type = PushType::kAlert;
  std::uint8_t priority = 10;
  std::optional<std::uint64_t> expiration{};
  std::optional<std::string> collapse_id{};
  std::optional<InterruptionLevel> interruption_level{};
  std::optional<std::string> category{};
  std::optional<std::string> sound{};
  std::string fallback_key{};
  std::string key_id{};
  std::string ciphertext_b64{};
  std::optional<SealV2> seal_v2{};
  std::optional<LiveActivityPush> live{};
};

// One phone's pre-sealed "went offline" notification, fired by the gateway when heartbeats stop.
struct OfflinePush {
  std::string handle{};
  std::string key_id{};
  std::string ciphertext_b64{};
  std::optional<SealV2> seal_v2{};
  std::string fallback_key{};
  std::optional<std::string> collapse_id{};
  friend bool operator==(const OfflinePush&, const OfflinePush&) = default;
};

struct GatewayHeartbeat {
  std::uint32_t interval_s = 30;
  std::uint32_t grace_s = 120;
  std::optional<std::vector<OfflinePush>> offline{};  // none: the gateway keeps the last list
};

// Whether `error` is the gateway's 404.
bool is_unknown_handle(const Error& error);

// "Internal Server Error", or "<unknown status code>".
std::string_view reason_phrase(unsigned status);

// The base URL as configured, trimmed, without trailing slashes.
std::string base_url_of(std::string_view configured);

class PushSender final {
 public:
  // `client` defaults to HTTPS with the system's CA store and a 20-second limit per request.
  static Result<std::shared_ptr<PushSender>> create(std::string_view gateway_url, const Key32& seed);
  PushSender(std::string base_url, const Key32& seed, HttpClientOptions client);

  const std::string& base_url() const { return base_url_; }
  // The push public key in standard base64: the "x-yw-key" header, and what phones sign against.
  const std::string& key_text() const { return key_text_; }
  const Key32& public_key() const { return key_.public_key(); }

  // What a try again sends in place of the body; none fails the request.
  using FreshBody = std::function<std::optional<std::string>()>;
  // None for a 204; else the 2xx body. Every failure, 404 included, is an error. A try again
  // (the request cannot have reached the gateway) is signed afresh, with `fresh_body`'s body
  // when given.
  Task<Result<std::optional<std::string>>> signed_request(std::string_view method, std::string path,
                                                          std::string body, FreshBody fresh_body = {}) const;

  // The gateway's handle for the phone; a 204 is "empty registration reply".
  Task<Result<std::string>> register_phone(const GatewayRegistration& registration) const;
  // A 404 is the outcome "unregistered". A try again (the request cannot have reached the
  // gateway) carries `reseal`'s push, sealed afresh with a new counter and nonce (none gives
  // up); without `reseal` the same push goes again.
  using Reseal = std::function<std::optional<GatewayPush>()>;
  Task<Result<protocol::PushOutcome>> send(const GatewayPush& push, Reseal reseal = {}) const;
  // None for a 204.
  Task<Result<std::optional<protocol::HeartbeatAck>>> heartbeat(const GatewayHeartbeat& beat) const;
  Task<Result<void>> end_heartbeat() const;
  // A 404 stays an error; the caller decides that it means done.
  Task<Result<void>> unregister(std::string_view handle) const;
  // Whether the gateway's health answer ("/healthz", unsigned) says it carries the second
  // sealing form; no on any failure.
  Task<bool> supports_seal_v2() const;

 private:
  // A new time stamp and nonce, and the signature over them.
  Result<HttpHeaders> signed_headers(std::string_view method, std::string_view path, std::string_view body) const;

  std::string base_url_;
  SigningKey key_;
  std::string key_text_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace yw::daemon::push

namespace yw::json {

template <> struct Describe<daemon::push::PushType> {
  static constexpr std::string_view name = "PushType";
  static constexpr std::string_view texts[] = {"alert", "background", "liveactivity"};
};

template <> struct Describe<daemon::push::InterruptionLevel> {
  static constexpr std::string_view name = "InterruptionLevel";
  static constexpr std::string_view texts[] = {"passive", "active", "time-sensitive"};
};

template <> struct Describe<daemon::push::SealV2> {
  using T = daemon::push::SealV2;
  static constexpr std::string_view name = "SealV2";
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind), field("computer_id", &T::computer_id), field("counter", &T::counter)};
};

template <> struct Describe<daemon::push::GatewayRegistration> {
  using T = daemon::push::GatewayRegistration;
  static constexpr std::string_view name = "RegisterPush";
  static constexpr auto fields = std::tuple{field("phone_key", &T::phone_key), field("apns_token", &T::apns_token),
                                            field("env", &T::env),       field("topic", &T::topic),
                                            field("ts", &T::ts),         field("sig", &T::sig)};
};

template <> struct Describe<daemon::push::LiveActivityPush> {
  using T = daemon::push::LiveActivityPush;
  static constexpr std::string_view name = "LiveActivityPush";
  static constexpr auto fields = std::tuple{
      field("alert", &T::alert, Default{}, OmitWhenNone{}),
      field("sound", &T::sound, Default{}, OmitWhenNone{}),
      field("event", &T::event),
      field("token", &T::token),
      field("timestamp", &T::timestamp),
      field("content_state", &T::content_state),
      field("attributes", &T::attributes, Default{}, OmitWhenNone{}),
      field("stale_date", &T::stale_date, Default{}, OmitWhenNone{}),
      field("dismissal_date", &T::dismissal_date, Default{}, OmitWhenNone{}),
  };
};

template <> struct Describe<daemon::push::GatewayPush> {
  using T = daemon::push::GatewayPush;
  static constexpr std::string_view name = "GatewayPush";
  static constexpr auto fields = std::tuple{
      field("handle", &T::handle),
      field("push_type", &T::push_type),
      field("priority", &T::priority),
      field("expiration", &T::expiration),
      field("collapse_id", &T::collapse_id),
      field("interruption_level", &T::interruption_level),
      field("category", &T::category),
      field("sound", &T::sound),
      field("fallback_key", &T::fallback_key),
      field("key_id", &T::key_id),
      field("ciphertext_b64", &T::ciphertext_b64),
      field("seal_v2", &T::seal_v2, Default{}, OmitWhenNone{}),
      field("live", &T::live, Default{}, OmitWhenNone{}),
  };
};

template <> struct Describe<daemon::push::OfflinePush> {
  using T = daemon::push::OfflinePush;
  static constexpr std::string_view name = "OfflinePush";
  static constexpr auto fields = std::tuple{
      field("handle", &T::handle),
      field("key_id", &T::key_id),
      field("ciphertext_b64", &T::ciphertext_b64),
      field("seal_v2", &T::seal_v2, Default{}, OmitWhenNone{}),
      field("fallback_key", &T::fallback_key),
      field("collapse_id", &T::collapse_id),
  };
};

template <> struct Describe<daemon::push::GatewayHeartbeat> {
  using T = daemon::push::GatewayHeartbeat;
  static constexpr std::string_view name = "GatewayHeartbeat";
  static constexpr auto fields = std::tuple{field("interval_s", &T::interval_s), field("grace_s", &T::grace_s),
                                            field("offline", &T::offline)};
};

}  // namespace yw::json
