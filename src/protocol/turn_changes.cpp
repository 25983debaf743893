/*
 * Turns the change tracking state into JSON text and back. The record itself goes through its
 * field list, and the map of roots has its own reader and writer because its keys are paths.
 */
#include "protocol/turn_changes.hpp"

#include "core/text.hpp"

namespace yw::protocol {

Result<std::string> TurnChanges::serialize() const { return json::try_to_text(*this); }

Result<TurnChanges> TurnChanges::deserialize(std::string_view text) { return json::from_text<TurnChanges>(text); }

}  // namespace yw::protocol

namespace yw::json {

bool Kind<protocol::BaselineRoots>::read(Input& in, protocol::BaselineRoots& out) {
  out.clear();
  Input::Cursor c;
  if (in.peek() != Input::Next::kObject) return in.invalid_type("a map");
  if (!in.begin_object(c)) return false;
  std::string_view key;
  for (;;) {
    switch (in.next_member(c, key)) {
      case Input::Step::kError: return false;
      case Input::Step::kEnd: return true;
      case Input::Step::kItem: {
        // The key is only a view, so it is copied before the baseline is read; the copy serves the
        // error path and then the map.
        std::string root(key);
        protocol::Baseline baseline;
        if (!Kind<protocol::Baseline>::read(in, baseline)) {
          in.add_path(root);
          return false;
        }
        out.insert_or_assign(std::filesystem::path(std::move(root)), std::move(baseline));
      }
    }
  }
}

void Kind<protocol::BaselineRoots>::write(Output& out, const protocol::BaselineRoots& roots) {
  out.begin_object();
  for (const auto& [root, baseline] : roots) {
    // JSON text must be UTF-8, so one bad root fails the whole write. The loop stops there, but
    // the object is still closed to match begin_object.
    if (!text::is_valid_utf8(root.native())) {
      out.fail("path contains invalid UTF-8 characters");
      break;
    }
    out.key(root.native());
    Kind<protocol::Baseline>::write(out, baseline);
  }
  out.end_object();
}

}  // namespace yw::json
