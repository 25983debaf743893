/*
 * Gives a message's kind word from its place in Wire.
 */
#include "protocol/share_wire.hpp"

namespace yw::protocol {

std::string_view wire_word(const Wire& message) {
  return json::detail::VariantTable<Wire>::texts[message.index()];
}

}  // namespace yw::protocol
