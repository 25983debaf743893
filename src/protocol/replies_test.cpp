#include "protocol/replies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/device_info.hpp"
#include "protocol/dir_listing.hpp"
#include "protocol/endpoint_address.hpp"
#include "protocol/importable_session.hpp"
#include "protocol/interest_profile.hpp"
#include "protocol/push_gateway.hpp"
#include "protocol/records_test_support.hpp"
#include "protocol/screen_frame.hpp"
#include "protocol/server_frame.hpp"
#include "protocol/server_info.hpp"
#include "protocol/system_snapshot.hpp"
#include "protocol/timeline_page.hpp"
#include "protocol/today_stats.hpp"
#include "protocol/update_info.hpp"
#include "protocol/usage_limits.hpp"

namespace yw::protocol {
namespace {

// The compact text of a reply, as it stands in a response's result.
template <class T>
std::string reply(const T& record) {
  return json::to_text(json::to_value(record));
}

DeviceInfo phone() {
  return DeviceInfo{.id = "d1", .name = "Phone", .platform = "ios", .paired_at = 7, .last_seen_at = std::nullopt,
                    .online = false, .role = DeviceRole::kView};
}

TEST(Replies, KeysLeftOutOrNull) {
  struct Case {
    std::string name, direct, sorted;
  };
  DeviceInfo weak = phone();
  weak.approval_key_weak = false;
  weak.stale = true;
  weak.last_seen_at = 9;
  PairingOfferInfo offer{.uri = "yarrowells://pair/X", .code = "C", .expires_at = 3, .qr_svg = "<svg/>",
                         .computer_name = "desk"};
  PairingOfferInfo closed = offer;
  closed.closed = true;
  closed.pending = PendingDevice{"p", "d", "n", "ios", std::nullopt, 4};
  ServerInfo info{.protocol = 1, .version = "1.0.0", .hostname = "h", .home_dir = "/h", .started_at = 2};
  SystemSnapshot snapshot{.hostname = "h", .os_version = "Linux", .uptime_secs = 5, .cpu_percent = 12.5f,
                          .cpu_count = 8, .load_avg = {{0.5, std::numeric_limits<double>::infinity(), 2.0}},
                          .memory_used = 1, .memory_total = 2, .battery_percent = std::nullopt, .taken_at = 6};
  const Case cases[] = {
      {"device with seven keys", json::to_text(phone()),
       R"({"id":"d1","last_seen_at":null,"name":"Phone","online":false,"paired_at":7,"platform":"ios","role":"view"})"},
      {"device weak and stale", json::to_text(weak),
       R"({"approval_key_weak":false,"id":"d1","last_seen_at":9,"name":"Phone","online":false,"paired_at":7,"platform":"ios","role":"view","stale":true})"},
      {"open offer", json::to_text(offer),
       R"({"code":"C","computer_name":"desk","expires_at":3,"qr_svg":"<svg/>","uri":"yarrowells://pair/X"})"},
      {"closed offer with a waiting phone", json::to_text(closed),
       R"({"closed":true,"code":"C","computer_name":"desk","expires_at":3,"pending":{"device_id":"d","expires_at":4,"id":"p","name":"n","number":null,"platform":"ios"},"qr_svg":"<svg/>","uri":"yarrowells://pair/X"})"},
      {"server without mode or owner", json::to_text(info),
       R"({"features":[],"home_dir":"/h","hostname":"h","owner_name":null,"protocol":1,"push_sender_key":null,"started_at":2,"version":"1.0.0"})"},
      {"health off", json::to_text(Health{}), "{}"},
      {"health on", json::to_text(Health{true}), R"({"seal_v2":true})"},
      {"ack", json::to_text(Ack{}), "{}"},
      {"no pending phone", json::to_text(std::optional<PendingDevice>{}), "null"},
      {"folder without parent", json::to_text(DirListing{.path = "/", .parent = std::nullopt, .entries = {}}),
       R"({"entries":[],"parent":null,"path":"/"})"},
      {"clipboard without text", json::to_text(ClipboardText{}), R"({"text":null})"},
      {"approval status without key", json::to_text(ApprovalStatus{}), R"({"public_key":null})"},
      {"snapshot", json::to_text(snapshot),
       R"({"battery_percent":null,"cpu_count":8,"cpu_percent":12.5,"disks":[],"hostname":"h","load_avg":[0.5,null,2.0],)"
       R"("memory_total":2,"memory_used":1,"os_version":"Linux","taken_at":6,"top_processes":[],"uptime_secs":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse(c.direct);
    ASSERT_TRUE(value.has_value()) << c.direct;
    EXPECT_EQ(json::to_text(*value), c.sorted);
  }
  // The direct writer keeps declaration order.
  EXPECT_EQ(json::to_text(phone()),
            R"({"id":"d1","name":"Phone","platform":"ios","paired_at":7,"last_seen_at":null,"online":false,"role":"view"})");
  EXPECT_EQ(reply(phone()), cases[0].sorted);
  EXPECT_EQ(reply(snapshot), cases[12].sorted);
}

TEST(Replies, InterestProfileOrderAndScores) {
  InterestProfile profile{.interests = {{"rust", 3.0f, {{"edit", 2}}}}, .sessions = 4, .computed_at = 9};
  EXPECT_EQ(json::to_text(profile),
            R"({"interests":[{"id":"rust","score":3.0,"evidence":[{"kind":"edit","count":2}]}],"sessions":4,"computed_at":9})");
  EXPECT_EQ(reply(profile),
            R"({"computed_at":9,"interests":[{"evidence":[{"count":2,"kind":"edit"}],"id":"rust","score":3.0}],"sessions":4})");
  profile.interests[0].score = 0.1f;
  EXPECT_NE(json::to_text(profile).find(R"("score":0.1,)"), std::string::npos);
  EXPECT_NE(reply(profile).find(R"("score":0.10000000149011612)"), std::string::npos);

  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"interests":[{"id":"a","score":3,"evidence":[]}],"sessions":1,"computed_at":2,"version":2})", ""},
      {R"([[["a",1.5,[["k",1]]]],1,2])", ""},
      {R"({"interests":[],"sessions":1.0,"computed_at":2})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 30"},
      {R"({"interests":[],"sessions":-1,"computed_at":2})", "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"interests":[{"id":"a","evidence":[]}],"sessions":1,"computed_at":2})",
       "missing field `score` at line 1 column 38"},
      {R"({"interests":[],"sessions":1})", "missing field `computed_at` at line 1 column 29"},
      {R"([[],1])", "invalid length 2, expected struct InterestProfile with 3 elements at line 1 column 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::from_text<InterestProfile>(c.text);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want);
  }
  EXPECT_EQ(json::from_text<InterestProfile>(cases[0].text)->interests[0].score, 3.0f);

  // A score that is not finite is stored as null; the cached profile still reads.
  profile.interests[0].score = std::numeric_limits<float>::infinity();
  std::string stored = json::to_text(profile);
  EXPECT_NE(stored.find(R"("score":null)"), std::string::npos);
  auto back = json::from_text<InterestProfile>(stored);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(std::isnan(back->interests[0].score));
  EXPECT_EQ(back->sessions, 4u);
}

TEST(Replies, PeerAddressForms) {
  EndpointAddress address{.id = "k3y",
                          .addrs = {{TransportAddress::Relay{"https://relay.example/"}},
                                    {TransportAddress::Ip{"[::1]:7"}},
                                    {CustomAddr{.id = 18446744073709551615u, .data = {0, 255}}}}};
  std::string text = json::to_text(address);
  EXPECT_EQ(text,
            R"({"id":"k3y","addrs":[{"Relay":"https://relay.example/"},{"Ip":"[::1]:7"},{"Custom":{"id":18446744073709551615,"data":[0,255]}}]})");
  test::expect_round_trip(address);
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"("https://relay.example/")", R"(invalid type: string "https://relay.example/", expected enum TransportAddress at line 1 column 24)"},
      {"{}", "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"Relay":"a","Ip":"b"})", "invalid value: map, expected map with a single key at line 1 column 17"},
      {R"({"Tcp":"a"})", "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom` at line 1 column 6"},
      {R"({"Custom":{"id":1,"data":[256]}})", "invalid value: integer `256`, expected u8 at line 1 column 29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = json::from_text<TransportAddress>(c.text);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want);
  }
}

TEST(Replies, RoundTrips) {
  TimelineItem item;
  item.id = "i";
  item.agent_id = "a";
  item.kind = item::UserMessage{.text = "go", .image_count = 1, .source = std::nullopt};
  test::expect_round_trip(ServerInfo{.protocol = 1, .version = "1.0.0", .hostname = "h", .home_dir = "/h",
                                     .started_at = -2, .features = {"a", "b"}, .owner_name = "o",
                                     .push_sender_key = "k", .default_mode = AccessMode::kFull});
  test::expect_round_trip(ServerInfo{});
  test::expect_round_trip(Ack{});
  test::expect_round_trip(SendOutcome{true});
  test::expect_round_trip(SwitchOutcome{false});
  test::expect_round_trip(ApprovalChallenge{"n"});
  test::expect_round_trip(ApprovalStatus{"pk"});
  test::expect_round_trip(ClipboardText{"c"});
  test::expect_round_trip(TaskOutput{"out", true, false});
  test::expect_round_trip(TimelinePage{.agent_id = "a", .items = {item}, .max_seq = 9, .has_older = true,
                                       .has_newer = false});
  test::expect_round_trip(SystemSnapshot{
      .hostname = "h", .os_version = "v", .uptime_secs = 1, .cpu_percent = 0.5f, .cpu_count = 2,
      .load_avg = {{1.0, 0.25, 0.0}}, .memory_used = 3, .memory_total = 4, .disks = {DiskInfo{"/", 1, 2}},
      .battery_percent = 75.5f, .top_processes = {ProcessInfo{1, "init", 0.0f, 9}}, .taken_at = 5});
  test::expect_round_trip(DirListing{"/a", "/", {DirEntry{"b", "/a/b", true, false}}});
  test::expect_round_trip(ScreenFrame{"AAAA", 1920, 1080, 2, 7});
  test::expect_round_trip(UsageLimits{.provider = ProviderId::claude(), .plan = "max",
                                      .windows = {UsageWindow{"five_hour", "all", 42.5, 100},
                                                  UsageWindow{"weekly", std::nullopt, 0.0, std::nullopt}},
                                      .error = std::nullopt, .fetched_at = 3});
  test::expect_round_trip(TodayStats{"2026-11-20", 3, 4, 5, 0.75});
  test::expect_round_trip(ImportableSession{"s", ProviderId::codex(), "/w", "t", 4, "a"});
  test::expect_round_trip(InterestProfile{.interests = {{"x", 0.5f, {{"read", 1}, {"edit", 2}}}}, .sessions = 2,
                                          .computed_at = 1});
  test::expect_round_trip(phone());
  test::expect_round_trip(DeviceInfo{.id = "d", .approval_key_weak = true, .stale = true});
  test::expect_round_trip(PendingDevice{"p", "d", "n", "android", "12", 5});
  test::expect_round_trip(PairingOfferInfo{.uri = "u", .code = "c", .expires_at = 1, .qr_svg = "q",
                                           .computer_name = "n", .closed = true,
                                           .pending = PendingDevice{"p", "d", "n", "x", std::nullopt, 2}});
  test::expect_round_trip(PairingOfferInfo{});
  test::expect_round_trip(UpdateInfo{.current = "1.0.0", .status = "installing", .stage = "downloading", .progress = 0.25f,
                                     .last = UpdateOutcome{"rolled_back", "1.0.0", "1.1.0", -4}, .size = 9,
                                     .notes = {"a"}, .notes_en = {"b"}});
  test::expect_round_trip(UpdateInfo{});
}

}  // namespace
}  // namespace yw::protocol
