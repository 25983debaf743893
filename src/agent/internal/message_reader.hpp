// message_reader.hpp: an agent's output read as JSON messages, one a line, as each of the
// three protocols reads it.
#pragma once

#include <optional>
#include <string_view>

#include "agent/process.hpp"
#include "core/asio_fwd.hpp"
#include "core/error.hpp"
#include "json/value.hpp"

namespace yw::agent::internal {

// The next message the agent wrote. Blank lines are passed over, and so are lines that are
// not JSON, logged under `log_target` without their text (it may hold the user's). Nothing
// at the end of the output; the error it ended on, logged too, which the process keeps for
// its exit report. `protocol` opens each log line ("codex").
Task<Result<std::optional<json::Value>>> next_message(process::AgentOutput& output, std::string_view log_target,
                                                      std::string_view protocol);

}  // namespace yw::agent::internal
