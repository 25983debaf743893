// log.hpp: the signed, hash-chained session log. Each computer signs the lines it writes
// with its session key and chains every line it stores, its own and the other computer's,
// so a changed, removed or inserted line shows when the log is read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "peer/tls/identity.hpp"
#include "protocol/enums.hpp"
#include "protocol/share_identity.hpp"
#include "protocol/share_params.hpp"
#include "protocol/share_wire.hpp"
#include "share/sas.hpp"
#include "store/store.hpp"

namespace yw::share {

inline constexpr std::size_t kMaxDetailBytes = 2000;
// A computer writes at most this many lines in a session besides its end line.
inline constexpr std::uint64_t kMaxOwnLines = 255;
inline constexpr std::uint64_t kMaxLineNumber = 256;
inline constexpr std::int64_t kMaxClockSkewMs = 86'400'000;

// 1 to 64 ASCII letters, digits or "-".
bool valid_session_id(std::string_view id);
std::string_view side_word(protocol::ShareSide side);
std::optional<protocol::ShareSide> side_from_word(std::string_view word);
protocol::ShareSide other_side(protocol::ShareSide side);

struct LineFields {
  std::string_view session_id;
  protocol::ShareSide origin = protocol::ShareSide::kHost;  // the writer
  std::uint64_t origin_seq = 0;                             // the writer's own number
  std::int64_t at = 0;
  protocol::ShareSide side = protocol::ShareSide::kHost;    // where the event happened
  protocol::LogEvent event = protocol::LogEvent::kJoined;
  std::string_view detail;
};

Bytes32 line_digest(const LineFields& line);
Bytes32 chain_hash(const Bytes32& prev, const Bytes32& digest, const Bytes64& sig);
// The row that follows `last` on this computer ("the log's last line is damaged", "bad signature").
Result<store::ShareLogRow> next_row(const std::optional<store::ShareLogRow>& last, const LineFields& line,
                                    const Bytes32& digest, std::string_view sig);
// "unknown writer", "unknown side", "unknown event".
Result<Bytes32> row_digest(const store::ShareLogRow& row);
// As sent: the writer's number, `on` from the writer's view, the digest as `hash`.
Result<protocol::ShareLogEntry> to_wire(const store::ShareLogRow& row);
// As shown here: this computer's number and chain, `on` from this computer's view.
Result<protocol::ShareLogEntry> to_entry(const store::ShareLogRow& row, protocol::ShareSide mine);
// Whether every row, in seq order, passes the chain, number and signature checks.
bool chain_intact(std::span<const store::ShareLogRow> rows, std::string_view session_id,
                  const protocol::Identity& identity);

// The longest prefix of at most 2000 bytes that ends between characters.
std::string_view cut_detail(std::string_view detail);

// What a session lends to its log.
struct LogSession {
  std::string_view session_id;
  protocol::ShareSide mine = protocol::ShareSide::kHost;
  const peer::SecretKey* signing_key = nullptr;               // this computer's session key
  std::optional<Bytes32> peer_session_key;                     // the other computer's
  std::uint64_t lines_written = 0;
};

// Stores one signed line of this computer and gives its wire form; none when the session's
// line budget is spent (the end line may still be written).
Result<std::optional<protocol::ShareLogEntry>> append_own_line(const store::Store& store, const LogSession& session,
                                                               protocol::LogEvent event, std::string_view detail,
                                                               std::int64_t now);

// The checks a received line passes before it is looked up in the store, in their order.
struct CheckedLine {
  Bytes32 digest{};
  protocol::ShareSide side = protocol::ShareSide::kHost;
};
Result<CheckedLine> check_received(const protocol::ShareLogEntry& entry, const LogSession& session, std::int64_t now);
// Checks and stores a line of the other computer; a repeat or an older line is dropped.
Result<void> receive_line(const store::Store& store, const LogSession& session, const protocol::ShareLogEntry& entry,
                          std::int64_t now);

// A page of a session's log, newest first; `current` is the running session's id.
Result<protocol::ShareLogPage> read_page(const store::Store& store, const protocol::GetShareLog& params,
                                         std::optional<std::string_view> current);

}  // namespace yw::share
