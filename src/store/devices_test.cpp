/*
 * Checks the device queries of a Store opened on a database in a temporary directory. Rows are
 * planted with raw SQL, so a test can put a phone straight into a state such as revoked or holding
 * an unknown role text. The tests then call the store and compare both the returned values and the
 * stored columns, since a refused change has to show in both. Time comes from a replaced clock,
 * which makes written timestamps exact numbers.
 */
#include "store/devices.hpp"

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/test_support.hpp"

namespace yw::store {
namespace {

using namespace testing;
using protocol::DeviceRole;

class DevicesTest : public ::testing::Test {
 protected:
  // Declared before store_ because members are initialised in declaration order and the store's
  // path comes from this directory.
  TempDir dir_;
  Store store_ = open_or_die(dir_.db());

  void SetUp() override {
    internal::Access::state(store_).clock = [] { return 7000; };
  }

  // The extra arguments are pasted into the statement as they are, so each begins with a comma and
  // both hold the same number of items: ", seal_v2" goes with ", 1". Columns left out take their
  // schema defaults: role full, flags 0, no approval key.
  void add_device(std::string_view id, std::int64_t paired_at, std::string_view more_columns = "",
                  std::string_view more_values = "") {
    sql(store_, "INSERT INTO devices(id, name, platform, paired_at" + std::string(more_columns) +
                    ") VALUES ('" + std::string(id) + "', 'name " + std::string(id) + "', 'ios', " +
                    std::to_string(paired_at) + std::string(more_values) + ")");
  }

  // device_id is the primary key of device_push, so a second call for the same phone replaces its
  // handle and content key, which is how a test makes a new registration. The handle comes before
  // the content key here, the reverse of the column list.
  void add_registration(std::string_view device_id, std::string_view handle,
                        std::string_view content_key) {
    sql(store_,
        "INSERT OR REPLACE INTO device_push(device_id, apns_token, env, topic, phone_key, "
        "content_key, handle, updated_at) VALUES ('" +
            std::string(device_id) + "', 't', 'sandbox', 'app', 'pk', '" +
            std::string(content_key) + "', '" + std::string(handle) + "', 1)");
  }

  // Every column an operation of the device family may write.
  std::string row_of(std::string_view id) {
    // SQLite's printf turns NULL into empty text, so a fresh phone "p" reads "name
    // p||full|||0|0|0|0|0|0": no last_seen_at, no approval key and no weak flag.
    return text_of(store_,
                   "SELECT printf('%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s', name, last_seen_at, role, "
                   "approval_key, approval_key_weak, collapse_hmac, live_sealed, command_len, "
                   "seal_v2, push_counter, proof_required) FROM devices WHERE id = '" +
                       std::string(id) + "'");
  }
};

TEST_F(DevicesTest, ARevokedPhoneIsInvisibleToEveryOperation) {
  add_device("live", 10, ", seal_v2", ", 1");
  // Both phones get seal_v2 and the same registration, so next_push_counter has only revoked_at as
  // a reason to refuse this one.
  add_device("gone", 20, ", seal_v2, revoked_at", ", 1, 15");
  add_registration("live", "h", "k");
  add_registration("gone", "h", "k");
  const std::string gone_before = row_of("gone");

  auto listed = store_.list_devices().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "live");

  for (std::string_view id : {"gone", "never-paired"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store_.device_access(id).value(), std::nullopt);
    EXPECT_EQ(store_.device_seal_v2(id).value(), false);
    EXPECT_EQ(store_.set_device_role(id, DeviceRole::kFull).value(), false);
    EXPECT_EQ(store_.set_approval_key(id, std::nullopt, "key", false).value(), false);
    EXPECT_EQ(store_.set_client_features(id, true, true, true, true).value(), false);
    EXPECT_EQ(store_.touch_device(id, "new name", true).value(), false);
    EXPECT_EQ(store_.next_push_counter(id, "h", "k").value(), std::nullopt);
  }
  EXPECT_EQ(row_of("gone"), gone_before);

  // The same calls reach the paired phone.
  EXPECT_TRUE(store_.device_access("live").value());
  EXPECT_EQ(store_.device_seal_v2("live").value(), true);
  EXPECT_EQ(store_.set_device_role("live", DeviceRole::kFull).value(), true);
  EXPECT_EQ(store_.set_approval_key("live", std::nullopt, "key", false).value(), true);
  EXPECT_EQ(store_.set_client_features("live", true, true, true, true).value(), true);
  EXPECT_EQ(store_.touch_device("live", "new name", true).value(), true);
  EXPECT_EQ(store_.next_push_counter("live", "h", "k").value(), 1);
}

TEST_F(DevicesTest, ListsNewestPairingFirstWithTheirColumns) {
  EXPECT_EQ(store_.list_devices().value(), std::vector<DeviceRow>{});
  // Inserted as 10, 30, 20, so the expected 30, 20, 10 is neither the insertion order nor its
  // reverse.
  add_device("old", 10, ", last_seen_at, role, approval_key_weak", ", 99, 'approve', 1");
  add_device("new", 30, ", approval_key_weak", ", 0");
  add_device("mid", 20);
  auto listed = store_.list_devices();
  ASSERT_TRUE(listed) << listed.error().full();
  // The weak flag has three readings: 0 is false, 1 is true, NULL is none. Rows planted without a
  // role show kFull from the column default, although DeviceRow itself starts at kView.
  EXPECT_EQ(*listed, (std::vector<DeviceRow>{
                         {.id = "new",
                          .name = "name new",
                          .platform = "ios",
                          .paired_at = 30,
                          .last_seen_at = std::nullopt,
                          .role = DeviceRole::kFull,
                          .approval_key_weak = false},
                         {.id = "mid",
                          .name = "name mid",
                          .platform = "ios",
                          .paired_at = 20,
                          .last_seen_at = std::nullopt,
                          .role = DeviceRole::kFull,
                          .approval_key_weak = std::nullopt},
                         {.id = "old",
                          .name = "name old",
                          .platform = "ios",
                          .paired_at = 10,
                          .last_seen_at = 99,
                          .role = DeviceRole::kApprove,
                          .approval_key_weak = true},
                     }));

  // SQLite keeps text that is no number even in an INTEGER column. One such value fails the whole
  // listing instead of dropping the phone.
  sql(store_, "UPDATE devices SET approval_key_weak = 'yes' WHERE id = 'mid'");
  EXPECT_FALSE(store_.list_devices());
}

TEST_F(DevicesTest, AnUnknownRoleTextReadsAsView) {
  struct Case {
    std::string_view stored;
    DeviceRole want;
  };
  // Role words match exactly, including case; "Full" and the empty text give kView, not the
  // column's default of full.
  const Case cases[] = {
      {"full", DeviceRole::kFull},  {"approve", DeviceRole::kApprove}, {"view", DeviceRole::kView},
      {"admin", DeviceRole::kView}, {"Full", DeviceRole::kView},       {"", DeviceRole::kView},
  };
  add_device("p", 1, ", approval_key", ", 'K'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    sql(store_, "UPDATE devices SET role = '" + std::string(c.stored) + "'");
    EXPECT_EQ(store_.list_devices().value().at(0).role, c.want);
    EXPECT_EQ(
        store_.device_access("p").value(),
        (DeviceAccess{.role = c.want, .approval_key = "K", .paired_at = 1, .platform = "ios"}));
  }
  ASSERT_TRUE(store_.set_device_role("p", DeviceRole::kApprove).value());
  EXPECT_EQ(text_of(store_, "SELECT role FROM devices"), "approve");
  // Writing the role it has is still a change.
  EXPECT_TRUE(store_.set_device_role("p", DeviceRole::kApprove).value());
}

TEST_F(DevicesTest, ApprovalKeyIsACompareAndSet) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> stored, expected;
    std::string_view new_key;
    bool want;
    std::string_view after;  // key and weak flag
  };
  // Stored keys are planted with weak flag 0 and every call passes true, so the flag tells whether
  // a write happened even when the key text stays the same: "K1|1" after the same key again, but
  // "K2|0" when K1 was expected and K2 found. Expecting no key matches only a phone that has none.
  const Case cases[] = {
      {"first registration", {}, {}, "K1", true, "K1|1"},
      {"first, but one expected", {}, "K0", "K1", false, "|"},
      {"a key is there already", "K1", {}, "K2", false, "K1|0"},
      {"replaces the expected key", "K1", "K1", "K2", true, "K2|1"},
      {"the same key again", "K1", "K1", "K1", true, "K1|1"},
      {"another came first", "K2", "K1", "K3", false, "K2|0"},
      {"exact text only", "K1", "k1", "K3", false, "K1|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql(store_, "DELETE FROM devices");
    if (c.stored)
      add_device("p", 1, ", approval_key, approval_key_weak",
                 ", '" + std::string(*c.stored) + "', 0");
    else
      add_device("p", 1);
    EXPECT_EQ(store_.set_approval_key("p", c.expected, c.new_key, true).value(), c.want);
    EXPECT_EQ(text_of(store_,
                      "SELECT printf('%s|%s', approval_key, approval_key_weak) FROM "
                      "devices"),
              c.after);
  }
}

TEST_F(DevicesTest, ClientFeaturesOverwriteFlagsButNeverLowerSealV2) {
  add_device("p", 1, ", collapse_hmac, live_sealed, command_len", ", 1, 1, 1");
  // The result matches the stored seal_v2 after the call, not whether a row changed: it is false
  // here, although collapse_hmac and command_len went from 1 to 0.
  EXPECT_EQ(store_.set_client_features("p", false, true, false, false).value(), false);
  EXPECT_EQ(row_of("p"), "name p||full|||0|1|0|0|0|0");
  EXPECT_EQ(store_.set_client_features("p", true, false, true, true).value(), true);
  // All four arguments are false, yet the result stays true: the other flags are cleared while
  // seal_v2 keeps its 1 from the call before.
  EXPECT_EQ(store_.set_client_features("p", false, false, false, false).value(), true);
  EXPECT_EQ(row_of("p"), "name p||full|||0|0|0|1|0|0");
}

TEST_F(DevicesTest, ATouchWithoutProofIsRefusedOnceAProofWasGiven) {
  add_device("p", 1);
  EXPECT_TRUE(store_.touch_device("p", "first", false).value());
  EXPECT_EQ(row_of("p"), "first|7000|full|||0|0|0|0|0|0");

  internal::Access::state(store_).clock = [] { return 8000; };
  EXPECT_TRUE(store_.touch_device("p", "proved", true).value());
  EXPECT_EQ(row_of("p"), "proved|8000|full|||0|0|0|0|0|1");

  internal::Access::state(store_).clock = [] { return 9000; };
  // The refusal leaves name and time alone: the row keeps 8000 although the clock says 9000.
  EXPECT_FALSE(store_.touch_device("p", "no proof", false).value());
  EXPECT_EQ(row_of("p"), "proved|8000|full|||0|0|0|0|0|1");
  EXPECT_TRUE(store_.touch_device("p", "proved again", true).value());
  EXPECT_EQ(row_of("p"), "proved again|9000|full|||0|0|0|0|0|1");
}

TEST_F(DevicesTest, PushCounterCountsOnlyForTheCurrentRegistration) {
  add_device("p", 1, ", seal_v2", ", 1");
  add_registration("p", "h1", "k1");
  EXPECT_EQ(store_.next_push_counter("p", "h1", "k1").value(), 1);
  EXPECT_EQ(store_.next_push_counter("p", "h1", "k1").value(), 2);
  // Handle and content key must both match the registration. A refused call uses up no number, so
  // the counter is still 2 afterwards.
  EXPECT_EQ(store_.next_push_counter("p", "h1", "k2").value(), std::nullopt);
  EXPECT_EQ(store_.next_push_counter("p", "h2", "k1").value(), std::nullopt);
  EXPECT_EQ(integer(store_, "SELECT push_counter FROM devices"), 2);

  // A new registration keeps counting.
  add_registration("p", "h2", "k2");
  // The replaced pair is refused at once. The counter is stored with the phone, not with its
  // registration, so the new pair gets 3 rather than 1.
  EXPECT_EQ(store_.next_push_counter("p", "h1", "k1").value(), std::nullopt);
  EXPECT_EQ(store_.next_push_counter("p", "h2", "k2").value(), 3);

  sql(store_, "DELETE FROM device_push");
  EXPECT_EQ(store_.next_push_counter("p", "h2", "k2").value(), std::nullopt);
  add_registration("p", "h2", "k2");

  sql(store_, "UPDATE devices SET seal_v2 = 0");
  EXPECT_EQ(store_.next_push_counter("p", "h2", "k2").value(), std::nullopt);

  // One below INT64_MAX: the next call still gets the maximum, after which calls give none and the
  // counter neither wraps nor restarts.
  sql(store_, "UPDATE devices SET seal_v2 = 1, push_counter = 9223372036854775806");
  EXPECT_EQ(store_.next_push_counter("p", "h2", "k2").value(), INT64_MAX);
  EXPECT_EQ(store_.next_push_counter("p", "h2", "k2").value(), std::nullopt);
  EXPECT_EQ(store_.next_push_counter("p", "h2", "k2").value(), std::nullopt);
  EXPECT_EQ(integer(store_, "SELECT push_counter FROM devices"), INT64_MAX);
}

}  // namespace
}  // namespace yw::store
