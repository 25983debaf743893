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
  std::string value = columns.text(column);
  if (!text::is_valid_utf8(value))
    columns.fail_with(Error("invalid UTF-8 text at index " + std::to_string(column)));
  return value;
}

// Columns by position: key, nickname, claimed_name, first_seen, last_session, sessions,
// remembered, blocked.
Result<SharePeerRow> decode_peer(const Statement& row) {
  Columns c(row);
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
  return c.finish(std::move(peer));
}

Result<ShareSessionRow> decode_session(const Statement& row) {
  Columns c(row);
  ShareSessionRow session{.id = utf8_text(c, 0), .state = utf8_text(c, 1)};
  return c.finish(std::move(session));
}

// Columns by position: session_id, seq, at, origin, origin_seq, side, event, detail, prev,
// hash, sig.
Result<ShareLogRow> decode_log_line(const Statement& row) {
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
  return internal::locked(*this, [&](Connection& connection) {
    return internal::query_one(
        connection,
        "SELECT key, nickname, claimed_name, first_seen, last_session, sessions, remembered, "
        "blocked FROM share_peers WHERE key = ?1",
        decode_peer, key);
  });
}

Result<std::vector<SharePeerRow>> Store::list_share_peers() const {
  return internal::locked(*this, [&](Connection& connection) {
    return internal::query_all(
        connection,
        "SELECT key, nickname, claimed_name, first_seen, last_session, sessions, remembered, "
        "blocked FROM share_peers\n"
        "             ORDER BY last_session IS NULL, last_session DESC, first_seen DESC, key",
        decode_peer);
  });
}

Result<std::vector<ShareLogRow>> Store::share_log_entries(std::string_view session_id) const {
  return internal::locked(*this, [&](Connection& connection) {
    return internal::query_all(
        connection,
        "SELECT session_id, seq, at, origin, origin_seq, side, event, detail, prev, hash, sig"
        " FROM share_log WHERE session_id = ?1 ORDER BY seq",
        decode_log_line, session_id);
  });
}

Result<std::optional<ShareLogRow>> Store::share_log_by_origin(std::string_view session_id,
                                                              std::string_view origin,
                                                              std::int64_t origin_seq) const {
  return internal::locked(*this, [&](Connection& connection) {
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
  return internal::locked(*this, [&](Connection& connection) {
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
  return internal::locked(*this, [&](Connection& connection) {
    return internal::query_one(
        connection, "SELECT state FROM share_session WHERE id = ?1",
        [](const Statement& row) {
          Columns c(row);
          std::string state = utf8_text(c, 0);
          return c.finish(std::move(state));
        },
        session_id);
  });
}

Result<std::vector<ShareSessionRow>> Store::list_share_sessions() const {
  return internal::locked(*this, [&](Connection& connection) {
    return internal::query_all(connection,
                               "SELECT id, state FROM share_session ORDER BY updated_at DESC, id",
                               decode_session);
  });
}

}  // namespace yw::store
