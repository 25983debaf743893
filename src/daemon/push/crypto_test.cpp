// The push layouts byte for byte: request signing text, seals and their associated data,
// collapse ids, preference defaults and the push key file.
#include "daemon/push/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/encoding.hpp"
#include "core/test_child.hpp"
#include "daemon/push/gateway.hpp"
#include "daemon/push/key_file.hpp"
#include "daemon/push/prefs.hpp"
#include "json/record.hpp"
#include "protocol/enums.hpp"
#include "store/store.hpp"

namespace yw::daemon::push {
namespace {

namespace fs = std::filesystem;

// Every byte is the same, so one small number names a whole key, and two calls with the same
// number give equal keys.
Key32 key_of(std::uint8_t fill) {
  Key32 key;
  key.fill(fill);
  return key;
}

std::span<const std::uint8_t> bytes(std::string_view text) { return encoding::bytes_of(text); }

// Opens sealed bytes the way a phone does; none when the tag does not verify.
std::optional<std::string> open_sealed(const Key32& key, std::span<const std::uint8_t> aad, const Bytes& sealed) {
  // Twelve bytes of nonce and sixteen of tag surround even an empty text. The length below is an
  // unsigned subtraction, so a shorter input would wrap to a huge size.
  if (sealed.size() < 28) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::size_t length = sealed.size() - 28;
  std::string plain(length, '\0');
  int n = 0;
  // Copied because the control call below takes a pointer to mutable bytes and `sealed` is const.
  std::vector<std::uint8_t> tag(sealed.end() - 16, sealed.end());
  // The order matters. The nonce is read from the first 12 bytes of `sealed`, then the associated
  // data goes in with a null output, then the ciphertext, then the tag. The final call compares
  // the tag and returns 1 when it matches; a step that fails stops the chain.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, sealed.data() + 12,
                              static_cast<int>(length)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &n) == 1;
  // By now `plain` may already hold decrypted bytes, because the tag is checked last. They are
  // dropped here so that a test never compares unverified text.
  if (!ok) return std::nullopt;
  return plain;
}

TEST(PushSigning, SigningTextHasSixLinesAndTheBodyDigestLast) {
  // An empty body is hashed like any other: the last line is the SHA-256 of zero bytes, not an
  // empty line.
  const std::string text = request_signing_text("DELETE", "/v1/heartbeat", 1700000000, "00ff", "");
  EXPECT_EQ(text, "yarrowells-push-req-v1\nDELETE\n/v1/heartbeat\n1700000000\n00ff\n"
                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Five separators make six lines, and nothing follows the digest. A closing newline would change
  // the signed bytes and so the signature.
  EXPECT_EQ(std::ranges::count(text, '\n'), 5);
  EXPECT_NE(text.back(), '\n');
  const std::string a = request_signing_text("POST", "/v1/push", 1, "n", R"({"a":1})");
  const std::string b = request_signing_text("POST", "/v1/push", 1, "n", R"({"a":2})");
  // The two bodies differ in one digit. Everything before the last newline must stay equal, which
  // shows that the body enters the text through its digest alone.
  EXPECT_EQ(a.substr(0, a.rfind('\n')), b.substr(0, b.rfind('\n')));
  EXPECT_NE(a.substr(a.rfind('\n')), b.substr(b.rfind('\n')));
}

TEST(PushSigning, BaseUrlLosesBlanksAndEveryTrailingSlash) {
  for (std::string_view configured : {"https://gw.example", "https://gw.example/", " https://gw.example/// "})
    EXPECT_EQ(base_url_of(configured), "https://gw.example") << configured;
}

TEST(PushSigning, SignaturesVerifyUnderTheKeyText) {
  const SigningKey key(key_of(7));
  const auto signature = key.sign("message");
  // Padded base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups
  // and 44 characters, 64 bytes make 22 groups and 88.
  EXPECT_EQ(encoding::base64_encode(key.public_key()).size(), 44u);
  EXPECT_EQ(encoding::base64_encode(signature).size(), 88u);
  // The verifier is rebuilt from the 32 public bytes alone, as a gateway would have to do it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key().data(), 32), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named here, and the message has to go through
  // the one-shot verify call.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), signature.data(), 64, bytes("message").data(), 7), 1);
}

TEST(PushSeal, FirstFormIsNonceCiphertextTagUnderTheFixedLabel) {
  const Key32 key = key_of(1);
  const std::string content = R"({"v":1,"kind":"test"})";
  const Bytes a = seal_v1(key, content), b = seal_v1(key, content);
  ASSERT_EQ(a.size(), content.size() + 28);
  // Key and text are equal in both seals, so the nonce is what must differ: ChaCha20 under a
  // repeated key and nonce yields the same keystream and would expose how two texts relate.
  EXPECT_NE(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12)) << "a fresh nonce each time";
  EXPECT_EQ(open_sealed(key, bytes(kV1Aad), a), content);
  // The key is right and the label is left out, so this fails on the associated data alone.
  EXPECT_EQ(open_sealed(key, {}, a), std::nullopt);

  Nonce12 nonce;
  nonce.fill(9);
  // With empty text and empty associated data, just the 12 nonce bytes and the 16 tag bytes
  // remain.
  const Bytes fixed = seal(key, nonce, {}, "");
  ASSERT_EQ(fixed.size(), 28u);
  EXPECT_EQ(Bytes(fixed.begin(), fixed.begin() + 12), Bytes(nonce.begin(), nonce.end()));
}

TEST(PushSeal, SecondFormAadForA15ByteKindAndA2ByteComputer) {
  const SealV2 clear{.kind = "permission_ask1", .computer_id = "pc", .counter = 0x0102030405060708};
  ASSERT_EQ(clear.kind.size(), 15u);
  Bytes expected(bytes("yarrowells-push-v2").begin(), bytes("yarrowells-push-v2").end());
  // Each text is preceded by its length as 8 big-endian bytes. Without the lengths, kind "ab" with
  // computer "c" and kind "a" with computer "bc" would give the same bytes.
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 15}) expected.push_back(b);
  for (char c : clear.kind) expected.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 2}) expected.push_back(b);
  expected.push_back('p');
  expected.push_back('c');
  // The counter's eight bytes all differ, so a swapped byte order or a cut to 32 bits would show.
  for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) expected.push_back(b);
  EXPECT_EQ(v2_aad(clear), expected);
}

TEST(PushSeal, SecondFormOpensOnlyWithTheDerivedKeyAndExactCounter) {
  const Key32 key = key_of(3);
  const SealV2 clear{.kind = "question", .computer_id = "ab", .counter = 41};
  const Bytes sealed = seal_v2(key, clear, R"({"v":2})");
  ASSERT_EQ(sealed.size(), 7u + 28);
  // The phone needs nothing but its content key and the three clear values: it derives the seal
  // key and rebuilds the associated data from them.
  EXPECT_EQ(open_sealed(v2_seal_key(key), v2_aad(clear), sealed), R"({"v":2})");
  EXPECT_EQ(open_sealed(key, v2_aad(clear), sealed), std::nullopt) << "the content key itself";
  SealV2 next = clear;
  // The counter is not part of the ciphertext, yet the tag covers it, so a seal made for 41 must
  // not open as 42.
  next.counter = 42;
  EXPECT_EQ(open_sealed(v2_seal_key(key), v2_aad(next), sealed), std::nullopt) << "counter one off";
}

TEST(PushSeal, CollapseIds) {
  const Key32 key = key_of(5);
  // The boundary is inclusive: 64 characters pass unchanged and 65 are hashed.
  const std::string at_limit(64, 'k'), over(65, 'k');
  EXPECT_EQ(collapse_id_v1(key, at_limit, false), at_limit);
  const std::string hashed = collapse_id_v1(key, over, false);
  // With the flag set, even these 9 characters are hashed, and the result equals the plain HMAC
  // form under the content key.
  EXPECT_EQ(collapse_id_v1(key, "pc:x:conn", true), collapse_id(key, "pc:x:conn"));
  const std::string v2 = collapse_id_v2(key, over);
  EXPECT_EQ(collapse_id_v2(key, over), v2);
  // Both forms got the same content key and input, so differing ids show that the second form does
  // not simply repeat the first.
  EXPECT_NE(v2, hashed);
  for (const std::string& id : {hashed, v2}) {
    ASSERT_EQ(id.size(), 22u);
    // The cast is needed because `isalnum` is undefined for negative values, which a plain char
    // can hold.
    EXPECT_TRUE(std::ranges::all_of(id, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
        << id;
  }
}

TEST(PushSeal, KeyIdAndRegistrationMessage) {
  const Key32 key = key_of(0);
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(key_id(key), "66687aadf862bd77");
  const Bytes lower = register_message(key_of(2), "abcdef0123", protocol::PushEnv::kProduction, "app.topic", 258);
  // The token is hex, so its letter case carries no meaning. Both spellings must give one message,
  // or a signature over one would fail for the other.
  EXPECT_EQ(register_message(key_of(2), "ABCdef0123", protocol::PushEnv::kProduction, "app.topic", 258), lower);
  const std::string label = "yarrowells-push-register-v1\n";
  // Two 32-byte parts follow the label, so the environment byte sits at label + 64 whatever the
  // token's length. The 9 characters of the topic, one more byte and the 8-byte time make up the
  // rest.
  ASSERT_EQ(lower.size(), label.size() + 32 + 32 + 1 + 9 + 1 + 8);
  EXPECT_EQ(lower[label.size() + 64], 1) << "production";
  // 258 is 1 * 256 + 2, so the big-endian time ends in 1, 2.
  EXPECT_EQ(Bytes(lower.end() - 8, lower.end()), (Bytes{0, 0, 0, 0, 0, 0, 1, 2}));
  EXPECT_EQ(register_message(key_of(2), "abcdef0123", protocol::PushEnv::kSandbox, "app.topic", 258)[label.size() + 64], 0);
}

TEST(PushBodies, AbsentPushFieldsAreNullAndTheObjectsLeftOut) {
  GatewayPush push{.handle = "h", .fallback_key = "YW_FALLBACK", .key_id = "k", .ciphertext_b64 = "c"};
  // An unset plain field is written as null, while the unset `seal_v2` object does not appear at
  // all.
  EXPECT_EQ(json::to_text(push),
            R"({"handle":"h","push_type":"alert","priority":10,"expiration":null,"collapse_id":null,)"
            R"("interruption_level":null,"category":null,"sound":null,"fallback_key":"YW_FALLBACK","key_id":"k",)"
            R"("ciphertext_b64":"c"})");
  push.interruption_level = InterruptionLevel::kTimeSensitive;
  push.seal_v2 = SealV2{.kind = "q", .computer_id = "pc", .counter = 3};
  EXPECT_NE(json::to_text(push).find(R"("interruption_level":"time-sensitive")"), std::string::npos);
  EXPECT_NE(json::to_text(push).find(R"("seal_v2":{"kind":"q","computer_id":"pc","counter":3})"), std::string::npos);
  EXPECT_EQ(json::to_text(GatewayHeartbeat{}), R"({"interval_s":30,"grace_s":120,"offline":null})");
  // `env` is not set here, so the text shows its default, sandbox.
  EXPECT_EQ(json::to_text(GatewayRegistration{.phone_key = "p", .apns_token = "t", .topic = "o", .ts = 1, .sig = "s"}),
            R"({"phone_key":"p","apns_token":"t","env":"sandbox","topic":"o","ts":1,"sig":"s"})");
}

TEST(PushPrefs, CategoryDefaultsFormTheMaskAndEntriesOverrideByExactName) {
  const protocol::NotifyPrefs none;
  std::uint16_t mask = 0;
  // Bit i stands for category i, so one number pins all the defaults at once.
  for (unsigned i = 0; i < 15; ++i)
    if (category_enabled(none, static_cast<NotifyCategory>(i))) mask |= static_cast<std::uint16_t>(1u << i);
  // Bit 9 is forced on before comparing, so this line says nothing about category 9. The clear
  // bits among the fifteen are 3, 5 and 8, the categories that are off by default.
  EXPECT_EQ(mask | (1u << 9), 0x7ED7u);

  auto prefs = json::from_text<protocol::NotifyPrefs>(
      R"({"categories":{"turn_done":true,"permission":false,"Question":false}})");
  ASSERT_TRUE(prefs) << prefs.error().full();
  EXPECT_TRUE(category_enabled(*prefs, NotifyCategory::kTurnDone));
  EXPECT_FALSE(category_enabled(*prefs, NotifyCategory::kPermission));
  // The entry is spelled "Question", so it matches no category and the default stays.
  EXPECT_TRUE(category_enabled(*prefs, NotifyCategory::kQuestion)) << "names match byte for byte";
  EXPECT_FALSE(category_enabled(*prefs, NotifyCategory::kRateLimit));

  protocol::NotifyPrefs all_off;
  // A category without a name cannot have an entry. With every nameable one switched off,
  // `kAlways` must still be on.
  for (unsigned i = 0; i < 15; ++i)
    if (auto name = category_name(static_cast<NotifyCategory>(i))) all_off.categories[std::string(*name)] = false;
  EXPECT_TRUE(category_enabled(all_off, NotifyCategory::kAlways));
}

TEST(PushPrefs, RecordsAndRoles) {
  EXPECT_EQ(json::to_text(protocol::NotifyPrefs{}), R"({"quiet":null,"timezone":"","categories":{}})");
  auto missing = json::from_text<protocol::NotifyPrefs>(R"({"quiet":{"start_min":60}})");
  // One absent member inside `quiet` fails the whole record; no half-read quiet time comes out.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `end_min`"), std::string::npos) << missing.error().message();
  auto twice = json::from_text<protocol::NotifyPrefs>(R"({"timezone":"UTC","timezone":"UTC"})");
  // The repeat is refused even though both values are equal.
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field `timezone`"), std::string::npos) << twice.error().message();
  // An unknown role text is an error and does not fall back to some default role.
  for (std::string_view text : {"Full", "viewer", ""}) EXPECT_FALSE(json::from_text_of<protocol::DeviceRole>(text)) << text;
  EXPECT_EQ(json::from_text_of<protocol::DeviceRole>("approve"), protocol::DeviceRole::kApprove);
}

// Gives each test its own folder with an open store and the path where the key file is to appear.
class PushKeyFile : public ::testing::Test {
 protected:
  PushKeyFile() : store_(*store::Store::open(dir_.path() / "yarro-wells.db")) {}
  fs::path file() const { return dir_.path() / "push_key"; }
  std::string read() const {
    std::ifstream in(file());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Counts every entry, the store's own files included, so a test compares against a count it took
  // earlier.
  std::size_t files_in_folder() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()));
  }

  // Must stay declared before `store_`: the folder has to exist when the store opens in it, and it
  // is destroyed after the store.
  yw::testing::TempDir dir_;
  store::Store store_;
};

TEST_F(PushKeyFile, FirstStartWritesTheSeedOnceAndLaterStartsReadIt) {
  const std::size_t before = files_in_folder();
  auto made = init_sender(file(), store_);
  ASSERT_TRUE(made) << made.error().full();
  const std::string text = read();
  // The file holds exactly the 64 lowercase hex digits of the 32-byte seed, with no newline.
  EXPECT_EQ(text, encoding::hex_encode(*made));
  EXPECT_EQ(text.size(), 64u);
  struct stat info{};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file-type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(files_in_folder(), before + 1) << "no temporary file stays";
  auto again = init_sender(file(), store_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  struct stat later{};
  ::stat(file().c_str(), &later);
  // Equal content would not prove this, since a file replaced by a rename has a new inode even
  // when its bytes are the same.
  EXPECT_EQ(later.st_ino, info.st_ino) << "not rewritten";
}

TEST_F(PushKeyFile, StoredForms) {
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = digits;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  struct Case {
    std::string content;
    bool accepted;
  };
  // A closing newline and uppercase digits are accepted. Refused are 63 digits, and 64 characters
  // of which one is not hex.
  for (const Case& c : {Case{digits + "\n", true}, Case{upper, true}, Case{digits.substr(1), false},
                        Case{"g" + digits.substr(1), false}}) {
    std::ofstream(file(), std::ios::trunc) << c.content;
    auto got = init_sender(file(), store_);
    EXPECT_EQ(read(), c.content) << "never rewritten";
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().full();
      // Compared as bytes written out again, so the uppercase file must yield the same seed as the
      // lowercase one.
      EXPECT_EQ(encoding::hex_encode(*got), digits);
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().full(), file().string() + " is corrupted");
    }
  }
}

TEST_F(PushKeyFile, RefusalsLeaveNothingBehind) {
  // This setting marks the key as moved elsewhere. Making a new seed then would silently change
  // the computer's push identity, so the call must fail and write no file.
  ASSERT_TRUE(store_.set_setting("keychain.moved:push.sender", "1"));
  auto moved = init_sender(file(), store_);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().full().find("Keychain"), std::string::npos) << moved.error().full();
  EXPECT_FALSE(fs::exists(file()));

  const fs::path inside = dir_.path() / "missing" / "push_key";
  // A second store is used because `store_` now carries the moved mark and would be refused for
  // that reason before any write.
  auto unwritable = init_sender(inside, *store::Store::open(dir_.path() / "other.db"));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "cannot write " + inside.string());
}

}  // namespace
}  // namespace yw::daemon::push
