/*
 * Checks the panel in two parts. The PanelRoute and PanelLookup tests run on small hand-written
 * tables and fix which body, content type and cache header a target gets. The PanelFiles tests
 * inspect the table that panel_files() returns, for what lookup and caching rely on: sorted and
 * unique paths, true digests, and an entry page that names the hashed files. They need the table
 * from the panel's build step and stop at their first ASSERT when it is empty.
 */
#include "daemon/http/panel.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace yw::daemon::http {
namespace {

using namespace std::string_view_literals;

// Leaves dates, digest and media type empty, as the route reads only path and content. Both views
// must outlive the entry; the tests pass literals.
PanelFile file(std::string_view path, std::string_view content) { return {path, {}, {}, {}, {}, content}; }

// A table shaped like the built one, sorted by path.
const PanelFile kTable[] = {
    file(".built", ""),
    file("assets/favicon.png", "favicon bytes"),
    file("assets/providers/claude.svg", "<svg/>"),
    file("index.html", "<!doctype html>entry"),
    file("web-2b1d5093eb0b0271_bg.wasm", "module bytes"),
};

constexpr auto kImmutable = "public, max-age=31536000, immutable"sv;

struct RouteCase {
  std::string_view name;
  std::string_view target;
  std::string_view body;
  std::string_view type;
  std::string_view cache;
};

TEST(PanelRoute, ServesFilesAndTheEntryPageForEverythingElse) {
  // Misses answer 200 as well and show only by the entry page's body and "no-cache".
  // "//assets//favicon.png" loses its leading slashes, but "assets//favicon.png" is no path of the
  // table. The empty marker file must count as a hit despite its empty body.
  const RouteCase cases[] = {
      {"root", "/", "<!doctype html>entry", "text/html", "no-cache"},
      {"empty path", "", "<!doctype html>entry", "text/html", "no-cache"},
      {"only a query", "?x=1", "<!doctype html>entry", "text/html", "no-cache"},
      {"entry page itself", "/index.html", "<!doctype html>entry", "text/html", "no-cache"},
      {"leading slashes stripped, inner doubled slash kept", "//assets//favicon.png", "<!doctype html>entry",
       "text/html", "no-cache"},
      {"many leading slashes", "///assets/favicon.png", "favicon bytes", "image/png", kImmutable},
      {"backslash read as slash", "/assets\\favicon.png", "favicon bytes", "image/png", kImmutable},
      {"module with a query", "/web-2b1d5093eb0b0271_bg.wasm?v=3", "module bytes", "application/wasm", kImmutable},
      {"provider mark", "/assets/providers/claude.svg", "<svg/>", "image/svg+xml", kImmutable},
      {"chat route", "/chat/a1b2c3", "<!doctype html>entry", "text/html", "no-cache"},
      {"setup route", "/setup", "<!doctype html>entry", "text/html", "no-cache"},
      {"unknown api path", "/api/nothing", "<!doctype html>entry", "text/html", "no-cache"},
      {"percent-encoding is not decoded", "/assets%2Ffavicon.png", "<!doctype html>entry", "text/html", "no-cache"},
      {"case matters", "/INDEX.HTML", "<!doctype html>entry", "text/html", "no-cache"},
      {"empty marker file", "/.built", "", "application/octet-stream", kImmutable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = panel_route(kTable, c.target);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("content-type"), c.type);
    EXPECT_EQ(response.header("cache-control"), c.cache);
    // PanelFile has fields for a digest and dates, but the route sends no validators made from
    // them.
    EXPECT_FALSE(response.header("etag"));
    EXPECT_FALSE(response.header("last-modified"));
  }
}

TEST(PanelRoute, ContentTypesByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.css", "text/css"},
      {"a.js", "text/javascript"},
      {"dir.v2/a.html", "text/html"},
      {"a.min.js", "text/javascript"},
      {"a.JS", "application/octet-stream"},
      {"a.txt", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {".css", "application/octet-stream"},  // a name whose only dot is its first has no extension
      {"dir.css/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    // The path is both the table's key and the target, which works because no case has a leading
    // slash or a query. The table has no entry page, so a miss would answer with the 404's
    // text/plain and fail the comparison.
    const PanelFile one[] = {file(path, "x")};
    EXPECT_EQ(panel_route(one, path).header("content-type"), type);
  }
}

TEST(PanelRoute, WithoutAnEntryPageOnlyTableFilesAreServed) {
  const PanelFile table[] = {file("assets/favicon.png", "favicon bytes")};
  Response missing = panel_route(table, "/chat/x");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "panel not built");
  EXPECT_EQ(panel_route(table, "/assets/favicon.png").status, 200u);
  // An empty table is valid input and gives the same 404, even for the root.
  EXPECT_EQ(panel_route({}, "/").status, 404u);
}

TEST(PanelLookup, MatchesWholePathsByteForByte) {
  // Comparing addresses proves that the lookup returns the table's own entry and not a copy.
  EXPECT_EQ(panel_lookup(kTable, "index.html"), &kTable[3]);
  EXPECT_EQ(panel_lookup(kTable, "assets\\providers\\claude.svg"), &kTable[2]);
  // These keys end the search on a wrong neighbour or past the end: "index.htm" stops at
  // "index.html", "zzz" after the last entry. "/index.html" misses because panel_route() strips
  // slashes and panel_lookup() does not.
  for (std::string_view miss : {"", "/index.html", "index.htm", "index.html ", "assets", "assets/", "zzz"})
    EXPECT_EQ(panel_lookup(kTable, miss), nullptr) << miss;
  // Every entry is found, the first and the last included (the search relies on the order).
  for (const PanelFile& entry : kTable) EXPECT_EQ(panel_lookup(kTable, entry.path), &entry) << entry.path;
}

// The table that the build generated.

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned size = 0;
  // `size` is required by the call's form here but not read, since SHA-256 fills exactly the 32
  // bytes of the array.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

TEST(PanelFiles, BuiltTableIsSortedWithTrueDigests) {
  auto table = panel_files();
  ASSERT_GE(table.size(), 8u);
  EXPECT_TRUE(std::ranges::is_sorted(table, std::ranges::less{}, &PanelFile::path));
  // is_sorted accepts equal neighbours, so duplicates need their own check; in a sorted table they
  // stand side by side.
  EXPECT_EQ(std::ranges::adjacent_find(table, {}, &PanelFile::path), table.end());
  for (const PanelFile& entry : table) {
    SCOPED_TRACE(entry.path);
    // An entry with a leading slash or a backslash could not be reached through the route, which
    // strips the one and turns the other into "/".
    EXPECT_FALSE(entry.path.starts_with("/"));
    EXPECT_EQ(entry.path.find('\\'), std::string_view::npos);
    EXPECT_EQ(entry.digest, sha256(entry.content));
    EXPECT_FALSE(entry.media_type);
  }
  for (std::string_view path : {"index.html", "assets/favicon.png", "assets/app-icon.png",
                                "assets/providers/claude.svg", "assets/providers/codex.svg"})
    EXPECT_NE(panel_lookup(path), nullptr) << path;
  EXPECT_TRUE(std::ranges::any_of(table, [](const PanelFile& f) { return f.path.starts_with(".") && f.content.empty(); }));
}

TEST(PanelFiles, EntryPageHasOneInlineScriptAndNamesHashedFilesWithIntegrity) {
  const PanelFile* entry = panel_lookup("index.html");
  ASSERT_NE(entry, nullptr);
  std::string_view page = entry->content;
  EXPECT_TRUE(page.starts_with("<!doctype html>\n"));
  EXPECT_NE(page.find("<html lang=\"tr\">"), std::string_view::npos);
  EXPECT_NE(page.find("<body></body>"), std::string_view::npos);

  int inline_scripts = 0;
  // Closing tags are not counted, because "</script" does not contain "<script".
  for (std::size_t at = page.find("<script"); at != std::string_view::npos; at = page.find("<script", at + 1)) {
    // The view ends before the tag's ">", so a "src=" in the script's text or in a later tag
    // cannot be mistaken for this tag's attribute.
    std::string_view tag = page.substr(at, page.find('>', at) - at);
    if (tag.find(" src=") == std::string_view::npos) ++inline_scripts;
  }
  EXPECT_EQ(inline_scripts, 1);

  // Every hashed file of the table is named by the page with an integrity attribute.
  int hashed = 0;
  for (const PanelFile& f : panel_files()) {
    if (!f.path.ends_with(".js") && !f.path.ends_with(".css")) continue;
    ++hashed;
    // The closing quote belongs to the search text, so a path that is only the beginning of a
    // longer one does not match.
    std::size_t at = page.find("href=\"/" + std::string(f.path) + "\"");
    ASSERT_NE(at, std::string_view::npos) << f.path;
    // The view starts at `href`, so the page must write `integrity` after it within the same tag.
    std::string_view link = page.substr(at, page.find('>', at) - at);
    EXPECT_NE(link.find("integrity=\"sha384-"), std::string_view::npos) << f.path;
    EXPECT_EQ(panel_route("/" + std::string(f.path)).header("cache-control"), kImmutable);
  }
  EXPECT_EQ(hashed, 3);  // the loader, the fonts and the style sheet
}

}  // namespace
}  // namespace yw::daemon::http
