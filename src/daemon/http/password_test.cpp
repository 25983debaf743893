/*
 * Tests the password hash format, its agreement with libargon2, and the storing of a password. The
 * first two tests work on strings alone: format_phc must give back exactly what parse_phc read,
 * and hashes must pass between this code and the library in both directions. The fixture adds a
 * real store in a temporary directory, where set_password has to replace the hash and end the
 * sessions already open.
 */
#include "daemon/http/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "store/store.hpp"

namespace yw::daemon::auth {
namespace {

TEST(Phc, ReadsWhatItWritesAndRefusesOtherShapes) {
  const std::string ours = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA";
  auto phc = parse_phc(ours);
  ASSERT_TRUE(phc);
  EXPECT_EQ(format_phc(*phc), ours);
  // With no v= field the version is still reported as 19.
  auto unversioned = parse_phc("$argon2i$m=4096,t=3,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaA");
  ASSERT_TRUE(unversioned);
  EXPECT_EQ(unversioned->version, 19u);
  EXPECT_EQ(unversioned->algorithm, Phc::Algorithm::kArgon2i);
  // The refused shapes include another algorithm, version 18, t before m, padded base64, an m of
  // 99999999 and a missing leading dollar sign.
  for (const char* bad : {"", "$bcrypt$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA",
                          "$argon2id$v=18$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA",
                          "$argon2id$v=19$t=2,m=19456,p=1$c2FsdHNhbHRzYWx0$aGFzaA",
                          "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA==",
                          "$argon2id$v=19$m=99999999,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA", "argon2id$v=19$m=1,t=1,p=1$a$b"})
    EXPECT_FALSE(parse_phc(bad)) << bad;
}

TEST(Phc, AgreesWithTheLibrarysOwnEncoder) {
  // libargon2's encoder and verifier are a second, independent reading of the format.
  const std::string salt = "somesaltsomesalt";
  // The encoded text takes 28 + 22 + 1 + 43 = 94 characters and a terminator, so 128 is enough.
  char encoded[128];
  ASSERT_EQ(argon2id_hash_encoded(2, 64, 1, "password", 8, salt.data(), salt.size(), 32, encoded, sizeof encoded),
            ARGON2_OK);
  auto phc = parse_phc(encoded);
  ASSERT_TRUE(phc);
  EXPECT_EQ(format_phc(*phc), encoded);
  EXPECT_TRUE(verify_password(encoded, "password"));
  EXPECT_FALSE(verify_password(encoded, "Password"));
  EXPECT_FALSE(verify_password("not a phc string", "password"));

  auto ours = hash_password("a long password");
  ASSERT_TRUE(ours);
  EXPECT_EQ(argon2_verify(ours->c_str(), "a long password", 15, Argon2_id), ARGON2_OK);
}

class SetPasswordTest : public ::testing::Test {
 protected:
  SetPasswordTest() {
    store_.emplace(*store::Store::open(dir_ / "yarro-wells.db"));
  }
  ~SetPasswordTest() override {
    store_.reset();
  }
  // Declared before store_, so the directory is there when the store is opened in it and outlives
  // the store.
  yw::testing::TempDir dir_;
  std::optional<store::Store> store_;
};

TEST_F(SetPasswordTest, CountsCharactersStoresFreshHashesAndSignsEveryoneOut) {
  auto short_one = set_password(*store_, "123456789");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message(), "password must be at least 10 characters");
  EXPECT_FALSE(has_password(*store_));

  // The session would run until 1 << 50, so at time 2 only the password change can have ended it.
  ASSERT_TRUE(store_->insert_auth_session({.token_hash = "h", .created_at = 1, .last_seen_at = 1,
                                           .expires_at = 1LL << 50, .user_agent = std::nullopt, .ip = "::1"}));
  ASSERT_TRUE(set_password(*store_, "çğıöşüÇĞİÖ"));  // ten letters, twenty bytes
  auto first = store_->get_setting("auth.password_hash");
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  // 31 characters of prefix, 22 for a 16-byte salt in unpadded base64, one dollar sign, 43 for a
  // 32-byte hash.
  EXPECT_EQ((*first)->size(), 31u + 22 + 1 + 43);
  EXPECT_TRUE(verify_password(**first, "çğıöşüÇĞİÖ"));
  auto live = store_->auth_session_live("h", 2);
  ASSERT_TRUE(live);
  EXPECT_FALSE(*live) << "the new password signs every browser out";

  ASSERT_TRUE(set_password(*store_, "çğıöşüÇĞİÖ"));
  EXPECT_NE(**store_->get_setting("auth.password_hash"), **first) << "a fresh salt each time";
  EXPECT_TRUE(has_password(*store_));
}

}  // namespace
}  // namespace yw::daemon::auth
