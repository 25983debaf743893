#include "protocol/hello_fields.hpp"

#include <gtest/gtest.h>

#include "protocol/http_body.hpp"
#include "protocol/records_test_support.hpp"
#include "protocol/release_note.hpp"
#include "protocol/screen_control.hpp"
#include "protocol/setup_status.hpp"

namespace yw::protocol {
namespace {

template <class T>
std::string error_of(std::string_view text) {
  auto got = json::from_text<T>(text);
  return got ? std::string() : got.error().message();
}

TEST(HelloFields, RawValuesAndPresence) {
  struct Case {
    std::string name, text, error;
    std::string protocol{}, platform{}, code{};  // raw texts; "-" for none
    int confirm{-1};                             // -1 none, 0 false, 1 true
  };
  const Case cases[] = {
      {"pair", R"({"type":"pair","protocol":1,"device_name":"phone"})", "", "1", "-", "-"},
      {"protocol as text keeps its quotes", R"({"type":"pair","protocol":"1","device_name":"phone"})", "", "\"1\"", "-", "-"},
      {"raw values as they stand", R"({"type":"connect","protocol": 2 ,"device_name":"p","platform":{"os": "ios"},"code":[1, 2],"confirm":true})",
       "", "2", R"({"os": "ios"})", "[1, 2]", 1},
      {"null protocol held as text", R"({"type":"pair","protocol":null,"device_name":"p","platform":null})", "", "null", "-", "-"},
      {"unknown key ignored", R"({"type":"pair","protocol":1,"device_name":"p","x":{"y":[]},"proof":false})", "", "1", "-", "-"},
      {"array of seven", R"(["pair",1,"phone",null,null,null,null])", "", "1", "-", "-"},
      {"array of seven with values", R"(["pair",1,"phone","\"android\"",7,false,true])", "", "1", "\"\\\"android\\\"\"", "7", 0},
      {"array of three", R"(["pair",1,"phone"])", "invalid length 3, expected struct HelloFields with 7 elements at line 1 column 18"},
      {"missing protocol", R"({"type":"connect","device_name":"phone"})", "missing field `protocol` at line 1 column 40"},
      {"confirm not a boolean", R"({"type":"pair","protocol":1,"device_name":"p","confirm":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 61)"},
      {"not a record", "7", "invalid type: integer `7`, expected struct HelloFields at line 1 column 1"},
  };
  auto raw = [](const std::optional<json::RawJson>& v) { return v ? v->text : std::string("-"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::from_text<HelloFields>(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->protocol.text, c.protocol);
    EXPECT_EQ(raw(got->platform), c.platform);
    EXPECT_EQ(raw(got->code), c.code);
    EXPECT_EQ(got->confirm ? int(*got->confirm) : -1, c.confirm);
  }
  test::expect_round_trip(HelloFields{.type = "connect", .protocol = {"1"}, .device_name = "d",
                                      .platform = json::RawJson{R"("ios")"}, .code = std::nullopt,
                                      .confirm = true, .proof = false});
}

TEST(HttpBodies, ConsentAndLogin) {
  EXPECT_EQ(error_of<Request>(R"({"identity":"i","name":"n","control":"yes"})"),
            R"(invalid type: string "yes", expected a boolean at line 1 column 42)");
  EXPECT_EQ(error_of<Request>(R"(["i","n"])"), "invalid length 2, expected struct Request with 3 elements at line 1 column 9");
  EXPECT_EQ(error_of<LoginBody>(R"({"password":"correct horse","remember":true})"), "");
  EXPECT_EQ(error_of<SetupActionBody>(R"({"action":"reboot"})"),
            "unknown variant `reboot`, expected one of `request_accessibility`, `request_screen_recording`, "
            "`request_automation`, `open_accessibility`, `open_screen_recording`, `open_full_disk_access`, "
            "`open_automation`, `reveal_app`, `restart` at line 1 column 18");
}

TEST(StreamMessages, OpeningControlsAndReply) {
  struct Case {
    std::string text, error;
    std::size_t index{};
  };
  const Case screen[] = {
      {R"({"x":1,"t":"keyframe","extra":1})", "", 1},
      {R"({"t":"ack","n":18446744073709551615})", "", 0},
      {R"({"t":"ack"})", "missing field `n` at line 1 column 11"},
      {R"({"t":"click","x":0.5,"y":0.25})", "", 2},
      {R"({"t":"click","x":1,"y":2,"count":256})", "invalid value: integer `256`, expected u8 at line 1 column 37"},
      {R"({"t":"click","x":1,"y":2,"count":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 37"},
      {R"({"t":"drag","x":0.1,"y":0.1,"phase":"hold"})",
       "unknown variant `hold`, expected one of `down`, `move`, `up` at line 1 column 43"},
      {R"({"t":"drag","x":0.1,"y":0.1,"phase":"up"})", "", 3},
      {R"({"dx":3,"t":"scroll","dy":-1,"x":0,"y":0})", "", 4},
      {R"({"t":"key","key":"Enter"})", "", 5},
      {R"({"t":"key","mods":["ctrl"]})", "missing field `key` at line 1 column 27"},
      {R"({"t":"text","text":"a"})", "", 6},
      {R"({"t":"Text","text":"a"})",
       "unknown variant `Text`, expected one of `ack`, `keyframe`, `click`, `drag`, `scroll`, `key`, `text` at line 1 column 11"},
      {"{}", "missing field `t` at line 1 column 2"},
      {R"({"t":"ack","t":"ack"})", "duplicate field `t` at line 1 column 14"},
      {R"({"t":"text","text":"a"} x)", "trailing characters at line 1 column 25"},
  };
  for (const Case& c : screen) {
    SCOPED_TRACE(c.text);
    auto got = json::from_text<ScreenControl>(c.text);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
    if (got) {
      EXPECT_EQ(got->index(), c.index);
    }
  }
  auto click = json::from_text<ScreenControl>(R"({"t":"click","x":1,"y":2,"right":true,"count":2})");
  ASSERT_TRUE(click);
  EXPECT_EQ(std::get<screen::Click>(*click), (screen::Click{.x = 1.0, .y = 2.0, .count = 2, .right = true}));
  EXPECT_EQ(std::get<screen::Click>(*json::from_text<ScreenControl>(R"({"t":"click","x":0.5,"y":0.25})")).count, 1);
  EXPECT_TRUE(std::get<screen::Key>(*json::from_text<ScreenControl>(R"({"t":"key","key":"Enter"})")).mods.empty());

  EXPECT_EQ(error_of<StreamOpen>(R"({"kind":"screen","display":1,"max_width":1080,"fps":30})"), "");
  EXPECT_EQ(error_of<StreamOpen>(R"({"kind":"screen","display":1,"max_width":1080,"fps":30,"auth":null})"), "");
  EXPECT_EQ(error_of<StreamOpen>(R"({"display":1,"max_width":1080,"fps":30,"kind":"screen"})"), "");
  EXPECT_EQ(error_of<StreamOpen>(R"({"kind":"screen","display":1,"max_width":1080})"),
            "missing field `fps` at line 1 column 46");
  EXPECT_EQ(error_of<StreamOpen>(R"({"kind":"screen","display":-1,"max_width":1080,"fps":30})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 56");
  EXPECT_EQ(error_of<StreamOpen>(R"({"kind":"audio"})"), "unknown variant `audio`, expected `screen` at line 1 column 15");
  auto with_auth = json::from_text<StreamOpen>(
      R"({"kind":"screen","display":0,"max_width":1,"fps":1,"auth":{"nonce":"n","sig":"s"}})");
  ASSERT_TRUE(with_auth);
  EXPECT_EQ(std::get<screen::Open>(*with_auth).auth, (ApprovalProof{"n", "s"}));

  EXPECT_EQ(json::to_text(StreamOpenReply{screen::Started{1280, 720, 2}}),
            R"({"kind":"screen","width":1280,"height":720,"displays":2})");
  EXPECT_EQ(json::to_text(StreamOpenReply{screen::Refused{"no display"}}), R"({"kind":"error","message":"no display"})");
  test::expect_round_trip(ScreenControl{screen::Drag{.x = 0.5, .y = 1, .phase = screen::PointerPhase::kMove}});
  test::expect_round_trip(StreamOpen{screen::Open{.display = 1, .max_width = 2, .fps = 3, .auth = std::nullopt}});
}

TEST(ReleaseNotes, ItemsAndNotes) {
  struct Case {
    std::string name, text, error, written{};
  };
  const Case cases[] = {
      {"title only", R"({"title":"Başlık"})", "", R"({"title":"Başlık","body":""})"},
      {"no title", R"({"body":"b"})", "missing field `title` at line 1 column 12"},
      {"empty array", "[]", "invalid length 3, expected struct ReleaseItem with 5 elements at line 1 column 2"},
      {"three nulls and a title", R"([null,null,null,"t"])", "", R"({"title":"t","body":""})"},
      {"array ending after body", R"(["T","B","lock","t","b"])", "",
       R"({"title_en":"T","body_en":"B","icon":"lock","title":"t","body":"b"})"},
      {"null body", R"({"title":"t","body":null})", "invalid type: null, expected a string at line 1 column 24"},
      {"null icon", R"({"title":"t","icon":null})", "", R"({"title":"t","body":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::from_text<ReleaseItem>(c.text);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
    if (got) {
      EXPECT_EQ(json::to_text(*got), c.written);
    }
  }
  EXPECT_EQ(error_of<ReleaseNote>(R"({"version":"1.0.0","date":"2026-11-20"})"), "missing field `items` at line 1 column 39");
  auto notes = json::from_text<std::vector<ReleaseNote>>(
      R"([{"version":"1.1.0","date":"2026-11-20","items":[{"title_en":"Lock","body_en":"b","icon":"lock","title":"Kilit","body":"g"}]},)"
      R"({"version":"1.0.0","date":"2026-10-01","items":[]}])");
  ASSERT_TRUE(notes.has_value()) << notes.error().message();
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_TRUE((*notes)[1].items.empty());
  // Sent only inside a reply: sorted keys.
  EXPECT_EQ(json::to_text(json::to_value((*notes)[0])),
            R"({"date":"2026-11-20","items":[{"body":"g","body_en":"b","icon":"lock","title":"Kilit","title_en":"Lock"}],"version":"1.1.0"})");
  test::expect_round_trip((*notes)[0]);
  test::expect_round_trip(ReleaseItem{.title = "t"});
}

TEST(SetupStatus, SeventeenKeysInOrder) {
  EXPECT_EQ(json::to_text(SetupStatus{}),
            R"({"accessibility":false,"screen_recording":false,"screen_capture_works":null,"full_disk_access":false,)"
            R"("automation":null,"providers":[],"ios_invite_url":null,"paired_devices":0,"ready":false,"managed":false,)"
            R"("app_path":null,"platform":"","git":null,)"
            R"("update":{"current":"","enabled":false,"status":"idle","latest":null,"checked_at":null,"message":null,"requested":false},"restart_needed":false,)"
            R"("restarting":false,"restart_tried":false})");
  SetupStatus status{.accessibility = true, .screen_capture_works = false, .automation = true,
                     .providers = {ProviderState{"claude", std::nullopt, true, std::nullopt, true},
                                   ProviderState{"gemini", "Gemini", false, "0.1", std::nullopt}},
                     .ios_invite_url = "https://x", .paired_devices = 2, .ready = true, .app_path = "/opt/yw",
                     .platform = "linux", .git = false, .restart_tried = true};
  std::string text = json::to_text(status);
  EXPECT_NE(text.find(R"("providers":[{"provider":"claude","name":null,"installed":true,"version":null,"signed_in":true},)"
                      R"({"provider":"gemini","name":"Gemini","installed":false,"version":"0.1","signed_in":null}])"),
            std::string::npos)
      << text;
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.has_value());
  const json::Object* keys = parsed->if_object();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->size(), 17u);
  EXPECT_TRUE(text.starts_with(R"({"accessibility":true,)"));
  EXPECT_TRUE(text.ends_with(R"("git":false,"update":{"current":"","enabled":false,"status":"idle","latest":null,"checked_at":null,"message":null,"requested":false},"restart_needed":false,"restarting":false,"restart_tried":true})"));
  test::expect_round_trip(status);
}

TEST(StringMap, ObjectOfStringsOnly) {
  struct Case {
    std::string text, error;
    std::map<std::string, std::string> want{};
  };
  const Case cases[] = {
      {R"({"a":"1","a":"2"})", "", {{"a", "2"}}},
      {R"({"2026-11-20":"d1","":"x"})", "", {{"", "x"}, {"2026-11-20", "d1"}}},
      {"{}", ""},
      {R"({"a":1})", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {R"({"a":"1")", "EOF while parsing an object at line 1 column 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_string_map(c.text);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace yw::protocol
