/*
 * Checks the hasher against the @noble/hashes package run under Node.js. The first test builds
 * cases over many lengths, modes and piece sizes, writes them with a small script to a temporary
 * directory, runs node on them and compares its digests line by line with those of run_ours(). It
 * needs node on the path and the package under YW_TEST_PACKAGES. The second test needs neither and
 * covers repeated finalize() calls, longer output and the empty input.
 */
#include "peer/tls/blake3.hpp"
#include "core/encoding.hpp"
#include "core/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace yw::peer {
namespace {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// The numeric values go into cases.txt, where the script tests for '1' and '2', so the order must
// stay.
enum class Mode { kHash, kKeyed, kDerive };

struct Case {
  Mode mode;
  std::vector<std::uint8_t> input;
  std::size_t out_len;
  std::size_t split;  // feed our hasher in pieces of this size
};

// split must not be 0, or the loop would never end. An empty input never reaches update(), which
// covers finalizing a fresh hasher.
std::string run_ours(const Case& c, std::span<const std::uint8_t, 32> key, std::string_view context) {
  Blake3 h = c.mode == Mode::kKeyed    ? Blake3::keyed(key)
             : c.mode == Mode::kDerive ? Blake3::derive_key(context)
                                       : Blake3();
  std::span<const std::uint8_t> rest(c.input);
  while (!rest.empty()) {
    auto n = std::min(c.split, rest.size());
    h.update(rest.first(n));
    rest = rest.subspan(n);
  }
  std::vector<std::uint8_t> out(c.out_len);
  h.finalize(out);
  return encoding::hex_encode(out);
}

TEST(Blake3Test, MatchesIndependentImplementationInEveryMode) {
  const std::string context = "yarrowells 2026-12-17 blake3 test context";
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + 3 * i);

  // Lengths around every block, chunk and tree boundary that matters.
  const std::vector<std::size_t> lengths = {0,    1,    2,    63,   64,   65,   127,  128,  129,
                                            1023, 1024, 1025, 2047, 2048, 2049, 3072, 3073, 4096,
                                            4097, 5120, 5121, 7168, 8192, 8193, 16384, 16385,
                                            31744, 65536, 100000, 102400};
  // 1 << 20 exceeds every length and so feeds the whole input in one call; 7 and 1000 make pieces
  // that straddle block borders.
  const std::vector<std::size_t> splits = {1, 7, 64, 1000, 1 << 20};
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20261217);
  std::vector<Case> cases;
  for (std::size_t li = 0; li < lengths.size(); ++li) {
    for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDerive}) {
      std::vector<std::uint8_t> input(lengths[li]);
      bool random = (li + static_cast<int>(mode)) % 2 == 1;
      for (std::size_t i = 0; i < input.size(); ++i) {
        // The pattern has period 251, which shares no factor with 1024: chunk 0 starts with 0 and
        // chunk 1 with 20, so swapped chunks would show.
        input[i] = random ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i % 251);
      }
      // Extended output crosses 64-byte output blocks; short output truncates.
      std::size_t out_len = li % 3 == 0 ? 32 : li % 3 == 1 ? 131 : 7;
      std::size_t split = splits[(li + static_cast<int>(mode)) % splits.size()];
      // 3 saves calls on long inputs, yet still does not divide 64, so pieces cross block borders.
      if (lengths[li] > 20000 && split == 1) split = 3;
      cases.push_back({mode, std::move(input), out_len, split});
    }
  }

  yw::testing::TempDir dir;
  {
    // The enclosing scope closes both streams, so the files are complete before node reads them.
    std::ofstream in(dir / "cases.txt");
    // An empty input is written as '-' because the script expects three fields split by spaces.
    for (const auto& c : cases) {
      in << static_cast<int>(c.mode) << ' ' << c.out_len << ' ' << (c.input.empty() ? "-" : encoding::hex_encode(c.input))
         << '\n';
    }
    std::ofstream js(dir / "noble.js");
    js << "const { blake3 } = require('@noble/hashes/blake3');\n"
          "const fs = require('fs');\n"
          "const key = Buffer.from('" << encoding::hex_encode(key) << "', 'hex');\n"
          "const context = Buffer.from('" << encoding::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(context.data()), context.size())) << "', 'hex');\n"
          "const out = [];\n"
          "for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\\n')) {\n"
          "  if (!line) continue;\n"
          "  const [mode, len, hex] = line.split(' ');\n"
          "  const msg = hex === '-' ? new Uint8Array(0) : new Uint8Array(Buffer.from(hex, 'hex'));\n"
          "  const opts = { dkLen: Number(len) };\n"
          "  if (mode === '1') opts.key = new Uint8Array(key);\n"
          "  if (mode === '2') opts.context = new Uint8Array(context);\n"
          "  out.push(Buffer.from(blake3(msg, opts)).toString('hex'));\n"
          "}\n"
          "fs.writeFileSync(process.argv[3], out.join('\\n') + '\\n');\n";
  }
  // The independent implementation, which scripts/setup installs into the build tree.
  const fs::path packages = YW_TEST_PACKAGES;
  ASSERT_TRUE(fs::exists(packages / "@noble/hashes/package.json")) << "run scripts/setup: " << packages;
  // NODE_PATH lets require() find the package, since the script lies in the temporary directory
  // and not beside it.
  std::string cmd = "NODE_PATH=" + shell_quote(packages.string()) + " node " +
                    shell_quote((dir / "noble.js").string()) + " " +
                    shell_quote((dir / "cases.txt").string()) + " " +
                    shell_quote((dir / "expected.txt").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream expected_file(dir / "expected.txt");
  std::vector<std::string> expected;
  for (std::string line; std::getline(expected_file, line);) expected.push_back(line);
  // Must hold before the loop below, which indexes expected by case number.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run_ours(cases[i], key, context), expected[i])
        << "mode " << static_cast<int>(cases[i].mode) << " length " << cases[i].input.size()
        << " split " << cases[i].split;
  }
}

TEST(Blake3Test, FinalizeLeavesTheHasherUsableAndLongOutputExtendsShortOutput) {
  Blake3 h;
  h.update("abc");
  auto first = h.finalize();
  EXPECT_EQ(h.finalize(), first);
  // 200 bytes take four output blocks, the last one cut to 8 bytes.
  std::array<std::uint8_t, 200> longer;
  h.finalize(longer);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), longer.begin()));
  h.update("d");
  EXPECT_NE(h.finalize(), first);
  // Well-known digest of the empty input.
  EXPECT_EQ(encoding::hex_encode(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace yw::peer
