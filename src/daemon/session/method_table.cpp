#include "daemon/session/method_table.hpp"

#include <algorithm>
#include <charconv>

#include "store/store.hpp"

namespace yw::daemon::session {

namespace {

using A = Approval;
using R = ReplyKind;

constexpr Method kMethods[] = {
    {"share.state", 1, A::kNever, R::kResult},
    {"share.invite", 5, A::kAlways, R::kResult},
    {"share.join", 5, A::kAlways, R::kResult},
    {"share.verify", 5, A::kAlways, R::kEmpty},
    {"share.accept", 5, A::kAlways, R::kResult},
    {"share.end", 5, A::kNever, R::kEmpty},
    {"share.dismiss", 5, A::kNever, R::kEmpty},
    {"share.extend", 5, A::kAlways, R::kResult},
    {"share.set_rules", 5, A::kAlways, R::kResult},
    {"share.log", 1, A::kNever, R::kResult},
    {"share.peers", 1, A::kNever, R::kResult},
    {"share.peer_update", 5, A::kAlways, R::kResult},
    {"server.info", 1, A::kNever, R::kResult},
    {"server.release_notes", 1, A::kNever, R::kResult},
    {"update.get", 1, A::kNever, R::kResult},
    {"update.check", 1, A::kNever, R::kResult},
    {"client.features", 2, A::kNever, R::kHealth},
    {"client.journal", 2, A::kNever, R::kEmpty},
    {"agents.list", 1, A::kNever, R::kResult},
    {"agents.create", 5, A::kSpecModeFull, R::kResult},
    {"agents.send", 3, A::kNever, R::kQueued},
    {"agents.unqueue", 3, A::kNever, R::kEmpty},
    {"agents.send_queued_now", 3, A::kNever, R::kEmpty},
    {"agents.interrupt", 3, A::kNever, R::kEmpty},
    {"agents.stop_task", 3, A::kNever, R::kEmpty},
    {"agents.task_output", 1, A::kNever, R::kResult},
    {"agents.respond", 4, A::kDecisionAllow, R::kEmpty},
    {"agents.set_mode", 5, A::kModeFull, R::kEmpty},
    {"agents.switch_provider", 5, A::kNever, R::kApplied},
    {"agents.set_model", 3, A::kNever, R::kEmpty},
    {"agents.rename", 3, A::kNever, R::kEmpty},
    {"agents.archive", 3, A::kNever, R::kEmpty},
    {"agents.delete", 5, A::kNever, R::kEmpty},
    {"timeline.subscribe", 1, A::kNever, R::kResult},
    {"timeline.unsubscribe", 1, A::kNever, R::kEmpty},
    {"timeline.fetch", 1, A::kNever, R::kResult},
    {"providers.list", 1, A::kNever, R::kResult},
    {"profile.interests", 1, A::kNever, R::kResult},
    {"fs.list_dir", 1, A::kNever, R::kResult},
    {"screen.frame", 5, A::kNever, R::kResult},
    {"screen.click", 5, A::kAlways, R::kEmpty},
    {"screen.type", 5, A::kAlways, R::kEmpty},
    {"agents.image", 1, A::kNever, R::kResult},
    {"screen.clipboard_get", 5, A::kAlways, R::kResult},
    {"screen.clipboard_set", 5, A::kAlways, R::kEmpty},
    {"fs.search_dirs", 1, A::kNever, R::kResult},
    {"system.snapshot", 1, A::kNever, R::kResult},
    {"usage.limits", 1, A::kNever, R::kResult},
    {"stats.today", 1, A::kNever, R::kResult},
    {"jobs.list", 1, A::kNever, R::kResult},
    {"jobs.save", 5, A::kShellOrFullAgent, R::kResult},
    {"jobs.delete", 5, A::kNever, R::kEmpty},
    {"jobs.run_now", 5, A::kAlways, R::kResult},
    {"jobs.cancel_run", 5, A::kNever, R::kEmpty},
    {"jobs.runs", 1, A::kNever, R::kResult},
    {"jobs.preview_schedule", 1, A::kNever, R::kResult},
    {"devices.list", 6, A::kNever, R::kResult},
    {"sessions.list", 1, A::kNever, R::kResult},
    {"sessions.import", 5, A::kModeFull, R::kResult},
    {"auth.challenge", 8, A::kNever, R::kResult},
    {"devices.approval_status", 8, A::kNever, R::kResult},
    {"devices.register_approval_key", 8, A::kNever, R::kEmpty},
    {"devices.set_role", 5, A::kAlways, R::kEmpty},
    {"devices.revoke", 6, A::kAlways, R::kEmpty},
    {"away.set", 7, A::kNever, R::kAwayStatus},
    {"away.end", 7, A::kNever, R::kAwayStatus},
    {"away.get", 7, A::kNever, R::kAwayStatus},
    {"away.summary", 7, A::kNever, R::kResult},
    {"notify.set_prefs", 7, A::kNever, R::kEmpty},
    {"notify.test", 7, A::kNever, R::kResult},
    {"push.live_register", 7, A::kNever, R::kEmpty},
    {"push.live_end", 7, A::kNever, R::kEmpty},
    {"trust.list", 1, A::kNever, R::kResult},
    {"trust.add", 5, A::kAlways, R::kResult},
    {"trust.dismiss", 5, A::kAlways, R::kEmpty},
    {"devices.pairing_offer", 9, A::kNever, R::kResult},
    {"pairing.open", 6, A::kNever, R::kResult},
    {"pairing.pending", 6, A::kNever, R::kResult},
    {"pairing.confirm", 5, A::kAlways, R::kEmpty},
    {"pairing.refuse", 6, A::kNever, R::kEmpty},
    {"push.register", 7, A::kNever, R::kResult},
    {"update.install", 5, A::kAlways, R::kResult},
    {"trust.remove", 5, A::kAlways, R::kEmpty},
};
static_assert(std::size(kMethods) == 83);

constexpr std::string_view kRefusal = "method is not allowed for this peer";

std::string_view refusal_text(std::string_view name) {
  if (name == "away.set" || name == "away.end" || name == "away.get" || name == "away.summary")
    return "away state belongs to a paired phone";
  if (name == "notify.test") return "only a paired phone can receive a test notification";
  if (name == "notify.set_prefs") return "notification settings belong to a phone";
  if (name == "push.register") return "only a paired phone can register for push";
  if (name == "push.live_register" || name == "push.live_end") return "only a paired phone shows live activities";
  if (name == "devices.pairing_offer") return "pairing codes are only shown on the computer";
  return kRefusal;
}

protocol::RpcError unauthorized(std::string message) {
  return protocol::RpcError{protocol::ErrorCode::kUnauthorized, std::move(message)};
}

bool is_full(protocol::AccessMode mode) { return mode == protocol::AccessMode::kFull; }

std::optional<std::int64_t> signed_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::span<const Method> methods() { return kMethods; }

const Method* find_method(std::string_view name) {
  for (const Method& m : kMethods)
    if (m.name.size() == name.size() && m.name == name) return &m;
  return nullptr;
}

MethodClass method_class(std::string_view name) {
  if (const Method* m = find_method(name)) return m->cls;
  if (name == "ping" || name == "initialize" || name == "tools/list" || name == "tools/call") return 0;
  if (name == "screen.stream") return 5;
  return kNotAMethod;
}

std::optional<protocol::RpcError> check_peer_method(const Peer& peer, std::string_view name) {
  const MethodClass cls = method_class(name);
  if (cls == kNotAMethod)
    return protocol::RpcError{protocol::ErrorCode::kUnknownMethod, "unknown method " + std::string(name)};
  bool allowed = false;
  switch (peer.kind) {
    case Peer::Kind::kPanel: allowed = (cls >= 1 && cls <= 6) || cls == 9; break;
    case Peer::Kind::kPhone: allowed = cls >= 1 && cls <= 8; break;
    case Peer::Kind::kMcp: allowed = cls == 0; break;
  }
  if (allowed) return std::nullopt;
  return protocol::RpcError{protocol::ErrorCode::kBadRequest, std::string(refusal_text(name))};
}

bool role_allows(protocol::DeviceRole role, std::string_view name) {
  const bool full = role == protocol::DeviceRole::kFull;
  const bool approve = role == protocol::DeviceRole::kApprove;
  switch (method_class(name)) {
    case 1: case 2: case 8: return true;
    case 3: case 5: return full;
    case 4: return full || approve;
    case 6: return full || name == "devices.list";
    case 7: return full || (name != "away.set" && name != "away.end");
    default: return false;
  }
}

bool needs_device_approval(std::string_view name, const json::Value& params) {
  const Method* method = find_method(name);
  if (!method) return name == "screen.stream";
  if (method->approval == Approval::kNever) return false;
  if (method->approval == Approval::kAlways) return true;
  auto read = protocol::read_params(name, params);
  if (!read) return true;
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, protocol::CreateAgent>) return is_full(p.spec.mode);
        else if constexpr (std::is_same_v<P, protocol::RespondPermission>)
          return std::holds_alternative<protocol::decision::Allow>(p.decision);
        else if constexpr (std::is_same_v<P, protocol::SetAgentMode> || std::is_same_v<P, protocol::ImportSession>)
          return is_full(p.mode);
        else if constexpr (std::is_same_v<P, protocol::SaveJob>) {
          if (std::holds_alternative<protocol::ShellAction>(p.spec.action)) return true;
          return is_full(std::get<protocol::AgentAction>(p.spec.action).spec.mode);
        } else
          return true;
      },
      *read);
}

std::expected<store::DeviceAccess, protocol::RpcError> authorize_phone_call(
    const store::Store& store, const ApprovalVerifier& verify, std::string_view device_id, std::string_view method,
    const json::Value& params, const std::optional<protocol::ApprovalProof>& proof) {
  auto access = store.device_access(device_id);
  if (!access) return std::unexpected(error_reply(access.error()));
  if (!*access) return std::unexpected(unauthorized("device access was removed"));
  const store::DeviceAccess& record = **access;

  const std::string* revoked = method == "devices.revoke" ? params.find_string("id") : nullptr;
  const bool revoking_itself = revoked && *revoked == device_id;
  if (!revoking_itself && !role_allows(record.role, method))
    return std::unexpected(unauthorized("device role does not allow this action"));

  auto check_proof = [&](std::string_view key) -> std::optional<protocol::RpcError> {
    if (!verify) return unauthorized("device approval required");
    if (auto checked = verify(device_id, key, method, params, proof); !checked)
      return unauthorized(checked.error().message());
    return std::nullopt;
  };

  if (needs_device_approval(method, params)) {
    if (record.approval_key) {
      if (auto refused = check_proof(*record.approval_key)) return std::unexpected(*refused);
      return record;
    }
    auto required = store.get_setting("devices.require_approval_key");
    if (!required) return std::unexpected(error_reply(required.error()));
    auto cut_off_text = store.get_setting("devices.keys_required_after");
    if (!cut_off_text) return std::unexpected(error_reply(cut_off_text.error()));
    const bool key_required = *required && **required == "true";
    std::optional<std::int64_t> cut_off = *cut_off_text ? signed_decimal(**cut_off_text) : std::nullopt;
    // The platform is compared without regard to case, so "iOS" cannot slip past the rule.
    std::string platform = record.platform;
    std::ranges::transform(platform, platform.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key_required || (platform == "ios" && cut_off && record.paired_at > *cut_off))
      return std::unexpected(unauthorized("update Yarro Wells on this phone to confirm this action"));
    return record;
  }
  if (method == "devices.register_approval_key" && record.approval_key) {
    if (auto refused = check_proof(*record.approval_key)) return std::unexpected(*refused);
  }
  return record;
}

protocol::RpcError error_reply(const Error& error) { return protocol::RpcError::from_message(error.full()); }

}  // namespace yw::daemon::session
