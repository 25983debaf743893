// share.cpp: the read side of sharing: peers met, session rows and the session logs.
#include "store/share.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "store/internal/rows.hpp"
#include "store/internal/state.hpp"
#include "store/store.hpp"

namespace yw::store {
namespace {

using internal::Columns;
using internal::Connection;
using internal::Statement;

// The texts of these rows end up in signed log lines and replies, so a text that is not UTF-8
// fails the read instead of travelling on.
std::string utf8_text(Columns& columns, int column) {
  // A bad text is recorded in the column reader, not returned, so a decoder can read all its
  // columns in one expression. The value comes back even then and must not be used until finish
  // has succeeded.
  std::string value = columns.text(column);
  if (!text::is_valid_utf8(value))
    columns.fail_with(Error("invalid UTF-8 text at index " + std::to_string(column)));
  return value;
}

// Columns by position: key, nickname, claimed_name, first_seen, last_session, sessions,
// remembered, blocked.
Result<SharePeerRow> decode_peer(const Statement& row) {
  Columns c(row);
  // Fields are read in the order written, as braces guarantee. The time of the last session is
  // optional because it is NULL until a first session has been counted.
  SharePeerRow peer{
      .key = utf8_text(c, 0),
      .nickname = utf8_text(c, 1),
      .claimed_name = utf8_text(c, 2),
      .first_seen = c.integer(3),
      .last_session = c.optional_integer(4),
      .sessions = c.clamped_count(5),
      .remembered = c.flag(6),
      .blocked = c.flag(7),
  };
  // Returns the row only if no column failed. Skipping this call would let a recorded failure go
  // unnoticed.
  return c.finish(std::move(peer));
}

// Expects the id in column 0 and the state in column 1, both valid UTF-8.
Result<ShareSessionRow> decode_session(const Statement& row) {
  Columns c(row);
  ShareSessionRow session{.id = utf8_text(c, 0), .state = utf8_text(c, 1)};
  return c.finish(std::move(session));
}

// Columns by position: session_id, seq, at, origin, origin_seq, side, event, detail, prev,
// hash, sig.
Result<ShareLogRow> decode_log_line(const Statement& row) {
  // Four queries below select these eleven columns in this order. A column added or moved here has
  // to change in all of them.
  Columns c(row);
  ShareLogRow line{
      .session_id = utf8_text(c, 0),
      .seq = c.integer(1),
      .at = c.integer(2),
      .origin = utf8_text(c, 3),
      .origin_seq = c.integer(4),
      .side = utf8_text(c, 5),
      .event = utf8_text(c, 6),
      .detail = utf8_text(c, 7),
      .prev = utf8_text(c, 8),
      .hash = utf8_text(c, 9),
      .sig = utf8_text(c, 10),
  };
  return c.finish(std::move(line));
}

}  // namespace

Result<std::optional<SharePeerRow>> Store::get_share_peer(std::string_view key) const {
  // The error names the operation but not the key. The other peer methods do the same, while
  // session methods include the session id.
  return internal::locked(*this, {"read sharing peer"}, [&](Connection& connection) {
    return internal::query_one(
        connection,
        "SELECT key, nickname, claimed_name, first_seen, last_session, sessions, remembered, "
        "blocked FROM share_peers WHERE key = ?1",
        decode_peer, key);
  });
}

Result<std::vector<SharePeerRow>> Store::list_share_peers() const {
  return internal::locked(*this, {"list sharing peers"}, [&](Connection& connection) {
    // The first sort term is 0 for peers that have had a session and 1 for the rest, so the former
    // come first, latest session on top. Peers without a session follow by when they were first
    // seen, newest first. The key settles ties, which keeps the order stable between calls.
    return internal::query_all(
        connection,
        "SELECT key, nickname, claimed_name, first_seen, last_session, sessions, remembered, "
        "blocked FROM share_peers\n"
        "             ORDER BY last_session IS NULL, last_session DESC, first_seen DESC, key",
        decode_peer);
  });
}

// Returns the whole log, oldest line first. An unknown session gives an empty list, not an error.
Result<std::vector<ShareLogRow>> Store::share_log_entries(std::string_view session_id) const {
  return internal::locked(*this, {"read log of shared session", session_id}, [&](Connection& connection) {
    return internal::query_all(
        connection,
        "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig"
        " FROM share_log WHERE session_id = ?1 ORDER BY seq",
        decode_log_line, session_id);
  });
}

// Looks a line up by the origin's own number instead of its place in the session's log. No match
// gives an empty optional.
Result<std::optional<ShareLogRow>> Store::share_log_by_origin(std::string_view session_id,
                                                              std::string_view origin,
                                                              std::int64_t origin_seq) const {
  return internal::locked(*this, {"read log of shared session", session_id}, [&](Connection& connection) {
    return internal::query_one(
        connection,
        "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig"
        " FROM share_log WHERE session_id = ?1 AND origin = ?2 AND origin_seq = ?3",
        decode_log_line, session_id, origin, origin_seq);
  });
}

Result<std::vector<ShareLogRow>> Store::share_log_page(std::string_view session_id,
                                                       std::optional<std::int64_t> before,
                                                       std::optional<std::string_view> side,
                                                       std::optional<std::string_view> events,
                                                       std::uint32_t limit) const {
  return internal::locked(*this, {"read log of shared session", session_id}, [&](Connection& connection) {
    // An absent filter is bound as NULL, which makes its condition true for each row. The events
    // filter must be the text of a JSON array of names: an empty array matches no line, and
    // malformed JSON makes the query fail.
    return internal::query_all(
        connection,
        "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig"
        " FROM share_log\n"
        "             WHERE session_id = ?1 AND (?2 IS NULL OR seq < ?2)"
        " AND (?3 IS NULL OR side = ?3)\n"
        "             AND (?4 IS NULL OR event IN (SELECT value FROM json_each(?4)))\n"
        "             ORDER BY seq DESC LIMIT ?5",
        decode_log_line, session_id, before, side, events, limit);
  });
}

Result<std::optional<std::string>> Store::get_share_session_state(
    std::string_view session_id) const {
  return internal::locked(*this, {"read shared session", session_id}, [&](Connection& connection) {
    // An empty optional means there is no such session. The state is returned as stored text and
    // is not interpreted here.
    return internal::query_one(
        connection, "SELECT state FROM share_session WHERE id = ?1",
        [](const Statement& row) {
          // Decodes the single column with the same UTF-8 check as the full rows.
          Columns c(row);
          std::string state = utf8_text(c, 0);
          return c.finish(std::move(state));
        },
        session_id);
  });
}

// Most recently updated sessions come first, with the id settling equal times.
Result<std::vector<ShareSessionRow>> Store::list_share_sessions() const {
  return internal::locked(*this, {"list shared sessions"}, [&](Connection& connection) {
    return internal::query_all(connection,
                               "SELECT id, state FROM share_session ORDER BY updated_at DESC, id",
                               decode_session);
  });
}

// Never overwrites: if the id is taken, the stored state and time stay as they are and the result
// is false.
Result<bool> Store::insert_share_session(std::string_view id, std::string_view state,
                                         std::int64_t updated_at) const {
  return internal::locked(*this, {"store shared session", id}, [&](Connection& connection) -> Result<bool> {
    auto changed = internal::execute(connection,
                                     "INSERT INTO share_session(id, state, updated_at) VALUES (?1, ?2, ?3)"
                                     " ON CONFLICT(id) DO NOTHING",
                                     id, state, updated_at);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed > 0;
  });
}

// Appends one line whose content the builder decides. The builder gets the session's last line, or
// none for an empty log, and the highest number used so far by this origin. It can answer with a
// line to store, with none to store nothing, or with an error. It runs while the lock and the
// transaction are held, so slow work in it delays other users of the store.
Result<std::optional<ShareLogRow>> Store::append_share_log(std::string_view session_id, std::string_view origin,
                                                           const ShareLogBuilder& build) const {
  std::optional<Error> refused;  // the builder's, in its own words: passed on as it is
  auto appended = internal::locked(*this, {"append to log of shared session", session_id}, [&](Connection& connection) {
    // The immediate kind takes SQLite's write lock before the first read. Otherwise another
    // connection could append between the reads and the insert, and the new line would be built on
    // a last line that is out of date.
    return internal::in_transaction(
        connection,
        [&]() -> Result<std::optional<ShareLogRow>> {
          // The last line by seq from any origin, so the builder can continue the session's own
          // numbering.
          auto last = internal::query_one(
              connection,
              "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig"
              " FROM share_log WHERE session_id = ?1 ORDER BY seq DESC LIMIT 1",
              decode_log_line, session_id);
          if (!last) return std::unexpected(std::move(last.error()));
          // MAX without grouping returns one row even when nothing matches, with NULL in it.
          auto top = internal::query_one(
              connection, "SELECT MAX(origin_seq) FROM share_log WHERE session_id = ?1 AND origin = ?2",
              [](const Statement& row) {
                Columns c(row);
                std::int64_t n = c.optional_integer(0).value_or(0);
                return c.finish(std::move(n));
              },
              session_id, origin);
          if (!top) return std::unexpected(std::move(top.error()));
          auto row = build(*last, top->value_or(0));
          // Copied out here because the error returned below passes through the lock's wrapper,
          // which adds its own description.
          if (!row) refused = row.error();
          // A refusal rolls the transaction back. A builder that returns no line ends it normally
          // with nothing inserted.
          if (!row || !*row) return row;
          // The stored session and origin come from the built line, not from this method's
          // arguments, so the builder has to fill them in to match.
          const ShareLogRow& r = **row;
          auto inserted = internal::execute(
              connection,
              "INSERT INTO share_log(session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig)"
              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
              r.session_id, r.seq, r.at, r.origin, r.origin_seq, r.side, r.event, r.detail, r.prev, r.hash, r.sig);
          if (!inserted) return std::unexpected(std::move(inserted.error()));
          // The caller gets the line exactly as it was inserted.
          return row;
        },
        internal::TransactionKind::kImmediate);
  });
  // Checked first so that the builder's own error wins over the wrapped copy in appended.
  if (refused) return std::unexpected(std::move(*refused));
  return appended;
}

// A new key starts with no nickname, no sessions and neither flag set. For a known key only the
// claimed name changes, so meeting a peer again keeps its nickname and first-seen time and does
// not lift a block.
Result<void> Store::record_share_peer(std::string_view key, std::string_view claimed_name, std::int64_t now) const {
  return internal::locked(*this, {"record sharing peer"}, [&](Connection& connection) -> Result<void> {
    auto changed = internal::execute(
        connection,
        "INSERT INTO share_peers(key, nickname, claimed_name, first_seen, last_session, sessions, remembered,"
        " blocked) VALUES (?1, '', ?2, ?3, NULL, 0, 0, 0)"
        " ON CONFLICT(key) DO UPDATE SET claimed_name = excluded.claimed_name",
        key, claimed_name, now);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  });
}

// The count and the time of the last session change in one statement, so they cannot drift apart.
// An unknown key gives false and is not added, so the peer has to be recorded first.
Result<bool> Store::count_share_session(std::string_view key, std::int64_t now) const {
  return internal::locked(*this, {"count session of sharing peer"}, [&](Connection& connection) -> Result<bool> {
    auto changed = internal::execute(
        connection, "UPDATE share_peers SET sessions = sessions + 1, last_session = ?2 WHERE key = ?1", key, now);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed > 0;
  });
}

// False means the key is unknown. Setting the nickname it already has still counts as a change,
// because SQLite counts the rows an update matches.
Result<bool> Store::set_share_peer_nickname(std::string_view key, std::string_view nickname) const {
  return internal::locked(*this, {"set nickname of sharing peer"}, [&](Connection& connection) -> Result<bool> {
    auto changed = internal::execute(connection, "UPDATE share_peers SET nickname = ?2 WHERE key = ?1", key, nickname);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed > 0;
  });
}

// A blocked peer cannot be remembered, but the flag can be cleared on any peer.
Result<Store::RememberOutcome> Store::set_share_peer_remembered(std::string_view key, bool remembered) const {
  return internal::locked(*this, {"remember sharing peer"}, [&](Connection& connection) -> Result<RememberOutcome> {
    const std::int64_t flag = remembered ? 1 : 0;
    // With the flag at 1 the row must not be blocked; with 0 the last condition is true and only
    // the key matters.
    auto changed = internal::execute(
        connection, "UPDATE share_peers SET remembered = ?2 WHERE key = ?1 AND (blocked = 0 OR ?2 = 0)", key, flag);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed > 0) return RememberOutcome::kChanged;
    // No change can mean a blocked peer or an unknown one, and this lookup tells them apart. Both
    // statements run under one lock. When clearing the flag, only an unknown key can get here.
    auto exists = internal::query_one(
        connection, "SELECT 1 FROM share_peers WHERE key = ?1",
        [](const Statement& row) {
          Columns c(row);
          std::int64_t one = c.integer(0);
          return c.finish(std::move(one));
        },
        key);
    if (!exists) return std::unexpected(std::move(exists.error()));
    return exists->has_value() ? RememberOutcome::kBlocked : RememberOutcome::kUnknown;
  });
}

// Adds the key if it is not known, so a peer can be blocked before it was ever recorded. For a
// known one it also clears remembered, which keeps the rule that no peer is both; the names, times
// and session count stay.
Result<void> Store::block_share_peer(std::string_view key, std::int64_t now) const {
  return internal::locked(*this, {"block sharing peer"}, [&](Connection& connection) -> Result<void> {
    auto changed = internal::execute(
        connection,
        "INSERT INTO share_peers(key, nickname, claimed_name, first_seen, last_session, sessions, remembered,"
        " blocked) VALUES (?1, '', '', ?2, NULL, 0, 0, 1)"
        " ON CONFLICT(key) DO UPDATE SET blocked = 1, remembered = 0",
        key, now);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  });
}

// Lifts only the block. The peer is not remembered again, even if it was before, and an unknown
// key is not an error.
Result<void> Store::unblock_share_peer(std::string_view key) const {
  return internal::locked(*this, {"unblock sharing peer"}, [&](Connection& connection) -> Result<void> {
    auto changed = internal::execute(connection, "UPDATE share_peers SET blocked = 0 WHERE key = ?1", key);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return {};
  });
}

// Deletes the peer unless it is blocked. A blocked row has to stay, since deleting it would also
// delete the block and the key would next be met as a new peer.
Result<void> Store::forget_share_peer(std::string_view key) const {
  return internal::locked(*this, {"forget sharing peer"}, [&](Connection& connection) {
    return internal::in_transaction(connection, [&]() -> Result<void> {
      auto deleted = internal::execute(connection, "DELETE FROM share_peers WHERE key = ?1 AND blocked = 0", key);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      if (*deleted > 0) return {};
      // Reached when the key is blocked or unknown. A blocked peer loses only its remembered flag;
      // for an unknown key this changes nothing and still succeeds.
      auto cleared = internal::execute(connection, "UPDATE share_peers SET remembered = 0 WHERE key = ?1", key);
      if (!cleared) return std::unexpected(std::move(cleared.error()));
      return {};
    });
  });
}

}  // namespace yw::store
