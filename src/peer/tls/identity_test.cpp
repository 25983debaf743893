#include "peer/tls/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <numeric>
#include <random>

namespace yw::peer {
namespace {

std::array<std::uint8_t, 32> counting() {
  std::array<std::uint8_t, 32> b;
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

// The decoding rule worked out the long way: x^2 = u / v by inversion, then Euler's criterion.
bool decodable_the_long_way(std::array<std::uint8_t, 32> le) {
  std::array<std::uint8_t, 32> be;
  std::reverse_copy(le.begin(), le.end(), be.begin());
  bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *y = BN_bin2bn(be.data(), 32, nullptr), *d = BN_new(), *t = BN_new(), *u = BN_new(),
         *v = BN_new(), *e = BN_new(), *one = BN_new();
  BN_one(one);
  BN_set_word(p, 1);
  BN_lshift(p, p, 255);
  BN_sub_word(p, 19);
  bool out;
  if (BN_cmp(y, p) >= 0) {
    out = false;
  } else {
    BN_set_word(d, 121666);
    BN_mod_inverse(d, d, p, ctx);
    BN_mul_word(d, 121665);
    BN_mod_sub(d, p, d, p, ctx);
    BN_mod_sqr(t, y, p, ctx);
    BN_mod_sub(u, t, one, p, ctx);
    BN_mod_mul(v, d, t, p, ctx);
    BN_mod_add(v, v, one, p, ctx);
    if (BN_is_zero(u)) {
      out = !sign;
    } else {
      BN_mod_inverse(v, v, p, ctx);
      BN_mod_mul(t, u, v, p, ctx);
      BN_copy(e, p);
      BN_sub_word(e, 1);
      BN_rshift1(e, e);
      BN_mod_exp(t, t, e, p, ctx);
      out = BN_is_one(t);
    }
  }
  for (BIGNUM* b : {p, y, d, t, u, v, e, one}) BN_free(b);
  BN_CTX_free(ctx);
  return out;
}

TEST(IdentityTest, PointDecodingAgreesWithTheLongWay) {
  std::vector<std::array<std::uint8_t, 32>> cases;
  std::array<std::uint8_t, 32> b{};
  b[0] = 1;  // y = 1: x = 0
  cases.push_back(b);
  b[31] = 0x80;  // x = 0 with the sign bit set
  cases.push_back(b);
  b.fill(0xff);  // y >= p
  b[31] = 0x7f;
  cases.push_back(b);
  b[0] = 0xec;  // y = p - 1
  cases.push_back(b);
  b[0] = 0xed;  // y = p: not canonical
  cases.push_back(b);
  b[0] = 0xeb;  // y = p - 2
  cases.push_back(b);
  b[31] = 0xff;  // y = p - 2 with the sign bit
  cases.push_back(b);
  b.fill(0);
  b[0] = 2;  // small y, both signs
  cases.push_back(b);
  b[31] = 0x80;
  cases.push_back(b);
  std::mt19937 r(7);
  for (int i = 0; i < 400; ++i) {
    for (auto& x : b) x = static_cast<std::uint8_t>(r());
    cases.push_back(b);
  }
  // Seven-byte runs of all ones or all zeros in every mix, under 2^255.
  for (int i = 0; i < 32; ++i) {
    b.fill(0);
    for (int j = 0; j < 32; ++j)
      if ((i >> (j / 7)) & 1) b[j] = 0xff;
    b[31] &= 0x7f;
    cases.push_back(b);
  }
  // Public keys of real signing keys all decode.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 50; ++i) {
    std::array<std::uint8_t, 32> pk;
    std::array<std::uint8_t, 64> sk;
    crypto_sign_keypair(pk.data(), sk.data());
    EXPECT_TRUE(is_decodable_point(pk));
  }
  for (int i = 0; i < 1600; ++i) {
    for (auto& x : b) x = static_cast<std::uint8_t>(r());
    cases.push_back(b);
  }
  int yes = 0;
  for (auto& c : cases) {
    bool got = is_decodable_point(c);
    EXPECT_EQ(got, decodable_the_long_way(c));
    yes += got ? 1 : 0;
  }
  // About half of all encodings are points; both answers occur.
  EXPECT_GT(yes, 800);
  EXPECT_LT(yes, 1300);
}

constexpr std::string_view kCountingName = "000g40o40k30e209185go38e1s8124gj2gahc5oo34d1m70t3ofg.dare.invalid";

TEST(IdentityTest, RawKeyCertificateIsPrefixAndKey) {
  auto cert = raw_public_key_cert(std::array<std::uint8_t, 32>{});
  const std::array<std::uint8_t, 12> prefix = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), cert.begin()));
  EXPECT_TRUE(std::all_of(cert.begin() + 12, cert.end(), [](auto b) { return b == 0; }));

  auto key = SecretKey::generate();
  auto own = raw_public_key_cert(key.public_key());
  EXPECT_EQ(public_key_from_cert(own), key.public_key());
  std::vector<std::uint8_t> longer(own.begin(), own.end());
  longer.push_back(0);
  EXPECT_FALSE(public_key_from_cert(longer));
  EXPECT_FALSE(public_key_from_cert(std::span(own).first(43)));
  auto bad_prefix = own;
  bad_prefix[8] = 0x71;  // the X448 identifier
  EXPECT_FALSE(public_key_from_cert(bad_prefix));
}

std::array<std::uint8_t, 32> from_hex(std::string_view text) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
  return b;
}

// The eight points of small order.
constexpr std::string_view kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // neutral
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

// The eight points of small order (and a second encoding of two of them): no key of an endpoint,
// wherever the bytes come from.
TEST(IdentityTest, SmallOrderPointsAreNoEndpointIds) {
  for (auto text : kSmallOrder) {
    SCOPED_TRACE(text);
    auto bytes = from_hex(text);
    EXPECT_TRUE(is_small_order_point(bytes));
    EXPECT_FALSE(PublicKey::from_bytes(bytes));
    EXPECT_FALSE(public_key_from_cert(raw_public_key_cert(bytes)));
    EXPECT_FALSE(tls::parse_server_name(tls::server_name(bytes)));
  }
  // Keys as Ed25519 makes them, and a point outside the prime-order group that is not of
  // small order, stay ids.
  EXPECT_FALSE(is_small_order_point(SecretKey::generate().public_key().bytes()));
  EXPECT_FALSE(is_small_order_point(counting()));
  EXPECT_TRUE(PublicKey::from_bytes(counting()));
}

// A key plus a point of small order has a small-order part but is not of small order: the
// refusal by encoding and libsodium's arithmetic agree on every such sum, and on random bytes.
TEST(IdentityTest, SmallOrderRefusalAgreesWithTheArithmetic) {
  for (auto text : kSmallOrder) {
    SCOPED_TRACE(text);
    const auto torsion = from_hex(text);
    for (int i = 0; i < 4; ++i) {
      auto key = SecretKey::generate().public_key().bytes();
      std::array<std::uint8_t, 32> mixed;
      ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), key.data(), torsion.data()), 0);
      EXPECT_FALSE(is_small_order_point(mixed));
      EXPECT_TRUE(PublicKey::from_bytes(mixed));
    }
  }
  std::mt19937 rng(7);
  int decodable = 0;
  for (int i = 0; i < 2000; ++i) {
    std::array<std::uint8_t, 32> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (!is_decodable_point(b)) continue;
    ++decodable;
    EXPECT_EQ(static_cast<bool>(PublicKey::from_bytes(b)), !is_small_order_point(b));
  }
  EXPECT_GT(decodable, 500);
}

TEST(IdentityTest, ServerNamesFromIds) {
  auto id = PublicKey::from_bytes(counting());
  ASSERT_TRUE(id);
  EXPECT_EQ(tls::server_name(*id), kCountingName);
  EXPECT_EQ(tls::server_name(*id).size(), 65u);
  std::array<std::uint8_t, 32> ff;
  ff.fill(0xFF);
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
  EXPECT_EQ(SecretKey::from_seed(seed).public_key(), a.public_key());
  EXPECT_NE(SecretKey::generate().public_key(), SecretKey::generate().public_key());
  EXPECT_EQ(a.debug(), "SecretKey(..)");
  EXPECT_TRUE(is_decodable_point(a.public_key().bytes()));

  std::string_view msg = "handshake";
  auto sig = a.sign(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                        a.public_key().bytes().data()),
            0);

  // A replaced key is zeroed before it goes.
  SecretKey b = SecretKey::generate();
  b.wipe();
  EXPECT_TRUE(std::all_of(b.seed().begin(), b.seed().end(), [](auto x) { return x == 0; }));
  SecretKey moved_from = SecretKey::from_seed(seed);
  SecretKey target = std::move(moved_from);
  EXPECT_EQ(target.public_key(), a.public_key());
  EXPECT_TRUE(std::all_of(moved_from.seed().begin(), moved_from.seed().end(), [](auto x) { return x == 0; }));
}

TEST(IdentityTest, SessionStoreServersRoundUp) {
  struct Row {
    std::size_t tickets, servers;
  };
  for (auto [tickets, servers] : std::vector<Row>{{256, 32}, {8, 1}, {9, 2}, {0, 0}, {1, 1},
                                                  {SIZE_MAX, SIZE_MAX / 8}}) {
    EXPECT_EQ(tls::session_store_servers(tickets), servers) << tickets;
  }
}

}  // namespace
}  // namespace yw::peer
