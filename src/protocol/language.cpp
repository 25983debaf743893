/*
 * Reads a JSON string into a Language and writes one back as a fixed word. The round trip loses
 * detail: `tr-TR` comes back as `tr`, and `de` as `en`.
 */
#include "protocol/language.hpp"

namespace yw::protocol {

bool Language::is_english(std::string_view tag) {
  return !(tag.size() >= 2 && (tag[0] == 't' || tag[0] == 'T') && (tag[1] == 'r' || tag[1] == 'R'));
}

}  // namespace yw::protocol

namespace yw::json {

bool Kind<protocol::Language>::read(Input& in, protocol::Language& out) {
  std::string_view tag;
  // A value that is no string leaves `out` unchanged.
  if (!in.read_str(tag, "a string")) return false;
  out = protocol::Language::from_tag(tag);
  return true;
}

void Kind<protocol::Language>::write(Output& out, protocol::Language language) {
  out.string(language.english() ? "en" : "tr");
}

}  // namespace yw::json
