/*
 * Draws and tidies pairing codes, and packs a code with the computer's address into a link. Both
 * link functions go through link, which encodes the bytes of link_payload in base32;
 * parse_share_invite undoes this with a Reader that moves through the fields in the order they
 * were written. The two sides must change together: kind, 32-byte id, code, relay, name, address
 * count, addresses. The writer shortens or drops what doesn't fit, while the parser refuses it.
 */
#include "p2p/links.hpp"

#include <algorithm>
#include <array>

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace yw::p2p {

namespace {

constexpr std::string_view kScheme = "yarrowells";
constexpr std::string_view kPairPath = "://pair/";
constexpr std::string_view kSharePath = "://share/";
// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t kMaxName = 40;
constexpr std::size_t kMaxAddrs = 2;

bool is_private_v4(const netmon::IpAddr& ip) {
  if (!ip.is_v4()) return false;
  const auto& b = ip.bytes;
  return b[0] == 10 || (b[0] == 192 && b[1] == 168) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31);
}

// One length byte, then the text. The caller must keep the text to 255 bytes: 256 would be written
// as length 0 with the bytes still following.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

std::string link(LinkKind kind, std::string_view code, std::string_view name, const peer::EndpointAddress& address) {
  std::string uri(kScheme);
  uri += kind == LinkKind::kPairing ? kPairPath : kSharePath;
  uri += base32_encode(link_payload(kind, code, name, address));
  return uri;
}

// Walks the payload; every shortfall is "truncated".
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - pos_; }
  // Does no check of its own: `n` must not exceed left(), or subspan is undefined. That is why
  // callers compare left() first.
  std::span<const std::uint8_t> take(std::size_t n) {
    auto part = bytes_.subspan(pos_, n);
    pos_ += n;
    return part;
  }
  // Reads what put_text wrote. A length of 0 is valid and gives empty text.
  Result<std::string> text() {
    if (left() < 1) return fail("truncated");
    const std::size_t n = take(1)[0];
    if (left() < n) return fail("truncated");
    auto part = take(n);
    std::string out(part.begin(), part.end());
    if (!text::is_valid_utf8(out)) return fail("invalid UTF-8");
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string new_code() {
  std::string code;
  std::array<std::uint8_t, 32> pool;
  // One pool nearly always suffices, but skipped bytes can leave the code short, and then a fresh
  // pool is drawn.
  while (code.size() < kCodeLength) {
    random_bytes(pool);
    // 248 = 8 * 31: bytes above 247 are skipped, so every character is equally likely.
    for (std::uint8_t b : pool) {
      if (code.size() == kCodeLength) break;
      if (b > 247) continue;
      // For example 247 % 31 = 30 gives the last character, '9'; 248 would start again at 'A'.
      code += kCodeAlphabet[b % kCodeAlphabet.size()];
    }
  }
  return code;
}

std::string display_code(std::string_view code) {
  if (code.size() != kCodeLength) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

std::string normalize_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    // Plain ASCII ranges keep the result independent of the locale, and the bytes of a character
    // such as "é" fall outside them.
    if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> bytes) { return encoding::base32_encode(bytes); }

std::vector<std::uint8_t> link_payload(LinkKind kind, std::string_view code, std::string_view computer_name,
                                       const peer::EndpointAddress& address) {
  const auto& id = address.id.bytes();
  std::vector<std::uint8_t> out;
  out.reserve(1 + id.size() + kCodeLength + 64);
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), id.begin(), id.end());
  std::string normalized = normalize_code(code);
  // Pads and cuts in one step, so the field has a fixed width: "AB" gets six spaces, and ten
  // characters lose the last two. In a share invite the parser refuses such spaces.
  normalized.resize(kCodeLength, ' ');
  out.insert(out.end(), normalized.begin(), normalized.end());

  std::string relay;
  if (auto url = address.first_relay()) relay = url->str();
  // A relay URL over 255 bytes is cut to what the length byte can hold.
  put_text(out, std::string_view(relay).substr(0, std::min<std::size_t>(relay.size(), 255)));

  // An invite's name loses its control characters because parse_share_invite refuses a name that
  // has them; a pairing name keeps them.
  const std::string name = kind == LinkKind::kShareInvite ? text::remove_controls(text::to_valid_utf8(computer_name))
                                                          : std::string(computer_name);
  put_text(out, text::cut_at_boundary(name, kMaxName));

  std::vector<netmon::SocketAddr> lan;
  for (const auto& transport : address.addrs) {
    const auto* ip = std::get_if<netmon::SocketAddr>(&transport);
    // The first two private IPv4 addresses in the given order are kept; others are left out
    // without an error.
    if (ip && is_private_v4(ip->ip) && lan.size() < kMaxAddrs) lan.push_back(*ip);
  }
  out.push_back(static_cast<std::uint8_t>(lan.size()));
  for (const auto& a : lan) {
    out.insert(out.end(), a.ip.bytes.begin(), a.ip.bytes.begin() + 4);
    // High byte first: port 0x1234 is written as 12 34.
    out.push_back(static_cast<std::uint8_t>(a.port >> 8));
    out.push_back(static_cast<std::uint8_t>(a.port));
  }
  return out;
}

std::string pairing_uri(std::string_view code, std::string_view computer_name, const peer::EndpointAddress& address) {
  return link(LinkKind::kPairing, code, computer_name, address);
}

std::string share_invite_uri(std::string_view code, std::string_view computer_name,
                             const peer::EndpointAddress& address) {
  return link(LinkKind::kShareInvite, code, computer_name, address);
}

Result<ParsedInvite> parse_share_invite(std::string_view input) {
  // Measured before trimming, so surrounding white space counts towards the limit.
  if (input.size() > kMaxInviteText) return fail("shared invite is too large");
  const std::string_view trimmed = text::trim(input);
  const std::string prefix = std::string(kScheme) + std::string(kSharePath);
  if (!trimmed.starts_with(prefix)) return fail("not a yarro-wells share invite");
  // The strict decoder refuses padding, foreign characters and non-zero fill bits alike.
  auto decoded = encoding::base32_decode(trimmed.substr(prefix.size()));
  if (!decoded) return fail("invite is corrupted");
  Reader in(*decoded);
  if (in.left() == 0) return fail("truncated");
  // A pairing payload starts with 2, so it fails here even when it is put under the share path.
  if (in.take(1)[0] != static_cast<std::uint8_t>(LinkKind::kShareInvite))
    return fail("invite is from another version; update the app");
  if (in.left() < 32) return fail("truncated");
  auto id = peer::PublicKey::from_bytes(in.take(32));
  if (!id) return fail("bad endpoint id");

  if (in.left() < kCodeLength) return fail("truncated");
  auto code_bytes = in.take(kCodeLength);
  std::string code(code_bytes.begin(), code_bytes.end());
  if (!text::is_valid_utf8(code)) return fail("invalid UTF-8");
  // Wider than kCodeAlphabet: 'I' or '0' passes, though new_code never draws them.
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return fail("bad invite code");

  auto relay = in.text();
  if (!relay) return std::unexpected(std::move(relay.error()));
  auto name = in.text();
  if (!name) return std::unexpected(std::move(name.error()));
  // A name that removing controls would change is refused, not repaired.
  if (name->size() > kMaxName || text::remove_controls(*name) != *name) return fail("bad name");

  peer::EndpointAddress address{*id, {}};
  if (!relay->empty()) {
    auto url = peer::RelayUrl::parse(*relay);
    if (!url) return fail("bad relay url");
    // The relay goes in ahead of the local addresses, an order that comparing two addresses can
    // depend on.
    address.addrs.emplace_back(*url);
  }
  if (in.left() < 1) return fail("truncated");
  const std::size_t count = in.take(1)[0];
  if (count > kMaxAddrs) return fail("too many addresses");
  for (std::size_t i = 0; i < count; ++i) {
    if (in.left() < 6) return fail("truncated");
    auto b = in.take(6);
    netmon::SocketAddr socket{netmon::IpAddr::v4(b[0], b[1], b[2], b[3]),
                              static_cast<std::uint16_t>((b[4] << 8) | b[5])};
    if (!is_private_v4(socket.ip)) return fail("address is not on a local network");
    address.addrs.emplace_back(socket);
  }
  // Bytes after the counted addresses make the invite invalid; they are not ignored.
  if (in.left() != 0) return fail("invite has trailing data");
  return ParsedInvite{std::move(address), std::move(code), std::move(*name)};
}

}  // namespace yw::p2p
