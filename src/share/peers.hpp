// peers.hpp: the known computers: the owner's nickname, remember and block choices, the
// recording of a computer at session start and the warning when a new key claims the name
// of a known computer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "protocol/share_state.hpp"
#include "store/store.hpp"

namespace yw::share {

// The row of a key, or none ("not a computer key").
Result<std::optional<store::SharePeerRow>> find_peer(const store::Store& store, std::string_view key);
// A warning when `key` has had no session yet and its claimed name is that of another known,
// unblocked computer with a nickname.
Result<std::optional<protocol::KeyChange>> check_peer_identity(const store::Store& store, std::string_view key,
                                                               std::string_view claimed_name);
// At session start: the computer's row with its claimed name, read back ("computer vanished").
Result<protocol::SharePeer> record_peer(const store::Store& store, std::string_view key, std::string_view claimed_name,
                                        std::int64_t now);
// At session opening: one more session ("unknown computer"); the row read back, if still there.
Result<std::optional<protocol::SharePeer>> count_session(const store::Store& store, std::string_view key,
                                                         std::int64_t now);
// The cleaned nickname ("unknown computer").
Result<std::string> set_nickname(const store::Store& store, std::string_view key, std::string_view nickname);
Result<void> set_remembered(const store::Store& store, std::string_view key, bool remembered);
Result<void> block_peer(const store::Store& store, std::string_view key, std::int64_t now);
Result<void> unblock_peer(const store::Store& store, std::string_view key);
Result<void> forget_peer(const store::Store& store, std::string_view key);
Result<std::vector<protocol::SharePeer>> list_peers(const store::Store& store);

}  // namespace yw::share
