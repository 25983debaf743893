// outline.hpp: the text outline of an app's window that the computer tools give agents, the
// refs ("e12") that name its elements in later calls, and the text rules the tools share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/computer/uia.hpp"

namespace yw::daemon::computer {

// Backslashes doubled, double quotes escaped, the whole in double quotes.
std::string quote_text(std::string_view text);
// White space runs become one space, ends trimmed; over `limit` characters it is cut there
// and ends with "…".
std::string clip_text(std::string_view text, std::size_t limit);

bool is_interactive_role(std::string_view role);
bool is_container_role(std::string_view role);

// The refs given out by one tool state, and what each stands for.
class ElementIndex {
 public:
  struct Entry {
    RefTarget target;
    OutlineNode node;  // without children
  };
  static constexpr std::size_t kMaxEntries = 50'000;

  // The element's existing ref when it has one (its node copy refreshed), else a new one.
  std::uint64_t assign_ref(Uia& uia, const RefTarget& target, const OutlineNode& node);
  // "e12", "12", "ref=e12", " e12 ": the entry, or the message for the agent.
  Result<Entry> resolve(std::string_view ref) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> identities_;
  std::uint64_t floor_ = 0;
};

struct TreeLimits {
  std::optional<Rect> visible_in;  // visible only, within this window rectangle
  std::chrono::steady_clock::duration budget = std::chrono::milliseconds(2500);
  std::size_t element_cap = 6000;
  unsigned depth_cap = 90;
};

struct TreeBuild {
  TreeLimits limits;
  std::chrono::steady_clock::time_point deadline;
  std::optional<RefTarget> focused;
  std::vector<Rect> displays;  // empty when not known
  std::size_t visited = 0;
  bool truncated = false;
};

bool rect_visible_in(const Rect& element, const Rect& window);
// The part of `element` that shows: within its window when that is known, and on the display
// that holds most of it when any are known. None when nothing of it shows.
std::optional<Rect> visible_part(const Rect& element, const std::optional<Rect>& window,
                                 std::span<const Rect> displays);
// Whether any of `element` shows on a display, as visible_part finds without a window: no
// part to size, and the first display holding some of it settles it.
bool on_a_display(const Rect& element, std::span<const Rect> displays);
std::optional<OutlineNode> build_node(Uia& uia, TreeBuild& build, const RefTarget& target, unsigned depth);

// The line limit of a snapshot: 400 when none was asked for, else held between 20 and 3000.
std::size_t line_limit(std::optional<std::uint64_t> max_lines);

std::optional<std::string> inline_text(const OutlineNode& node);
std::optional<std::string> label_from_content(const OutlineNode& node);

class OutlineWriter {
 public:
  OutlineWriter(Uia& uia, ElementIndex& index, std::size_t line_limit)
      : uia_(uia), index_(index), limit_(line_limit) {}

  void write_node(const OutlineNode& node, unsigned depth, std::string_view parent_label);
  void write_children(const std::vector<OutlineNode>& children, unsigned depth, std::string_view parent_label);
  bool write_line(unsigned depth, std::string_view text);

  const std::string& output() const { return out_; }
  bool truncated() const { return truncated_; }

 private:
  Uia& uia_;
  ElementIndex& index_;
  std::size_t limit_;
  std::string out_;
  std::string last_text_;
  std::size_t lines_ = 0;
  bool truncated_ = false;
};

// The marker line after an outline, or the empty text.
std::string outline_end_marker(bool writer_truncated, bool build_truncated, std::size_t visited);

struct FindMatch {
  std::string path;
  RefTarget target;
  OutlineNode node;
};
// `search` trimmed and lower-cased, `role` lower-cased.
void find_matches(const OutlineNode& node, std::string_view search, const std::optional<std::string>& role,
                  std::vector<std::string>& path, std::vector<FindMatch>& results);
void read_text(const OutlineNode& node, std::vector<std::string>& texts);

// `parts` with `sep` between them, for the outline's labels and the tools' messages.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace yw::daemon::computer
