// names.hpp: the text rules for other computers: the key text, its fingerprint for people,
// and the cleaning of names that come from another computer or a client.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "protocol/share_state.hpp"
#include "store/share.hpp"

namespace yw::share {

inline constexpr std::size_t kComputerNameChars = 40;
inline constexpr std::size_t kClaimedNameChars = 60;
inline constexpr std::size_t kNicknameChars = 40;
inline constexpr std::size_t kAgentProviderChars = 32;
inline constexpr std::size_t kAgentNameChars = 80;
inline constexpr std::size_t kHostFolderChars = 120;

// Exactly 64 hex digits of either case, in lower case; else "not a computer key".
Result<std::string> peer_key(std::string_view text);
// "ABCD EF01 … 6789"; a text of fewer than 12 characters whole, in upper case.
std::string fingerprint(std::string_view key);
// Invisible and control characters dropped, trimmed, cut to `limit` characters, trimmed again.
std::string clean_text(std::string_view text, std::size_t limit);
// The form names are compared in: cleaned to 60 characters, Unicode lower case.
std::string name_key(std::string_view name);

protocol::SharePeer peer_from_row(const store::SharePeerRow& row);

}  // namespace yw::share
