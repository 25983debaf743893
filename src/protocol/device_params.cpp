/*
 * Reads and writes an optional language: null is none, other input goes to the language's own
 * reader.
 */
#include "protocol/device_params.hpp"

namespace yw::json {

bool Kind<std::optional<protocol::Language>>::read(Input& in, std::optional<protocol::Language>& out) {
  bool was_null = false;
  if (!in.read_null(was_null)) return false;
  if (was_null) {
    out.reset();
    return true;
  }
  return Kind<protocol::Language>::read(in, out.emplace());
}

void Kind<std::optional<protocol::Language>>::write(Output& out, const std::optional<protocol::Language>& language) {
  if (!language) return out.null();
  // Just English or not survives here: a language that is not English is written as tr.
  out.string(language->english() ? "en" : "tr");
}

}  // namespace yw::json
