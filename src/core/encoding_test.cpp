#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace yw::encoding {
namespace {

struct Codec {
  std::string_view name;
  std::function<std::string(std::string_view)> encode;
  std::function<Result<Bytes>(std::string_view)> decode;
  // The encodings of "", "f", "fo", "foo", "foob", "fooba", "foobar" (RFC 4648 section 10).
  std::array<std::string_view, 7> vectors;
};

const Codec kCodecs[] = {
    {"base64", [](std::string_view d) { return base64_encode(d); }, base64_decode,
     {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"}},
    {"base64url", [](std::string_view d) { return base64url_encode(d); }, base64url_decode,
     {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy"}},
    {"base32", [](std::string_view d) { return base32_encode(d); }, base32_decode,
     {"", "MY", "MZXQ", "MZXW6", "MZXW6YQ", "MZXW6YTB", "MZXW6YTBOI"}},
    {"base32hex", [](std::string_view d) { return base32hex_encode(d); }, base32hex_decode,
     {"", "co", "cpng", "cpnmu", "cpnmuog", "cpnmuoj1", "cpnmuoj1e8"}},
    {"hex", [](std::string_view d) { return hex_encode(d); }, hex_decode,
     {"", "66", "666f", "666f6f", "666f6f62", "666f6f6261", "666f6f626172"}},
};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Encoding, Rfc4648VectorsRoundTrip) {
  const std::string_view plain = "foobar";
  for (const Codec& codec : kCodecs) {
    for (std::size_t n = 0; n <= plain.size(); ++n) {
      SCOPED_TRACE(std::string(codec.name) + " of " + std::string(plain.substr(0, n)));
      EXPECT_EQ(codec.encode(plain.substr(0, n)), codec.vectors[n]);
      auto back = codec.decode(codec.vectors[n]);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(text_of(*back), plain.substr(0, n));
    }
  }
}

TEST(Encoding, AllByteValuesRoundTrip) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string as_text(all.begin(), all.end());
  for (const Codec& codec : kCodecs) {
    SCOPED_TRACE(codec.name);
    for (std::size_t n : {1u, 31u, 32u, 33u, 256u}) {
      auto back = codec.decode(codec.encode(as_text.substr(256 - n)));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(text_of(*back), as_text.substr(256 - n));
    }
  }
  EXPECT_EQ(base64_encode(std::span(all).subspan(250)), "+vv8/f7/");
  EXPECT_EQ(base64url_encode(std::span(all).subspan(250)), "-vv8_f7_");
}

TEST(Encoding, DecodersTakeOtherCaseWhereAllowed) {
  auto b32 = base32_decode("mzxw6ytboi");
  ASSERT_TRUE(b32.has_value());
  EXPECT_EQ(text_of(*b32), "foobar");
  auto b32hex = base32hex_decode("CPNMUOJ1E8");
  ASSERT_TRUE(b32hex.has_value());
  EXPECT_EQ(text_of(*b32hex), "foobar");
  auto hex = hex_decode("666F6f");
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(text_of(*hex), "foo");
}

TEST(Encoding, RefusesNonCanonicalTexts) {
  struct Case {
    std::string_view name;
    std::function<Result<Bytes>(std::string_view)> decode;
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"base64 missing padding", base64_decode, "Zg", "invalid base64: a length of 2 characters is not a multiple of 4"},
      {"base64 extra padding", base64_decode, "Zm8==", "invalid base64: a length of 5 characters is not a multiple of 4"},
      {"base64 padding of a full group", base64_decode, "Zm9v====", "invalid base64: padding out of place"},
      {"base64 three pads", base64_decode, "Z===", "invalid base64: padding out of place"},
      {"base64 padding inside", base64_decode, "Zg==Zm9v", "invalid base64: padding out of place"},
      {"base64 one pad short", base64_decode, "Zg=a", "invalid base64: padding out of place"},
      {"base64 trailing bits", base64_decode, "Zh==", "invalid base64: non-zero bits after the data"},
      {"base64 trailing bits two bytes", base64_decode, "Zm9=", "invalid base64: non-zero bits after the data"},
      {"base64 url characters", base64_decode, "-_8=", "invalid base64: unexpected character at offset 0"},
      {"base64 inner white space", base64_decode, "Zm9v Zm9v", "invalid base64: a length of 9 characters is not a multiple of 4"},
      {"base64 inner space, right length", base64_decode, "Zm9 ", "invalid base64: unexpected character at offset 3"},
      {"base64url padding", base64url_decode, "Zg==", "invalid base64url: unexpected character at offset 2"},
      {"base64url standard characters", base64url_decode, "+/8", "invalid base64url: unexpected character at offset 0"},
      {"base64url impossible length", base64url_decode, "Zm9vY", "invalid base64url: a length of 5 characters cannot hold whole bytes"},
      {"base64url trailing bits", base64url_decode, "Zh", "invalid base64url: non-zero bits after the data"},
      {"base32 padding", base32_decode, "MY======", "invalid base32: unexpected character at offset 2"},
      {"base32 digit outside alphabet", base32_decode, "M1", "invalid base32: unexpected character at offset 1"},
      {"base32 impossible length", base32_decode, "MZX", "invalid base32: a length of 3 characters cannot hold whole bytes"},
      {"base32 single character", base32_decode, "M", "invalid base32: a length of 1 characters cannot hold whole bytes"},
      {"base32 trailing bits", base32_decode, "MZ", "invalid base32: non-zero bits after the data"},
      {"base32hex letter beyond v", base32hex_decode, "cw", "invalid base32hex: unexpected character at offset 1"},
      {"hex odd length", hex_decode, "abc", "invalid hex: a length of 3 characters cannot hold whole bytes"},
      {"hex foreign character", hex_decode, "0g", "invalid hex: unexpected character at offset 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.decode(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace yw::encoding
