// The handshake's byte values against the Python implementation of the same layouts.
#include "share/sas.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "share/test_support.hpp"

namespace yw::share {
namespace {

using testing::filled;
using testing::hex;
using testing::key_from;
using testing::python;

struct Digits {
  std::string digits;
};
struct DigestAnswer {
  std::string digest;
};
struct SigAnswer {
  std::string sig;
};

}  // namespace
}  // namespace yw::share

// A specialization of Describe has to stand in a namespace that encloses yw::json, so the unnamed
// namespace is closed above and opened again below. The text "digits" is the key looked up in the
// Python answer.
template <> struct yw::json::Describe<yw::share::Digits> {
  static constexpr std::string_view name = "Digits";
  static constexpr auto fields = std::tuple{field("digits", &yw::share::Digits::digits)};
};
template <> struct yw::json::Describe<yw::share::DigestAnswer> {
  static constexpr std::string_view name = "DigestAnswer";
  static constexpr auto fields = std::tuple{field("digest", &yw::share::DigestAnswer::digest)};
};
template <> struct yw::json::Describe<yw::share::SigAnswer> {
  static constexpr std::string_view name = "SigAnswer";
  static constexpr auto fields = std::tuple{field("sig", &yw::share::SigAnswer::sig)};
};

namespace yw::share {
namespace {

// filled(n) steps by 7 from n, so these six values differ from one another at every byte position
// and a mix-up of two fields shows. The session id is only a view, so the string behind it must
// outlive the result.
SasInputs inputs(std::string_view session_id) {
  return SasInputs{.session_id = session_id,
                   .host_key = filled(1),
                   .guest_key = filled(2),
                   .host_session_key = filled(3),
                   .guest_session_key = filled(4),
                   .host_nonce = filled(5),
                   .guest_nonce = filled(6)};
}

std::string sas_request(const SasInputs& in) {
  // Doubled braces are fmt's escape for one literal brace. The session id goes in without JSON
  // escaping, so test ids must hold no quote or backslash.
  return fmt::format(
      R"({{"op":"sas","session_id":"{}","host_key":"{}","guest_key":"{}","host_session_key":"{}",)"
      R"("guest_session_key":"{}","host_nonce":"{}","guest_nonce":"{}"}})",
      in.session_id, hex(in.host_key), hex(in.guest_key), hex(in.host_session_key), hex(in.guest_session_key),
      hex(in.host_nonce), hex(in.guest_nonce));
}

TEST(VerificationNumber, MatchesTheSecondImplementationAndKeepsLeadingZeros) {
  // Some ids give a number below 10^11, which must keep its leading zero.
  bool saw_leading_zero = false;
  // The loop stops at the first number that starts with 0, because only that one is sent to Python
  // and each such call starts a process.
  for (int i = 0; i < 40 && !saw_leading_zero; ++i) {
    const std::string id = "session-" + std::to_string(i);
    const std::string digits = sas_number(inputs(id));
    // Stops the test before digits[0] is read from a text of the wrong length.
    ASSERT_EQ(digits.size(), 12u);
    if (digits[0] == '0') {
      saw_leading_zero = true;
      EXPECT_EQ(digits, python<Digits>(sas_request(inputs(id))).digits) << id;
    }
  }
  // Without this check, 40 ids that gave no leading zero would pass with the padding never
  // compared.
  EXPECT_TRUE(saw_leading_zero);
  EXPECT_EQ(sas_number(inputs("b0c7")), python<Digits>(sas_request(inputs("b0c7"))).digits);
  EXPECT_EQ(group_digits("000001234567"), "0000 0123 4567");
}

TEST(VerificationNumber, EveryInputChangesIt) {
  const std::string base = sas_number(inputs("s-1"));
  EXPECT_NE(sas_number(inputs("s-2")), base);
  // Walks the six 32-byte members through member pointers and flips the lowest bit of the last
  // byte, so a layout that dropped a member or cut off its end would be caught. For host_key that
  // byte is 1 + 31 * 7 = 218, which becomes 219.
  for (Bytes32 SasInputs::*member : {&SasInputs::host_key, &SasInputs::guest_key, &SasInputs::host_session_key,
                                     &SasInputs::guest_session_key, &SasInputs::host_nonce, &SasInputs::guest_nonce}) {
    SasInputs changed = inputs("s-1");
    (changed.*member)[31] ^= 1;
    EXPECT_NE(sas_number(changed), base);
  }
  // The host's and the guest's values do not stand in for each other.
  SasInputs swapped = inputs("s-1");
  std::swap(swapped.host_nonce, swapped.guest_nonce);
  EXPECT_NE(sas_number(swapped), base);
}

TEST(Commitment, OpensOnlyForItsNonceInEitherCase) {
  const Bytes32 nonce = filled(9);
  const std::string commit = commitment(nonce);
  std::string upper = commit;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(opens_commitment(commit, nonce));
  EXPECT_TRUE(opens_commitment(upper, nonce));
  EXPECT_FALSE(opens_commitment(commit, filled(10)));
  // Dropping two digits leaves 62, a well-formed text of 31 bytes, so the length alone must refuse
  // it.
  EXPECT_FALSE(opens_commitment(commit.substr(2), nonce));
  // Here the length is right again at 64 and only the characters are wrong.
  EXPECT_FALSE(opens_commitment("zz" + commit.substr(2), nonce));
}

TEST(SessionKeyCertificate, MatchesTheSecondImplementationAndBindsBothKeys) {
  const peer::SecretKey computer = key_from(20);
  const Bytes32 session_key = key_from(21).public_key().bytes();
  const std::string cert = sign_session_key(computer, session_key);
  // Comparing the texts for equality works only because signing the same key twice gives the same
  // bytes.
  EXPECT_EQ(cert, python<SigAnswer>(fmt::format(R"({{"op":"certificate","computer_seed":"{}","session_key":"{}"}})",
                                                hex(filled(20)), hex(session_key)))
                      .sig);
  EXPECT_TRUE(verify_session_key(computer.public_key().bytes(), session_key, cert));
  // The next two lines swap one key at a time, so a certificate that covered just one of them
  // would fail here.
  EXPECT_FALSE(verify_session_key(computer.public_key().bytes(), key_from(22).public_key().bytes(), cert));
  EXPECT_FALSE(verify_session_key(key_from(23).public_key().bytes(), session_key, cert));
  // 126 digits are 63 bytes, one short of a signature.
  EXPECT_FALSE(verify_session_key(computer.public_key().bytes(), session_key, cert.substr(0, 126)));
}

TEST(ResumeDigest, MatchesTheSecondImplementationForBothSides) {
  for (std::uint8_t side : {std::uint8_t{0}, std::uint8_t{1}}) {
    // The time needs more than 32 bits, so a digest that cut it to 32 would not match. The request
    // below repeats the number as plain text, and both must change together.
    const Bytes32 mine = resume_digest("0f3c-session", 1'766'000'000'123, side);
    EXPECT_EQ(hex(mine), python<DigestAnswer>(fmt::format(
                             R"({{"op":"resume","session_id":"0f3c-session","at":1766000000123,"side":{}}})", side))
                             .digest);
  }
  EXPECT_NE(resume_digest("s", 5, 0), resume_digest("s", 5, 1));
}

TEST(HexTexts, ReadEitherCaseAndExactLengthsOnly) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  // The refused texts have 63, 66, 62, 64 and 0 characters. The one with 64 fails only for its
  // letter g.
  struct Case {
    std::string text;
    bool decodes;
  } cases[] = {
      {lower, true}, {upper, true}, {lower.substr(1), false}, {lower + "aa", false},
      {lower.substr(2), false}, {"g" + lower.substr(1), false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hex32(c.text).has_value(), c.decodes) << c.text;
  EXPECT_TRUE(hex64(std::string(128, 'F')).has_value());
  EXPECT_FALSE(hex64(std::string(127, 'f')).has_value());
  // Upper-case input comes back in lower case, so the encoded form of given bytes is unique.
  EXPECT_EQ(encode_hex(*hex32(upper)), lower);
}

}  // namespace
}  // namespace yw::share
