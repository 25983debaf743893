// rpc_id.hpp: the ids of JSON-RPC messages as the Codex and ACP runners read them. Our own
// requests carry counters; the agent's requests carry any JSON value, which is kept as it came
// for the reply and turned into a text for the user-facing request id.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace yw::agent {

// The request id shown for an agent's request: `prefix` and the id's compact JSON text with
// its surrounding double quotes removed (the number 12 gives 12, the string abc gives abc).
// A string that would read like another kind of id ("7", "null", "[1]") keeps its quotes, so
// the string "7" and the number 7 stay two requests.
std::string request_key(std::string_view prefix, const json::Value& id);

// The id of an answer to one of our requests: a non-negative whole JSON number.
std::optional<std::uint64_t> answer_id(const json::Value* id);

// `method` and ": no answer within 120s" for a request that waited `limit` in vain.
std::string no_answer_text(std::string_view method, std::chrono::milliseconds limit);

}  // namespace yw::agent
