#include "protocol/http_body.hpp"

#include <gtest/gtest.h>

#include "protocol/device_params.hpp"

namespace yw::protocol {
namespace {

TEST(HttpBody, ObjectAndArrayForms) {
  EXPECT_EQ(read_body<LoginBody>(R"({"password":"pw","remember":true})")->password, "pw");
  EXPECT_EQ(read_body<LoginBody>(R"( ["pw"] )")->password, "pw");
  EXPECT_EQ(read_body<ConfirmPairing>(R"({"id":"p1"})")->id, "p1");
  EXPECT_EQ(read_body<SetupActionBody>(R"({"action":"restart"})")->action, SetupAction::kRestart);
  EXPECT_EQ(read_body<SetupActionBody>(R"({"action":{"restart":null}})")->action, SetupAction::kRestart);
  EXPECT_EQ(static_cast<int>(read_body<SetupActionBody>(R"(["restart"])")->action), 8);
  auto consent = read_body<Request>(R"({"identity":"com.app","name":"App","control":true,"x":1})");
  ASSERT_TRUE(consent.has_value());
  EXPECT_TRUE(consent->control);
  EXPECT_EQ(json::to_text(*consent), R"({"identity":"com.app","name":"App","control":true})");
}

TEST(HttpBody, FailuresKeepThePathOfTheMember) {
  struct Case {
    std::string_view name;
    std::expected<std::string, json::ReadError> got;
    std::string_view want, path;
  };
  auto error_of = [](auto read) -> std::expected<std::string, json::ReadError> {
    if (read) return std::string("read");
    return std::unexpected(read.error());
  };
  const Case cases[] = {
      {"ticket {}", error_of(read_body<TicketBody>("{}")), "missing field `ticket` at line 1 column 2", ""},
      {"ticket []", error_of(read_body<TicketBody>("[]")),
       "invalid length 0, expected struct TicketBody with 1 element at line 1 column 2", ""},
      {"confirm twice", error_of(read_body<ConfirmPairing>(R"({"id":"a","id":"b"})")),
       "duplicate field `id` at line 1 column 14", ""},
      {"refuse not a string", error_of(read_body<RefusePairing>(R"({"id":7})")),
       "invalid type: integer `7`, expected a string at line 1 column 7", "id"},
      {"login extra element", error_of(read_body<LoginBody>(R"(["a","b"])")), "trailing characters at line 1 column 6",
       ""},
      {"login element", error_of(read_body<LoginBody>("[5]")), "invalid type: integer `5`, expected a string at line 1 column 2",
       "0"},
      {"login string", error_of(read_body<LoginBody>("true")),
       "invalid type: boolean `true`, expected struct LoginBody at line 1 column 4", ""},
      {"consent without control", error_of(read_body<Request>(R"({"identity":"i","name":"n"})")),
       "missing field `control` at line 1 column 27", ""},
      {"consent control text", error_of(read_body<Request>(R"({"identity":"i","name":"n","control":"true"})")),
       R"(invalid type: string "true", expected a boolean at line 1 column 43)", "control"},
      {"setup Restart", error_of(read_body<SetupActionBody>(R"({"action":"Restart"})")),
       "unknown variant `Restart`, expected one of `request_accessibility`, `request_screen_recording`, "
       "`request_automation`, `open_accessibility`, `open_screen_recording`, `open_full_disk_access`, "
       "`open_automation`, `reveal_app`, `restart` at line 1 column 19",
       "action"},
      {"not json", error_of(read_body<LoginBody>(R"({"password":"pw")")), "EOF while parsing an object at line 1 column 16",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().text(), c.want);
    EXPECT_EQ(c.got.error().path, c.path);
  }
}

}  // namespace
}  // namespace yw::protocol
