/*
 * Turns text into a provider id and back. Both is_acp_agent_id and the JSON reader go through
 * parse, so the id rule lives in one place, and text() returns the very string parse accepted.
 */
#include "protocol/provider_id.hpp"

namespace yw::protocol {

std::optional<ProviderId> ProviderId::parse(std::string_view text) {
  if (text.empty() || text.size() > 40) return std::nullopt;
  // The character loop below would accept these two names as well, so they must be matched first
  // or they would become kAcp ids.
  if (text == "codex") return codex();
  if (text == "claude") return claude();
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return ProviderId(Which::kAcp, std::string(text));
}

bool ProviderId::is_acp_agent_id(std::string_view text) {
  auto id = parse(text);
  return id && id->which() == Which::kAcp;
}

std::string_view ProviderId::text() const {
  switch (which_) {
    case Which::kClaude: return "claude";
    case Which::kCodex: return "codex";
    case Which::kAcp: break;
  }
  // This view points into acp_, so it must not outlive the id.
  return acp_;
}

}  // namespace yw::protocol

namespace yw::json {

bool Kind<protocol::ProviderId>::read(Input& in, protocol::ProviderId& out) {
  std::string text;
  if (!in.read_string(text, "a string")) return false;
  auto id = protocol::ProviderId::parse(text);
  if (!id) return in.fail("invalid provider id " + text);
  out = std::move(*id);
  return true;
}

}  // namespace yw::json
