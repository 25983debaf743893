/*
 * Pulls lines from the agent's output until one parses as JSON and hands that one back; a failed
 * read or the end of the output also ends the loop.
 */
#include "agent/internal/message_reader.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/log.hpp"
#include "core/text.hpp"

namespace yw::agent::internal {

Task<Result<std::optional<json::Value>>> next_message(process::AgentOutput& output, std::string_view log_target,
                                                      std::string_view protocol) {
  for (;;) {
    auto line = co_await output.next_line();
    if (!line) {
      log::warn(log_target, std::string(protocol) + ": stdout read failed: " + line.error().full());
      co_return std::unexpected(std::move(line.error()));
    }
    // The end of the output is an empty optional, while a blank line is a present but empty
    // string, so this test must come before the line is dereferenced.
    if (!*line) co_return std::nullopt;
    const std::string_view trimmed = text::trim(**line);
    if (trimmed.empty()) continue;
    auto message = json::parse(trimmed);
    if (!message) {
      log::warn(log_target, std::string(protocol) + ": unparseable line (" + message.error().message() + ")");
      continue;
    }
    co_return std::move(*message);
  }
}

}  // namespace yw::agent::internal
