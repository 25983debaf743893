/*
 * Runs the key loading against a real store in a temporary folder, opened anew for each fixture
 * test. The tests write settings directly, call load_secret_key or load_or_create, then read the
 * settings back to see what was kept, refused or left alone. The last test needs no store and
 * checks the hex parser by itself.
 */
#include "p2p/keystore.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/encoding.hpp"
#include "core/temp_dir.hpp"
#include "peer/tls/identity.hpp"
#include "store/store.hpp"
#include "store/test_support.hpp"

namespace yw::p2p {
namespace {

class KeystoreTest : public ::testing::Test {
 protected:
  // A failed open throws because gtest's fatal assertions can't be used in a constructor.
  KeystoreTest() {
    auto opened = store::Store::open(dir_ / "yarro-wells.db");
    if (!opened) throw std::runtime_error(opened.error().full());
    store_.emplace(std::move(*opened));
  }
  ~KeystoreTest() override { store_.reset(); }
  // A failed read fails the expectation and then looks like a missing setting.
  std::optional<std::string> setting(std::string_view key) {
    auto got = store_->get_setting(key);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(store_->set_setting(key, value)); }
  // Empty text means that the load succeeded.
  std::string load_error() {
    auto key = load_secret_key(*store_);
    return key ? std::string() : key.error().message();
  }

  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
};

TEST_F(KeystoreTest, CreatedOnceThenLoaded) {
  auto first = load_secret_key(*store_);
  ASSERT_TRUE(first) << first.error().full();
  auto stored = setting(kSecretKeySetting);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 64u);
  // What is stored is the seed, from which the public key is derived, and not the public key
  // itself.
  EXPECT_EQ(*stored, encoding::hex_encode(first->seed()));
  auto second = load_secret_key(*store_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(setting(kSecretKeySetting), stored);

  // The database and its side files are the owner's alone.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // The mask drops the file type bits of st_mode; 0600 is read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
}

TEST_F(KeystoreTest, StoredFormsAcceptedAsWrittenOrRefused) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::array<std::uint8_t, 32> seed;
  // Bytes 0 to 31, the same seed that `hex` spells out.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  const auto want = peer::SecretKey::from_seed(seed).public_key();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& form : {hex + "\n", "  " + hex, upper, std::string("000102030405060708090A0b0C0d0e0f101112131415161718191a1b1c1d1e1f")}) {
    SCOPED_TRACE(form);
    set(kSecretKeySetting, form);
    auto key = load_secret_key(*store_);
    ASSERT_TRUE(key) << key.error().full();
    EXPECT_EQ(key->public_key(), want);
    EXPECT_EQ(setting(kSecretKeySetting), form) << "never rewritten";
  }
  // The third, fourth and fifth forms keep a length of 64 bytes (63 + 1, 31 + 1 + 32 and 62 + 2),
  // so they get past a plain length test and must fail on their characters. An empty setting
  // counts as corrupted, not as missing.
  for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(1) + "g", hex.substr(0, 31) + " " + hex.substr(32),
                                 hex.substr(2) + "\xC3\xA9", std::string()}) {
    SCOPED_TRACE(bad);
    set(kSecretKeySetting, bad);
    EXPECT_EQ(load_error(), "stored P2P key is corrupted");
    EXPECT_EQ(setting(kSecretKeySetting), bad);
  }
}

// The moved marker is set to an empty value first, to show that its presence is enough. A stored
// key added at the end overrides it.
TEST_F(KeystoreTest, KeychainMarkers) {
  set("keychain.written:p2p.secret_key", "1");
  set("keychain.moved:p2p.secret_key", "");
  EXPECT_EQ(load_error(),
            "this computer's p2p.secret_key key is in the login Keychain, which this build cannot read; start the "
            "signed Yarro Wells app");
  EXPECT_FALSE(setting(kSecretKeySetting)) << "nothing is written";
  auto plain = keystore::load_or_create(*store_, "push.sender", std::nullopt, keystore::KeyKind::kPlain);
  EXPECT_TRUE(plain) << "the marker is per key name";
  set("keychain.moved:push.sender", "x");
  // Same call as before the marker was set: the plain kind of key is refused too, and the message
  // carries the name that was passed in.
  auto moved = keystore::load_or_create(*store_, "push.sender", std::nullopt, keystore::KeyKind::kPlain);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("this computer's push.sender key"), std::string::npos);

  set(kSecretKeySetting, std::string(64, '7'));
  auto key = load_secret_key(*store_);
  EXPECT_TRUE(key) << "a stored key is used whatever the marker says";
}

TEST_F(KeystoreTest, UnsavedKeyIsNotUsed) {
  // With query_only on, SQLite still reads but refuses writes, so loading gets as far as saving
  // the new key and fails there.
  store::testing::sql(*store_, "PRAGMA query_only = 1");
  auto key = load_secret_key(*store_);
  EXPECT_FALSE(key) << "a new identity that could not be stored would change at the next start";
  store::testing::sql(*store_, "PRAGMA query_only = 0");
  EXPECT_FALSE(setting(kSecretKeySetting));
}

TEST(ParseHexKey, Forms) {
  EXPECT_TRUE(keystore::parse_hex_key(std::string(64, 'F')));
  // The em space is three bytes in UTF-8, so trimming has to work on characters; trimming ASCII
  // blanks alone would leave 67 bytes.
  EXPECT_TRUE(keystore::parse_hex_key("\xE2\x80\x83" + std::string(64, 'a') + "\t"));  // em space
  EXPECT_FALSE(keystore::parse_hex_key(std::string(62, 'a') + "\xC3\xA9"));
  EXPECT_FALSE(keystore::parse_hex_key(std::string(63, 'a')));
}

}  // namespace
}  // namespace yw::p2p
