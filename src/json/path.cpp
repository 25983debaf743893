/*
 * Carries a path as a JSON string of its native text.
 */
#include "json/path.hpp"

#include "core/text.hpp"

namespace yw::json {

bool Kind<std::filesystem::path>::read(Input& in, std::filesystem::path& out) {
  std::string s;
  if (!in.read_string(s, "path string")) return false;
  out = std::move(s);
  return true;
}

void Kind<std::filesystem::path>::write(Output& out, const std::filesystem::path& v) {
  const std::string& s = v.native();
  if (!text::is_valid_utf8(s)) {
    out.fail("path contains invalid UTF-8 characters");
    // A key may already be written, so null still fills its value's place.
    out.null();
    return;
  }
  out.string(s);
}

}  // namespace yw::json
