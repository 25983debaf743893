/*
 * Turns a live tree of interface elements into an indented text outline whose lines carry refs,
 * and turns such refs back into elements. `build_node` reads the tree through `Uia` within its
 * limits of count, depth, time and place; the result is then printed by OutlineWriter, searched by
 * `find_matches` or flattened by `read_text`. The writer takes its refs from an ElementIndex,
 * which gives a known target its old number again and resolves refs for later calls. Much of the
 * writer's work is leaving out repeats, so its rules for labels, containers and runs of text
 * depend on one another.
 */
#include "daemon/computer/outline.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

#include "agent/lower_case.hpp"
#include "core/text.hpp"

namespace yw::daemon::computer {
namespace {

// One counter for the whole process: a ref number is never given twice, not even after the
// index starts over or is rebuilt.
std::atomic<std::uint64_t> g_ref_counter{0};

// An element with one of these roles gets a line even without a label or value, and it stops a
// parent from folding its content into a label.
constexpr std::array<std::string_view, 12> kInteractive{"tab",    "link",    "radio",    "button",
                                                        "switch", "slider",  "textbox",  "checkbox",
                                                        "combobox", "menuitem", "searchbox", "spinbutton"};
// An element with one of these roles and no label, value or focus gets no line; its children move
// up to its depth.
constexpr std::array<std::string_view, 8> kContainer{"pane",    "group",   "layout",      "generic",
                                                     "unknown", "section", "scroll area", "split group"};
// The position of a word is the number of the state bit that `write_node` tests for it, so the
// order is tied to the state flags.
constexpr std::array<std::string_view, 8> kStateWords{"focused",  "disabled",  "selected",  "checked",
                                                      "mixed",    "expanded",  "collapsed", "password"};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// The text a text node stands for: its value when it has one, else its name.
std::string text_of_text_node(const OutlineNode& node) {
  return trimmed(!blank(node.value) ? *node.value : node.name);
}

// Equal targets give equal hashes, but the reverse need not hold; `assign_ref` settles that with
// `same_target`. The first word mixed in keeps apps and elements apart, and the length goes in
// ahead of the ids.
std::uint64_t identity_hash(const RefTarget& target) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::uint64_t v) {
    h ^= v;
    h *= 1099511628211ULL;
  };
  if (const auto* app = std::get_if<AppTarget>(&target)) {
    mix(0);
    mix(app->pid);
  } else {
    const auto& ids = std::get<ElementTarget>(target).element->runtime_id;
    mix(1);
    mix(ids.size());
    // A negative id goes in as its 32-bit pattern, so -1 is mixed as 4294967295 and not widened to
    // 64 bits of ones.
    for (std::int32_t id : ids) mix(static_cast<std::uint32_t>(id));
  }
  return h;
}

// Takes digits with at most one plus before them: "12" and "+12" give 12, while "", "++12", "-12",
// "12x" and a number beyond 64 bits give none.
std::optional<std::uint64_t> read_ref_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The node without its children, as the index keeps it.
OutlineNode shallow(const OutlineNode& node) {
  OutlineNode copy;
  copy.rect = node.rect;
  copy.role = node.role;
  copy.name = node.name;
  copy.value = node.value;
  copy.url = node.url;
  copy.heading_level = node.heading_level;
  copy.states = node.states;
  copy.target = node.target;
  return copy;
}

// Walks the content of an element for a label; false when it had to stop.
bool collect_text(const OutlineNode& node, std::vector<std::string>& texts, std::vector<std::string>& images,
                  std::size_t& bytes) {
  for (const OutlineNode& child : node.children) {
    // A line labelled from its content prints no children, so folding a control into the label
    // would leave that control without a ref.
    if (is_interactive_role(child.role) || child.has(state::kEditable)) return false;
    if (child.role == "img") {
      if (std::string n = trimmed(child.name); !n.empty()) images.push_back(std::move(n));
    } else if (child.role == "text") {
      std::string t = text_of_text_node(child);
      // Equal neighbours are taken once, so a heading named "News" that holds the text "News" adds
      // it a single time.
      if (!t.empty() && (texts.empty() || texts.back() != t)) {
        bytes += t.size();
        texts.push_back(std::move(t));
      }
    } else if (!is_container_role(child.role)) {
      if (std::string n = trimmed(child.name); !n.empty()) {
        texts.push_back(std::move(n));
        bytes += child.name.size();
      }
    }
    // The count runs through the whole walk and covers texts, not image names. Longer content is
    // given up as a label and keeps its own lines.
    if (bytes > 200) return false;
    if (!collect_text(child, texts, images, bytes)) return false;
  }
  return true;
}

}  // namespace

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Escapes only backslashes and quotes. Line breaks are already gone, because the callers here pass
// text through `clip_text` first.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  out += '"';
  return out;
}

// Each run of whitespace becomes one space and the ends are trimmed, which also keeps the text on
// one line. The limit counts characters, not bytes, and the ellipsis comes on top: " a  bcd " with
// limit 3 gives "a b…".
std::string clip_text(std::string_view s, std::size_t limit) {
  std::string joined;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < s.size()) {
    const std::size_t start = pos;
    std::optional<char32_t> c = text::decode_next(s, pos);
    if (c && text::is_whitespace(*c)) {
      // A space is only noted here and written before the next visible character, so none ends up
      // at the start or the end.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(s.substr(start, pos - start));
  }
  if (text::count_scalars(joined) <= limit) return joined;
  std::string out(text::first_scalars(joined, limit));
  out += "\u2026";
  return out;
}

bool is_interactive_role(std::string_view role) { return std::ranges::find(kInteractive, role) != kInteractive.end(); }
bool is_container_role(std::string_view role) { return std::ranges::find(kContainer, role) != kContainer.end(); }

// A target seen before keeps its number, and its stored node is replaced by the new one, so refs
// stay stable from one look to the next until the index fills up.
std::uint64_t ElementIndex::assign_ref(Uia& uia, const RefTarget& target, const OutlineNode& node) {
  const std::uint64_t hash = identity_hash(target);
  if (auto it = identities_.find(hash); it != identities_.end()) {
    for (std::uint64_t n : it->second) {
      Entry& entry = entries_.at(n);
      if (uia.same_target(entry.target, target)) {
        entry.node = shallow(node);
        return n;
      }
    }
  }
  // A full index starts over instead of growing. Raising the floor to the last number given out
  // makes `resolve` call the dropped refs expired, not unknown.
  if (entries_.size() >= kMaxEntries) {
    entries_.clear();
    identities_.clear();
    floor_ = g_ref_counter.load();
  }
  // `fetch_add` returns the count before the step, so the first ref is 1 and 0 is never given out.
  const std::uint64_t n = g_ref_counter.fetch_add(1) + 1;
  entries_.emplace(n, Entry{target, shallow(node)});
  identities_[hash].push_back(n);
  return n;
}

// Accepts "e12", "ref=e12" and plain "12", with blanks around them. The entry is returned as a
// copy, so it outlasts a later clearing of the index.
Result<ElementIndex::Entry> ElementIndex::resolve(std::string_view ref) const {
  std::string_view s = text::trim(ref);
  while (s.starts_with("ref=")) s.remove_prefix(4);
  while (s.starts_with('e')) s.remove_prefix(1);
  const std::optional<std::uint64_t> n = read_ref_number(s);
  if (!n) return fail(std::string(ref) + " is not a ref; refs look like e12");
  if (*n <= floor_) return fail(std::string(ref) + " is from an earlier look that has expired; take a new snapshot");
  auto it = entries_.find(*n);
  if (it == entries_.end()) return fail("unknown ref " + std::string(ref) + "; take a new snapshot");
  return it->second;
}

// Edges that only touch do not count: an element from 0 to 100 is not visible in a window that
// begins at 100. Anything at most 1 wide or high counts as invisible.
bool rect_visible_in(const Rect& e, const Rect& w) {
  if (e.width <= 1 || e.height <= 1) return false;
  return e.x + e.width > w.x && w.x + w.width > e.x && e.y + e.height > w.y && w.y + w.height > e.y;
}

namespace {
// A shared area less than 1 wide or high counts as none.
std::optional<Rect> overlap(const Rect& a, const Rect& b) {
  const double left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  if (right - left < 1 || bottom - top < 1) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}
}  // namespace

std::optional<Rect> visible_part(const Rect& element, const std::optional<Rect>& window,
                                 std::span<const Rect> displays) {
  // Without a window the element is laid over itself, which keeps it whole but still rejects one
  // less than 1 wide or high.
  std::optional<Rect> part = overlap(element, window.value_or(element));
  if (!part || displays.empty()) return part;
  std::optional<Rect> best;
  for (const Rect& display : displays) {
    std::optional<Rect> on = overlap(*part, display);
    // The largest piece wins, and the earlier display wins a tie. A part with 30 of its width on
    // one display and 70 on the next, at equal height, yields the second piece.
    if (on && (!best || on->width * on->height > best->width * best->height)) best = on;
  }
  return best;
}

bool on_a_display(const Rect& element, std::span<const Rect> displays) {
  const std::optional<Rect> part = overlap(element, element);
  return part && (displays.empty() ||
                  std::ranges::any_of(displays, [&](const Rect& d) { return overlap(*part, d).has_value(); }));
}

// Reads depth first, with the count, the deadline and the truncated flag shared through `build`.
// None means that the element is left out of its parent; what was read before a limit was reached
// stays in the tree.
std::optional<OutlineNode> build_node(Uia& uia, TreeBuild& build, const RefTarget& target, unsigned depth) {
  if (build.visited >= build.limits.element_cap || std::chrono::steady_clock::now() >= build.deadline) {
    build.truncated = true;
    return std::nullopt;
  }
  ++build.visited;
  std::optional<Described> described = uia.describe(target, depth < build.limits.depth_cap);
  if (!described) return std::nullopt;
  OutlineNode node = std::move(described->node);
  // Focus is decided by `build.focused` alone, so the flag that came with the description is
  // cleared before it is set again.
  node.states &= static_cast<std::uint16_t>(~state::kFocused);
  if (build.focused && uia.same_target(*build.focused, target)) node.states |= state::kFocused;
  if (node.role == "marker") return std::nullopt;
  // What lies on no display is offscreen, whatever the toolkit says.
  const bool on_no_display = node.rect && !on_a_display(*node.rect, build.displays);
  if (on_no_display) node.states |= state::kOffscreen;
  // The root is exempt, so the element that was asked for is not dropped for lying out of view.
  const bool visible_only = build.limits.visible_in && depth > 0;
  // Where the element has a place, its place decides; its flag alone does not hide what shows
  // inside it (GTK calls a scrolled pane hidden while its rows show).
  if (visible_only && node.rect && (on_no_display || !rect_visible_in(*node.rect, *build.limits.visible_in)))
    return std::nullopt;
  node.children.clear();
  for (const RefTarget& child : described->children) {
    if (std::optional<OutlineNode> c = build_node(uia, build, child, depth + 1)) node.children.push_back(std::move(*c));
  }
  // This has to wait until the children are read: an element flagged offscreen stays if anything
  // inside it was kept.
  if (visible_only && node.has(state::kOffscreen) && node.children.empty()) return std::nullopt;
  return node;
}

std::size_t line_limit(std::optional<std::uint64_t> max_lines) {
  if (!max_lines) return 400;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*max_lines, 20, 3000));
}

// Gives the words of a node that can share a line with its neighbours; none means it needs a line
// of its own. A focused link does, because the inline form has no room for states, and so does a
// named link that holds more than images and text.
std::optional<std::string> inline_text(const OutlineNode& node) {
  if (node.role == "text" && node.children.empty()) {
    std::string t = text_of_text_node(node);
    if (t.empty()) return std::nullopt;
    return t;
  }
  if (node.role == "link" && !node.has(state::kFocused)) {
    std::string name = trimmed(node.name);
    if (name.empty()) return label_from_content(node);
    for (const OutlineNode& c : node.children) {
      if (c.role != "img" && c.role != "text") return std::nullopt;
    }
    return name;
  }
  return std::nullopt;
}

// All or nothing: if the walk had to stop there is no label, since a partial one would hide the
// rest. Image names serve only when there is no text.
std::optional<std::string> label_from_content(const OutlineNode& node) {
  if (node.children.empty()) return std::nullopt;
  std::vector<std::string> texts, images;
  std::size_t bytes = 0;
  if (!collect_text(node, texts, images, bytes)) return std::nullopt;
  std::string label = texts.empty() ? join(images, " ") : join(texts, " ");
  if (label.empty()) return std::nullopt;
  return label;
}

bool OutlineWriter::write_line(unsigned depth, std::string_view line) {
  // Truncation is noted when a line is refused, so an outline that exactly fills the limit is not
  // marked as cut.
  if (lines_ >= limit_) {
    truncated_ = true;
    return false;
  }
  out_.append(2 * static_cast<std::size_t>(depth), ' ');
  out_ += "- ";
  out_ += line;
  out_ += '\n';
  ++lines_;
  return true;
}

void OutlineWriter::write_node(const OutlineNode& node, unsigned depth, std::string_view parent_label) {
  if (node.role == "text") {
    std::string t = text_of_text_node(node);
    // Drops text that repeats the parent's label or the text last written, as happens when a
    // button named "Save" holds the text "Save".
    if (t.empty() || t == parent_label || t == last_text_) return;
    if (write_line(depth, "text: " + clip_text(t, 300))) last_text_ = std::move(t);
    return;
  }
  if (node.role == "img" && trimmed(node.name) == parent_label) return;

  std::optional<std::string> shown;
  // A password field's value is held back here, so `shown` stays empty and the line cannot carry
  // it.
  if (!node.has(state::kPassword) && node.value) {
    if (std::string v = trimmed(*node.value); !v.empty()) shown = std::move(v);
  }
  std::optional<std::string> label;
  bool content_label = false;
  if (std::string own = trimmed(node.name); !own.empty()) {
    // A container gets no label from its content; its children are written one by one instead.
    label = std::move(own);
  } else if (!is_container_role(node.role)) {
    if (std::optional<std::string> c = label_from_content(node); c && !c->empty()) {
      label = std::move(c);
      content_label = true;
    }
  }
  if (!label && !shown && node.children.empty() && !node.has(state::kFocused) && !node.has(state::kEditable) &&
      !is_interactive_role(node.role)) {
    return;
  }
  if (is_container_role(node.role) && !label && !shown && !node.has(state::kFocused)) {
    write_children(node.children, depth, parent_label);
    return;
  }

  const std::uint64_t ref = index_.assign_ref(uia_, node.target, node);
  std::string line = node.role;
  if (label) line += " " + quote_text(clip_text(*label, 160));
  line += " [ref=e" + std::to_string(ref) + "]";
  if (node.heading_level) line += " [level=" + std::to_string(*node.heading_level) + "]";
  for (std::size_t bit = 0; bit < kStateWords.size(); ++bit) {
    if (node.states & (1u << bit)) line += " [" + std::string(kStateWords[bit]) + "]";
  }
  if (node.url) line += " [url=" + clip_text(*node.url, 200) + "]";
  if (shown && *shown != label.value_or("")) line += ": " + clip_text(*shown, 200);
  // With a label taken from the content the children are already told, and after a refused line
  // there is no room for them.
  if (!write_line(depth, line) || content_label) return;
  // Lets a text that follows and repeats this label be dropped, even where it sits deeper inside
  // an unlabelled container.
  last_text_ = label.value_or("");
  write_children(node.children, depth + 1, label.value_or(""));
}

// Joins neighbouring texts and links into one line: the text "See", the link "Docs" and the text
// "." become `text: See [Docs](e7).` when the link's ref is 7.
void OutlineWriter::write_children(const std::vector<OutlineNode>& children, unsigned depth,
                                   std::string_view parent_label) {
  const std::string parent(parent_label);
  std::size_t i = 0;
  while (i < children.size()) {
    std::vector<std::string> run;
    bool any_text = false;
    for (std::size_t j = i; j < children.size(); ++j) {
      std::optional<std::string> s = inline_text(children[j]);
      if (!s) break;
      any_text = any_text || children[j].role == "text";
      run.push_back(std::move(*s));
    }
    // A single item or a row of links without text is not joined. Only the first child is written
    // then, and the search for a run starts again at the next one.
    if (run.size() < 2 || !any_text) {
      write_node(children[i], depth, parent);
      ++i;
      continue;
    }
    std::string line = "text:";
    for (std::size_t k = 0; k < run.size(); ++k) {
      const OutlineNode& child = children[i + k];
      if (child.role != "text") {
        const std::uint64_t ref = index_.assign_ref(uia_, child.target, child);
        std::string label = clip_text(run[k], 120);
        // Brackets mark where the label ends in this form, so they are taken out of the label
        // itself.
        std::erase_if(label, [](char c) { return c == '[' || c == ']'; });
        line += " [" + label + "](e" + std::to_string(ref) + ")";
      } else if (run[k] != parent) {
        std::string c = clip_text(run[k], 300);
        // Closing punctuation joins the word before it without a space.
        if (c.empty() || std::string_view(",.:;!?)").find(c.front()) == std::string_view::npos) line += ' ';
        line += c;
      }
    }
    write_line(depth, line);
    i += run.size();
  }
}

// The line limit is reported first when both limits were hit, because the caller can raise it.
std::string outline_end_marker(bool writer_truncated, bool build_truncated, std::size_t visited) {
  if (writer_truncated) {
    return "\u2026 more elements not shown: snapshot with `within` set to a ref above, use `find`, or raise "
           "`max_lines`\n";
  }
  if (build_truncated) {
    return "\u2026 the page is larger than one look (" + std::to_string(visited) +
           " elements); use `within` or `find`\n";
  }
  return {};
}

// `search` must already be in lower case, as only the node's side is lowered here; an empty one
// matches each node. `path` is the same after the call as before it.
void find_matches(const OutlineNode& node, std::string_view search, const std::optional<std::string>& role,
                  std::vector<std::string>& path, std::vector<FindMatch>& results) {
  const std::string& candidate = node.role == "text" && !blank(node.value) ? *node.value : node.name;
  bool matches = agent::lower_case(candidate).find(search) != std::string::npos;
  if (!matches && !node.has(state::kPassword) && node.value) {
    matches = agent::lower_case(*node.value).find(search) != std::string::npos;
  }
  // The node joins the path only after this, so a match shows its ancestors alone, such as `window
  // "Mail" > list "Inbox"`.
  if (matches && (!role || node.role == *role)) results.push_back({join(path, " > "), node.target, shallow(node)});
  const bool pushes = !trimmed(node.name).empty() && !is_container_role(node.role) && node.role != "text";
  if (pushes) path.push_back(node.role + " " + quote_text(clip_text(node.name, 40)));
  for (const OutlineNode& child : node.children) find_matches(child, search, role, path, results);
  if (pushes) path.pop_back();
}

void read_text(const OutlineNode& node, std::vector<std::string>& texts) {
  // Leaves out the whole subtree, not just the field's own value.
  if (node.has(state::kPassword)) return;
  std::string own;
  if (node.role == "text") own = !blank(node.value) ? *node.value : node.name;
  else if (node.has(state::kEditable)) own = node.value.value_or("");
  else if (node.children.empty()) own = node.name;
  // A node other than text or an editable field gives its name only when it has no children;
  // otherwise the children speak for it. Only equal neighbours are merged below, so A, A, B, A
  // becomes A, B, A.
  own = trimmed(own);
  if (!own.empty() && (texts.empty() || texts.back() != own)) texts.push_back(std::move(own));
  for (const OutlineNode& child : node.children) read_text(child, texts);
}

}  // namespace yw::daemon::computer
