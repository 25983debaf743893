/*
 * Checks probes at three levels: the body codec alone, whole packets sealed between generated
 * keys, and the replay window. The refusal tests start from a valid sample and damage it in one
 * known way, so a failure points at one rule. The last test does the same with seeded random
 * mutations. Tests that seal or open packets initialise libsodium first.
 */
#include "peer/paths/probe.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/test_mutator.hpp"

namespace yw::peer::probe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The last two fields do not travel in a probe, so they are zero for the comparison with an
// address read back.
netmon::SocketAddr addr(const char* ip, std::uint16_t port) { return {*netmon::IpAddr::parse(ip), port, 0, 0}; }

// The largest body there is: an IPv6 address seen and eight IPv6 candidates, 189 bytes in all.
// Other tests rely on its size and on an address being present.
Body full_pong() {
  Body b;
  b.kind = Kind::kPong;
  b.tx = random_tx();
  b.rtt_us = 12'345;
  b.seen_from = addr("2001:db8::7", 4433);
  for (int i = 0; i < 8; ++i) b.candidates.push_back(addr("2001:db8::1", static_cast<std::uint16_t>(1000 + i)));
  return b;
}

TEST(Probe, SealedBothWaysAndReadBackExactly) {
  ASSERT_GE(sodium_init(), 0);
  auto a = SecretKey::generate(), b = SecretKey::generate();
  Sealer from_a(a), from_b(b);
  Body ping;
  ping.tx = random_tx();
  // An IPv4 candidate covers the short address form; the pong below covers the IPv6 one.
  ping.candidates = {addr("192.0.2.1", 7)};
  for (auto* body : {&ping}) {
    auto packet = from_a.seal(b.public_key(), *body);
    ASSERT_TRUE(packet.has_value());
    EXPECT_TRUE(looks_like_probe(*packet));
    EXPECT_EQ(sender_of(*packet), a.public_key());
    auto opened = from_b.open(*packet);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->first, a.public_key());
    EXPECT_EQ(opened->second, *body);
  }
  auto pong = full_pong();
  auto back = from_b.seal(a.public_key(), pong);
  ASSERT_TRUE(back.has_value());
  // 57 bytes of header, 16 of tag and 189 of body make 262.
  EXPECT_EQ(back->size(), kMaxPacketLen) << "a pong with eight IPv6 candidates is the largest probe";
  auto opened = from_a.open(*back);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->second, pong);
  // Only the two endpoints can open it: a third key cannot, nor can the sender itself.
  Sealer third(SecretKey::generate());
  // The header names b, so the third key agrees with b on a different shared key and the tag does
  // not match.
  EXPECT_FALSE(third.open(*back).has_value());
  EXPECT_EQ(from_b.open(*back).error(), "a probe from ourselves");
}

TEST(Probe, NoQuicPacketWithItsFixedBitLooksLikeAProbe) {
  // Long headers set the top bit, short headers the fixed bit: both top bits of a probe are
  // clear. (A packet whose fixed bit ngtcp2 greased away can start so; the path layer hands what
  // does not open as a probe on to QUIC.)
  for (int first = 0; first < 256; ++first) {
    Bytes d{static_cast<std::uint8_t>(first), 0, 0};
    // The probe's first byte, 0x1d, is 0001 1101 in binary, so both masks give zero for it.
    bool quic_v1 = (first & 0x80) != 0 || (first & 0x40) != 0;
    if (quic_v1) {
      EXPECT_FALSE(looks_like_probe(d)) << first;
    }
  }
  EXPECT_FALSE(looks_like_probe(Bytes{}));
  EXPECT_FALSE(looks_like_probe(Bytes{'Y', 'W', 'Q', 'D'})) << "address discovery answers stay the discovery's";
}

TEST(Probe, ForgedOrDamagedPacketsAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  auto a = SecretKey::generate(), b = SecretKey::generate(), mallory = SecretKey::generate();
  Sealer from_a(a), to_b(b), from_mallory(mallory);
  // Sealed once; each case below damages its own copy, so the changes do not add up.
  auto packet = *from_a.seal(b.public_key(), full_pong());
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  // The header ends at byte 57, the tag at 73. So `kHeaderLen + kMacLen + 3` is ciphertext,
  // `kHeaderLen` is the first tag byte, and byte 40 lies inside the nonce.
  std::vector<Case> cases = {
      {"a flipped body byte", [](Bytes& p) { p[kHeaderLen + kMacLen + 3] ^= 1; }},
      {"a flipped tag byte", [](Bytes& p) { p[kHeaderLen] ^= 0x80; }},
      {"a flipped nonce byte", [](Bytes& p) { p[40] ^= 1; }},
      {"another sender named", [&](Bytes& p) {
         // `open` then looks up Mallory's shared key and the tag fails, while `open_from` stops
         // earlier because the header no longer names a.
         auto other = mallory.public_key().bytes();
         std::copy(other.begin(), other.end(), p.begin() + 1);
       }},
      {"cut short", [](Bytes& p) { p.resize(p.size() - 1); }},
      {"a byte appended", [](Bytes& p) { p.push_back(0); }},
      {"only the header", [](Bytes& p) { p.resize(kHeaderLen); }},
      {"not a probe's first byte", [](Bytes& p) { p[0] = 0x40; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = packet;
    c.change(damaged);
    auto opened = to_b.open(damaged);
    EXPECT_FALSE(opened.has_value());
    EXPECT_FALSE(to_b.open_from(a.public_key(), damaged).has_value());
  }
  // Mallory seals to b with her own key: it opens, as from Mallory, never as from a.
  auto forged = *from_mallory.seal(b.public_key(), full_pong());
  auto opened = to_b.open(forged);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->first, mallory.public_key());
  // With the sender already read: only the one the header names.
  EXPECT_EQ(to_b.open_from(a.public_key(), packet).value(), to_b.open(packet)->second);
  EXPECT_EQ(to_b.open_from(mallory.public_key(), forged).value(), opened->second);
  // Both packets are genuine, but each is paired with the other's sender, so the header comparison
  // refuses them before any decryption.
  EXPECT_FALSE(to_b.open_from(a.public_key(), forged).has_value());
  EXPECT_FALSE(to_b.open_from(mallory.public_key(), packet).has_value());
}

TEST(Probe, MalformedBodiesAreRefused) {
  auto good = encode_body(full_pong());
  ASSERT_TRUE(decode_body(good).has_value());
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  };
  Bytes unknown_kind = good;
  // Kinds 1 and 2 exist, so 3 is the first value past the range.
  unknown_kind[0] = 3;
  Bytes bad_family = good;
  // Offset 17 follows the kind, the 12-byte id and the 4-byte round trip: it is the family of the
  // address seen.
  bad_family[17] = 5;
  // A default body ends with its candidate count, so `back()` is that count and appended bytes are
  // read as candidates.
  Bytes nine = encode_body(Body{});
  nine.back() = 9;
  Bytes trailing = encode_body(Body{});
  trailing.push_back(0);
  Bytes short_candidate = encode_body(Body{});
  short_candidate.back() = 1;
  // Family 4 with three of its four address bytes: the count and the family are accepted, and the
  // error comes from the address itself.
  short_candidate.insert(short_candidate.end(), {4, 192, 0, 2});
  std::vector<Case> cases = {
      {"empty", {}, "empty body"},
      {"unknown kind", unknown_kind, "unknown kind 3"},
      {"unknown family", bad_family, "unknown address family 5"},
      {"nine candidates", nine, "too many candidates: 9"},
      {"trailing bytes", trailing, "trailing bytes"},
      {"a candidate cut short", short_candidate, "truncated address"},
      {"a transaction id cut short", Bytes{1, 0, 0}, "truncated transaction id"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_body(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // More than eight candidates are cut when written, never sent.
  Body many;
  for (int i = 0; i < 12; ++i) many.candidates.push_back(addr("192.0.2.1", static_cast<std::uint16_t>(i + 1)));
  // The decoder refuses a count above eight, so reading this back shows that the count byte was
  // cut along with the list.
  auto cut = decode_body(encode_body(many));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->candidates.size(), kMaxCandidates);
}

TEST(Probe, TheReplayWindowRefusesARepeatUntilItHasMovedOn) {
  ReplayWindow window;
  auto first = random_tx();
  EXPECT_TRUE(window.accept(first));
  EXPECT_FALSE(window.accept(first));
  // With `first` this makes 256 ids, a full window with nothing dropped yet. The next new id is
  // the 257th and pushes `first` out, since its refused repeats did not renew it.
  for (std::size_t i = 0; i < ReplayWindow::kSize - 1; ++i) ASSERT_TRUE(window.accept(random_tx()));
  EXPECT_FALSE(window.accept(first)) << "still within the latest 256";
  EXPECT_TRUE(window.accept(random_tx()));
  EXPECT_TRUE(window.accept(first)) << "pushed out by 256 newer ones";
}

// Deterministic mutation runs over the reader: a probe comes from anyone on the network.
TEST(FuzzReaders, Probe) {
  ASSERT_GE(sodium_init(), 0);
  auto a = SecretKey::generate(), b = SecretKey::generate();
  Sealer from_a(a), to_b(b);
  Body ping;
  ping.tx = random_tx();
  // The largest body, a ping with only an id, and an all-default body give the mutator both long
  // and short inputs.
  const std::vector<Bytes> bodies = {encode_body(full_pong()), encode_body(ping), encode_body(Body{})};
  std::vector<Bytes> packets;
  for (auto& body : bodies) packets.push_back(*from_a.seal(b.public_key(), *decode_body(body)));
  // A fixed seed repeats the same mutations on every run, so a failure can be reproduced.
  yw::testing::Mutator mutator(0x7072'6f62'6500'0001);
  std::size_t decoded = 0, opened = 0;
  for (std::size_t i = 0; i < yw::testing::fuzz_iterations(); ++i) {
    // Deep: a damaged body, sealed again, so the reader gets past the authentication.
    Bytes damaged = mutator.mutate(bodies[i % bodies.size()], bodies);
    if (auto body = decode_body(damaged)) {
      ++decoded;
      EXPECT_LE(body->candidates.size(), kMaxCandidates);
      // Holds because the decoder refuses what the encoder would write differently, such as
      // trailing bytes or too many candidates.
      EXPECT_EQ(encode_body(*body), damaged) << "a body is read back only when it is exactly what it says";
    } else {
      ASSERT_FALSE(body.error().empty());
    }
    // Shallow: the packet as it comes, whose tag rarely survives.
    Bytes packet = mutator.mutate(packets[i % packets.size()], packets);
    if (auto got = to_b.open(packet)) {
      ++opened;
    } else {
      ASSERT_FALSE(got.error().empty());
    }
  }
  EXPECT_GT(decoded, 0u) << "the mutations should leave some bodies readable";
  // A mutated packet may still open, so the test asks only that not all of them do.
  EXPECT_LT(opened, yw::testing::fuzz_iterations());
}

}  // namespace
}  // namespace yw::peer::probe
