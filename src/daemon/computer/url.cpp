/*
 * Reads a URL the way browsers do and reduces it to scheme, host and port, so that different
 * spellings of one host end up as the same value. `parse_url` cleans the text, cuts out the
 * authority and hands its host part to `parse_host`, which chooses between IPv6, opaque text, IPv4
 * and a domain name. Any part that does not parse makes the whole result empty, while a URL
 * without an authority succeeds with its scheme alone. `host_text` goes the other way and writes a
 * parsed host in one canonical form. User info, path, query and fragment are dropped.
 */
#include "daemon/computer/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <vector>

namespace yw::daemon::computer {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked `is_hex`. Setting bit 0x20 lowers a letter, so 'B' and 'b' both
// give 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Expects a lower-case scheme. Beyond its port, a hit here also marks the scheme as special, which
// changes how slashes and hosts are read.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Decodes once and leaves malformed escapes as they are: "%6c" becomes "l", "%zz" stays, and
// "%2541" becomes "%41", not "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool forbidden_host_point(char c) {
  // The length is given because the first character is NUL; built from the bare literal, the view
  // would be empty.
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(c) != std::string_view::npos;
}
// A '%' still present after decoding is refused here, so a doubly escaped host such as "%2541"
// fails instead of becoming a name.
bool forbidden_domain_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_point(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// One number of an IPv4 address in decimal, octal (leading 0) or hex (leading 0x).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A lone "0" does not come this way, since the prefix tests need two
  // characters.
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    n = n * radix + d;
    // The cap lies above 2^32, so a capped number still fails each range check in `parse_ipv4`,
    // and it is small enough that the next round's multiplication cannot overflow 64 bits.
    if (n > 0xFFFFFFFFFULL) n = 0xFFFFFFFFFULL;  // only "too large" matters from here on
  }
  return n;
}

// Whether the last number of the host makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  // One trailing dot is ignored, so "1.2.3.4." still counts as an address. The loop adds a part
  // even for an empty host, so `back()` is valid.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even where they form no valid number: "1.09" is claimed here and then
  // refused, because 9 is not an octal digit.
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] | 0x20) == 'x';
}

// Fails (nothing) on an invalid IPv4 address; `std::nullopt` in the outer optional.
std::optional<Ipv4> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    std::optional<std::uint64_t> n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave, so its limit grows as the parts
  // get fewer. "127.1" has two numbers and a limit of 2^24; the sum 1 + (127 << 24) is 127.0.0.1.
  // The single number 2130706433 gives the same address.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return Ipv4{static_cast<std::uint32_t>(address)};
}

std::optional<Ipv6> parse_ipv6(std::string_view s) {
  Ipv6 out;
  int piece = 0;
  // Index of the first piece after "::", or empty while none was seen; a second "::" is refused
  // because the split would be ambiguous.
  std::optional<int> compress;
  std::size_t i = 0;
  if (i < s.size() && s[i] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i += 2;
    // The "::" itself takes up one piece, which stays zero.
    compress = ++piece;
  }
  while (i < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < s.size() && is_hex(s[i])) {
      value = value * 16 + hex_value(s[i]);
      ++i;
      ++length;
    }
    if (i < s.size() && s[i] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted IPv4 tail, so the position goes back and
      // they are read again as decimal. The tail needs two free pieces, hence the limit of 6
      // below.
      i -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (i < s.size()) {
        int v = -1;
        if (seen > 0) {
          if (s[i] == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
          const int d = s[i] - '0';
          if (v == -1) v = d;
          else if (v == 0) return std::nullopt;
          else v = v * 10 + d;
          if (v > 255) return std::nullopt;
          ++i;
        }
        // Two decimal numbers share one piece: "1.2" gives 1 * 0x100 + 2 = 0x0102. `piece`
        // therefore moves on only after the second and the fourth.
        out.pieces[piece] = static_cast<std::uint16_t>(out.pieces[piece] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      // A single colon at the end is an error; "1::" passes because its second colon is taken at
      // the top of the loop.
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    out.pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, and leaves zeros in the gap.
    // "1::2" has 1 in piece 0, 2 in piece 2 and `compress` at 2, so one swap puts the 2 into piece
    // 7.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(out.pieces[piece], out.pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return out;
}

// Unicode hosts go through IDNA the way browsers map them ("ｌｏｃａｌｈｏｓｔ" is localhost).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // If the result does not fit, ICU reports an overflow in `status`, and the host is refused
  // rather than cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the checks, so both the failing and the successful return release it.
  uidna_close(idna);
  // Hyphen placement and label lengths are not errors for browsers.
  const std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
  // `n` is the length of the name without a terminator; the rest of the buffer must go, or its
  // NULs would be part of the host.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// `special` selects the rules: a host of another scheme is kept as written, with its case and
// escapes, and is never read as IPv4. Brackets mean IPv6 in both cases.
std::optional<Host> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    std::optional<Ipv6> v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return Host{*v6};
  }
  if (!special) {
    if (std::ranges::any_of(input, forbidden_host_point)) return std::nullopt;
    return Host{std::string(input)};
  }
  // Decoding comes before every other test, so "%6cocalhost" and "localhost" end as the same
  // domain and an escaped digit or dot still counts towards an IPv4 address.
  const std::string decoded = percent_decode(input);
  const bool ascii = std::ranges::all_of(decoded, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::optional<std::string> domain;
  // Plain ASCII only needs lowering. A name holding "xn--" goes through ICU as well, so its
  // encoded labels are validated.
  if (ascii && decoded.find("xn--") == std::string::npos) {
    domain = decoded;
    std::ranges::transform(*domain, domain->begin(), [](char c) { return is_alpha(c) ? static_cast<char>(c | 0x20) : c; });
  } else {
    domain = domain_to_ascii(decoded);
  }
  if (!domain || domain->empty()) return std::nullopt;
  if (std::ranges::any_of(*domain, forbidden_domain_point)) return std::nullopt;
  if (ends_in_number(*domain)) {
    std::optional<Ipv4> v4 = parse_ipv4(*domain);
    if (!v4) return std::nullopt;
    return Host{*v4};
  }
  return Host{*domain};
}

}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Owns the cleaned text; `rest`, `authority`, `host` and `port` below are views into it, so it
  // must not change after this loop. Dropping tabs and line breaks first makes a scheme split by a
  // tab read as one word.
  std::string s;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.')) {
    ++colon;
  }
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  Url url;
  url.scheme = s.substr(0, colon);
  std::ranges::transform(url.scheme, url.scheme.begin(), [](char c) { return is_alpha(c) ? static_cast<char>(c | 0x20) : c; });
  std::string_view rest = std::string_view(s).substr(colon + 1);
  const bool special = is_special(url.scheme);
  // For special schemes a backslash counts as a slash, both before the authority and where it
  // ends.
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
  } else {
    return url;  // no authority: a path or an opaque path
  }
  if (url.scheme == "file") return url;  // file hosts never name the service
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" splits only at the colon after
  // the bracket.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    else if (authority[i] == ']') in_brackets = false;
    else if (authority[i] == ':' && !in_brackets) {
      host = authority.substr(0, i);
      port = authority.substr(i + 1);
      break;
    }
  }
  if (host.empty()) {
    if (special) return std::nullopt;
    if (!port.empty()) return std::nullopt;
  } else {
    std::optional<Host> h = parse_host(host, special);
    if (!h) return std::nullopt;
    url.host = std::move(*h);
  }
  if (!port.empty()) {
    if (!std::ranges::all_of(port, is_digit)) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : port) {
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked on every digit, so a long port cannot overflow `n`, while leading zeros do no
      // harm.
      if (n > 65535) return std::nullopt;
    }
    if (default_port(url.scheme) != n) url.port = static_cast<std::uint16_t>(n);
  }
  return url;
}

std::string host_text(const Host& host) {
  if (const auto* d = std::get_if<std::string>(&host)) return *d;
  if (const auto* v4 = std::get_if<Ipv4>(&host)) {
    const std::uint32_t a = v4->address;
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
  }
  const auto& p = std::get<Ipv6>(host).pieces;
  // The longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && p[j] == 0) ++j;
    // Starting from a length of 1 leaves a lone zero piece written out, and the strict comparison
    // keeps the first of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Away from the start, the piece before has already written one colon, so one more completes
      // the "::". Pieces 1,0,0,2,0,0,0,3 come out as "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    // Puts the lowest hex digit in front each round and stops after the highest, so there are no
    // leading zeros and a zero piece still gives "0".
    for (std::uint16_t v = p[i];; v >>= 4) {
      piece.insert(piece.begin(), kHex[v & 15]);
      if (v < 16) break;
    }
    out += piece;
    if (i < 7) out += ':';
  }
  out += ']';
  return out;
}

}  // namespace yw::daemon::computer
