// auth_sessions.cpp: the panel's login sessions. Each statement holds the store lock alone.
#include "store/store.hpp"

#include "store/internal/state.hpp"

namespace yw::store {

using internal::Connection;

// Inserts only and never replaces: a token hash that is already stored makes the call fail. The
// values are bound in the order of the numbered placeholders.
Result<void> Store::insert_auth_session(const AuthSession& session) const {
  return internal::locked(*this, {"store login session"}, [&](Connection& connection) -> Result<void> {
    auto statement = connection.statement(
        "INSERT INTO auth_sessions(token_hash, created_at, last_seen_at, expires_at, user_agent, ip)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)
        ->bind_all(session.token_hash, session.created_at, session.last_seen_at, session.expires_at,
                   session.user_agent, session.ip)
        .run();
  });
}

// Extends a session only while it is live, meaning its expiry is strictly later than now. max()
// keeps the later expiry: a stored 2000 with a given 1500 stays 2000, though last_seen_at still
// moves to now.
Result<bool> Store::touch_auth_session(std::string_view token_hash, std::int64_t now,
                                       std::int64_t expires_at) const {
  return internal::locked(*this, {"refresh login session"}, [&](Connection& connection) -> Result<bool> {
    auto statement = connection.statement(
        "UPDATE auth_sessions SET last_seen_at = ?2, expires_at = max(expires_at, ?3)"
        " WHERE token_hash = ?1 AND expires_at > ?2");
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto ran = (*statement)->bind_all(token_hash, now, expires_at).run(); !ran)
      return std::unexpected(std::move(ran.error()));
    // Must be read under the same lock as the UPDATE, before another write on this connection
    // replaces the count. False means the hash is unknown or its session has expired.
    return connection.changes() == 1;
  });
}

// Uses the same strict comparison as touch_auth_session, so both agree on the moment a session
// ends, but writes nothing. The step's result is the answer: true when a row came back.
Result<bool> Store::auth_session_live(std::string_view token_hash, std::int64_t now) const {
  return internal::locked(*this, {"check login session"}, [&](Connection& connection) -> Result<bool> {
    auto statement =
        connection.statement("SELECT 1 FROM auth_sessions WHERE token_hash = ?1 AND expires_at > ?2");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = (*statement)->bind_all(token_hash, now).step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row;
  });
}

// A hash without a row is no error, so logging out twice succeeds.
Result<void> Store::delete_auth_session(std::string_view token_hash) const {
  return internal::locked(*this, {"delete login session"}, [&](Connection& connection) -> Result<void> {
    auto statement = connection.statement("DELETE FROM auth_sessions WHERE token_hash = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)->bind(1, token_hash).run();
  });
}

// Removes expired and live sessions alike, so every earlier token then fails both checks above.
Result<void> Store::delete_all_auth_sessions() const {
  return internal::locked(*this, {"delete login sessions"}, [](Connection& connection) { return connection.exec("DELETE FROM auth_sessions"); });
}

}  // namespace yw::store
