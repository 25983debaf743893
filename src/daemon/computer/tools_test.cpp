#include "daemon/computer/tools.hpp"

#include <gtest/gtest.h>

#include "daemon/computer/fake_uia.hpp"

namespace yw::daemon::computer {
namespace {

TEST(ParseKeys, SplitsTrimsLowersAndNamesTheModifiers) {
  struct Case {
    std::string keys;
    std::optional<KeyChord> chord;
    std::string error;
  } cases[] = {
      {"Ctrl+Shift+T", KeyChord{"t", {"ctrl", "shift"}}, ""},
      {" control + OPTION + f5 ", KeyChord{"f5", {"ctrl", "alt"}}, ""},
      {"cmd+command+win+meta+super+opt", KeyChord{"opt", {"cmd", "cmd", "super", "super", "super"}}, ""},
      {"ctrl+", KeyChord{"ctrl", {}}, ""},
      {"++enter", KeyChord{"enter", {}}, ""},
      {"+", std::nullopt, "no key given"},
      {"  ", std::nullopt, "no key given"},
      {"Hyper+x", std::nullopt, "unknown modifier hyper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Result<KeyChord> got = parse_keys(c.keys);
    if (c.chord) {
      ASSERT_TRUE(got) << got.error().full();
      EXPECT_EQ(*got, *c.chord);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().full(), c.error);
    }
  }
}

TEST(WindowLists, OwnAndPrivacyWindowsAreLeftOutAndTheRestClippedAndQuoted) {
  struct Case {
    std::string_view name;
    std::string app;
    std::vector<std::string> titles;
    std::vector<std::string> want;
  };
  std::vector<std::string> many = {"Yarro Wells"};
  for (int i = 1; i <= 9; ++i) many.push_back(std::to_string(i));
  const Case cases[] = {
      {"own windows",
       "Chrome",
       {"  YARRO WELLS \u2014 Panel", "Yarro Wells", "yarro wells - x", "Notes about Yarro Wells", "Yarro Wellsish"},
       {"\"Notes about Yarro Wells\"", "\"Yarro Wellsish\""}},
      {"privacy pages of the system settings",
       " /System/Applications/System Settings.app/ ",
       {"Privacy & Security", "Gizlilik ve G\u00fcvenlik", "Wi-Fi"},
       {"\"Wi-Fi\""}},
      {"privacy words in another app", "Safari", {"Privacy & Security tips"}, {"\"Privacy & Security tips\""}},
      {"skipped windows do not count", "App", many, {"\"1\"", "\"2\"", "\"3\"", "\"4\"", "\"5\"", "\"6\"", "\"7\"", "\"8\""}},
      {"clipped to 80 and quoted", "App", {std::string(81, 'x') + "\""}, {"\"" + std::string(80, 'x') + "\u2026\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_titles(c.app, c.titles, 8), c.want);
  }
  const std::vector<std::string> texts = {"", "a\"b", std::string(61, 'y'), "c", "d"};
  EXPECT_EQ(quoted_texts(texts, 3),
            (std::vector<std::string>{"\"a\\\"b\"", "\"" + std::string(60, 'y') + "\u2026\"", "\"c\""}));
}

TEST(ResolveApp, NumbersFirstThenExactPrefixAndPartNamesElseTheFrontApp) {
  auto fake = std::make_unique<testing::FakeUia>();
  testing::FakeUia& uia = *fake;
  uia.apps = {{"12editor", {}, 7, false}, {"Notes", {}, 12, false}, {"notes-helper", {}, 30, false},
              {"+", {}, 40, false}, {"gedit", {}, 55, true}};
  uia.front_pid = 55;
  ComputerTools tools(std::move(fake), config::Config{});
  struct Case {
    std::optional<std::string> query;
    std::string found;  // or the error
  } cases[] = {
      {"  NOTES ", "Notes"},
      {"12", "Notes"},       // a listed pid beats a name that begins with the digits
      {"+12", "Notes"},
      {"note", "Notes"},     // the first name that begins with it
      {"helper", "notes-helper"},
      {"+", "+"},
      {"99", "no open app matches 99; open apps: 12editor, Notes, notes-helper, +, gedit. Use `open` to start it."},
      {std::nullopt, "gedit"},
      {"   ", "gedit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.value_or("(none)"));
    Result<AppInfo> got = tools.resolve_app(c.query);
    EXPECT_EQ(got ? got->name : got.error().full(), c.found);
  }
  uia.front_pid.reset();
  EXPECT_EQ(tools.resolve_app(std::nullopt)->name, "12editor");  // no window in front: the first listed
  uia.apps.clear();
  EXPECT_EQ(tools.resolve_app(std::nullopt).error().full(), "no app has a window open");
}

}  // namespace
}  // namespace yw::daemon::computer
