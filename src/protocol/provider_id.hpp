// provider_id.hpp: which agent program an agent runs on. "claude" and "codex" are recognised
// first, so an ACP agent id is never one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace yw::protocol {

class ProviderId final {
 public:
  enum class Which { kClaude, kCodex, kAcp };

  static ProviderId claude() { return ProviderId(Which::kClaude, {}); }
  static ProviderId codex() { return ProviderId(Which::kCodex, {}); }
  // An ACP agent id is 1 to 40 bytes of a-z, 0-9, "_" and "-"; anything else is nothing.
  static std::optional<ProviderId> parse(std::string_view text);
  // The one rule for ACP agent ids, in records and in the configuration alike: an id that
  // parses and is not a built-in provider's name.
  static bool is_acp_agent_id(std::string_view text);

  ProviderId() : ProviderId(Which::kClaude, {}) {}
  Which which() const { return which_; }
  // The text written wherever a record carries the id.
  std::string_view text() const;

  friend bool operator==(const ProviderId&, const ProviderId&) = default;

 private:
  ProviderId(Which which, std::string acp) : which_(which), acp_(std::move(acp)) {}
  Which which_;
  std::string acp_;
};

}  // namespace yw::protocol

namespace yw::json {

// Read from a JSON string: "invalid provider id <text>" when the text is no id.
template <>
struct Kind<protocol::ProviderId> {
  static bool read(Input& in, protocol::ProviderId& out);
  static void write(Output& out, const protocol::ProviderId& id) { out.string(id.text()); }
};

}  // namespace yw::json
