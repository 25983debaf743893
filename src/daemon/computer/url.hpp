// url.hpp: the part of the WHATWG URL rules that the deny lists need: the scheme, the host
// (with every IPv4 number form and IPv6) and the port, read the way browsers read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace yw::daemon::computer {

struct Ipv4 {
  std::uint32_t address = 0;
};
struct Ipv6 {
  std::array<std::uint16_t, 8> pieces{};
};
using Host = std::variant<std::string, Ipv4, Ipv6>;  // a domain or opaque host, or an address

struct Url {
  std::string scheme;               // lower case, without ":"
  std::optional<Host> host;         // none for URLs without an authority
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
};

// Nothing when the text is no URL.
std::optional<Url> parse_url(std::string_view text);
// As a browser's `URL.hostname` shows it ("127.0.0.1", "[::1]").
std::string host_text(const Host& host);

}  // namespace yw::daemon::computer
