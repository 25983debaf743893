// entry.hpp: turning a timeline item of the shared agent into an entry for the other
// computer, and a received entry into an item of the shared chat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/share_wire.hpp"
#include "protocol/timeline_item.hpp"

namespace yw::share {

inline constexpr std::size_t kRelayTextBytes = 6144;
inline constexpr std::size_t kEntryTextBytes = 262'144;
// The note a host sends when it no longer holds all that the guest's chat missed.
inline constexpr std::string_view kGapCode = "share_gap";
// The note's text in the client's language. The chat stores the Turkish one, the default;
// each client is shown its own when it reads the chat.
std::string_view gap_text(bool english);

// Control characters gone, tab and line feed kept.
std::string strip_controls(std::string_view text);
// What the host sends of an entry's text: controls stripped, cut to 6144 bytes.
std::string relay_text(std::string_view text);

// Only what this computer's person typed and its agent's finished, non-blank replies; nothing
// that came from the other computer.
std::optional<protocol::SharedEntry> entry_from_item(const protocol::TimelineItem& item, const protocol::ShareAgent& agent,
                                                     protocol::Where asked_by);
// The mark that a part of the conversation is missing, named `id`.
protocol::SharedEntry gap_entry(std::string id, std::int64_t at);
// A person or agent entry, or the missing-part mark (a notice in the guest's own words), as an
// item of the shared chat `chat_id`; other kinds, a bad id or a blank text give nothing.
std::optional<protocol::TimelineItem> entry_to_item(const protocol::SharedEntry& entry, std::string_view chat_id,
                                                    std::int64_t now);

}  // namespace yw::share
