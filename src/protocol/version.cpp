/*
 * Turns release texts into three numbers and orders them by those numbers. compare and is_newer
 * both go through parse, so a text that is no version makes compare give nothing, which is_newer
 * then reads as false.
 */
#include "protocol/version.hpp"

#include <charconv>

#include "core/text.hpp"

namespace yw::protocol::version {

std::optional<Triple> parse(std::string_view text) {
  text = text::trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  Triple out{0, 0, 0};
  std::size_t part = 0;
  for (;;) {
    std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    // The count is tested before out[part] is written, so a fourth part never indexes past the
    // array. The empty test catches "", "1." and "1..2".
    if (part == 3 || piece.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[part]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    ++part;
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::strong_ordering> compare(std::string_view a, std::string_view b) {
  auto x = parse(a);
  auto y = parse(b);
  if (!x || !y) return std::nullopt;
  return *x <=> *y;
}

bool is_newer(std::string_view a, std::string_view b) { return compare(a, b) == std::strong_ordering::greater; }

}  // namespace yw::protocol::version
