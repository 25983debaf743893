// qr.hpp: a QR code of a link, drawn as an SVG picture, for the links another device scans.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace yw::p2p {

// Error-correction level M, the smallest standard version that holds `text`. The picture is
// about 320 pixels wide: each module is the larger of 1 and 320 / (modules + 8), rounded up;
// no quiet zone. Fails with "does not fit in a QR code" when no version holds the text.
Result<std::string> qr_svg(std::string_view text);

// A pairing link at the same level and size, with an XML header: its fixed prefix in one byte
// segment and the base32 rest in one alphanumeric segment; each dark module one square of the
// path. Fails with "pairing code does not fit in a QR code" caused by "data too long".
Result<std::string> pairing_qr_svg(std::string_view link);

}  // namespace yw::p2p
