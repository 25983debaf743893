/*
 * Checks the computer tools' parsing, window filtering, app choice and consent by driving them
 * against an in-memory tree instead of a desktop. The table-driven tests name each row with
 * SCOPED_TRACE, so a failure points at its case. Tests that need tool state fill a fake tree, move
 * it into `ComputerTools`, and then compare whole result or error texts, so rewording a message
 * means changing it here too. The consent test also runs a Python child as the owner's side and
 * counts the lines of its log.
 */
#include "daemon/computer/tools.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/test_child.hpp"
#include "daemon/computer/consent.hpp"
#include "daemon/computer/fake_uia.hpp"

namespace yw::daemon::computer {
namespace {

// The last non-empty part is the key, even when it spells a modifier: "ctrl+" gives the key
// "ctrl", and the closing "opt" in the long chord stays "opt". Modifiers map to one name per
// group, keep their order and are not deduplicated, so "cmd+command" gives "cmd" twice.
TEST(ParseKeys, SplitsTrimsLowersAndNamesTheModifiers) {
  struct Case {
    std::string keys;
    // Set when the keys must parse; left empty, the row expects a refusal and `error` is compared
    // instead.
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
      // The ASSERT ends the test before `*got` could be read from a failed result.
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
  // The service's own window comes first and nine ordinary titles follow. With a maximum of 8 the
  // result must be "1" to "8": the skipped title takes no slot, and "9" falls to the limit.
  std::vector<std::string> many = {"Yarro Wells"};
  for (int i = 1; i <= 9; ++i) many.push_back(std::to_string(i));
  // An own window is one whose title begins with the service's name as whole words, in either
  // case: a name further in, or run on as in "Wellsish", stays listed. Privacy titles drop out
  // only for the system settings, which are recognised even from a padded bundle path. In the
  // clipping row the closing quote lies past character 80, so it is cut and needs no escape.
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
  // The empty text uses none of the three places, the 61-character one loses its last character to
  // an ellipsis, and "d" is past the limit.
  const std::vector<std::string> texts = {"", "a\"b", std::string(61, 'y'), "c", "d"};
  EXPECT_EQ(quoted_texts(texts, 3),
            (std::vector<std::string>{"\"a\\\"b\"", "\"" + std::string(60, 'y') + "\u2026\"", "\"c\""}));
}

TEST(ResolveApp, NumbersFirstThenExactPrefixAndPartNamesElseTheFrontApp) {
  auto fake = std::make_unique<testing::FakeUia>();
  // The reference stays valid after the move below, because only the owning pointer changes hands;
  // it lets the test alter the tree while `tools` holds it.
  testing::FakeUia& uia = *fake;
  // List order matters here: "12editor" stands before pid 12 to show that a pid wins over a name
  // prefix, and "Notes" before "notes-helper" to show that the first prefix match is taken. The
  // app named "+" shows that a bare sign is looked up as a name, while "+12" is read as a number.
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
    // Success and failure fold into one string, so a wrong match and an unexpected error both show
    // up as a readable difference.
    EXPECT_EQ(got ? got->name : got.error().full(), c.found);
  }
  // gedit still carries `front = true` in the list, so this also shows that the choice follows the
  // front pid and not that flag.
  uia.front_pid.reset();
  EXPECT_EQ(tools.resolve_app(std::nullopt)->name, "12editor");  // no window in front: the first listed
  uia.apps.clear();
  EXPECT_EQ(tools.resolve_app(std::nullopt).error().full(), "no app has a window open");
}

// A window the accessibility tree cannot read (a video player's): in front it is judged by
// its title, as an ordinary app's window is, unless what is inside decides; looked at, it is
// named as what it is.
TEST(FrontWindow, AWindowWithoutATreeIsJudgedByItsTitle) {
  // Pid 7 never gets an entry in `windows`, which is what makes its window unreadable; its titles
  // exist only in the app list. The second row puts the service's own title behind an ordinary
  // one, and that is enough for a refusal.
  struct Case {
    std::string_view name;
    AppInfo front;
    std::string verdict;  // empty: allowed
  };
  const Case cases[] = {
      {"an ordinary app", {"ffplay", {"Yarro Video"}, 7, true}, ""},
      {"the service's own window", {"ffplay", {"Clip", "Yarro Wells"}, 7, true},
       "ffplay: this window is off limits to the computer tools"},
      {"a browser, judged by what is inside", {"firefox", {"Mail"}, 7, true}, "firefox has no window the tools can read"},
      {"an app off limits", {"keepassxc", {"Passwords"}, 7, true}, "keepassxc is off limits to the computer tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_unique<testing::FakeUia>();
    // gedit has a window that can be read, so a verdict drawn from the wrong app would show.
    fake->apps = {c.front, {"gedit", {"Notes"}, 100, false}};
    fake->front_pid = 7;
    fake->windows[100] = {fake->add(1, 0, testing::node("window", "Notes"))};
    ComputerTools tools(std::move(fake), config::Config{});
    Result<void> front = tools.check_front_window();
    EXPECT_EQ(front ? "" : front.error().full(), c.verdict);
  }
  auto fake = std::make_unique<testing::FakeUia>();
  fake->apps = {{"ffplay", {"Yarro Video"}, 7, true}};
  ComputerTools tools(std::move(fake), config::Config{});
  EXPECT_EQ(tools.resolve_window(AppInfo{"ffplay", {}, 7, true}, std::nullopt).error().full(),
            "ffplay has no window the tools can read");
}

// The owner's consent holds for one call only: the next call asks again, while a find that
// keeps looking asks once.
TEST(ToolCalls, EachCallAsksTheOwnerOnce) {
  using namespace std::chrono_literals;
  yw::testing::TempDir dir;
  // The log is the only evidence of how often the owner was asked; it lives in the temporary
  // directory.
  const std::filesystem::path log = dir.path() / "consent.log";
  yw::testing::Child server({"/usr/bin/python3", std::string(YW_COMPUTER_TESTDATA) + "/consent_server.py", log.string()});
  // The child must be up first: its first line of output supplies the port for this address.
  auto consent = ConsentClient::make("127.0.0.1:" + server.read_line(), "handle-1");
  ASSERT_TRUE(consent) << consent.error().full();
  auto fake = std::make_unique<testing::FakeUia>();
  fake->apps = {{"gedit", {}, 100, true}};
  fake->front_pid = 100;
  fake->windows[100] = {fake->add(1, 0, testing::node("window", "Notes"))};
  fake->add(2, 1, testing::node("button", "Send"));
  ComputerTools tools(std::move(fake), config::Config{}, *consent);
  // Opens the log afresh on each use, so it counts every line written up to that moment; the test
  // takes one line as one question.
  auto asked = [&] {
    std::ifstream in(log);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  // Failures get an "error: " prefix, so a refused call cannot pass for a search result.
  auto find = [&](std::string text, std::chrono::nanoseconds wait) {
    Result<ToolOutput> out = tools.run(FindCall{.text = std::move(text), .app = "gedit", .role = std::nullopt, .wait = wait});
    return out ? std::get<TextOutput>(*out).text : "error: " + out.error().full();
  };
  // After call n the log must hold n lines. Had the first consent outlived its call, the count
  // would stay at 1 in the second round.
  for (int call = 1; call <= 2; ++call) {
    const std::string found = find("send", 0s);
    // Only the start of the ref is compared, since its number may differ between the two calls.
    EXPECT_TRUE(found.starts_with("- button \"Send\" [ref=e")) << found;
    EXPECT_EQ(asked(), static_cast<std::size_t>(call));
  }
  // The text is never found, so the search goes on until the 700 ms are over; the count must still
  // rise by just one, from 2 to 3.
  EXPECT_EQ(find("nothing here", 700ms), "nothing matches \"nothing here\"");
  EXPECT_EQ(asked(), 3u) << "a call that looked several times asked once";
}

}  // namespace
}  // namespace yw::daemon::computer
