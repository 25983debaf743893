/*
 * Runs the push and preference methods of Store against a real database file in a temporary
 * directory, with the clock fixed. The tests save through the store and read back both through it
 * and with plain SQL. Plain SQL also plants what the store itself would not write, such as broken
 * JSON, blobs in text columns and odd language tags. Each test starts from a new file, so none
 * depends on another.
 */
#include "store/push.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/store.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;
using protocol::Language;
using protocol::NotifyPrefs;
using protocol::QuietHours;

const Language kEnglish(Language::Which::kEnglish);
const Language kTurkish(Language::Which::kTurkish);

// Only the handle and the language vary; the other fields are fixed so that tests can compare
// against "ck" or change one field on purpose.
PushRegistration registration(std::optional<std::string> handle, Language language = kEnglish) {
  return PushRegistration{.apns_token = "tok",
                          .env = "production",
                          .topic = "app.topic",
                          .phone_key = "pk",
                          .content_key = "ck",
                          .handle = std::move(handle),
                          .language = language};
}

class PushTest : public ::testing::Test {
 protected:
  // Must be declared before store_: members are built in this order and destroyed in reverse, so
  // the directory exists before the store opens and outlives it.
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  void SetUp() override {
    // Every updated_at written from here on is 4242.
    internal::Access::state(store_).clock = [] { return 4242; };
  }

  // revoked_at is spliced in as SQL, so it takes "NULL" or a number as text. Setting live_sealed
  // and seal_v2 while the other two flags keep their default of 0 makes a mix-up of neighbouring
  // columns visible.
  void add_device(std::string_view id, std::string_view revoked_at = "NULL") {
    sql(store_,
        "INSERT INTO devices(id, name, platform, paired_at, revoked_at, live_sealed, "
        "seal_v2) VALUES ('" +
            std::string(id) + "', 'n', 'ios', 1, " + std::string(revoked_at) + ", 1, 1)");
  }

  std::vector<std::string> target_ids() {
    std::vector<std::string> out;
    auto targets = store_.push_targets();
    EXPECT_TRUE(targets) << targets.error().full();
    if (targets)
      for (const PushTarget& t : *targets) out.push_back(t.device_id);
    // push_targets promises no order, so the ids are sorted before they are compared.
    std::ranges::sort(out);
    return out;
  }
};

// Six phones, of which three qualify: "revoked" is revoked, "no-handle" has a registration without
// a handle, and "no-device" has a registration but no row in devices.
TEST_F(PushTest, TargetsArePairedPhonesWithAHandle) {
  for (std::string_view id : {"plain", "no-handle", "bad-prefs", "prefs"}) add_device(id);
  add_device("revoked", "5");
  for (std::string_view id : {"plain", "revoked", "bad-prefs", "prefs", "no-device"})
    ASSERT_TRUE(store_.upsert_push_registration(id, registration("h-" + std::string(id))));
  ASSERT_TRUE(store_.upsert_push_registration("no-handle", registration(std::nullopt)));
  // Written with SQL because set_notify_prefs could not produce text that is not JSON. That phone
  // must stay a target with default preferences.
  sql(store_,
      "INSERT INTO device_notify VALUES ('bad-prefs', 'not json', 1),"
      " ('prefs', '{\"timezone\":\"Europe/Istanbul\",\"categories\":{\"done\":false}}', 1)");

  EXPECT_EQ(target_ids(), (std::vector<std::string>{"bad-prefs", "plain", "prefs"}));
  auto targets = store_.push_targets().value();
  for (const PushTarget& target : targets) {
    SCOPED_TRACE(target.device_id);
    EXPECT_EQ(target.handle, "h-" + target.device_id);
    EXPECT_EQ(target.content_key, "ck");
    EXPECT_EQ(target.language, kEnglish);
    EXPECT_FALSE(target.collapse_hmac);
    EXPECT_TRUE(target.live_sealed);
    EXPECT_FALSE(target.command_len);
    EXPECT_TRUE(target.seal_v2);
    if (target.device_id == "prefs")
      EXPECT_EQ(target.prefs,
                (NotifyPrefs{.timezone = "Europe/Istanbul", .categories = {{"done", false}}}));
    else
      EXPECT_EQ(target.prefs, NotifyPrefs{});
  }

  // The gateway accepts the registration: the phone becomes a target; it reports the token
  // gone: it is no target any more.
  ASSERT_TRUE(store_.upsert_push_registration("no-handle", registration("h")));
  EXPECT_EQ(target_ids(), (std::vector<std::string>{"bad-prefs", "no-handle", "plain", "prefs"}));
  ASSERT_TRUE(store_.clear_push_handle("plain"));
  // Clearing the handle of an unknown phone changes no row and still succeeds.
  ASSERT_TRUE(store_.clear_push_handle("nobody"));
  EXPECT_EQ(target_ids(), (std::vector<std::string>{"bad-prefs", "no-handle", "prefs"}));
  // The revoked phone's row stays until it is taken.
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM device_push WHERE device_id = 'revoked'"), 1);

  // A TEXT column keeps a blob as a blob, so content_key no longer reads as text. One such row
  // makes the whole call fail, where broken preferences did not.
  sql(store_, "UPDATE device_push SET content_key = X'00' WHERE device_id = 'prefs'");
  EXPECT_FALSE(store_.push_targets());
}

TEST_F(PushTest, AnUpsertReplacesTheWholeRegistrationAndTakeDeletesIt) {
  ASSERT_TRUE(store_.upsert_push_registration("p", registration("h1", kTurkish)));
  // Differs from the first in token, handle and language, and its missing handle must overwrite
  // "h1" instead of leaving it.
  PushRegistration second = registration(std::nullopt, kEnglish);
  second.apns_token = "tok2";
  ASSERT_TRUE(store_.upsert_push_registration("p", second));
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM device_push"), 1);
  // SQLite's printf writes NULL as nothing, so the empty middle part of "en||4242" is the cleared
  // handle.
  EXPECT_EQ(text_of(store_,
                    "SELECT printf('%s|%s|%s', language, handle, updated_at) FROM "
                    "device_push"),
            "en||4242");

  EXPECT_EQ(store_.take_push_registration("p").value(), second);
  // The first take deleted the row. Like a phone that never registered, it now gives success with
  // no value, and not an error.
  EXPECT_EQ(store_.take_push_registration("p").value(), std::nullopt);
  EXPECT_EQ(store_.take_push_registration("never").value(), std::nullopt);
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM device_push"), 0);
}

// Case does not matter and whatever follows the first two letters is ignored. Text that does not
// begin with "tr", including an empty or one-letter one, reads as English.
TEST_F(PushTest, StoredLanguageTextsReadByTheirFirstTwoLetters) {
  struct Case {
    std::string_view stored;
    Language want;
  };
  const Case cases[] = {
      {"tr", kTurkish},    {"TR-tr", kTurkish}, {"tR", kTurkish},
      {"en-US", kEnglish}, {"", kEnglish},      {"t", kEnglish},
  };
  ASSERT_TRUE(store_.upsert_push_registration("p", registration("h")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    sql(store_, "UPDATE device_push SET language = '" + std::string(c.stored) + "'");
    EXPECT_EQ(store_.device_language("p"), c.want);
    EXPECT_EQ(store_.take_push_registration("p").value()->language, c.want);
    // The take above deleted the row, and the next round's UPDATE needs one to change.
    ASSERT_TRUE(store_.upsert_push_registration("p", registration("h")));
  }
  EXPECT_EQ(store_.device_language("nobody"), std::nullopt);
  // A blob is not a tag at all, so the answer is none and not the English that unknown text gives.
  sql(store_, "UPDATE device_push SET language = X'00'");
  EXPECT_EQ(store_.device_language("p"), std::nullopt);

  // Rows written before the language column read as Turkish.
  sql(store_,
      "ALTER TABLE device_push DROP COLUMN language;"
      "ALTER TABLE device_push ADD COLUMN language TEXT NOT NULL DEFAULT 'tr'");
  EXPECT_EQ(store_.device_language("p"), kTurkish);
}

// The categories are passed with turn_done first and must be stored with decision first, so equal
// preferences always give the same text. Unset fields are written out as null or an empty text,
// not left away.
TEST_F(PushTest, PreferencesAreWrittenInKeyOrderAndGiveTheTimeZone) {
  ASSERT_TRUE(store_.set_notify_prefs(
      "p", NotifyPrefs{.categories = {{"turn_done", true}, {"decision", false}}}));
  EXPECT_EQ(text_of(store_, "SELECT prefs_json FROM device_notify"),
            R"({"quiet":null,"timezone":"","categories":{"decision":false,"turn_done":true}})");
  // The second save names no categories, and the stored object becomes empty: preferences are
  // replaced as a whole, not merged.
  ASSERT_TRUE(store_.set_notify_prefs(
      "p", NotifyPrefs{.quiet = QuietHours{.start_min = 1320, .end_min = 420},
                       .timezone = "Europe/Istanbul"}));
  EXPECT_EQ(integer(store_, "SELECT count(*) FROM device_notify"), 1);
  EXPECT_EQ(
      text_of(store_, "SELECT prefs_json FROM device_notify"),
      R"({"quiet":{"start_min":1320,"end_min":420},"timezone":"Europe/Istanbul","categories":{}})");

  struct Case {
    std::string_view name;
    std::optional<std::string_view> stored;
    std::optional<std::string> want;  // none: the call fails
  };
  // No row, no key and an empty text all give "UTC". A zone name is passed on even if no such zone
  // exists. Valid JSON followed by other text fails as a whole instead of giving the zone found in
  // front.
  const Case cases[] = {
      {"no preferences", {}, "UTC"},
      {"no time zone key", "{}", "UTC"},
      {"an empty time zone", R"({"timezone":""})", "UTC"},
      {"a zone", R"({"timezone":"Asia/Tokyo","quiet":null})", "Asia/Tokyo"},
      {"kept as stored", R"({"timezone":"Nowhere/Else"})", "Nowhere/Else"},
      {"not JSON", "zone", std::nullopt},
      {"trailing text", R"({"timezone":"Asia/Tokyo"} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql(store_, "DELETE FROM device_notify");
    if (c.stored)
      sql(store_, "INSERT INTO device_notify VALUES ('p', '" + std::string(*c.stored) + "', 1)");
    auto zone = store_.notify_timezone("p");
    // Must stop the round on a mismatch, since the comparison below reads c.want as soon as zone
    // holds a value.
    ASSERT_EQ(zone.has_value(), c.want.has_value());
    if (zone) {
      EXPECT_EQ(*zone, *c.want);
    }
  }
}

}  // namespace
}  // namespace yw::store
