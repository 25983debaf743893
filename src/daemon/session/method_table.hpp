// method_table.hpp: every client method with its class, what its reply is built from and
// when a phone must prove the owner approved it; the peer gate, the role gate and the device
// gate that run before any handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "daemon/session/context.hpp"
#include "json/value.hpp"
#include "protocol/enums.hpp"
#include "protocol/frames.hpp"
#include "protocol/params.hpp"

namespace yw::store {
class Store;
}  // namespace yw::store

namespace yw::daemon::session {

using MethodClass = std::uint8_t;
inline constexpr MethodClass kNotAMethod = 255;

// When the device gate asks a phone for an approval proof.
enum class Approval : std::uint8_t {
  kNever,
  kAlways,
  kSpecModeFull,       // agents.create: the new agent's mode is full
  kDecisionAllow,      // agents.respond: the decision is allow
  kModeFull,           // agents.set_mode, sessions.import: the mode is full
  kShellOrFullAgent,   // jobs.save: a shell routine, or an agent routine in full mode
};

// What the dispatcher answers with.
enum class ReplyKind : std::uint8_t { kResult, kEmpty, kQueued, kApplied, kHealth, kAwayStatus };

struct Method {
  std::string_view name;
  MethodClass cls;
  Approval approval;
  ReplyKind reply;
};

// The 83 methods the dispatcher serves, in the order of its name match.
std::span<const Method> methods();
// The entry of `name` (byte for byte), or null.
const Method* find_method(std::string_view name);

// Also knows the four MCP methods and screen.stream, which the dispatcher does not serve.
MethodClass method_class(std::string_view name);

// The peer gate: unknown_method for a name that is no method, bad_request for a peer that may
// not call it.
std::optional<protocol::RpcError> check_peer_method(const Peer& peer, std::string_view name);

// The role gate.
bool role_allows(protocol::DeviceRole role, std::string_view name);

// Whether a phone's call needs an approval proof, judged on the parsed params record, so the
// array form of the params is judged as the object form is. Params that cannot be read count
// as needing one (they are refused later anyway).
bool needs_device_approval(std::string_view name, const json::Value& params);

// Checks a proof for a phone's call; the phone link supplies it. Without one, no proof is
// accepted.
using ApprovalVerifier = std::function<Result<void>(std::string_view device_id, std::string_view approval_key,
                                                    std::string_view method, const json::Value& params,
                                                    const std::optional<protocol::ApprovalProof>& proof)>;

// The device gate: the phone's access record, or the refusal (store failures become error
// replies).
std::expected<store::DeviceAccess, protocol::RpcError> authorize_phone_call(
    const store::Store& store, const ApprovalVerifier& verify, std::string_view device_id, std::string_view method,
    const json::Value& params, const std::optional<protocol::ApprovalProof>& proof);

// A handler's or service's failure as an error frame's error: the message and its causes
// joined by ": "; not_found for "no agent", "no job" and "no trust", bad_request otherwise.
protocol::RpcError error_reply(const Error& error);

}  // namespace yw::daemon::session
