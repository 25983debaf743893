/*
 * Checks the proof message field by field, which payloads the computer accepts, and how the
 * limiter's permits come and go. The fixture makes fresh keys for both sides and fixed nonces,
 * then builds phone payloads that the cases alter or sign over a wrong message. The same payloads
 * also go through the frame reader, to tell stream failures from proof failures. The limiter test
 * stands apart and needs no keys.
 */
#include "p2p/proof.hpp"

#include <gtest/gtest.h>

#include "p2p/crypto.hpp"
#include "p2p/test_support.hpp"
#include "peer/tls/identity.hpp"

namespace yw::p2p::proof {
namespace {

using testing::bytes;
using testing::framed;
using testing::MemorySource;
using testing::run;

struct ProofFixture : ::testing::Test {
  peer::SecretKey phone = peer::SecretKey::generate();
  peer::SecretKey computer = peer::SecretKey::generate();
  ProofTranscript transcript{bytes(R"({"type":"connect","protocol":1,"device_name":"P","proof":true})"),
                             bytes(R"({"type":"accepted","protocol":1})"), Nonce{}};
  Nonce phone_nonce{};

  ProofFixture() {
    // The nonces differ in every byte, 0 to 31 against 0xA0 to 0xBF, so the layout test notices if
    // the two are swapped.
    for (std::size_t i = 0; i < 32; ++i) {
      transcript.computer_nonce[i] = static_cast<std::uint8_t>(i);
      phone_nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
  }
  // The phone's proof payload: its nonce and its signature over `message`.
  Bytes payload_over(const std::vector<std::uint8_t>& message) const {
    Bytes out(phone_nonce.begin(), phone_nonce.end());
    auto sig = phone.sign(message);
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
  }
  // Puts the fixture's keys in their proper places; the swapped-key case calls proof_message
  // directly instead.
  std::vector<std::uint8_t> message(const ProofTranscript& t, Role role) const {
    return proof_message(t, role, phone.public_key().bytes(), computer.public_key().bytes(), phone_nonce);
  }
  // Gives the outer message only. A failed signature therefore reads "invalid phone proof",
  // without the cause attached to it.
  std::string check(const Bytes& payload) const {
    auto got = answer(transcript, payload, phone.public_key().bytes(), computer);
    return got ? "ok" : got.error().message();
  }
};

TEST_F(ProofFixture, MessageLayout) {
  auto m = message(transcript, Role::kPhone);
  // 23 bytes of label and 165 of fields, 188 in all.
  ASSERT_EQ(m.size(), kLabel.size() + 165);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 23), "yarrowells-p2p-proof-v1");
  std::size_t at = kLabel.size();
  // The number 1 in four bytes, then the phone's role byte.
  EXPECT_EQ((Bytes(m.begin() + at, m.begin() + at + 5)), (Bytes{0, 0, 0, 1, 1}));
  at += 5;
  EXPECT_TRUE(std::equal(phone.public_key().bytes().begin(), phone.public_key().bytes().end(), m.begin() + at));
  at += 32;
  EXPECT_TRUE(std::equal(computer.public_key().bytes().begin(), computer.public_key().bytes().end(), m.begin() + at));
  at += 32;
  EXPECT_TRUE(std::equal(phone_nonce.begin(), phone_nonce.end(), m.begin() + at));
  at += 32;
  EXPECT_TRUE(std::equal(transcript.computer_nonce.begin(), transcript.computer_nonce.end(), m.begin() + at));
  at += 32;
  // The digest input is rebuilt by hand so that the test does not rely on the code it checks. One
  // length byte is enough because both texts are under 256 bytes: 62 for the hello and 32 for the
  // reply.
  Bytes digest_input = {0, 0, 0, static_cast<std::uint8_t>(transcript.hello.size())};
  digest_input.insert(digest_input.end(), transcript.hello.begin(), transcript.hello.end());
  digest_input.insert(digest_input.end(), {0, 0, 0, static_cast<std::uint8_t>(transcript.reply.size())});
  digest_input.insert(digest_input.end(), transcript.reply.begin(), transcript.reply.end());
  auto digest = sha256(digest_input);
  // The digest starts at 23 + 5 + 4 * 32 = 156 and fills the last 32 bytes.
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), m.begin() + at));
  // Only the role byte differs between the two roles.
  auto computer_side = message(transcript, Role::kComputer);
  // The role follows the label and the four-byte number, at index 27.
  EXPECT_EQ(computer_side[kLabel.size() + 4], 2);
  computer_side[kLabel.size() + 4] = 1;
  EXPECT_EQ(computer_side, m);
}

TEST_F(ProofFixture, AnswerVerifiesOnlyTheExactExchange) {
  auto good = payload_over(message(transcript, Role::kPhone));
  auto answered = answer(transcript, good, phone.public_key().bytes(), computer);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_TRUE(verify_ed25519(computer.public_key().bytes(), message(transcript, Role::kComputer), *answered));
  // The answer must fail under the phone's role, or one side's signature could stand in for the
  // other's.
  EXPECT_FALSE(verify_ed25519(computer.public_key().bytes(), message(transcript, Role::kPhone), *answered));

  // The digest covers the bytes received, not an equal JSON re-formatted.
  ProofTranscript reformatted = transcript;
  // The same JSON values with spaces added: the length and the bytes both change, so the digest
  // does too.
  reformatted.hello = bytes(R"({"type": "connect", "protocol": 1, "device_name": "P", "proof": true})");
  // Still signed by the phone's key; only the positions of the two keys in the message are
  // exchanged.
  auto swapped = proof_message(transcript, Role::kPhone, computer.public_key().bytes(), phone.public_key().bytes(),
                               phone_nonce);
  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
  };
  auto short_payload = good;
  short_payload.pop_back();
  auto long_payload = good;
  long_payload.push_back(0);
  auto flipped = good;
  // Index 40 is past the 32-byte nonce, in the first half of the signature, so the message stays
  // the same and only the signature is damaged.
  flipped[40] ^= 1;
  auto small_order_r = good;  // R = the identity point
  // Clears the whole signature, which leaves its second half, S, at zero. The identity point is
  // encoded as a 1 followed by 31 zeros, hence the single byte set next.
  std::fill(small_order_r.begin() + 32, small_order_r.end(), 0);
  small_order_r[32] = 1;
  const Case cases[] = {
      {"over re-encoded hello", payload_over(message(reformatted, Role::kPhone)), "invalid phone proof"},
      {"keys swapped", payload_over(swapped), "invalid phone proof"},
      {"role 2", payload_over(message(transcript, Role::kComputer)), "invalid phone proof"},
      {"flipped bit", flipped, "invalid phone proof"},
      {"small-order R", small_order_r, "invalid phone proof"},
      {"95 bytes", short_payload, "invalid phone proof length"},
      {"97 bytes", long_payload, "invalid phone proof length"},
      {"empty", {}, "invalid phone proof length"},
  };
  // The wanted text is compared in full, so a wrong length and a bad signature cannot be mistaken
  // for each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.payload), c.want);
  }
  // With the identity as key and as R and S = 0, [S]B = R + [h]A holds for every message: a
  // lax check would take it. Strict verification refuses the small-order points.
  const std::array<std::uint8_t, 32> identity_key = {1};
  auto forged = answer(transcript, small_order_r, identity_key, computer);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(), "invalid phone proof");
}

TEST_F(ProofFixture, ReadFromTheFirstStream) {
  auto good = payload_over(message(transcript, Role::kPhone));
  auto outcome = [&](Bytes stream) {
    MemorySource source(std::move(stream), 7);
    auto got = run(verify_and_answer(transcript, source, phone.public_key().bytes(), computer));
    return got ? std::string("ok") : got.error().message();
  };
  EXPECT_EQ(outcome(framed(good)), "ok");
  // A stream that ends before a frame begins is a missing proof; one that ends after two bytes, as
  // in the last case, is a read error.
  EXPECT_EQ(outcome({}), "no phone proof");
  // Short enough for the frame reader, so it is the proof check that refuses it.
  EXPECT_EQ(outcome(framed(Bytes(95, 0))), "invalid phone proof length");
  // The frame announces 97 bytes but carries none. The size error, rather than an early end of
  // stream, shows that the length is refused before the payload is read.
  EXPECT_EQ(outcome(framed({}, 97)), "peer sent an oversized frame (97 bytes)");
  EXPECT_EQ(outcome({0, 0}), "unexpected end of stream");
}

TEST(ProofLimiter, TwoPoolsOfThirtyTwo) {
  ProofLimiter limiter;
  std::vector<ProofLimiter::Permit> held;
  for (int i = 0; i < 32; ++i) {
    auto permit = limiter.try_acquire(true);
    ASSERT_TRUE(permit) << i;
    // Each permit has to be kept, or it would go back at the end of its round and the pool would
    // never run out.
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(limiter.try_acquire(true)) << "the 33rd paired permit";
  {
    // Lives only in this block, so the count of 31 returns to 32 once the block ends.
    auto pairing = limiter.try_acquire(false);
    EXPECT_TRUE(pairing) << "the unpaired pool is apart";
    EXPECT_EQ(limiter.available(false), 31u);
  }
  EXPECT_EQ(limiter.available(false), 32u);
  // Destroying one permit frees exactly one place, which the next acquire takes.
  held.pop_back();
  EXPECT_EQ(limiter.available(true), 1u);
  auto again = limiter.try_acquire(true);
  EXPECT_TRUE(again);
  // Moving out of the optional leaves it engaged with an emptied permit. The reset then destroys
  // that permit, and the count must stay at 0 because moved still holds the place.
  ProofLimiter::Permit moved = std::move(*again);
  again.reset();
  EXPECT_EQ(limiter.available(true), 0u) << "a moved-from permit gives nothing back";
}

}  // namespace
}  // namespace yw::p2p::proof
