/*
 * Tests the key, certificate and server-name conversions against fixed values, round trips with
 * generated keys and tables of input that must be refused. Several tests share the byte pattern
 * from counting() and its known server name, so the two have to change together. The secret-key
 * checks also look at the stored seed bytes after a wipe and after a move.
 */
#include "peer/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <numeric>

namespace yw::peer {
namespace {

std::array<std::uint8_t, 32> counting() {
  std::array<std::uint8_t, 32> b;
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

// The bytes 00 01 02 03 begin with the 5-bit groups 0, 0, 0, 16, 4, 0, hence "000g40". The last
// bit of 1f is 1, which gives the closing 'g'.
constexpr std::string_view kCountingName = "000g40o40k30e209185go38e1s8124gj2gahc5oo34d1m70t3ofg.dare.invalid";

TEST(IdentityTest, RawKeyCertificateIsPrefixAndKey) {
  auto zero = PublicKey::from_bytes(std::array<std::uint8_t, 32>{});
  ASSERT_TRUE(zero);
  auto cert = raw_public_key_cert(*zero);
  const std::array<std::uint8_t, 12> prefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), cert.begin()));
  EXPECT_TRUE(std::all_of(cert.begin() + 12, cert.end(), [](auto b) { return b == 0; }));

  auto key = SecretKey::generate();
  auto own = raw_public_key_cert(key.public_key());
  // The parser returns an optional, so an empty result would fail this comparison as well.
  EXPECT_EQ(public_key_from_cert(own), key.public_key());
  // One byte too many and one too few: the length must be exactly 44, even when the prefix and key
  // are otherwise right.
  std::vector<std::uint8_t> longer(own.begin(), own.end());
  longer.push_back(0);
  EXPECT_FALSE(public_key_from_cert(longer));
  EXPECT_FALSE(public_key_from_cert(std::span(own).first(43)));
  auto bad_prefix = own;
  bad_prefix[8] = 0x71;  // the X448 identifier
  EXPECT_FALSE(public_key_from_cert(bad_prefix));
}

TEST(IdentityTest, ServerNamesFromIds) {
  auto id = PublicKey::from_bytes(counting());
  ASSERT_TRUE(id);
  EXPECT_EQ(tls::server_name(*id), kCountingName);
  // 52 characters of label plus 13 of suffix.
  EXPECT_EQ(tls::server_name(*id).size(), 65u);
  std::array<std::uint8_t, 32> ff;
  ff.fill(0xFF);
  // All bits set give 51 groups of 31, written 'v', and a single leftover 1 that becomes 16,
  // written 'g'. These bytes are no valid key, so the overload for raw bytes is used.
  EXPECT_EQ(tls::server_name(ff), std::string(51, 'v') + "g.dare.invalid");
  EXPECT_EQ(tls::parse_server_name(kCountingName), id);
  // Random keys survive the round trip.
  for (int i = 0; i < 20; ++i) {
    auto k = SecretKey::generate().public_key();
    EXPECT_EQ(tls::parse_server_name(tls::server_name(k)), k);
  }
}

TEST(IdentityTest, ParseServerNameRefusals) {
  std::string label(kCountingName.substr(0, 52));
  std::string upper = label;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(tls::parse_server_name(upper + ".dare.invalid")) << "upper-case label";

  // y = 2 has no x on the curve.
  std::array<std::uint8_t, 32> off_curve{};
  off_curve[0] = 2;
  std::array<std::uint8_t, 32> negative_zero{};  // y = 1, x = 0 with the sign bit set
  negative_zero[0] = 1;
  negative_zero[31] = 0x80;
  struct Row {
    std::string name;
    std::string why;
  };
  // Each row breaks one rule. 51 characters carry 255 bits and fill only 31 bytes, while 53 would
  // need a 33rd. 'h' is 17, binary 10001, so its low four bits are not zero. The last two names
  // are well formed and fail only at the curve check.
  const std::vector<Row> refused = {
      {label + ".DARE.invalid", "capital second label"},
      {label + ".dare.INVALID", "capital third label"},
      {label + ".dare.invalid.com", "fourth label"},
      {"x." + label + ".dare.invalid", "label before"},
      {label.substr(0, 51) + ".dare.invalid", "51 characters"},
      {label + "0.dare.invalid", "53 characters"},
      {label.substr(0, 51) + "h.dare.invalid", "unused bits not zero"},
      {label.substr(0, 51) + "w.dare.invalid", "letter outside the alphabet"},
      {label, "no suffix"},
      {".dare.invalid", "empty label"},
      {tls::server_name(off_curve), "not a curve point"},
      {tls::server_name(negative_zero), "x = 0 with the sign bit"},
  };
  for (const auto& row : refused) {
    EXPECT_FALSE(tls::parse_server_name(row.name)) << row.why;
  }
}

TEST(IdentityTest, IdFormsAndKeys) {
  auto id = *PublicKey::from_bytes(counting());
  EXPECT_EQ(id.fmt_short(), "0001020304");
  EXPECT_EQ(id.to_string(), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  std::array<std::uint8_t, 32> seed;
  seed.fill(7);
  auto a = SecretKey::from_seed(seed);
  // Keys from one seed must agree, while two generated keys must differ.
  EXPECT_EQ(SecretKey::from_seed(seed).public_key(), a.public_key());
  EXPECT_NE(SecretKey::generate().public_key(), SecretKey::generate().public_key());
  EXPECT_EQ(a.debug(), "SecretKey(..)");
  EXPECT_TRUE(is_decodable_point(a.public_key().bytes()));

  std::string_view msg = "handshake";
  auto sig = a.sign(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  // libsodium's own verifier checks the signature, so sign is not tested against itself; 0 means
  // it is valid.
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                        a.public_key().bytes().data()),
            0);

  // A replaced key is zeroed before it goes.
  SecretKey b = SecretKey::generate();
  // wipe() is called directly because the bytes of a destroyed key could not be read.
  b.wipe();
  EXPECT_TRUE(std::all_of(b.seed().begin(), b.seed().end(), [](auto x) { return x == 0; }));
  SecretKey moved_from = SecretKey::from_seed(seed);
  SecretKey target = std::move(moved_from);
  EXPECT_EQ(target.public_key(), a.public_key());
  // Reading the source after the move is intended: the move constructor must leave its seed
  // zeroed.
  EXPECT_TRUE(std::all_of(moved_from.seed().begin(), moved_from.seed().end(), [](auto x) { return x == 0; }));
}

TEST(IdentityTest, SessionStoreServersRoundUp) {
  struct Row {
    std::size_t tickets, servers;
  };
  // 8 and 9 sit on either side of a rounding step. For SIZE_MAX, adding 7 would wrap to 6 and give
  // 0, so that row holds the cap in place.
  for (auto [tickets, servers] : std::vector<Row>{{256, 32}, {8, 1}, {9, 2}, {0, 0}, {1, 1},
                                                  {SIZE_MAX, SIZE_MAX / 8}}) {
    EXPECT_EQ(tls::session_store_servers(tickets), servers) << tickets;
  }
}

}  // namespace
}  // namespace yw::peer
