/*
 * Checks the key, fingerprint and name helpers against fixed inputs and outputs, without a store.
 * The tables hold the edge cases: lengths around a limit, letters of several bytes and hidden
 * characters inside a word.
 */
#include "share/names.hpp"

#include <gtest/gtest.h>

namespace yw::share {
namespace {

TEST(PeerKey, TakesSixtyFourHexDigitsInLowerCase) {
  const std::string digits = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
  auto key = peer_key(digits);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // One digit short, one too long, the right length with a letter outside hex, and empty: both the
  // length check and the digit check are reached.
  for (const std::string& bad : {digits.substr(1), digits + "a", "g" + digits.substr(1), std::string()}) {
    auto refused = peer_key(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "not a computer key");
  }
}

TEST(Fingerprint, ShowsTheEndsOfTheKeyInUpperCase) {
  struct Case {
    std::string key;
    std::string shown;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "0123 4567 \u2026 CDEF"},
      {"abcdefabcde", "ABCDEFABCDE"},
      {"abcdefghijkl", "ABCD EFGH \u2026 IJKL"},
  };
  // The keys of 11 and 12 letters stand on either side of the length at which the grouped form
  // begins.
  for (const Case& c : cases) EXPECT_EQ(fingerprint(c.key), c.shown) << c.key;
  EXPECT_EQ(fingerprint(cases[0].key).size(), 18u);  // 16 characters, the ellipsis three bytes
}

TEST(CleanText, DropsHiddenCharactersTrimsAndCutsByCharacters) {
  struct Case {
    std::string text;
    // Counted in characters: three two-byte letters cut to 2 leave four bytes.
    std::size_t limit;
    std::string clean;
  } cases[] = {
      {"  my\t la\u200bp\u202etop  two  ", 40, "my laptop  two"},
      {std::string(100, 'x'), 60, std::string(60, 'x')},
      {std::string(59, 'x') + " yz", 60, std::string(59, 'x')},
      {"\u00e7\u00e7\u00e7", 2, "\u00e7\u00e7"},
      {"\u061ca\ufeff\u2066b\u0085", 40, "ab"},
      {"\u3000 name \u00a0", 40, "name"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_text(c.text, c.limit), c.clean) << c.text;
}

TEST(NameKey, ComparesNamesWithoutCase) {
  EXPECT_EQ(name_key("  Ay\u015fe's LAPTOP "), name_key("ay\u015fe's laptop"));
  // Lowering U+0130 gives two characters, an i and a combining dot, so a name key can be longer
  // than the name.
  EXPECT_EQ(name_key("\u0130stanbul"), "i\u0307stanbul");
  // check_peer_identity takes such an empty key as no claim at all.
  EXPECT_EQ(name_key(" \t "), "");
}

TEST(PeerFromRow, KnownOnlyAfterASession) {
  store::SharePeerRow row{.key = "ab", .nickname = "", .claimed_name = "", .first_seen = 5, .last_session = std::nullopt};
  EXPECT_FALSE(peer_from_row(row).known);
  row.sessions = 2;
  row.last_session = 9;
  const protocol::SharePeer peer = peer_from_row(row);
  EXPECT_TRUE(peer.known);
  EXPECT_EQ(peer.first_seen, 5);
  EXPECT_EQ(peer.last_session, 9);
  EXPECT_EQ(peer.fingerprint, "AB");
}

}  // namespace
}  // namespace yw::share
