#include "daemon/agents/handoff.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "daemon/agents/services.hpp"

namespace yw::daemon::handoff {

namespace {

// Skips the leading `total - count` characters and uses the byte length of that prefix as the cut
// point, so a multi-byte character is not split. With 5003 characters and a count of 600, the
// first 4403 are skipped.
std::string last_chars(std::string_view text, std::size_t count) {
  const std::size_t total = yw::text::count_scalars(text);
  if (total <= count) return std::string(text);
  return std::string(text.substr(yw::text::first_scalars(text, total - count).size()));
}

std::string step(const protocol::ToolCall& call) {
  namespace tool = protocol::tool;
  const bool failed = call.status == protocol::ToolStatus::kFailed;
  std::string out = std::visit(
      [&](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, tool::Shell>) {
          std::string s = "ran `" + cut(d.command) + "`";
          if (d.exit_code) s += fmt::format(" (exit {})", *d.exit_code);
          // Output is quoted when the call failed or the exit code is not zero. A command that
          // went well gives just its text and exit code.
          if (d.output && (failed || (d.exit_code && *d.exit_code != 0))) {
            std::string output(yw::text::trim(*d.output));
            // The end of the output is kept, not the start, as errors tend to be printed last.
            if (yw::text::count_scalars(output) > 600) output = "\xE2\x80\xA6" + last_chars(output, 600);
            s += "\n  " + output;
          }
          return s;
        } else if constexpr (std::is_same_v<D, tool::Read>) {
          return "read " + d.path;
        } else if constexpr (std::is_same_v<D, tool::Edit>) {
          return "edited " + d.path;
        } else if constexpr (std::is_same_v<D, tool::Write>) {
          return "created " + d.path;
        } else if constexpr (std::is_same_v<D, tool::Search>) {
          return "searched for " + cut(d.query);
        } else if constexpr (std::is_same_v<D, tool::Fetch>) {
          return "opened " + d.url;
        } else if constexpr (std::is_same_v<D, tool::SubAgent>) {
          return "ran a sub-agent: " + cut(d.description);
        } else if constexpr (std::is_same_v<D, tool::Mcp>) {
          return "used " + d.server + "/" + d.tool;
        } else if constexpr (std::is_same_v<D, tool::Plan>) {
          return "proposed a plan:\n" + cut(d.text);
        } else {
          return "used " + call.name;
        }
      },
      call.detail);
  if (failed && call.error && !call.error->empty()) out += " \xE2\x80\x94 failed: " + cut(*call.error);
  return out;
}

}  // namespace

std::vector<std::string> lines(const std::vector<protocol::TimelineItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, protocol::item::UserMessage>) {
            std::string line = "[user] " + cut(k.text);
            if (k.image_count != 0) line += fmt::format(" [{} image(s) not carried over]", k.image_count);
            out.push_back(std::move(line));
          } else if constexpr (std::is_same_v<K, protocol::item::AssistantMessage>) {
            if (!yw::text::trim(k.text).empty()) out.push_back("[agent] " + cut(k.text));
          } else if constexpr (std::is_same_v<K, protocol::ToolCall>) {
            out.push_back("[step] " + step(k));
          } else if constexpr (std::is_same_v<K, protocol::PermissionItem>) {
            // A request that has a resolution is left out, so the new agent sees just the
            // questions still open.
            if (!k.resolution) out.push_back("[waiting for the user] " + cut(k.title));
          } else if constexpr (std::is_same_v<K, protocol::item::Error>) {
            out.push_back("[error] " + cut(k.message));
          }
        },
        item.kind);
  }
  return out;
}

std::string prompt(const std::vector<protocol::TimelineItem>& items, std::string_view old_label,
                   std::string_view new_label, std::string_view cwd) {
  const std::vector<std::string> all = lines(items);
  std::string todo;
  // Walks backwards so that the newest list wins, and stops at the first one that has entries.
  // Empty lists are passed over.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto* list = std::get_if<protocol::item::Todo>(&it->kind);
    if (!list || list->items.empty()) continue;
    for (const auto& entry : list->items) {
      if (!todo.empty()) todo += "\n";
      const char* mark = entry.status == protocol::TodoStatus::kCompleted    ? "x"
                         : entry.status == protocol::TodoStatus::kInProgress ? "~"
                                                                              : " ";
      todo += fmt::format("- [{}] {}", mark, entry.text);
    }
    break;
  }
  const std::string header = fmt::format(
      "You are taking over this conversation from another coding agent ({}); you are {}. You work in the same "
      "folder, {}, with the same access. Everything below happened before; do not redo finished work. Reply in one "
      "or two short sentences, in the language the user writes in: what is done and what comes next. Do not run "
      "tools in this reply; wait for the user's next message.\n\n## Conversation so far\n",
      old_label, new_label, cwd);
  std::string conversation;
  if (!all.empty()) {
    const std::int64_t reserve =
        static_cast<std::int64_t>(header.size()) + (todo.empty() ? 0 : static_cast<std::int64_t>(todo.size()) + 32);
    const std::size_t budget = static_cast<std::size_t>(std::max<std::int64_t>(0, 60000 - reserve));
    std::size_t total = 0;
    // The extra byte per entry stands for the newline that joins it to the next.
    for (const auto& line : all) total += line.size() + 1;
    auto join = [](auto begin, auto end) {
      std::string s;
      for (auto it = begin; it != end; ++it) {
        if (!s.empty()) s += "\n";
        s += *it;
      }
      return s;
    };
    if (total <= budget) {
      conversation = join(all.begin(), all.end());
    } else {
      // The start gets a third of the budget, at most 8000 bytes: a budget of 15000 gives 5000,
      // one of 59000 gives 8000. Entries are taken whole, and the first that does not fit ends the
      // head.
      const std::size_t head_limit = std::min<std::size_t>(budget / 3, 8000);
      std::size_t used = 0;
      std::size_t head = 0;
      while (head < all.size() && used + all[head].size() + 1 <= head_limit) used += all[head++].size() + 1;
      // What the head left unused goes to the tail, so recent entries get the larger share. The 64
      // bytes hold the marker between the two parts, which takes 37 bytes plus the digits of the
      // count.
      const std::size_t tail_limit = budget > used + 64 ? budget - used - 64 : 0;
      std::size_t tail_used = 0;
      std::size_t tail = 0;
      while (tail < all.size() - head && tail_used + all[all.size() - 1 - tail].size() + 1 <= tail_limit)
        tail_used += all[all.size() - 1 - tail++].size() + 1;
      // At least 1 here: head and tail together stay within the budget and the whole list did not.
      // The tail loop stops at the head, so no entry appears twice.
      const std::size_t left_out = all.size() - head - tail;
      conversation = join(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(head)) +
                     fmt::format("\n[\xE2\x80\xA6 {} earlier entries left out \xE2\x80\xA6]\n", left_out) +
                     join(all.end() - static_cast<std::ptrdiff_t>(tail), all.end());
    }
  }
  std::string out = header + conversation;
  if (!todo.empty()) out += "\n\n## Latest todo list\n" + todo;
  return out;
}

}  // namespace yw::daemon::handoff
