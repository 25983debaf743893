/*
 * Turns directive text into a default level plus a list of per-target levels, and answers whether
 * an event passes. Parsing removes repeated targets and sorts the rest longest first; the lookup
 * relies on that order, since it stops at the first directive that covers the target.
 * choose_filter sits on top and picks between the environment's text and the default.
 */
#include "core/log_filter.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace yw::log {
namespace {

struct LevelName {
  std::string_view name;
  std::optional<Level> max;
};
constexpr std::array<LevelName, 6> kLevelNames{{
    {"off", std::nullopt},
    {"error", Level::kError},
    {"warn", Level::kWarn},
    {"info", Level::kInfo},
    {"debug", Level::kDebug},
    {"trace", Level::kTrace},
}};

// Level names are matched without regard to case ("INFO", "Warn").
std::optional<std::optional<Level>> level_named(std::string_view text) {
  // Two layers of optional: an empty outer one means the text is no level name, an outer one
  // holding an empty inner one means "off".
  const std::string lower = text::ascii_lowercase(text);
  for (const LevelName& l : kLevelNames)
    if (l.name == lower) return l.max;
  return std::nullopt;
}

bool is_target(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// The match must end at a module boundary: "a::b" covers "a::b" and "a::b::c" but not "a::bc",
// where "c" is left over.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::vector<Directive> directives;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view raw = text.substr(0, comma);
    const std::string_view part = text::trim(raw);
    if (!part.empty()) {
      const std::string quoted = "\"" + std::string(part) + "\"";
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // Level names are tried first, so "info" is never taken as a target; a later bare level
        // overwrites an earlier one.
        if (auto level = level_named(part)) filter.default_max_ = *level;
        else if (is_target(part)) directives.push_back({std::string(part), Level::kTrace});
        else return fail("invalid log directive " + quoted + ": not a level or a target");
      } else {
        const std::string_view target = text::trim(part.substr(0, eq));
        // Split at the first '=': "a=b=info" leaves "b=info" as the level and is refused.
        const std::string_view level_text = text::trim(part.substr(eq + 1));
        if (!is_target(target))
          return fail("invalid log directive " + quoted + ": \"" + std::string(target) +
                      "\" is not a target");
        auto level = level_named(level_text);
        if (!level)
          return fail("invalid log directive " + quoted + ": \"" + std::string(level_text) +
                      "\" is not one of off, error, warn, info, debug, trace");
        directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A later directive for the same target replaces an earlier one.
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    const bool seen = std::any_of(filter.directives_.begin(), filter.directives_.end(),
                                  [&](const Directive& d) { return d.target == it->target; });
    if (!seen) filter.directives_.push_back(std::move(*it));
  }
  // Two different targets that cover the same name differ in length, so the longest is the most
  // specific one.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  Max max = default_max_;
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) {
      max = d.max;
      break;
    }
  }
  // Levels count up from kError (0) to kTrace (4): with a maximum of kInfo (2), kWarn (1) passes
  // and kDebug (3) does not. An empty maximum refuses every level.
  return max && level <= *max;
}

Result<Filter> choose_filter(std::optional<std::string_view> env_value, std::string_view default_filter) {
  // Parsed first, even if YW_LOG will win, so a bad default is reported whatever the environment
  // holds.
  auto fallback = Filter::parse(default_filter);
  if (!fallback) return fail("invalid default log filter", std::move(fallback.error()));
  if (!env_value || text::trim(*env_value).empty() || !text::is_valid_utf8(*env_value)) return std::move(*fallback);
  auto parsed = Filter::parse(*env_value);
  if (!parsed) return std::move(*fallback);
  return std::move(*parsed);
}

}  // namespace yw::log
