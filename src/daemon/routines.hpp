// routines.hpp: small text routines that several of the service's parts share: clipping
// texts for prompts and tool output, splitting release texts, and picking the window titles
// that the computer tools may show to an agent.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace yw::handoff {

// The trimmed text; past 4000 characters, its first and last 2000 around " […] ".
std::string clip_message(std::string_view text);

}  // namespace yw::handoff

namespace yw::text {

// The lines of `text` (LF or CRLF), each trimmed, empty ones left out.
std::vector<std::string> nonempty_lines(std::string_view text);

}  // namespace yw::text

namespace yw::computer {

// White space runs collapsed to one space and trimmed; longer than `limit` characters, it is
// cut to `limit` with "…" as the last one.
std::string clip_text(std::string_view text, std::size_t limit);
// Wrapped in double quotes, with backslashes and double quotes escaped.
std::string quote_text(std::string_view text);

// Up to `max` window titles of an app, clipped to 80 characters and quoted. Our own windows
// and the privacy pages of the system settings are never shown.
std::vector<std::string> window_titles(std::string_view app_name, std::span<const std::string> titles,
                                       std::size_t max);
// Up to `max` non-empty texts, clipped to 60 characters and quoted.
std::vector<std::string> quoted_texts(std::span<const std::string> texts, std::size_t max);

}  // namespace yw::computer

namespace yw::computer::mcp {

// Keeps, in order, the tool descriptors named "apps", "snapshot", "find", "read" or
// "screenshot": the tools that only look.
void keep_read_only_tools(json::Array& tools);

}  // namespace yw::computer::mcp
