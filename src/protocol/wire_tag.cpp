/*
 * Reads a message tag as one JSON string and looks it up among the known texts; out is written
 * only on a match.
 */
#include "protocol/wire_tag.hpp"

namespace yw::json {

bool Kind<protocol::WireTag>::read(Input& in, protocol::WireTag& out) {
  std::string_view text;
  if (!in.read_str(text, "variant identifier")) return false;
  auto tag = from_text_of<protocol::WireTag>(text);
  if (!tag) return in.fail(unknown_variant(text, Describe<protocol::WireTag>::texts));
  out = *tag;
  return true;
}

}  // namespace yw::json
