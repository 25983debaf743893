/*
 * Gives the ten shapes of a tool's detail their JSON keys and ties each to its "type" text. The
 * Kind functions at the end read and write the variant through one shared table. ToolCall itself
 * is described in the header, and its `detail` field reaches this code through Kind<ToolDetail>.
 */
#include "protocol/tool_call.hpp"

namespace yw::json {

namespace t = protocol::tool;

template <>
struct Describe<t::Shell> {
  static constexpr std::string_view name = "Shell";
  // Only description has OmitWhenNone. Shell{"ls"} is written with cwd, output and exit_code as
  // null but without a description key, while an empty description is written as "".
  static constexpr auto fields = std::tuple{
      field("command", &t::Shell::command),
      field("description", &t::Shell::description, Default{}, OmitWhenNone{}),
      field("cwd", &t::Shell::cwd),
      field("output", &t::Shell::output),
      field("exit_code", &t::Shell::exit_code),
  };
};
template <>
struct Describe<t::Read> {
  static constexpr std::string_view name = "Read";
  static constexpr auto fields = std::tuple{field("path", &t::Read::path)};
};
template <>
struct Describe<t::Edit> {
  static constexpr std::string_view name = "Edit";
  // An edit without a diff is written with "diff":null; path must be present on reading.
  static constexpr auto fields = std::tuple{field("path", &t::Edit::path), field("diff", &t::Edit::diff)};
};
template <>
struct Describe<t::Write> {
  static constexpr std::string_view name = "Write";
  static constexpr auto fields = std::tuple{field("path", &t::Write::path), field("preview", &t::Write::preview)};
};
template <>
struct Describe<t::Search> {
  static constexpr std::string_view name = "Search";
  // `tool` is plain text, not an enum, so a search tool with a new name still reads; leaving the
  // key out is an error.
  static constexpr auto fields = std::tuple{field("query", &t::Search::query), field("tool", &t::Search::tool)};
};
template <>
struct Describe<t::Fetch> {
  static constexpr std::string_view name = "Fetch";
  static constexpr auto fields = std::tuple{field("url", &t::Fetch::url)};
};
template <>
struct Describe<t::SubAgent> {
  static constexpr std::string_view name = "SubAgent";
  static constexpr auto fields =
      std::tuple{field("description", &t::SubAgent::description), field("result", &t::SubAgent::result)};
};
template <>
struct Describe<t::Mcp> {
  static constexpr std::string_view name = "Mcp";
  // input and output are optional texts, not JSON values, so structured arguments would stand here
  // as one escaped string.
  static constexpr auto fields = std::tuple{
      field("server", &t::Mcp::server),
      field("tool", &t::Mcp::tool),
      field("input", &t::Mcp::input),
      field("output", &t::Mcp::output),
  };
};
template <>
struct Describe<t::Plan> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto fields = std::tuple{field("text", &t::Plan::text)};
};
template <>
struct Describe<t::Other> {
  static constexpr std::string_view name = "Other";
  // Both fields are optional, so {"type":"other"} alone is a complete detail.
  static constexpr auto fields = std::tuple{field("input", &t::Other::input), field("output", &t::Other::output)};
};
template <>
struct Describe<protocol::ToolDetail> {
  static constexpr std::string_view name = "ToolDetail";
  static constexpr std::string_view tag = "type";
  // Must list the shapes in the order of the ToolDetail variant, because write selects by
  // v.index(): index 6 has to be "sub_agent". Tags match exactly, so "Read" and "sub-agent" are
  // refused.
  static constexpr auto alternatives = std::tuple{
      alternative<t::Shell>("shell", "Shell"),
      alternative<t::Read>("read", "Read"),
      alternative<t::Edit>("edit", "Edit"),
      alternative<t::Write>("write", "Write"),
      alternative<t::Search>("search", "Search"),
      alternative<t::Fetch>("fetch", "Fetch"),
      alternative<t::SubAgent>("sub_agent", "SubAgent"),
      alternative<t::Mcp>("mcp", "Mcp"),
      alternative<t::Plan>("plan", "Plan"),
      alternative<t::Other>("other", "Other"),
  };
};

// The detail is an object with a "type" of its own, nested in an item kind that also has one; the
// two tags stand at different levels and do not clash.
bool Kind<protocol::ToolDetail>::read(Input& in, protocol::ToolDetail& out) {
  return detail::read_tagged(in, &out, detail::VariantTable<protocol::ToolDetail>::info);
}

// v.index() tells write_tagged which alternative &v holds, so the index and the table must agree.
void Kind<protocol::ToolDetail>::write(Output& out, const protocol::ToolDetail& v) {
  detail::write_tagged(out, &v, v.index(), detail::VariantTable<protocol::ToolDetail>::info);
}

}  // namespace yw::json
