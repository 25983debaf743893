/*
 * Runs the three list searches over small hand-made lists in which near misses stand beside real
 * matches. Local Rule and Peer records supply just the members the templates touch, while the
 * timeline search gets real TimelineItem values. Where two entries would match, the expected
 * result names the earlier one, so list order is part of what is tested.
 */
#include "protocol/list_search.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace yw::protocol {
namespace {

// `id` is not used by the search; it tells r1 from r3, which are otherwise equal.
struct Rule {
  std::string id;
  std::optional<std::string> cwd;
  std::string command;
};

TEST(ListSearch, TrustRuleMatchesFolderAndCommandExactly) {
  std::vector<Rule> rules = {
      {"r1", "/w", "npm test"},
      {"r2", std::nullopt, "npm test"},
      {"r3", "/w", "npm test"},
      {"r4", "/w/", "make"},
  };
  struct Case {
    std::optional<std::string> folder;
    std::string command;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/w", "npm test", "r1"},  // the first of two
      {std::nullopt, "npm test", "r2"},
      {std::nullopt, "make", std::nullopt},  // no folder never matches a rule for a folder
      {"/w", "make", std::nullopt},
      {"/w/", "make", "r4"},
      {"/w", "npm  test", std::nullopt},
      {"/x", "npm test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.value_or("(none)") + " " + c.command);
    // `rules` is copied into the by-value parameter, so the move inside find_rule cannot empty an
    // entry that a later case needs.
    auto got = trust::find_rule(rules, c.folder, c.command);
    // A miss turns into nullopt, so one comparison checks both whether a rule was found and which
    // one.
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.want);
  }
  EXPECT_FALSE(trust::find_rule(std::vector<Rule>{}, std::nullopt, "x").has_value());
}

TEST(ListSearch, TimelineMentionsOnlyReadEditAndWrite) {
  auto call = [](ToolDetail detail) {
    TimelineItem item;
    item.kind = ToolCall{.call_id = "c", .name = "t", .status = ToolStatus::kCompleted, .detail = std::move(detail)};
    return item;
  };
  TimelineItem message;
  message.kind = item::UserMessage{.text = "/w/a.png"};
  // The message, the shell command and the search query contain paths too, but only as text, so
  // a.png and b.png must not count.
  std::vector<TimelineItem> items = {
      message,
      call(tool::Shell{.command = "cat /w/a.png"}),
      call(tool::Search{.query = "/w/b.png", .tool = "grep"}),
      call(tool::Read{"/w/c.png"}),
      call(tool::Edit{.path = "/w/d.png"}),
      call(tool::Write{.path = "/w/e.png"}),
  };
  struct Case {
    std::string path;
    bool want;
  };
  // The last two paths differ from c.png by letter case and by a missing final letter; neither may
  // match.
  const Case cases[] = {
      {"/w/a.png", false}, {"/w/b.png", false}, {"/w/c.png", true}, {"/w/d.png", true},
      {"/w/e.png", true},  {"/W/c.png", false}, {"/w/c.pn", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(agents::timeline_mentions_file(items, c.path), c.want);
  }
  EXPECT_FALSE(agents::timeline_mentions_file({}, "/w/c.png"));
}

struct Peer {
  std::string key;
  std::string nickname;
  std::string claimed_name;
  std::uint32_t sessions = 0;
  bool blocked = false;
};

TEST(ListSearch, KnownPeerSkipsItselfBlockedNamelessAndNew) {
  // The cast to unsigned char matters: std::tolower is undefined for a negative char other than
  // EOF.
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // The first four would match `desk` but for one reason each: own key, blocked, no nickname, no
  // sessions. `known` matches only once `DESK` is lower-cased, and it wins over `later` by coming
  // first.
  std::vector<Peer> peers = {
      {"joining", "me", "Desk", 3, false},
      {"blocked", "old", "Desk", 2, true},
      {"nameless", "", "Desk", 2, false},
      {"new", "fresh", "Desk", 0, false},
      {"known", "work", "DESK", 1, false},
      {"later", "also", "desk", 5, false},
  };
  auto got = share::find_known_peer(peers, "joining", "desk", lower);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key, "known");
  EXPECT_FALSE(share::find_known_peer(peers, "joining", "laptop", lower).has_value());
  // With itself as the only stored computer, the joining one finds nobody.
  EXPECT_FALSE(share::find_known_peer(std::vector<Peer>{peers[0]}, "joining", "desk", lower).has_value());
  EXPECT_FALSE(share::find_known_peer(std::vector<Peer>{}, "x", "desk", lower).has_value());
}

}  // namespace
}  // namespace yw::protocol
