/*
 * Tests the approval flow from the message bytes up to racing requests. The message tests pin the
 * byte layout and the JSON text that gets hashed, since a signer elsewhere has to produce the same
 * bytes. The fixture joins a PendingApprovals on a hand-moved clock with a test key, and its tests
 * go through the same steps: challenge for a nonce, sign, then check. The last test calls
 * verify_p256 directly.
 */
#include "p2p/approval.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/encoding.hpp"
#include "p2p/crypto.hpp"
#include "p2p/p256_test_key.hpp"

namespace yw::p2p {
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the test but still returns a default value, so the caller can
// run on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Text that does not decode to exactly 32 bytes gives all zeros, and a signature over that message
// then fails in verify instead of here.
std::array<std::uint8_t, 32> nonce_bytes(const std::string& b64) {
  auto decoded = encoding::base64_decode(b64);
  std::array<std::uint8_t, 32> out{};
  if (decoded && decoded->size() == 32) std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

TEST(ApprovalMessage, LayoutOfAgentsCreate) {
  std::array<std::uint8_t, 32> nonce;
  nonce.fill(0x5A);
  const json::Value params = parsed(R"({"spec":{"mode":"full","cwd":"/w"}})");
  auto m = approval::approval_message("agents.create", params, nonce);
  // 29 bytes of label, 8 of length, 13 of method name, 32 of digest and 32 of nonce make 114,
  // which also gives the offsets 37, 50 and 82 below.
  ASSERT_EQ(m.size(), 114u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 29), "yarrowells-device-approval-v1");
  EXPECT_EQ((std::vector<std::uint8_t>(m.begin() + 29, m.begin() + 37)), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x0D}));
  EXPECT_EQ(std::string(m.begin() + 37, m.begin() + 50), "agents.create");
  // The parameters were parsed with "mode" first; the expected digest is taken over the text with
  // "cwd" first.
  const auto digest = sha256(encoding::bytes_of(std::string_view(R"({"spec":{"cwd":"/w","mode":"full"}})")));
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), m.begin() + 50));
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), m.begin() + 82));

  // Key order and spacing as sent change nothing: the value is written again, sorted.
  auto a = approval::approval_message("m", parsed(R"({"b":1,"a":2})"), nonce);
  EXPECT_EQ(a, approval::approval_message("m", parsed(R"({"a":2,"b":1})"), nonce));
  EXPECT_EQ(a, approval::approval_message("m", parsed(R"({"a":2, "b":1})"), nonce));
  // The number 1 and the string "1" are different parameters, so the digest must tell them apart.
  EXPECT_NE(a, approval::approval_message("m", parsed(R"({"a":2,"b":"1"})"), nonce));
  EXPECT_NE(a, approval::approval_message("n", parsed(R"({"a":2,"b":1})"), nonce));
}

// The text a phone must hash for each kind of value it sends: the reader's value written
// again compactly. Each text reads back to the same value, so the digest a phone computes
// from the written form is the one the computer computes.
TEST(ApprovalMessage, ParameterTextsThePhoneMustReproduce) {
  struct Case {
    std::string_view sent, written;
  };
  // Whole numbers stay whole while they fit 64 bits: 18446744073709551615 is written back digit
  // for digit, and one more turns into the floating-point 1.8446744073709552e19. A number sent
  // with a point or an exponent stays floating-point, so 1e2 becomes 100.0 and not 100.
  const Case cases[] = {
      {R"({"x":1})", R"({"x":1})"},
      {R"({"x":-1})", R"({"x":-1})"},
      {R"({"x":1.0})", R"({"x":1.0})"},
      {R"({"x":1.50})", R"({"x":1.5})"},
      {R"({"x":1e2})", R"({"x":100.0})"},
      {R"({"x":1E+2})", R"({"x":100.0})"},
      {R"({"x":0.1})", R"({"x":0.1})"},
      {R"({"x":-0.0})", R"({"x":-0.0})"},
      {R"({"x":0.30000000000000004})", R"({"x":0.30000000000000004})"},
      {R"({"x":1e15})", R"({"x":1000000000000000.0})"},
      {R"({"x":1e16})", R"({"x":1e16})"},
      {R"({"x":0.00001})", R"({"x":0.00001})"},
      {R"({"x":1.5e-7})", R"({"x":1.5e-7})"},
      {R"({"x":18446744073709551615})", R"({"x":18446744073709551615})"},
      {R"({"x":18446744073709551616})", R"({"x":1.8446744073709552e19})"},
      {R"({"x":-9223372036854775808})", R"({"x":-9223372036854775808})"},
      {R"({"x":"\u00e9\/\u001f\t"})", "{\"x\":\"\xC3\xA9/\\u001f\\t\"}"},
      {R"({"b":[{"d":null,"c":true}],"a":{}})", R"({"a":{},"b":[{"c":true,"d":null}]})"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const json::Value value = parsed(c.sent);
    const std::string written = json::to_text(value);
    EXPECT_EQ(written, c.written);
    auto again = json::parse(written);
    // Stops the test here, because the next lines dereference the result.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, value);
    // Writing must settle after one round: parsing the written text and writing it again gives the
    // same bytes.
    EXPECT_EQ(json::to_text(*again), written);
  }
}

// Time stands still unless a test adds to `now`; the lambda reads the member at each call, so a
// change counts at once for entries already handed out.
struct ApprovalFixture : ::testing::Test {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  PendingApprovals pending{[this] { return now; }};
  testing::P256TestKey phone_key;
  const std::string device = std::string(64, 'a');
  const json::Value params = parsed(R"({"command":"make","cwd":"/w"})");

  // `method` and `over` change only what is signed. check verifies against the fixture's params,
  // so passing `over` makes a proof for a different request.
  protocol::ApprovalProof sign(const std::string& nonce, std::string_view method = "trust.add",
                               const json::Value* over = nullptr) {
    auto sig = phone_key.sign(approval::approval_message(method, over ? *over : params, nonce_bytes(nonce)));
    return protocol::ApprovalProof{nonce, encoding::base64_encode(sig)};
  }
  // Folds the result into one string, "ok" or the error's message, so a test can compare the exact
  // refusal. An empty `who` stands for the fixture's device.
  std::string check(const std::optional<protocol::ApprovalProof>& proof, std::string_view who = {},
                    std::string_view method = "trust.add") {
    auto got = approval::verify(pending, who.empty() ? device : who, phone_key.public_base64(), method, params, proof);
    return got ? "ok" : got.error().message();
  }
  std::string challenge(std::string_view who = {}) {
    auto nonce = approval::create_pending(pending, who.empty() ? device : who);
    EXPECT_TRUE(nonce);
    return nonce ? *nonce : std::string();
  }
};

TEST_F(ApprovalFixture, NoncesAreBoundedSingleUseAndExpire) {
  const std::string first = challenge();
  // 32 bytes in padded base64: 11 groups of 4 characters.
  EXPECT_EQ(first.size(), 44u);
  // Fifteen more after the first fill the device's sixteen places.
  for (int i = 1; i < 16; ++i) challenge();
  auto seventeenth = approval::create_pending(pending, device);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().message(), "too many pending approvals");
  EXPECT_TRUE(approval::create_pending(pending, std::string(64, 'b'))) << "other devices have their own sixteen";
  // Exactly the lifetime: expiry is now equal to the clock, which already counts as expired.
  now += 60s;
  EXPECT_TRUE(approval::create_pending(pending, device)) << "the sweep frees expired places";

  const std::string fresh = challenge();
  auto proof = sign(fresh);
  // The entry is looked up under the asking device, so this failed attempt does not use up the
  // nonce and the next line still passes.
  EXPECT_EQ(check(proof, std::string(64, 'b')), "approval expired or already used") << "another device's nonce";
  EXPECT_EQ(check(proof), "ok");
  EXPECT_EQ(check(proof), "approval expired or already used");

  const std::string late = challenge();
  now += 61s;
  // No challenge came in between to sweep the table, so take still finds the entry and can report
  // the expiry. It erases it as well, hence the other message on the second try.
  EXPECT_EQ(check(sign(late)), "approval expired");
  EXPECT_EQ(check(sign(late)), "approval expired or already used");

  const std::string swept = challenge();
  now += 60s;
  challenge(std::string(64, 'c'));  // any device's challenge sweeps the table
  EXPECT_EQ(check(sign(swept)), "approval expired or already used");
}

TEST_F(ApprovalFixture, RefusalsInTheirOrder) {
  const std::string nonce = challenge();
  auto good = sign(nonce);
  auto with = [&](std::string n, std::string s) { return protocol::ApprovalProof{std::move(n), std::move(s)}; };
  std::array<std::uint8_t, 31> short_nonce{};
  // A signature over the right message, wrong only in its encoding: the ASN.1 form wraps the two
  // numbers in tags and lengths and does not come to 64 bytes.
  const std::string der = encoding::base64_encode(phone_key.sign_der(approval::approval_message("trust.add", params, nonce_bytes(nonce))));
  struct Case {
    std::string name;
    std::optional<protocol::ApprovalProof> proof;
    std::string want;
  };
  // Each proof has a single fault, listed in the order verify checks them. None reaches take, so
  // `nonce` is still pending after the loop.
  const Case cases[] = {
      {"no proof", std::nullopt, "device approval required"},
      {"nonce not base64", with("!!", good.sig), "invalid base64 in approval nonce"},
      {"nonce of 31 bytes", with(encoding::base64_encode(short_nonce), good.sig), "approval nonce must be 32 bytes"},
      {"signature not base64", with(nonce, "***"), "invalid base64 in approval signature"},
      {"ASN.1 signature", with(nonce, der), "approval signature must be 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.proof), c.want);
  }
  // The proof is good here and only the stored key is broken; the key is decoded last, just before
  // the nonce is taken.
  auto key_error = [&](std::string key) {
    auto got = approval::verify(pending, device, key, "trust.add", params, good);
    return got ? std::string("ok") : got.error().message();
  };
  EXPECT_EQ(key_error("not base64"), "invalid base64 in approval key");
  EXPECT_EQ(key_error(encoding::base64_encode(std::array<std::uint8_t, 64>{})), "approval key must be 65 bytes");
  // Decoding failures come before the look-up: the nonce is still there, white space around
  // the texts is allowed.
  EXPECT_EQ(check(with(" " + nonce + "\n", good.sig)), "ok");

  // Each mismatch below needs its own challenge, because a signature that fails has already used
  // up its nonce.
  const std::string other = challenge();
  EXPECT_EQ(check(sign(other, "trust.remove")), "approval does not match this request");
  const std::string again = challenge();
  const json::Value changed = parsed(R"({"command":"make install","cwd":"/w"})");
  EXPECT_EQ(check(sign(again, "trust.add", &changed)), "approval does not match this request");
  // A key that is no point of the curve verifies nothing.
  const std::string off_curve = challenge();
  std::array<std::uint8_t, 65> bogus = phone_key.point();
  // The point is a form byte, 32 bytes of x and 32 of y, so index 64 holds the lowest bits of y.
  bogus[64] ^= 1;
  auto got = approval::verify(pending, device, encoding::base64_encode(bogus), "trust.add", params, sign(off_curve));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "approval does not match this request");
}

// Eight threads send the same proof. take finds and erases the entry under one lock, so one thread
// gets the nonce and the other seven are refused before any signature check.
TEST_F(ApprovalFixture, OneProofPassesOnceUnderRacingRequests) {
  auto proof = sign(challenge());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (approval::verify(pending, device, phone_key.public_base64(), "trust.add", params, proof)) ++passed;
    });
  // All threads must have ended before the count is read, and before the locals they hold by
  // reference go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
}

TEST(VerifyP256, FixedSignatureForm) {
  testing::P256TestKey key;
  const std::string message = "m";
  auto sig = key.sign(encoding::bytes_of(message));
  EXPECT_TRUE(verify_p256(key.point(), encoding::bytes_of(message), sig));
  EXPECT_FALSE(verify_p256(key.point(), encoding::bytes_of(std::string_view("n")), sig));
  // Both halves of an ECDSA signature must be at least 1, so all zeros can match no message.
  std::array<std::uint8_t, 64> zero{};
  EXPECT_FALSE(verify_p256(key.point(), encoding::bytes_of(message), zero));
  auto compressed = key.point();
  // 2 marks a compressed point, which is 33 bytes long, so it does not fit these 65 bytes even
  // though the coordinates are unchanged.
  compressed[0] = 2;
  EXPECT_FALSE(verify_p256(compressed, encoding::bytes_of(message), sig));
}

}  // namespace
}  // namespace yw::p2p
