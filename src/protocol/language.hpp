// language.hpp: the one bit of a phone's language tag that matters: Turkish or English.
#pragma once

#include <string_view>

#include "json/record.hpp"

namespace yw::protocol {

class Language final {
 public:
  enum class Which { kEnglish, kTurkish };

  // Turkish when the tag starts with "t" and "r" in either case; every other tag, the empty
  // one included, is English.
  static bool is_english(std::string_view tag);
  static Language from_tag(std::string_view tag) {
    return Language(is_english(tag) ? Which::kEnglish : Which::kTurkish);
  }

  constexpr Language() = default;
  constexpr explicit Language(Which which) : which_(which) {}
  Which which() const { return which_; }
  bool english() const { return which_ == Which::kEnglish; }
  friend bool operator==(Language, Language) = default;

 private:
  Which which_ = Which::kEnglish;
};

}  // namespace yw::protocol

namespace yw::json {

// Read from any JSON string (the tag itself is not kept); written as "en" or "tr".
template <>
struct Kind<protocol::Language> {
  static bool read(Input& in, protocol::Language& out);
  static void write(Output& out, protocol::Language language);
};

}  // namespace yw::json
