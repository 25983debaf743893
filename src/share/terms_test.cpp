// The acceptance digest against the Python implementation, and the extension rule.
#include "share/terms.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "share/test_support.hpp"

namespace yw::share {
namespace {
struct TermsDigestAnswer {
  std::string digest;
};
}  // namespace
}  // namespace yw::share

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// enclosing yw::json. The key "digest" has to match the one in the Python answer.
template <> struct yw::json::Describe<yw::share::TermsDigestAnswer> {
  static constexpr std::string_view name = "DigestAnswer";
  static constexpr auto fields = std::tuple{field("digest", &yw::share::TermsDigestAnswer::digest)};
};

namespace yw::share {
namespace {

using protocol::Grants;
using protocol::Level;
using testing::filled;
using testing::hex;

TEST(AcceptanceDigest, MatchesTheSecondImplementationWithCappedGrants) {
  // Levels the cap changes, so a digest over uncapped grants would differ.
  const Grants host{.read = Level::kAllow, .command = Level::kAllow, .network = Level::kAsk, .screen = Level::kAllow};
  // Between them the two sides hold levels the cap lowers (command, git and del to ask, screen to
  // off) and levels it leaves alone (read, edit, and network at ask).
  const Grants guest{.edit = Level::kAsk, .git = Level::kAllow, .del = Level::kAllow};
  // The compiler turns the escapes into a real newline and a non-ASCII letter. In the raw string
  // of the request they stay as written and are JSON escapes, which decode to the same text. The
  // letter shows whether both sides hash the same encoding.
  const std::string rules = "- one\n- zwei \u00fc";
  const Terms terms{.session_id = "9d2f6c1e-7a3b-4c5d-8e9f-0a1b2c3d4e5f",
                    .host_key = filled(1),
                    .guest_key = filled(2),
                    .host_session_key = filled(3),
                    .guest_session_key = filled(4),
                    .rules_version = 7,
                    .rules_text = rules,
                    .host_grants = host,
                    .guest_grants = guest,
                    .ends_at = 1'766'003'600'000};
  // The grants go out uncapped, so the digests agree only if the Python side applies the same cap.
  const std::string request = fmt::format(
      R"({{"op":"accept","session_id":"{}","host_key":"{}","guest_key":"{}","host_session_key":"{}",)"
      R"("guest_session_key":"{}","rules_version":7,"rules_text":"- one\n- zwei \u00fc",)"
      R"("host_grants":{},"guest_grants":{},"ends_at":1766003600000}})",
      terms.session_id, hex(terms.host_key), hex(terms.guest_key), hex(terms.host_session_key),
      hex(terms.guest_session_key), json::to_text(host), json::to_text(guest));
  EXPECT_EQ(hex(accept_digest(terms)), testing::python<TermsDigestAnswer>(request).digest);

  Terms other = terms;
  // One millisecond is the smallest step of the end time.
  other.ends_at += 1;
  EXPECT_NE(accept_digest(other), accept_digest(terms));
  // Starts again from the original terms, so the swap is the only difference.
  other = terms;
  std::swap(other.host_key, other.guest_key);
  EXPECT_NE(accept_digest(other), accept_digest(terms));
}

TEST(CapGrants, LimitsEachCapabilityByItsRule) {
  const Grants all{.read = Level::kAllow, .edit = Level::kAllow, .command = Level::kAllow, .git = Level::kAllow,
                   .del = Level::kAllow, .network = Level::kAllow, .screen = Level::kAllow};
  EXPECT_EQ(cap_grants(all), (Grants{.read = Level::kAllow, .edit = Level::kAllow, .command = Level::kAsk,
                                     .git = Level::kAsk, .del = Level::kAsk, .network = Level::kAsk,
                                     .screen = Level::kOff}));
  // The default grants pass through unchanged, which also means that screen is off by default.
  EXPECT_EQ(cap_grants(Grants{}), Grants{});
}

TEST(ExtensionRule, RefusesWhatTheSessionCannotTake) {
  constexpr std::int64_t kStart = 1'000'000;
  constexpr std::int64_t kDay = 86'400'000;
  // The end is 83'800'000, exactly one hour before the 24-hour limit of 87'400'000. Adding 60
  // minutes therefore lands on the limit and is allowed, while the second case ends one
  // millisecond later and is refused.
  const ExtensionClock open{.started_at = kStart, .ends_at = kStart + kDay - 3'600'000, .now = kStart + 10};
  // A case that expects a refusal must pass the checks made before the one it aims at. The
  // overflow case has a deadline far in the future and a valid 5 minutes, so it gets as far as the
  // addition, where 300'000 no longer fits above max - 10.
  struct Case {
    ExtensionClock clock;
    std::uint32_t minutes;
    std::string error;  // empty: allowed
    std::int64_t end = 0;
  } cases[] = {
      {open, 60, "", kStart + kDay},
      {{.started_at = kStart, .ends_at = kStart + kDay - 3'600'000 + 1, .now = kStart}, 60,
       "a shared session can last at most 24 hours"},
      {open, 0, "invalid shared extension duration"},
      {open, 61, "invalid shared extension duration"},
      {open, 1, "", kStart + kDay - 3'600'000 + 60'000},
      {{.started_at = kStart, .ends_at = std::nullopt, .now = kStart}, 5, "no shared deadline"},
      {{.started_at = std::nullopt, .ends_at = kStart + 10, .now = kStart}, 5, "no shared start time"},
      {{.started_at = kStart, .ends_at = kStart + 10, .now = kStart + 10}, 5, "this shared session expired"},
      {{.started_at = kStart, .ends_at = std::numeric_limits<std::int64_t>::max() - 10, .now = kStart}, 5,
       "invalid shared deadline"},
  };
  for (const Case& c : cases) {
    auto end = extended_end(c.clock, c.minutes);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the next line reads the value and an error holds none.
      ASSERT_TRUE(end) << c.minutes << ": " << end.error().full();
      EXPECT_EQ(*end, c.end);
    } else {
      ASSERT_FALSE(end) << c.error;
      EXPECT_EQ(end.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace yw::share
