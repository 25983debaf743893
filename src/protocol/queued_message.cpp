/*
 * Empties a SharedText through take, and lends str() one static empty string when text_ is null.
 */
#include "protocol/queued_message.hpp"

namespace yw::protocol {

std::string SharedText::take() && {
  if (!text_) return {};
  std::string out = text_.use_count() == 1 ? std::move(*text_) : *text_;
  text_.reset();
  return out;
}

const std::string& SharedText::none() {
  static const std::string none;
  return none;
}

}  // namespace yw::protocol
