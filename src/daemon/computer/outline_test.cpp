/*
 * Checks the outline code against trees made by hand, on a fake accessibility backend instead of a
 * real desktop. The writer, find and read tests pass nodes straight in, while the tree-building
 * tests register elements by id and parent in the fake and let build_node walk them. Each test
 * makes its own fake and index, but ref numbers come from a counter shared by the whole process,
 * so expected texts can't hold literal numbers. Messages and markers are compared word for word,
 * so a change of wording in the outline code has to be made here too.
 */
#include "daemon/computer/outline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "daemon/computer/fake_uia.hpp"

namespace yw::daemon::computer {
namespace {

using testing::FakeUia;
using testing::node;

// Taking the node by value lets calls nest into one expression that reads like the tree. Children
// already on `n` are replaced, not added to.
OutlineNode with(OutlineNode n, std::vector<OutlineNode> children) {
  n.children = std::move(children);
  return n;
}

// A new index for each call means no ref carries over between cases. The end marker is told the
// build was complete, so only the writer's own line limit can add one here.
std::string outline(const OutlineNode& root, std::size_t limit = 400) {
  FakeUia uia;
  ElementIndex index;
  OutlineWriter writer(uia, index, limit);
  writer.write_node(root, 0, "");
  return writer.output() + outline_end_marker(writer.truncated(), false, 0);
}

// Ref numbers are process-wide, so the texts compare with every number as N.
std::string without_refs(std::string text) {
  // Refs are written in two shapes, `[ref=e12]` after a label and `[docs](e12)` for a link inside
  // running text, and both need their digits replaced.
  for (const std::string_view mark : {"[ref=e", "](e"}) {
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) {
      at += mark.size();
      std::size_t end = at;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      // The search resumes at the new "N", past the mark just handled, so the loop moves on even
      // though the text changes length: `[ref=e1234]` becomes `[ref=eN]`.
      text.replace(at, end - at, "N");
    }
  }
  return text;
}

TEST(Outline, WritesTheTreeByTheLineRules) {
  // The value is set on purpose: without one, the password case would pass even if the writer
  // showed values of password fields.
  OutlineNode password = node("textbox", "PIN", state::kPassword | state::kEditable);
  password.value = "1234";
  OutlineNode field = node("textbox", "Name", state::kFocused | state::kEditable);
  field.value = "  Ada\tLovelace ";
  OutlineNode heading = node("heading", "Inbox");
  heading.heading_level = 2;
  OutlineNode doc = node("document", "Mail");
  doc.url = "https://mail.example/inbox";
  OutlineNode quoted = node("button", "say \"hi\" \\ now");
  struct Case {
    const char* what;
    OutlineNode root;
    std::string expected;
  };
  // The 200 byte case joins two texts of 120 with a space, 241 bytes in all, so the button stays
  // unlabelled and the text gets its own line. In the "last label" case the group has no name and
  // writes no line, so the text "Send" comes right after the button's line and is dropped,
  // although its parent isn't labelled "Send".
  const Case cases[] = {
      {"an unnamed pane is transparent", with(node("pane"), {node("button", "Send")}), "- button \"Send\" [ref=eN]\n"},
      {"a focused unnamed pane is written", with(node("pane", "", state::kFocused), {node("button", "Send")}),
       "- pane [ref=eN] [focused]\n  - button \"Send\" [ref=eN]\n"},
      {"a text equal to its parent's label is dropped", with(node("button", "OK"), {node("text", "OK")}),
       "- button \"OK\" [ref=eN]\n"},
      {"an unnamed button is labelled by its content, which is not written",
       with(node("button"), {node("text", "Save"), node("text", "all")}), "- button \"Save all\" [ref=eN]\n"},
      {"content over 200 bytes gives no label",
       with(node("button"), {node("text", std::string(120, 'a')), node("text", std::string(120, 'b'))}),
       "- button [ref=eN]\n  - text: " + std::string(120, 'a') + " " + std::string(120, 'b') + "\n"},
      {"a link in the content gives no label", with(node("listitem"), {node("text", "see"), node("link", "docs")}),
       "- listitem [ref=eN]\n  - text: see [docs](eN)\n"},
      {"text and a link merge; brackets leave the link's label",
       with(node("group", "G"), {node("text", "Read"), node("link", "the [x] guide"), node("text", ", then go")}),
       "- group \"G\" [ref=eN]\n  - text: Read [the x guide](eN), then go\n"},
      {"a lone link is a line of its own", with(node("group", "G"), {node("link", "Home"), node("button", "Go")}),
       "- group \"G\" [ref=eN]\n  - link \"Home\" [ref=eN]\n  - button \"Go\" [ref=eN]\n"},
      {"a text repeating the last label is dropped",
       with(node("window", "W"), {node("button", "Send"), with(node("group"), {node("text", "Send")})}),
       "- window \"W\" [ref=eN]\n  - button \"Send\" [ref=eN]\n"},
      {"a password never shows its value", password, "- textbox \"PIN\" [ref=eN] [password]\n"},
      {"values are clipped and shown after the states", field, "- textbox \"Name\" [ref=eN] [focused]: Ada Lovelace\n"},
      {"heading level and url", with(doc, {heading}),
       "- document \"Mail\" [ref=eN] [url=https://mail.example/inbox]\n  - heading \"Inbox\" [ref=eN] [level=2]\n"},
      {"labels are quoted", quoted, "- button \"say \\\"hi\\\" \\\\ now\" [ref=eN]\n"},
      {"a white-space name is no label; a bare non-interactive leaf is skipped",
       with(node("window", "W"), {node("img", "   "), node("button", "  ")}),
       "- window \"W\" [ref=eN]\n  - button [ref=eN]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(without_refs(outline(c.root)), c.expected);
  }
}

TEST(Outline, LineLimitRefusesTheRestAndEndsWithTheMarker) {
  OutlineNode list = node("list", "L");
  // The list and its 30 buttons would need 31 lines, more than the 20 allowed below.
  for (int i = 0; i < 30; ++i) list.children.push_back(node("button", "b" + std::to_string(i)));
  // The 5 asked for is raised to 20. The list takes the first line and b0 to b18 the other 19, so
  // b18 is the last button shown; the marker comes on top of the limit.
  const std::string text = without_refs(outline(list, line_limit(5)));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21) << "20 lines and the marker";
  EXPECT_TRUE(text.ends_with("- button \"b18\" [ref=eN]\n\u2026 more elements not shown: snapshot with `within` set to "
                             "a ref above, use `find`, or raise `max_lines`\n"))
      << text;
  EXPECT_EQ(line_limit(std::nullopt), 400u);
  EXPECT_EQ(line_limit(10000), 3000u);
  EXPECT_EQ(outline_end_marker(false, true, 6000),
            "\u2026 the page is larger than one look (6000 elements); use `within` or `find`\n");
}

TEST(Outline, ClipAndQuote) {
  EXPECT_EQ(clip_text("  a\n\tb  c ", 10), "a b c");
  EXPECT_EQ(clip_text("abcdef", 6), "abcdef") << "a text of the limit stays whole";
  // The "…" isn't counted in the limit: 170 characters cut at 160 come back as 161.
  EXPECT_EQ(clip_text(std::string(170, 'x'), 160), std::string(160, 'x') + "\u2026");
  // Each é takes two bytes in UTF-8, so a limit counted in bytes would keep one of them and not
  // two.
  EXPECT_EQ(clip_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026") << "characters, not bytes";
  // The input is the four characters a, \, ", b. The backslash and the quote each gain a
  // backslash, which with the outer quotes makes eight.
  EXPECT_EQ(quote_text("a\\\"b"), "\"a\\\\\\\"b\"");
}

TEST(ElementRefs, ResolveAcceptsTheWrittenFormsAndNamesTheFaults) {
  FakeUia uia;
  ElementIndex index;
  std::uint64_t n = 0;
  // `n` ends as the ref of target 7, which is what each accepted form below must resolve to.
  for (int i = 1; i <= 7; ++i) n = index.assign_ref(uia, FakeUia::target(i), node("button"));
  const std::string e = std::to_string(n);
  // Parsing is lenient about prefixes and spaces: a repeated "e" or "ref=" and a leading "+" are
  // accepted as well.
  for (const std::string& ref : {"e" + e, e, "ref=e" + e, "+" + e, "ee" + e, "  e" + e + " ", "ref=ref=e" + e}) {
    auto got = index.resolve(ref);
    ASSERT_TRUE(got) << ref << ": " << got.error().message();
    EXPECT_TRUE(uia.same_target(got->target, FakeUia::target(7))) << ref;
  }
  struct Bad {
    std::string ref, message;
  };
  // Two kinds of failure are kept apart. Text that doesn't parse is quoted back with a sample of
  // the right form, while a number that parses but has no entry is told as expired when low (e0)
  // or unknown when beyond those given out.
  const Bad bad[] = {
      {"E" + e, "E" + e + " is not a ref; refs look like e12"},
      {"e", "e is not a ref; refs look like e12"},
      {"", " is not a ref; refs look like e12"},
      {"e" + e + "x", "e" + e + "x is not a ref; refs look like e12"},
      {"e-1", "e-1 is not a ref; refs look like e12"},
      {"e++1", "e++1 is not a ref; refs look like e12"},
      {"e0", "e0 is from an earlier look that has expired; take a new snapshot"},
      {"e" + std::to_string(n + 1000), "unknown ref e" + std::to_string(n + 1000) + "; take a new snapshot"},
  };
  for (const Bad& b : bad) {
    auto got = index.resolve(b.ref);
    ASSERT_FALSE(got) << b.ref;
    EXPECT_EQ(got.error().message(), b.message);
  }
}

TEST(ElementRefs, AnElementKeepsItsRefAcrossLooksUntilTheIndexStartsOver) {
  FakeUia uia;
  ElementIndex index;
  const std::uint64_t first = index.assign_ref(uia, FakeUia::target(1), node("button", "Old"));
  EXPECT_EQ(index.assign_ref(uia, FakeUia::target(1), node("button", "New")), first);
  EXPECT_EQ(index.resolve("e" + std::to_string(first))->node.name, "New") << "the later look's copy is kept";
  // Target 1 already holds one entry, so ids 2 to 50000 fill the index exactly to kMaxEntries
  // without making it start over.
  for (std::int32_t id = 2; index.size() < ElementIndex::kMaxEntries; ++id) {
    index.assign_ref(uia, FakeUia::target(id), node("button"));
  }
  // Target 2 is already known, so even a full index returns its existing ref and clears nothing.
  // The number is therefore an early one, given out in the loop's first pass.
  const std::uint64_t last_before = index.assign_ref(uia, FakeUia::target(2), node("button"));
  // Id 900000 is outside the loop's range. Being new to a full index, it empties the index and
  // becomes its one entry.
  const std::uint64_t after = index.assign_ref(uia, FakeUia::target(900000), node("button"));
  EXPECT_EQ(index.size(), 1u);
  // Were numbering to restart with the index, an agent's old ref could silently name a different
  // element.
  EXPECT_GE(after, first + ElementIndex::kMaxEntries) << "numbers go on from the counter";
  // Both refs must read as expired and not as unknown, which tells the agent that the ref was once
  // good.
  for (std::uint64_t old : {first, last_before}) {
    EXPECT_EQ(index.resolve("e" + std::to_string(old)).error().message(),
              "e" + std::to_string(old) + " is from an earlier look that has expired; take a new snapshot");
  }
  EXPECT_TRUE(index.resolve("e" + std::to_string(after)));
}

TreeBuild start(std::chrono::steady_clock::time_point deadline, std::optional<Rect> visible_in = {},
                std::size_t element_cap = 6000, unsigned depth_cap = 90) {
  TreeBuild build;
  build.limits.visible_in = visible_in;
  build.limits.element_cap = element_cap;
  build.limits.depth_cap = depth_cap;
  // The deadline is set outright and `limits.budget` plays no part in it, so a test can pass the
  // present moment to get a walk that is already out of time.
  build.deadline = deadline;
  return build;
}

TEST(TreeBuild, DropsMarkersHiddenElementsAndMarksTheFocus) {
  FakeUia uia;
  // The offscreen flag would drop a child from a visible-only build, but the root is what the
  // caller asked for and is kept.
  OutlineNode root = node("window", "W", state::kOffscreen);
  root.rect = Rect{0, 0, 100, 100};
  uia.add(1, 0, root);
  OutlineNode inside = node("button", "In");
  inside.rect = Rect{10, 10, 20, 20};
  uia.add(2, 1, inside);
  OutlineNode thin = node("button", "Thin");
  // One pixel wide, so it counts as not visible although it lies inside the window.
  thin.rect = Rect{10, 10, 1, 20};
  uia.add(3, 1, thin);
  OutlineNode outside = node("button", "Out");
  outside.rect = Rect{100, 0, 20, 20};  // only touches the window
  uia.add(4, 1, outside);
  uia.add(5, 1, node("button", "Hidden", state::kOffscreen));
  uia.add(6, 1, node("marker", "m"));
  // This must vanish along with its marker, not move up to the window in its place.
  uia.add(7, 6, node("button", "under a marker"));
  // With neither a rectangle nor an offscreen flag there is nothing to judge it by, so it is kept.
  uia.add(8, 1, node("text", "no rect"));
  uia.focus = FakeUia::target(2);
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  TreeBuild build = start(later, Rect{0, 0, 100, 100});
  // build_node marks the element matching `build.focused`, so this has to be set before the walk.
  // "In" was made without the focused state and gets it there.
  build.focused = uia.focused();
  std::optional<OutlineNode> tree = build_node(uia, build, FakeUia::target(1), 0);
  ASSERT_TRUE(tree) << "the root stays even when offscreen";
  std::vector<std::string> names;
  for (const OutlineNode& c : tree->children) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"In", "no rect"}));
  EXPECT_TRUE(tree->children[0].has(state::kFocused));
  EXPECT_FALSE(build.truncated);

  TreeBuild all = start(later);
  tree = build_node(uia, all, FakeUia::target(1), 0);
  // The five are In, Thin, Out, Hidden and "no rect".
  EXPECT_EQ(tree->children.size(), 5u) << "without the window test only the marker goes";

  // Eight elements are registered, so a cap of 3 stops the walk midway, and `visited` must not run
  // past the cap.
  TreeBuild capped = start(later, std::nullopt, 3);
  build_node(uia, capped, FakeUia::target(1), 0);
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.visited, 3u);

  TreeBuild shallow = start(later, std::nullopt, 6000, 0);
  tree = build_node(uia, shallow, FakeUia::target(1), 0);
  EXPECT_TRUE(tree->children.empty());
  EXPECT_FALSE(shallow.truncated) << "the depth cap is no truncation";

  // The deadline is reached before the walk begins, so not even the root is built, and `truncated`
  // is what tells this from an element that is simply not there.
  TreeBuild late = start(std::chrono::steady_clock::now());
  EXPECT_FALSE(build_node(uia, late, FakeUia::target(1), 0));
  EXPECT_TRUE(late.truncated);
}

// What shows is judged by each element's place in its window and on the displays: a pane
// flagged hidden still shows the rows that show, and what lies on no display is offscreen.
TEST(TreeBuild, VisibilityGoesByWhereElementsAreNotByAContainersFlag) {
  FakeUia uia;
  auto placed = [](OutlineNode n, Rect r) {
    n.rect = r;
    return n;
  };
  uia.add(1, 0, placed(node("window", "W"), {0, 0, 100, 100}));
  uia.add(2, 1, node("pane", "", state::kOffscreen));  // no place of its own, as GTK's scrolled viewport
  // Spans -500 to 1500 vertically, so part of it crosses the window although its top is far above.
  uia.add(3, 2, placed(node("list", "Rows"), {0, -500, 100, 2000}));
  // Carries no offscreen flag: its place alone, -500 to -480, has to rule it out.
  uia.add(4, 3, placed(node("listitem", "Row 0"), {0, -500, 100, 20}));
  uia.add(5, 3, placed(node("listitem", "Row 25"), {0, 10, 100, 20}));
  // The reverse of Row 0: its place, 30 to 50, is in view, but an element's own flag still hides
  // it when it has no children that show.
  uia.add(6, 3, placed(node("listitem", "Row 26", state::kOffscreen), {0, 30, 100, 20}));
  uia.add(7, 1, node("pane", "", state::kOffscreen));
  uia.add(8, 7, node("button", "On a hidden page", state::kOffscreen));
  // At 70 to 90 it is inside the window, which is 100 high, but below the display set further
  // down, which ends at 60.
  uia.add(9, 1, placed(node("button", "Below the screen"), {0, 70, 100, 20}));
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto names = [](const OutlineNode& root) {
    std::vector<std::string> out;
    // A std::function, since the lambda has to call itself by name. Unnamed panes are left out of
    // the list but still walked, so their children appear.
    std::function<void(const OutlineNode&)> walk = [&](const OutlineNode& n) {
      if (!n.name.empty()) out.push_back(n.name + (n.has(state::kOffscreen) ? " (offscreen)" : ""));
      for (const OutlineNode& c : n.children) walk(c);
    };
    walk(root);
    return out;
  };

  TreeBuild shown = start(later, Rect{0, 0, 100, 100});
  shown.displays = {Rect{0, 0, 200, 60}};
  std::optional<OutlineNode> tree = build_node(uia, shown, FakeUia::target(1), 0);
  ASSERT_TRUE(tree);
  EXPECT_EQ(names(*tree), (std::vector<std::string>{"W", "Rows", "Row 25"}));

  // Without `visible_in` nothing is dropped for being out of view. It is marked offscreen instead,
  // including Row 0 and "Below the screen", which had no such flag of their own.
  TreeBuild all = start(later);
  all.displays = shown.displays;
  tree = build_node(uia, all, FakeUia::target(1), 0);
  ASSERT_TRUE(tree);
  EXPECT_EQ(names(*tree), (std::vector<std::string>{"W", "Rows", "Row 0 (offscreen)", "Row 25", "Row 26 (offscreen)",
                                                    "On a hidden page (offscreen)", "Below the screen (offscreen)"}));
}

// Where the pointer and the wheel aim: the part of an element inside its window and on a
// display, the centre of which is then used; without a window, whether any of it shows on a
// display at all is what marks it offscreen.
TEST(VisiblePart, ClipsToTheWindowAndTheDisplayThatHoldsMostOfIt) {
  // Covers 100 to 400 across and 50 to 390 down. The tall list starting at 80 is thus cut to a
  // height of 310, and an element starting at 400 only touches the edge.
  const Rect window{100, 50, 300, 340};
  const Rect screen{0, 0, 800, 600};
  const Rect right_screen{800, 0, 1024, 768};
  struct Case {
    std::string_view name;
    Rect element;
    std::optional<Rect> window;
    std::vector<Rect> displays;
    std::optional<Rect> part;
  };
  // For "the display holding most of it", the element runs from 700 to 1000: 100 of its width is
  // on the first screen and 200 on the second, so the second wins and the part starts at 800. In
  // "under a pixel", -199.5 plus 200 leaves half a pixel, which counts as nothing.
  const Case cases[] = {
      {"a list far taller than its pane", {100, 80, 300, 4200}, window, {screen}, Rect{100, 80, 300, 310}},
      {"scrolled up past the window's top", {100, -3000, 300, 4200}, window, {screen}, window},
      {"wholly inside", {120, 100, 50, 20}, window, {screen}, Rect{120, 100, 50, 20}},
      {"wholly below the window", {100, 500, 300, 50}, window, {screen}, std::nullopt},
      {"only touching the window", {400, 50, 20, 20}, window, {screen}, std::nullopt},
      {"a window partly off the screen", {700, 500, 300, 300}, Rect{650, 450, 400, 400}, {screen},
       Rect{700, 500, 100, 100}},
      {"the display holding most of it", {700, 100, 300, 100}, std::nullopt, {screen, right_screen},
       Rect{800, 100, 200, 100}},
      {"off every display", {-500, 100, 200, 100}, std::nullopt, {screen, right_screen}, std::nullopt},
      {"under a pixel on the display", {-199.5, 100, 200, 100}, std::nullopt, {screen, right_screen}, std::nullopt},
      {"window and displays unknown", {10, 10, 4000, 4000}, std::nullopt, {}, Rect{10, 10, 4000, 4000}},
      {"no size", {120, 100, 0, 20}, window, {screen}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_part(c.element, c.window, c.displays), c.part);
    // Without a window, the yes or no alone.
    if (!c.window) {
      // The two functions must agree, also when no displays are known, where an element with a
      // size counts as showing.
      EXPECT_EQ(on_a_display(c.element, c.displays), c.part.has_value());
    }
  }
}

TEST(OutlineText, FindAndReadFollowTheDocumentOrder) {
  OutlineNode pin = node("textbox", "PIN", state::kPassword | state::kEditable);
  pin.value = "secret";
  OutlineNode search = node("textbox", "Search", state::kEditable);
  search.value = "Quarterly report";
  const OutlineNode root =
      with(node("window", "Mail"),
           {with(node("list", "Messages"), {node("text", "Quarterly numbers"), node("button", "Reply")}), pin, search,
            with(node("pane"), {node("button", "Report a bug")})});
  // One `path` serves all three searches. find_matches has to leave it as it found it, or the
  // later paths would start with leftovers.
  std::vector<std::string> path;
  std::vector<FindMatch> found;
  find_matches(root, "report", std::nullopt, path, found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, "window \"Mail\"") << "the search field matched by its value";
  EXPECT_EQ(found[0].node.name, "Search");
  EXPECT_EQ(found[1].path, "window \"Mail\"") << "a pane is no path element";
  // Matches are appended to `found`, so the earlier ones must go before the next search.
  found.clear();
  find_matches(root, "secret", std::nullopt, path, found);
  EXPECT_TRUE(found.empty()) << "a password's value is never searched";
  // "quarterly" is also in the search field's value; the role filter is what leaves the one text.
  find_matches(root, "quarterly", std::string("text"), path, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "window \"Mail\" > list \"Messages\"");

  std::vector<std::string> texts;
  read_text(root, texts);
  // A field gives its value and not its name, the password field gives nothing, and the names of
  // the window and the list are left out.
  EXPECT_EQ(texts, (std::vector<std::string>{"Quarterly numbers", "Reply", "Quarterly report", "Report a bug"}));
}

}  // namespace
}  // namespace yw::daemon::computer
