/*
 * Scans a timeline from the front and stops at the first tool call whose detail holds the path.
 */
#include "protocol/list_search.hpp"

namespace yw::protocol::agents {

namespace {

struct MentionsPath {
  std::string_view path;
  bool operator()(const tool::Read& read) const { return read.path == path; }
  bool operator()(const tool::Edit& edit) const { return edit.path == path; }
  bool operator()(const tool::Write& write) const { return write.path == path; }
  // Takes the remaining detail types so that std::visit compiles; for the three above, the
  // non-template overload wins over this one.
  bool operator()(const auto&) const { return false; }
};

}  // namespace

bool timeline_mentions_file(const std::vector<TimelineItem>& items, std::string_view path) {
  for (const TimelineItem& item : items) {
    const auto* call = std::get_if<ToolCall>(&item.kind);
    if (call != nullptr && std::visit(MentionsPath{path}, call->detail)) return true;
  }
  return false;
}

}  // namespace yw::protocol::agents
