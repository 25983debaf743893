// log_filter.hpp: filter directives such as "info,yw_agent::stderr=warn". A bare level sets
// the default; "target=level" sets the level of a target and every target below it
// ("a::b" also covers "a::b::c"); a bare target allows all its levels; the most specific
// directive wins and "off" silences.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"

namespace yw::log {

class Filter final {
 public:
  // Directives separated by commas; white space around them and empty ones are ignored.
  static Result<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

 private:
  // The most verbose level let through; nothing for "off".
  using Max = std::optional<Level>;
  struct Directive {
    std::string target;
    Max max;
  };

  Max default_max_;  // no bare level: targets that no directive names are silent
  std::vector<Directive> directives_;  // longest target first
};

// The filter a logger starts with: YW_LOG's value (`env_value`, nothing when unset) when it is
// valid UTF-8 and parses, else `default_filter`, silently. Fails only when `default_filter`
// itself does not parse.
Result<Filter> choose_filter(std::optional<std::string_view> env_value, std::string_view default_filter);

}  // namespace yw::log
