/*
 * Manages the stored rows of other computers. Each function that takes a key passes it through
 * peer_key first, so the store is asked only for lower-case keys and a malformed one is refused
 * before any read or write. Store errors are handed on as they are, while some functions turn a
 * missing row into an error of their own. For a new key, check_peer_identity has to run before
 * count_session, because one counted session ends the warning for that key.
 */
#include "share/peers.hpp"

#include "share/names.hpp"

namespace yw::share {

// A key without a row is no error: the result then succeeds and holds an empty optional, so
// callers have two levels to test.
Result<std::optional<store::SharePeerRow>> find_peer(const store::Store& store, std::string_view key) {
  auto text = peer_key(key);
  if (!text) return std::unexpected(std::move(text.error()));
  return store.get_share_peer(*text);
}

Result<std::optional<protocol::KeyChange>> check_peer_identity(const store::Store& store, std::string_view key,
                                                               std::string_view claimed_name) {
  auto text = peer_key(key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto row = store.get_share_peer(*text);
  if (!row) return std::unexpected(std::move(row.error()));
  // A computer that has had a session under this key is trusted under it.
  if (*row && (*row)->sessions != 0) return std::optional<protocol::KeyChange>{};
  const std::string claimed = name_key(claimed_name);
  // An empty claim would match every stored computer whose own claimed name is empty, so it ends
  // here without a warning.
  if (claimed.empty()) return std::optional<protocol::KeyChange>{};
  auto all = store.list_share_peers();
  if (!all) return std::unexpected(std::move(all.error()));
  for (const store::SharePeerRow& known : *all) {
    // The nickname is what the warning shows, so a computer without one is passed over, as are the
    // key itself, blocked computers and those that never had a session.
    if (known.key == *text || known.sessions == 0 || known.blocked || known.nickname.empty()) continue;
    // Both names go through name_key, so case, outer spaces and hidden characters do not keep a
    // copied name from matching.
    if (name_key(known.claimed_name) != claimed) continue;
    // The first match in the store's order is reported, even if more computers claim the same
    // name.
    return std::optional<protocol::KeyChange>(protocol::KeyChange{.nickname = known.nickname,
                                                                  .known_fingerprint = fingerprint(known.key),
                                                                  .new_fingerprint = fingerprint(*text),
                                                                  .last_session = known.last_session});
  }
  return std::optional<protocol::KeyChange>{};
}

Result<protocol::SharePeer> record_peer(const store::Store& store, std::string_view key, std::string_view claimed_name,
                                        std::int64_t now) {
  auto text = peer_key(key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto recorded = store.record_share_peer(*text, clean_text(claimed_name, kClaimedNameChars), now); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  auto row = store.get_share_peer(*text);
  if (!row) return std::unexpected(std::move(row.error()));
  // Writing and reading back are two store calls, so the row can be gone in between. Here that is
  // an error; count_session answers the same case with an empty optional.
  if (!*row) return fail("computer vanished");
  return peer_from_row(**row);
}

Result<std::optional<protocol::SharePeer>> count_session(const store::Store& store, std::string_view key,
                                                         std::int64_t now) {
  auto text = peer_key(key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto counted = store.count_share_session(*text, now);
  if (!counted) return std::unexpected(std::move(counted.error()));
  // Counting does not make a row, so the key must already have one, as record_peer leaves it.
  if (!*counted) return fail("unknown computer");
  auto row = store.get_share_peer(*text);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<protocol::SharePeer>{};
  return std::optional<protocol::SharePeer>(peer_from_row(**row));
}

Result<std::string> set_nickname(const store::Store& store, std::string_view key, std::string_view nickname) {
  auto text = peer_key(key);
  if (!text) return std::unexpected(std::move(text.error()));
  // The caller gets this cleaned text back, which may be shorter than what was passed in. While a
  // computer's nickname is empty, check_peer_identity gives no warning about its name.
  std::string clean = clean_text(nickname, kNicknameChars);
  auto changed = store.set_share_peer_nickname(*text, clean);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return fail("unknown computer");
  return clean;
}

Result<void> set_remembered(const store::Store& store, std::string_view key, bool remembered) {
  auto text = peer_key(key);
  if (!text) return std::unexpected(std::move(text.error()));
  auto outcome = store.set_share_peer_remembered(*text, remembered);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  switch (*outcome) {
    case store::Store::RememberOutcome::kChanged: return {};
    case store::Store::RememberOutcome::kUnknown: return fail("unknown computer");
    case store::Store::RememberOutcome::kBlocked: return fail("a blocked computer cannot be remembered");
  }
  return {};
}

Result<void> block_peer(const store::Store& store, std::string_view key, std::int64_t now) {
  auto text = peer_key(key);
  if (!text) return std::unexpected(std::move(text.error()));
  // The time is needed because blocking a key without a row makes one, with now as its first_seen.
  return store.block_share_peer(*text, now);
}

Result<void> unblock_peer(const store::Store& store, std::string_view key) {
  auto text = peer_key(key);
  if (!text) return std::unexpected(std::move(text.error()));
  return store.unblock_share_peer(*text);
}

Result<void> forget_peer(const store::Store& store, std::string_view key) {
  auto text = peer_key(key);
  if (!text) return std::unexpected(std::move(text.error()));
  // Success does not mean that the row is gone: a blocked computer keeps its row and its block.
  return store.forget_share_peer(*text);
}

Result<std::vector<protocol::SharePeer>> list_peers(const store::Store& store) {
  auto rows = store.list_share_peers();
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<protocol::SharePeer> peers;
  peers.reserve(rows->size());
  for (const store::SharePeerRow& row : *rows) peers.push_back(peer_from_row(row));
  return peers;
}

}  // namespace yw::share
