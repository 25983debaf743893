#include "p2p/qr.hpp"

#include <qrcodegen.hpp>

#include <algorithm>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace yw::p2p {

Result<std::string> qr_svg(std::string_view text) {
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
  const int module = std::max(1, (320 + n + 8 - 1) / (n + 8));
  const int side = n * module;
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {1} {1}" shape-rendering="crispEdges">)"
      R"(<rect width="{1}" height="{1}" fill="#F4F6F5"/><path fill="#0A0B0B" d=")",
      side, n);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (qr->getModule(x, y)) fmt::format_to(std::back_inserter(svg), "M{},{}h1v1h-1z", x, y);
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace yw::p2p
