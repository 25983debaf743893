/*
 * Checks how the protocol's enums read from parameters and how their texts map to values and back.
 * Holder gives several enums a field each, so that one table of JSON inputs can exercise both
 * accepted forms and the exact error messages; the second test converts single enums directly.
 */
#include "protocol/enums.hpp"

#include <gtest/gtest.h>

namespace yw::protocol {
namespace {

// Each field has a default, so a case can name just the one it tests.
struct Holder {
  AccessMode mode = AccessMode::kAsk;
  DeviceRole role = DeviceRole::kFull;
  AwaySource source = AwaySource::kApp;
  AwayMode away = AwayMode::kSleep;
  PushEnv env = PushEnv::kSandbox;
};

}  // namespace
}  // namespace yw::protocol

template <> struct yw::json::Describe<yw::protocol::Holder> {
  using T = protocol::Holder;
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields =
      std::tuple{field("mode", &T::mode, Default{}), field("role", &T::role, Default{}),
                 field("source", &T::source, Default{}), field("away", &T::away, Default{}),
                 field("env", &T::env, Default{})};
};

namespace yw::protocol {
namespace {

TEST(Enums, ReadAsParamsWithTheirMessages) {
  struct Case {
    std::string_view params, want;
  };
  // An empty want means the read must succeed. Otherwise the whole message must match, including
  // the order of the listed texts, which follows the enum's table.
  const Case cases[] = {
      {R"({"role":"view"})", ""},
      {R"({"role":{"view":null}})", ""},
      {R"({"role":{"view":null,"full":null}})", "invalid value: map, expected map with a single key"},
      {R"({"role":{}})", "invalid value: map, expected map with a single key"},
      {R"({"source":"Focus"})", "unknown variant `Focus`, expected `app` or `focus`"},
      {R"({"away":"nap"})", "unknown variant `nap`, expected one of `short_break`, `meeting`, `sleep`"},
      {R"({"env":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"env":null})", "invalid type: null, expected string or map"},
      {R"({"mode":{"ask":5}})", "invalid type: integer `5`, expected unit"},
      {R"({"mode":{"ask":{}}})", "invalid type: map, expected unit"},
      {R"({"mode":"ASK"})", "unknown variant `ASK`, expected one of `read_only`, `ask`, `auto`, `full`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = json::from_value<Holder>(*json::parse(c.params));
    EXPECT_EQ(got ? std::string() : got.error().message(), c.want);
  }
  // kView differs from the field's default kFull, so this shows that the value came from the
  // object form and was not left untouched.
  EXPECT_EQ(json::from_value<Holder>(*json::parse(R"({"role":{"view":null}})"))->role, DeviceRole::kView);
}

TEST(Enums, TextsInIndexOrder) {
  EXPECT_EQ(json::to_text(NotifyPolicy::kOnFailure), R"("on_failure")");
  EXPECT_EQ(json::text_of(AgentStatus::kNeedsInput), "needs_input");
  EXPECT_EQ(json::text_of(ShareDuration::kEightHours), "eight_hours");
  EXPECT_EQ(json::text_of(LogEvent::kEnded), "ended");
  // A text from the middle of the longest table; an entry missing or swapped before it would shift
  // the result.
  EXPECT_EQ(json::from_text_of<LogEvent>("trust_skipped"), LogEvent::kTrustSkipped);
  EXPECT_EQ(json::from_text_of<Capability>("screen"), Capability::kScreen);
  // One text for each LogEvent enumerator; a new enumerator needs its text at the same position
  // and a new count here.
  EXPECT_EQ(std::size(json::Describe<LogEvent>::texts), 22u);
  auto run_once = json::from_text<MissedRunPolicy>(R"({"run_once":null})");
  ASSERT_TRUE(run_once.has_value());
  EXPECT_EQ(*run_once, MissedRunPolicy::kRunOnce);
  // Bare text that starts like no enum form is refused with a position, unlike the parsed integer
  // in the cases above.
  EXPECT_EQ(json::from_text<PushOutcome>("1").error().message(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace yw::protocol
