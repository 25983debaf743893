// The QR picture, read back module by module from its SVG path.
#include "p2p/qr.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace yw::p2p {
namespace {

bool dark(const std::string& svg, int x, int y) { return svg.find(fmt::format("M{},{}h1v1h-1z", x, y)) != std::string::npos; }

// The two error-correction bits of the format information beside the top-left finder
// (after the format mask): M reads dark, light.
bool level_m(const std::string& svg) { return dark(svg, 0, 8) && !dark(svg, 1, 8); }

TEST(QrSvg, SmallestVersionAtLevelMDrawnAtItsModuleSize) {
  struct Case {
    std::size_t bytes;  // lower-case text, so byte mode
    int modules;
    int pixels;
  } cases[] = {
      {5, 21, 21 * 12},    // would be boosted past M if allowed: it fits version 1 at Q too
      {14, 21, 21 * 12},   // version 1 at M holds 14 bytes
      {15, 25, 25 * 10},   // the next byte needs version 2
      {600, 93, 93 * 4},   // version 19
  };
  for (const Case& c : cases) {
    auto svg = qr_svg(std::string(c.bytes, 'y'));
    ASSERT_TRUE(svg) << svg.error().full();
    EXPECT_NE(svg->find(fmt::format(R"(width="{0}" height="{0}" viewBox="0 0 {1} {1}")", c.pixels, c.modules)),
              std::string::npos)
        << c.bytes;
    EXPECT_TRUE(level_m(*svg)) << c.bytes;
    // The finder's corner is dark and its inner ring light; nothing is drawn outside the code.
    EXPECT_TRUE(dark(*svg, 0, 0));
    EXPECT_FALSE(dark(*svg, 1, 1));
    EXPECT_FALSE(dark(*svg, c.modules, 0));
    EXPECT_NE(svg->find(R"(fill="#0A0B0B")"), std::string::npos);
    EXPECT_NE(svg->find(R"(fill="#F4F6F5")"), std::string::npos);
  }
}

TEST(QrSvg, RefusesTextBeyondTheLargestVersion) {
  auto svg = qr_svg(std::string(2332, 'y'));  // version 40 at M holds 2331 bytes
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().message(), "does not fit in a QR code");
  EXPECT_TRUE(qr_svg(std::string(2331, 'y')));
}

}  // namespace
}  // namespace yw::p2p

namespace yw::p2p {
namespace {

// A pairing link's own form: the lower-case prefix, then `n` base32 characters.
std::string pairing_link(std::size_t n) { return "yarrowells://pair/" + std::string(n, 'K'); }

bool dark_square(const std::string& svg, int x, int y, int u) {
  return svg.find(fmt::format("M{} {}h{}v{}H{}V{}", x * u, y * u, u, u, x * u, y * u)) != std::string::npos;
}

TEST(PairingQrSvg, TheBase32PartIsAlphanumericAndTheSymbolIsDrawnAtItsModuleSize) {
  struct Case {
    std::size_t base32;
    int modules;
    int u;
  } cases[] = {
      {80, 37, 8},     // version 5: in bytes alone the link would need version 6
      {3300, 177, 2},  // version 40
  };
  for (const Case& c : cases) {
    auto svg = pairing_qr_svg(pairing_link(c.base32));
    ASSERT_TRUE(svg) << svg.error().full();
    const int side = c.modules * c.u;
    EXPECT_TRUE(svg->starts_with(fmt::format(
        R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges"><rect x="0" y="0" width="{0}" height="{0}" fill="#F4F6F5"/><path fill="#0A0B0B" d="M0 0h{1}v{1}H0V0)",
        side, c.u)))
        << svg->substr(0, 300);
    EXPECT_TRUE(svg->ends_with(R"(z"/></svg>)"));
    // Level M in the format bits; the finder's inner ring light; nothing beyond the last module.
    EXPECT_TRUE(dark_square(*svg, 0, 8, c.u) && !dark_square(*svg, 1, 8, c.u)) << c.base32;
    EXPECT_FALSE(dark_square(*svg, 1, 1, c.u));
    EXPECT_TRUE(dark_square(*svg, c.modules - 1, 0, c.u));
    EXPECT_FALSE(dark_square(*svg, c.modules, 0, c.u));
  }
}

TEST(PairingQrSvg, ALinkBeyondVersion40IsRefusedWithItsReason) {
  auto svg = pairing_qr_svg(pairing_link(3400));
  ASSERT_FALSE(svg);
  EXPECT_EQ(svg.error().full(), "pairing code does not fit in a QR code: data too long");
}

}  // namespace
}  // namespace yw::p2p
