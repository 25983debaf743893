/*
 * Checks code handling, the exact bytes of a link payload and the invite parser. Expected offsets
 * are written out as numbers, so a change of layout shows up here even if writer and parser still
 * agree with each other. For refusals, the last test damages a valid payload in one place, encodes
 * it again and compares the error text.
 */
#include "p2p/links.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <map>

#include "core/encoding.hpp"

namespace yw::p2p {
namespace {

// An address with an id and nothing else, which keeps the later offsets fixed.
peer::EndpointAddress address_of(const peer::SecretKey& key) { return peer::EndpointAddress{key.public_key(), {}}; }

netmon::SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return netmon::SocketAddr{netmon::IpAddr::v4(a, b, c, d), port};
}

// Encodes the bytes as they are, so that payloads link_payload would never produce can reach the
// parser.
std::string invite_of(const std::vector<std::uint8_t>& payload) {
  return "yarrowells://share/" + encoding::base32_encode(payload);
}

TEST(Codes, DrawShowNormalise) {
  std::map<char, int> seen;
  for (int i = 0; i < 4'000; ++i) {
    std::string code = new_code();
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) {
      ASSERT_NE(kCodeAlphabet.find(c), std::string_view::npos) << code;
      ++seen[c];
    }
  }
  // 32,000 draws over 31 characters: about 1,032 each; a skewed draw (byte mod 31 without
  // the cut at 248) would give the first eight characters about 12 % more.
  ASSERT_EQ(seen.size(), 31u);
  // The standard deviation is about 32, so both bounds lie nearly five deviations from the mean
  // and a fair draw hardly ever crosses them.
  for (auto [c, n] : seen) {
    EXPECT_GT(n, 880) << c;
    EXPECT_LT(n, 1'190) << c;
  }
  EXPECT_EQ(display_code("ABCDEFGH"), "ABCD-EFGH");
  // With seven or nine characters there is no agreed place for the dash, so the text comes back
  // unchanged.
  EXPECT_EQ(display_code("ABCDEFG"), "ABCDEFG");
  EXPECT_EQ(display_code("ABCDEFGHJ"), "ABCDEFGHJ");
  EXPECT_EQ(normalize_code("  abcd-EF gh\n"), "ABCDEFGH");
  // The underscore also ends the \xA9 escape; a 'c' directly after it would be read as another hex
  // digit.
  EXPECT_EQ(normalize_code("ab\xC3\xA9_c9"), "ABC9");
  EXPECT_EQ(normalize_code(""), "");
}

TEST(LinkPayload, LayoutAndCuts) {
  auto key = peer::SecretKey::generate();
  auto address = address_of(key);
  // The smallest payload: no relay, no name, no address.
  auto smallest = link_payload(LinkKind::kPairing, "abcd-efgh", "", address);
  // 1 kind + 32 id + 8 code + 1 relay length + 1 name length + 1 address count = 44.
  ASSERT_EQ(smallest.size(), 44u);
  EXPECT_EQ(smallest[0], 2);
  EXPECT_TRUE(std::equal(key.public_key().bytes().begin(), key.public_key().bytes().end(), smallest.begin() + 1));
  EXPECT_EQ(std::string(smallest.begin() + 33, smallest.begin() + 41), "ABCDEFGH");
  EXPECT_EQ(smallest[41], 0);
  EXPECT_EQ(smallest[42], 0);
  EXPECT_EQ(smallest[43], 0);
  const std::string uri = pairing_uri("abcd-efgh", "", address);
  ASSERT_TRUE(uri.starts_with("yarrowells://pair/"));
  // 44 bytes are 352 bits; at five bits a character that makes 71 characters (70.4 rounded up),
  // without padding.
  EXPECT_EQ(uri.size() - std::string_view("yarrowells://pair/").size(), 71u);
  EXPECT_TRUE(share_invite_uri("ABCDEFGH", "", address).starts_with("yarrowells://share/"));

  auto short_code = link_payload(LinkKind::kPairing, "AB", "", address);
  EXPECT_EQ(std::string(short_code.begin() + 33, short_code.begin() + 41), "AB      ");
  auto long_code = link_payload(LinkKind::kPairing, "ABCDEFGHJK", "", address);
  EXPECT_EQ(std::string(long_code.begin() + 33, long_code.begin() + 41), "ABCDEFGH");

  // Byte 42 is the name's length only because this address has no relay; a relay's text would push
  // it back.
  auto name_len = [&](LinkKind kind, std::string_view name) { return link_payload(kind, "A", name, address)[42]; };
  EXPECT_EQ(name_len(LinkKind::kPairing, std::string(41, 'n')), 40);
  // The 40th byte is the first half of "é": cut before the character.
  EXPECT_EQ(name_len(LinkKind::kPairing, std::string(39, 'n') + "\xC3\xA9"), 39);
  // Three one-byte controls and the two-byte U+0080: the invite drops them all, while the pairing
  // link keeps the five bytes.
  EXPECT_EQ(name_len(LinkKind::kShareInvite, "\x01\x02\x7F\xC2\x80"), 0);
  EXPECT_EQ(name_len(LinkKind::kPairing, "\x01\x02\x7F\xC2\x80"), 5);

  // Three private, one public IPv4 and one IPv6 address: the first two private ones.
  peer::EndpointAddress many = address;
  many.addrs.emplace_back(*peer::RelayUrl::parse("https://relay.test/"));
  many.addrs.emplace_back(v4(8, 8, 8, 8, 1));
  many.addrs.emplace_back(netmon::SocketAddr{*netmon::IpAddr::parse("fd00::1"), 2});
  many.addrs.emplace_back(v4(172, 31, 255, 255, 0x1234));
  many.addrs.emplace_back(v4(10, 1, 2, 3, 5));
  many.addrs.emplace_back(v4(192, 168, 0, 9, 6));
  auto full = link_payload(LinkKind::kShareInvite, "ABCDEFGH", "Desk", many);
  const std::string relay = "https://relay.test/";
  ASSERT_EQ(full[41], relay.size());
  EXPECT_EQ(std::string(full.begin() + 42, full.begin() + 42 + relay.size()), relay);
  // The offset of the address count: 42 + 19 for the relay + 1 name length + 4 for "Desk" = 66.
  // Two addresses of six bytes follow the count, 79 bytes in total.
  const std::size_t at = 42 + relay.size() + 1 + 4;
  ASSERT_EQ(full.size(), at + 1 + 12);
  EXPECT_EQ(full[at], 2);
  EXPECT_EQ((std::vector<std::uint8_t>(full.begin() + at + 1, full.end())),
            (std::vector<std::uint8_t>{172, 31, 255, 255, 0x12, 0x34, 10, 1, 2, 3, 0, 5}));

  peer::EndpointAddress long_relay = address;
  long_relay.addrs.emplace_back(*peer::RelayUrl::parse("https://" + std::string(300, 'r') + ".test/"));
  // The URL has 314 bytes. Were it not cut, the length byte would wrap to 314 - 256 = 58.
  EXPECT_EQ(link_payload(LinkKind::kPairing, "A", "", long_relay)[41], 255);
}

TEST(ParseShareInvite, RoundTripAndEveryRefusal) {
  auto key = peer::SecretKey::generate();
  peer::EndpointAddress address = address_of(key);
  address.addrs.emplace_back(*peer::RelayUrl::parse("https://relay.test/"));
  address.addrs.emplace_back(v4(172, 31, 255, 255, 9000));
  const std::string invite = share_invite_uri("QRST2345", "Desk", address);

  auto parsed = parse_share_invite("  " + invite + "\n");
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Compares the whole address, so the id, the relay and the local address must all survive the
  // round trip.
  EXPECT_EQ(parsed->address, address);
  EXPECT_EQ(parsed->code, "QRST2345");
  EXPECT_EQ(parsed->name, "Desk");
  const std::string prefix = "yarrowells://share/";
  std::string lower = invite;
  // Changes the payload and not the prefix: base32 may be in either case.
  for (std::size_t i = prefix.size(); i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  EXPECT_TRUE(parse_share_invite(lower));

  // The 48 bytes that the helpers below damage: id from 1, code from 33, relay length at 41, name
  // length at 42, "Desk" from 43 and the address count at 47, the last byte.
  auto base = link_payload(LinkKind::kShareInvite, "ABCDEFGH", "Desk", address_of(key));
  // `count` is set apart from the bytes given, so the two can disagree: a count of 3 without any
  // address bytes must fail on the count itself.
  auto with_addr = [&](std::vector<std::uint8_t> addr_bytes, std::uint8_t count) {
    auto p = base;
    p.back() = count;
    p.insert(p.end(), addr_bytes.begin(), addr_bytes.end());
    return invite_of(p);
  };
  // Each cut stops inside a different field: 20 leaves 19 bytes of the id, 38 leaves 5 of the
  // code, 44 leaves one letter of a four-letter name, and 47 loses the address count.
  auto cut = [&](std::size_t n) { return invite_of(std::vector<std::uint8_t>(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(n))); };
  auto patched = [&](std::size_t at, std::uint8_t value) {
    auto p = base;
    p[at] = value;
    return invite_of(p);
  };
  std::vector<std::uint8_t> small_order(32, 0);
  small_order[0] = 1;  // the identity point: on the curve, but of small order
  std::vector<std::uint8_t> not_a_point(32, 0);
  not_a_point[0] = 2;
  // Both bad ids have the full 32 bytes, so they get past the length check and fail as keys.
  auto with_id = [&](const std::vector<std::uint8_t>& id) {
    auto p = base;
    std::copy(id.begin(), id.end(), p.begin() + 1);
    return invite_of(p);
  };
  // Keeps the kind, id and code (41 bytes), then adds the relay text, an empty name and an address
  // count of 0.
  auto with_relay = [&](std::string_view relay) {
    std::vector<std::uint8_t> p(base.begin(), base.begin() + 41);
    p.push_back(static_cast<std::uint8_t>(relay.size()));
    p.insert(p.end(), relay.begin(), relay.end());
    p.insert(p.end(), {0, 0});
    return invite_of(p);
  };
  auto trailing = base;
  trailing.push_back(0);
  struct Case {
    std::string name, text, error;
  };
  // The base32 cases depend on the invite's size: 73 bytes are 584 bits, so 117 characters carry
  // one spare bit, which must be zero. Ending in '7', whose five bits are all ones, sets it. One
  // more 'A' makes 118 characters, a length that no whole number of bytes encodes to. A different
  // relay or name changes these sums.
  const Case cases[] = {
      {"too large", std::string(16'385, ' '), "shared invite is too large"},
      {"scheme in upper case", "YARROWELLS://share/" + invite.substr(prefix.size()), "not a yarro-wells share invite"},
      {"pairing path", "yarrowells://pair/" + invite.substr(prefix.size()), "not a yarro-wells share invite"},
      {"padding", invite + "=", "invite is corrupted"},
      {"non-zero fill bits", invite.substr(0, invite.size() - 1) + "7", "invite is corrupted"},
      {"impossible length", invite + "A", "invite is corrupted"},
      {"empty payload", prefix, "truncated"},
      {"pairing link under the share path", prefix + pairing_uri("ABCDEFGH", "Desk", address).substr(18),
       "invite is from another version; update the app"},
      {"short id", cut(20), "truncated"},
      {"not a point", with_id(not_a_point), "bad endpoint id"},
      {"a point of small order", with_id(small_order), "bad endpoint id"},
      {"short code", cut(38), "truncated"},
      {"lower-case code", patched(33, 'a'), "bad invite code"},
      {"code with a space", patched(40, ' '), "bad invite code"},
      {"cut inside the name", cut(44), "truncated"},
      {"name too long", [&] { auto p = std::vector<std::uint8_t>(base.begin(), base.begin() + 42); p.push_back(41); p.insert(p.end(), 41, 'n'); p.push_back(0); return invite_of(p); }(),
       "bad name"},
      {"name with a control", patched(43, 0x07), "bad name"},
      {"relay not a url", with_relay("not a url"), "bad relay url"},
      {"no address count", cut(base.size() - 1), "truncated"},
      {"three addresses", with_addr({}, 3), "too many addresses"},
      {"cut inside an address", with_addr({10, 0, 0}, 1), "truncated"},
      {"public address", with_addr({8, 8, 8, 8, 0, 1}, 1), "address is not on a local network"},
      {"just outside 172.16/12", with_addr({172, 32, 0, 1, 0, 1}, 1), "address is not on a local network"},
      {"trailing byte", invite_of(trailing), "invite has trailing data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_share_invite(c.text);
    ASSERT_FALSE(got);
    // The exact text is compared, since several causes share the word "truncated" and others must
    // not be mistaken for it.
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto edge = parse_share_invite(with_addr({172, 31, 255, 255, 0, 1}, 1));
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(edge->address.ip_addrs().at(0).to_string(), "172.31.255.255:1");
}

}  // namespace
}  // namespace yw::p2p
