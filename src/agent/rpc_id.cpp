/*
 * Turns JSON-RPC ids into request keys and answer counters, and words the message for a request
 * left unanswered.
 */
#include "agent/rpc_id.hpp"

namespace yw::agent {

std::string request_key(std::string_view prefix, const json::Value& id) {
  const std::string compact = json::to_text(id);
  // A view into compact, which therefore has to stay unchanged until the return.
  std::string_view bare = compact;
  while (bare.starts_with('"')) bare.remove_prefix(1);
  while (bare.ends_with('"')) bare.remove_suffix(1);
  // Only a string can collide with a number, a literal or a structure: its bare text parses.
  if (id.is_string() && json::parse(bare)) return std::string(prefix) + compact;
  return std::string(prefix) + std::string(bare);
}

std::optional<std::uint64_t> answer_id(const json::Value* id) {
  if (!id) return std::nullopt;
  return id->if_u64();
}

std::string no_answer_text(std::string_view method, std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string seconds = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: for 2050 ms the rest 50 becomes 1050, then 050, then
    // 05, giving 2.05s.
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.ends_with('0')) fraction.pop_back();
    seconds += "." + fraction;
  }
  return std::string(method) + ": no answer within " + seconds + "s";
}

}  // namespace yw::agent
