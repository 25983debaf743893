// links.hpp: pairing codes (drawn, shown, normalised), and the two links that carry a code and
// the computer's address: the pairing link a phone scans and the share invite another
// computer pastes. Both are one binary payload in base32; only the invite is read here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "peer/endpoint_address.hpp"

namespace yw::p2p {

// Upper-case letters without I, L and O, digits without 0 and 1.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kCodeLength = 8;
inline constexpr std::size_t kMaxInviteText = 16'384;

std::string new_code();
// "ABCD-EFGH" for an 8-character code; any other text unchanged.
std::string display_code(std::string_view code);
// The ASCII letters (upper-cased) and digits of `typed`, in order; everything else dropped.
std::string normalize_code(std::string_view typed);
std::string base32_encode(std::span<const std::uint8_t> bytes);

enum class LinkKind : std::uint8_t { kShareInvite = 1, kPairing = 2 };  // the payload's version byte

// The binary payload of a link, 44 to 351 bytes.
std::vector<std::uint8_t> link_payload(LinkKind kind, std::string_view code, std::string_view computer_name,
                                       const peer::EndpointAddress& address);
std::string pairing_uri(std::string_view code, std::string_view computer_name, const peer::EndpointAddress& address);
std::string share_invite_uri(std::string_view code, std::string_view computer_name,
                             const peer::EndpointAddress& address);

struct ParsedInvite {
  peer::EndpointAddress address;  // the host's id, its relay when given, its LAN addresses
  std::string code;
  std::string name;
};

// The invite as the user pasted it; the first failing check gives its text.
Result<ParsedInvite> parse_share_invite(std::string_view text);

}  // namespace yw::p2p
