/*
 * Pins the built-in rules by their size, the normal form and its errors by a table, and the state
 * a new session begins with. Several table rows break two limits at once, which fixes the order of
 * the checks. The state is compared by its fields and by the start of its JSON text.
 */
#include "share/rules.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace yw::share {
namespace {

TEST(DefaultRules, AreTheFixedTextsAndAlreadyNormal) {
  struct Case {
    bool english;
    // Bytes and characters are equal for the ASCII English text; the Turkish one has 26 more bytes
    // than characters because of its two-byte letters.
    std::size_t bytes;
    std::size_t chars;
  } cases[] = {{true, 302, 302}, {false, 322, 296}};
  for (const Case& c : cases) {
    const std::string_view text = default_rules(c.english);
    EXPECT_EQ(text.size(), c.bytes);
    EXPECT_EQ(text::count_scalars(text), c.chars);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_NE(text.back(), '\n');
    // new_state uses the built-in texts as they are, so normalizing must not change them.
    auto normal = normalize_rules(text);
    ASSERT_TRUE(normal);
    EXPECT_EQ(*normal, text);
  }
  EXPECT_TRUE(default_rules(true).ends_with("- Keep answers short and in English."));
  EXPECT_TRUE(default_rules(false).starts_with("- main dal\u0131na do\u011frudan commit atma;"));
}

TEST(NormalizeRules, FirstFailingStepDecides) {
  // These letters take 8000 bytes, so the row passes only if the limit of 4000 counts characters.
  const std::string two_byte_4000 = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "\u00e7";
    return s;
  }();
  // 4000 letters and \x7f make 4001 characters, so the length is reported before the control
  // character. A form feed at the end is trimmed as white space, but between letters it is
  // refused. Writing "\x0c" "b" as two literals keeps the b out of the hex escape.
  struct Case {
    std::string text;
    std::string result;  // the normal form, or the error when `fails`
    bool fails = false;
  } cases[] = {
      {"a\r\nb\rc", "a\nb\nc"},
      {"  \n x \n\t", "x"},
      {" \n \r\n ", "rules are empty", true},
      {two_byte_4000, two_byte_4000},
      {std::string(4001, 'a'), "rules are too long", true},
      {std::string(4000, 'a') + "\x7f", "rules are too long", true},
      {"a\tb", "a\tb"},
      {"a\x0c" "b", "rules contain control characters", true},
      {"a\u0085b", "rules contain control characters", true},
      {"a\x7f" "b", "rules contain control characters", true},
      {"ab\x0c", "ab"},
      {"ab\x7f", "rules contain control characters", true},
      {"a\u200bb", "rules contain invisible characters", true},
      {"a\ufeffb", "rules contain invisible characters", true},
      {"a\u202eb", "rules contain invisible characters", true},
      {"a\U000E0041b", "rules contain invisible characters", true},
      {"a\u200db", "a\u200db"},
      {"a\u200cb\u200e", "a\u200cb\u200e"},
      {"\u200b\x01", "rules contain control characters", true},
  };
  for (const Case& c : cases) {
    auto normal = normalize_rules(c.text);
    if (c.fails) {
      ASSERT_FALSE(normal) << c.result;
      EXPECT_EQ(normal.error().message(), c.result);
    } else {
      ASSERT_TRUE(normal) << normal.error().full();
      EXPECT_EQ(*normal, c.result);
    }
  }
}

TEST(NewState, StartsWithTheClientsRulesAndNothingGranted) {
  const protocol::ShareState host =
      new_state("s-1", protocol::ShareSide::kHost, protocol::ShareStage::kInviting, "Desk", false, 42);
  EXPECT_EQ(host.rules, (protocol::SessionRules{.version = 1, .text = std::string(default_rules(false)), .updated_at = 42}));
  EXPECT_EQ(host.here, protocol::Grants{});
  EXPECT_EQ(host.there, protocol::Grants{});
  // new_state is given no duration, so this is the default of the state itself.
  EXPECT_EQ(host.duration, protocol::ShareDuration::kHour);
  EXPECT_EQ(host.link, protocol::ShareLink{});
  // One check for all of these optionals: it fails as soon as one of them is set.
  EXPECT_FALSE(host.invite || host.peer || host.sas || host.started_at || host.ended || host.ended_by);
  // Empty fields are written as null or "", not left out. Only the start is compared, so what
  // follows sas is not fixed here.
  const std::string text = json::to_text(host);
  EXPECT_TRUE(text.starts_with(R"({"session_id":"s-1","side":"host","stage":"inviting","agent_id":null,)"
                               R"("computer_name":"Desk","folder":"","host_folder":"","invite":null,"peer":null,)"
                               R"("sas":null,)"))
      << text;
  // The other side, stage and language: the flag set to true gives the English rules, and an empty
  // computer name is accepted.
  EXPECT_EQ(new_state("g", protocol::ShareSide::kGuest, protocol::ShareStage::kVerifying, "", true, 1).rules.text,
            default_rules(true));
}

}  // namespace
}  // namespace yw::share
