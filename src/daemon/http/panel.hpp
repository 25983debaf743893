// panel.hpp: the browser panel's files, embedded in the executable as one sorted table, and the
// fallback route that serves them. The service never reads panel files from disk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "daemon/http/message.hpp"

namespace yw::daemon::http {

struct PanelFile {
  std::string_view path;  // relative, "/" separators, no leading "/"
  std::optional<std::int64_t> created;  // Unix seconds
  std::optional<std::int64_t> modified;
  std::array<std::uint8_t, 32> digest;  // SHA-256 of the content
  std::optional<std::string_view> media_type;
  std::string_view content;  // static bytes, never copied at lookup
};

// The embedded table, sorted by the byte order of the paths (the lookup relies on it).
std::span<const PanelFile> panel_files();

// The entry whose path equals `path` byte for byte ("\" read as "/"), or null.
const PanelFile* panel_lookup(std::string_view path);
const PanelFile* panel_lookup(std::span<const PanelFile> table, std::string_view path);

// The router's fallback: a file of the table, else the entry page, else 404 "panel not built".
Response panel_route(std::string_view target);
Response panel_route(std::span<const PanelFile> table, std::string_view target);

}  // namespace yw::daemon::http
