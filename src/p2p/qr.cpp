/*
 * Encodes text as a QR code at medium error correction and draws its dark modules as one SVG path
 * over a light background. The pairing version splits the link into two segments to save space and
 * draws in pixels. The general version leaves the segments to the library, draws in module units
 * and lets the view box do the scaling. Both return a failure when the text is too long for the
 * largest code.
 */
#include "p2p/qr.hpp"

#include <qrcodegen.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace yw::p2p {

namespace {

// Each module is the larger of 1 and 320 / (modules + 8), rounded up.
int module_size(int n) { return std::max(1, (320 + n + 8 - 1) / (n + 8)); }

// The 45 characters of QR's alphanumeric mode, which packs two into 11 bits where bytes take 16.
// The check has to come before makeAlphanumeric, which throws on any other character.
bool alphanumeric(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || std::string_view(" $%*+-./:").find(c) != std::string_view::npos;
  });
}

}  // namespace

Result<std::string> pairing_qr_svg(std::string_view link) {
  // The scheme and path are lower case, so only bytes hold them; the base32 rest fits the
  // denser alphanumeric mode.
  const std::size_t cut = link.rfind('/') == std::string_view::npos ? 0 : link.rfind('/') + 1;
  const std::string head(link.substr(0, cut));
  const std::string rest(link.substr(cut));
  std::vector<qrcodegen::QrSegment> segments;
  if (!head.empty()) segments.push_back(qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(head.begin(), head.end())));
  if (!rest.empty()) {
    segments.push_back(alphanumeric(rest) ? qrcodegen::QrSegment::makeAlphanumeric(rest.c_str())
                                          : qrcodegen::QrSegment::makeBytes(std::vector<std::uint8_t>(rest.begin(), rest.end())));
  }
  std::optional<qrcodegen::QrCode> qr;
  try {
    // The -1 lets the library pick the mask. Without the boost the level stays at medium even
    // where a higher one would fit.
    qr.emplace(qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
                                                 qrcodegen::QrCode::MAX_VERSION, -1, /*boostEcl=*/false));
  } catch (const qrcodegen::data_too_long&) {
    return fail("pairing code does not fit in a QR code", Error("data too long"));
  }
  const int n = qr->getSize();
  // For the smallest code, 21 modules, this is 348 / 29 = 12 pixels each, so a side of 252.
  const int u = module_size(n);
  const int side = n * u;
  std::string svg = fmt::format(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges">)"
      R"(<rect x="0" y="0" width="{0}" height="{0}" fill="#F4F6F5"/><path fill="#0A0B0B" d=")",
      side);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!qr->getModule(x, y)) continue;
      const int px = x * u;
      const int py = y * u;
      // Right, down, back to the left edge, then up to the top. With 12-pixel modules, the one at
      // column 1, row 0 is "M12 0h12v12H12V0". Filling closes each square, so a single z at the
      // very end is enough.
      fmt::format_to(std::back_inserter(svg), "M{} {}h{}v{}H{}V{}", px, py, u, u, px, py);
    }
  }
  svg += R"(z"/></svg>)";
  return svg;
}

Result<std::string> qr_svg(std::string_view text) {
  // A string_view need not end in a zero byte, and makeSegments takes a C string.
  const std::string owned(text);
  std::optional<qrcodegen::QrCode> qr;
  try {
    qr.emplace(qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(owned.c_str()),
                                                 qrcodegen::QrCode::Ecc::MEDIUM, qrcodegen::QrCode::MIN_VERSION,
                                                 qrcodegen::QrCode::MAX_VERSION, -1, /*boostEcl=*/false));
  } catch (const qrcodegen::data_too_long&) {
    return fail("does not fit in a QR code");
  }
  const int n = qr->getSize();
  const int module = module_size(n);
  const int side = n * module;
  // Width and height are in pixels but the view box is n modules wide, so 21 modules are shown at
  // 252 pixels while the path below uses plain module coordinates.
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {1} {1}" shape-rendering="crispEdges">)"
      R"(<rect width="{1}" height="{1}" fill="#F4F6F5"/><path fill="#0A0B0B" d=")",
      side, n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Each dark module is a closed unit square: right, down, left, and z draws the last edge.
      if (qr->getModule(x, y)) fmt::format_to(std::back_inserter(svg), "M{},{}h1v1h-1z", x, y);
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace yw::p2p
