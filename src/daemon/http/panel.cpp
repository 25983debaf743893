/*
 * Serves the embedded panel out of a sorted table. panel_route() takes the query and the leading
 * slashes off the target and looks up the rest; a miss gets the entry page, so the panel's own
 * page addresses load it too. The 404 remains for a table without an entry page.
 */
#include "daemon/http/panel.hpp"

#include <algorithm>
#include <string>

namespace yw::daemon::http {

namespace {

constexpr std::string_view kEntryPage = "index.html";

std::string_view content_type(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view extension = name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css"},   {"html", "text/html"},    {"js", "text/javascript"},
      {"png", "image/png"},  {"svg", "image/svg+xml"}, {"wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : kTypes)
    if (extension == ext) return type;
  return "application/octet-stream";
}

Response serve(const PanelFile& file) {
  Response response;
  response.status = 200;
  response.body.assign(file.content);
  response.set_header("content-type", std::string(content_type(file.path)));
  // The entry page keeps its name when its content changes, so browsers must ask again. Other
  // files may be kept for a year, and one changed under the same name could stay stale.
  response.set_header("cache-control", file.path == kEntryPage ? "no-cache" : "public, max-age=31536000, immutable");
  return response;
}

}  // namespace

const PanelFile* panel_lookup(std::span<const PanelFile> table, std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  // The search stops at the first path not less than the wanted one: "index.htm" lands on
  // "index.html", hence the equality check below.
  auto it = std::lower_bound(table.begin(), table.end(), wanted,
                             [](const PanelFile& file, const std::string& key) { return file.path < key; });
  if (it == table.end() || it->path != wanted) return nullptr;
  return &*it;
}

const PanelFile* panel_lookup(std::string_view path) { return panel_lookup(panel_files(), path); }

Response panel_route(std::span<const PanelFile> table, std::string_view target) {
  // The path is used as it comes: no percent-decoding.
  std::string_view path = target.substr(0, target.find('?'));
  std::size_t first = path.find_first_not_of('/');
  path = first == std::string_view::npos ? std::string_view() : path.substr(first);
  if (!path.empty())
    if (const PanelFile* file = panel_lookup(table, path)) return serve(*file);
  if (const PanelFile* entry = panel_lookup(table, kEntryPage)) return serve(*entry);
  return text_response(404, "panel not built");
}

Response panel_route(std::string_view target) { return panel_route(panel_files(), target); }

}  // namespace yw::daemon::http
