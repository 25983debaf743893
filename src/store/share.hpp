// share.hpp: the rows of the sharing tables as the store reads them. The sharing service
// owns every write and the meaning of every text; the store hands texts back as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace yw::store {

// A computer met through sharing.
struct SharePeerRow {
  std::string key;
  std::string nickname;
  std::string claimed_name;
  std::int64_t first_seen = 0;
  std::optional<std::int64_t> last_session;  // none before the first session
  std::uint32_t sessions = 0;
  bool remembered = false;
  bool blocked = false;

  bool operator==(const SharePeerRow&) const = default;
};

// One line of a session's signed, hash-chained log. Origin, side and event are the words
// as stored; the sharing service checks them, and the chain, itself.
struct ShareLogRow {
  std::string session_id;
  std::int64_t seq = 0;
  std::int64_t at = 0;
  std::string origin;
  std::int64_t origin_seq = 0;
  std::string side;
  std::string event;
  std::string detail;
  std::string prev;
  std::string hash;
  std::string sig;

  bool operator==(const ShareLogRow&) const = default;
};

// A session row: its id and the state text, unparsed.
struct ShareSessionRow {
  std::string id;
  std::string state;

  bool operator==(const ShareSessionRow&) const = default;
};

}  // namespace yw::store
