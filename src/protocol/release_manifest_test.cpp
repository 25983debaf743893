/*
 * Tests the manifest checks from two sides. A Python script supplies signed bodies with the
 * outcome each must have, which run through verify_manifest, and a table written here pins the
 * exact bytes canonical_body produces, since an embedded signature holds only over identical
 * bytes.
 */
#include "protocol/release_manifest.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "json/value.hpp"

namespace yw::protocol {
namespace {

std::string run_script(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  // The exit status is dropped: a script that fails to run shows up as empty output, which the
  // caller's JSON parse then rejects.
  return out;
}

// Manifests signed by the publisher's side (python3-cryptography, with a canonical writer of
// its own), each with the outcome it must have.
TEST(ReleaseManifest, SignedTablesFromThePublisherVerifyAsTheyShould) {
  auto table = json::parse(run_script("python3 " YW_FAKES "/manifest_cases.py"));
  ASSERT_TRUE(table) << table.error().full();
  // Without a lower bound, an empty table would pass the loop without checking anything.
  ASSERT_GE(table->if_array()->size(), 20u);
  for (const auto& c : *table->if_array()) {
    const std::string& name = *c.find_string("name");
    const std::string& want = *c.find_string("want");
    SCOPED_TRACE(name);
    auto got = update::verify_manifest(*c.find_string("body"), *c.find_string("sig"), *c.find_string("key"));
    std::string text = got ? "ok" : got.error();
    // Seven is the length of "prefix:"; what follows it need only begin the error text, while
    // other outcomes must match in full.
    if (want.starts_with("prefix:")) EXPECT_TRUE(text.starts_with(want.substr(7))) << text;
    else EXPECT_EQ(text, want);
  }
}

TEST(ReleaseManifest, TheCanonicalFormOfABody) {
  struct Case {
    std::string_view body, want;
  };
  // Number spelling is normalised but its kind is kept: 1.50 becomes 1.5, 1e2 becomes 100.0 and
  // 2.0 does not turn into 2. The last duplicate key wins, and a nested "signatures" stays.
  // 18446744073709551616 is 2^64, one past the unsigned 64-bit range, so it comes out as a
  // floating-point number.
  const Case cases[] = {
      {R"({"b": 1.50, "a": [2.0, 1e2, 1e21, 7, -3], "signatures": [1]})", R"({"a":[2.0,100.0,1e21,7,-3],"b":1.5})"},
      {R"({"z": {"y": 1, "x": 2}, "s": "\u0041\/\u00e9\n\u001f\u007f"})",
       "{\"s\":\"A/\xc3\xa9\\n\\u001f\x7f\",\"z\":{\"x\":2,\"y\":1}}"},
      {R"({"k": 1, "k": 2, "inner": {"signatures": 3}})", R"({"inner":{"signatures":3},"k":2})"},
      {R"({"big": 18446744073709551616, "neg": -9223372036854775808, "small": 0.00001})",
       R"({"big":1.8446744073709552e19,"neg":-9223372036854775808,"small":0.00001})"},
  };
  for (const auto& c : cases) {
    auto got = update::canonical_body(c.body);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  EXPECT_EQ(update::canonical_body("[1]").error(), "expected a manifest object");
  EXPECT_TRUE(update::canonical_body("{").error().find(" at line 1 column ") != std::string::npos);
}

}  // namespace
}  // namespace yw::protocol
