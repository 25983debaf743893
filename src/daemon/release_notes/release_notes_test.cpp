/*
 * Checks which release notes count as newer than a given version, and what the announcement after
 * an upgrade leaves in the store. The first test pins the built-in document, then the lists taken
 * from it, then a small document read from text. The second runs announce_once on a new store for
 * each earlier version and reads back the two settings involved.
 */
#include "daemon/release_notes/release_notes.hpp"

#include <gtest/gtest.h>

#include "core/test_child.hpp"
#include "json/record.hpp"
#include "store/store.hpp"

namespace yw::daemon::release_notes {
namespace {

std::vector<std::string> versions(const std::vector<protocol::ReleaseNote>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes) out.push_back(n.version);
  return out;
}

TEST(ReleaseNotes, TheDocumentAndTheSinceLists) {
  // The counts 11 and 31 and the first title are fixed to the document, so a new release or item
  // has to be entered here too.
  ASSERT_EQ(all().size(), 11u);
  std::size_t items = 0;
  for (const auto& note : all()) {
    items += note.items.size();
    for (const auto& item : note.items) {
      EXPECT_FALSE(item.body.empty()) << item.title;
      EXPECT_TRUE(item.title_en && item.body_en && item.icon) << item.title;
    }
  }
  EXPECT_EQ(items, 31u);
  EXPECT_EQ(all().front().items.front().title_en, "Keys in the Keychain");
  struct Case {
    std::optional<std::string> since;
    std::vector<std::string> want;
  };
  // A leading "v" or an "-rc1" ending changes nothing, and an unreadable version gives an empty
  // list, not the full one.
  const Case cases[] = {
      {"0.1.14", {"1.0.0", "0.1.16", "0.1.15"}}, {"v0.1.14", {"1.0.0", "0.1.16", "0.1.15"}},
      {"0.1.14-rc1", {"1.0.0", "0.1.16", "0.1.15"}}, {"1.0.0", {}}, {"2.0.0", {}}, {"beta", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(versions(since(c.since)), c.want) << *c.since;
  EXPECT_EQ(since(std::nullopt).size(), 11u);
  // Notes of versions newer than the running one are held back; an unreadable document is none.
  auto notes = read_document(R"([{"version":"0.2.0","date":"d","items":[]},)"
                             R"({"version":"0.3.0","date":"d","items":[{"title":"t"}]},{"version":"x","date":"d","items":[]}])");
  // The input order 0.2.0, 0.3.0, x shows that the reader sorts newest first and puts an
  // unreadable version last.
  EXPECT_EQ(versions(notes), (std::vector<std::string>{"0.3.0", "0.2.0", "x"}));
  EXPECT_EQ(versions(since_in(notes, "0.2.5", std::nullopt)), (std::vector<std::string>{"0.2.0", "x"}));
  EXPECT_TRUE(read_document("[{").empty());
  // The reply's form: body always, absent English texts left out.
  EXPECT_EQ(json::to_text(notes.front().items.front()), R"({"title":"t","body":""})");
}

TEST(ReleaseNotes, AnnounceOnceMarksOnlyAnUpgrade) {
  struct Case {
    std::optional<std::string> last;
    bool announced;
  };
  // No earlier version or an older one announces; an equal, newer or unreadable one does not, yet
  // the running version is recorded in each case.
  const Case cases[] = {{std::nullopt, true}, {"0.1.16", true}, {"1.0.0", false},
                        {"1.0.1", false},     {"v1.0.0", false}, {"nonsense", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last.value_or("none"));
    yw::testing::TempDir dir;
    auto store = *store::Store::open(dir / "s.db");
    if (c.last) {
      ASSERT_TRUE(store.set_setting("last_version", *c.last));
    }
    ASSERT_TRUE(announce_once(store));
    EXPECT_EQ(*store.get_setting("last_version"), "1.0.0");
    EXPECT_EQ(store.get_setting("update_announce")->has_value(), c.announced);
  }
  // A running version without a note records itself and announces nothing.
  yw::testing::TempDir dir;
  auto store = *store::Store::open(dir / "s.db");
  ASSERT_TRUE(announce_once_as(store, "9.9.9"));
  EXPECT_EQ(*store.get_setting("last_version"), "9.9.9");
  EXPECT_FALSE(*store.get_setting("update_announce"));
}

}  // namespace
}  // namespace yw::daemon::release_notes
