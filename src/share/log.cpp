/*
 * Builds, stores and checks the lines of a session log. A line's digest covers only what its
 * writer states, so both computers get the same digest and signature; the chain hash also covers
 * the previous stored line and so follows each computer's own storing order. Own lines enter
 * through append_own_line, lines of the other computer through receive_line, which runs
 * check_received before it asks the store. Both build their row with next_row inside the store's
 * append callback. read_page follows the whole log with chain_intact and gives one filtered page
 * of it.
 */
#include "share/log.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "json/record.hpp"

namespace yw::share {

namespace {

using protocol::ShareSide;
using protocol::Where;
using store::ShareLogRow;

constexpr Bytes32 kZeroHash{};

// The number fields of a line carry an 8-byte length like the texts beside them.
void add_number(Digest& d, std::uint64_t v) { d.u32(8).u64(v); }

std::optional<protocol::LogEvent> event_from_word(std::string_view word) {
  return json::from_text_of<protocol::LogEvent>(word);
}

std::string sig_hex(const Bytes64& sig) { return encode_hex(sig); }

}  // namespace

bool valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view side_word(ShareSide side) { return json::text_of(side); }
std::optional<ShareSide> side_from_word(std::string_view word) { return json::from_text_of<ShareSide>(word); }
ShareSide other_side(ShareSide side) { return side == ShareSide::kHost ? ShareSide::kGuest : ShareSide::kHost; }

// Both computers must hash the same fields in the same order: a moved, added or dropped field
// changes the digest, and signatures already stored stop verifying. The storing computer's own seq
// and prev stay out, because they differ between the two logs.
Bytes32 line_digest(const LineFields& line) {
  Digest d;
  d.label(kLogLabel).field(line.session_id).field(side_word(line.origin));
  add_number(d, line.origin_seq);
  add_number(d, static_cast<std::uint64_t>(line.at));
  d.field(side_word(line.side)).field(json::text_of(line.event)).field(line.detail);
  return d.finish();
}

Bytes32 chain_hash(const Bytes32& prev, const Bytes32& digest, const Bytes64& sig) {
  Digest d;
  return d.label(kChainLabel).raw(prev).raw(digest).raw(sig).finish();
}

// Does not compare `digest` with `line`, so the caller must pass the digest of these same fields.
// Without `last` the row gets seq 1, an empty prev and a hash chained from zeros; after a row with
// seq 7 it gets seq 8 and that row's hash as prev.
Result<ShareLogRow> next_row(const std::optional<ShareLogRow>& last, const LineFields& line, const Bytes32& digest,
                             std::string_view sig) {
  ShareLogRow row{.session_id = std::string(line.session_id),
                  .seq = 1,
                  .at = line.at,
                  .origin = std::string(side_word(line.origin)),
                  .origin_seq = static_cast<std::int64_t>(line.origin_seq),
                  .side = std::string(side_word(line.side)),
                  .event = std::string(json::text_of(line.event)),
                  .detail = std::string(line.detail),
                  .prev = "",
                  .hash = "",
                  .sig = ""};
  Bytes32 prev = kZeroHash;
  if (last) {
    // The new hash is made from the bytes, so a last hash that does not decode stops the append
    // instead of starting a new chain.
    auto decoded = hex32(last->hash);
    if (!decoded) return fail("the log's last line is damaged");
    prev = *decoded;
    row.seq = last->seq + 1;
    row.prev = last->hash;
  }
  auto signature = hex64(sig);
  if (!signature) return fail("bad signature");
  row.hash = encode_hex(chain_hash(prev, digest, *signature));
  // Encoded again from the decoded bytes, so the stored text has one spelling however the sender
  // wrote the hex digits.
  row.sig = sig_hex(*signature);
  return row;
}

Result<Bytes32> row_digest(const ShareLogRow& row) {
  auto origin = side_from_word(row.origin);
  if (!origin) return fail("unknown writer");
  auto side = side_from_word(row.side);
  if (!side) return fail("unknown side");
  auto event = event_from_word(row.event);
  if (!event) return fail("unknown event");
  return line_digest(LineFields{.session_id = row.session_id,
                                .origin = *origin,
                                .origin_seq = static_cast<std::uint64_t>(row.origin_seq),
                                .at = row.at,
                                .side = *side,
                                .event = *event,
                                .detail = row.detail});
}

Result<protocol::ShareLogEntry> to_wire(const ShareLogRow& row) {
  if (!side_from_word(row.side)) return fail("unknown side");
  if (!event_from_word(row.event)) return fail("unknown event");
  auto digest = row_digest(row);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // The receiver chains the line in its own order, so this computer's seq, prev and chain hash
  // stay behind. `on` compares the side with the writer: a guest's line about the host goes out as
  // kThere, whichever computer converts it.
  return protocol::ShareLogEntry{.session_id = row.session_id,
                                 .seq = static_cast<std::uint64_t>(row.origin_seq),
                                 .at = row.at,
                                 .on = row.side == row.origin ? Where::kHere : Where::kThere,
                                 .event = *event_from_word(row.event),
                                 .detail = row.detail,
                                 .prev = "",
                                 .hash = encode_hex(*digest),
                                 .sig = row.sig};
}

Result<protocol::ShareLogEntry> to_entry(const ShareLogRow& row, ShareSide mine) {
  auto side = side_from_word(row.side);
  if (!side) return fail("unknown side");
  auto event = event_from_word(row.event);
  if (!event) return fail("unknown event");
  return protocol::ShareLogEntry{.session_id = row.session_id,
                                 .seq = static_cast<std::uint64_t>(row.seq),
                                 .at = row.at,
                                 .on = *side == mine ? Where::kHere : Where::kThere,
                                 .event = *event,
                                 .detail = row.detail,
                                 .prev = row.prev,
                                 .hash = row.hash,
                                 .sig = row.sig};
}

// Replays the log and stops at the first mismatch. It needs the full log from seq 1 in rising
// order; a page from the middle fails on seq alone. An empty log counts as intact.
bool chain_intact(std::span<const ShareLogRow> rows, std::string_view session_id, const protocol::Identity& identity) {
  std::int64_t expected = 1;
  // Text and bytes of the previous hash are kept apart because they differ for the first row: its
  // prev text is empty, while its hash is chained from 32 zero bytes.
  std::string prev_text;
  Bytes32 prev = kZeroHash;
  // The last number seen from each writer, indexed by the side's enum value, which must be 0 or 1.
  // For host 1, guest 1, host 2 the host and guest counts go 1/0, 1/1, 2/1, so a gap shows
  // although the writers interleave.
  std::int64_t counters[2] = {0, 0};
  for (const ShareLogRow& row : rows) {
    if (row.session_id != session_id || row.seq != expected || row.prev != prev_text) return false;
    if (row.detail.size() > kMaxDetailBytes) return false;
    auto origin = side_from_word(row.origin);
    if (!origin) return false;
    std::int64_t& counter = counters[static_cast<int>(*origin)];
    if (row.origin_seq != counter + 1) return false;
    auto digest = row_digest(row);
    if (!digest) return false;
    const protocol::ShareKey& key = *origin == ShareSide::kHost ? identity.host : identity.guest;
    if (!peer::PublicKey::from_bytes(key.bytes)) return false;
    auto sig = hex64(row.sig);
    if (!sig || !verify_signature(key.bytes, *digest, row.sig)) return false;
    const Bytes32 hash = chain_hash(prev, *digest, *sig);
    if (encode_hex(hash) != row.hash) return false;
    ++expected;
    ++counter;
    prev = hash;
    prev_text = row.hash;
  }
  return true;
}

std::string_view cut_detail(std::string_view detail) { return text::cut_at_boundary(detail, kMaxDetailBytes); }

Result<std::optional<protocol::ShareLogEntry>> append_own_line(const store::Store& store, const LogSession& session,
                                                               protocol::LogEvent event, std::string_view detail,
                                                               std::int64_t now) {
  // The end line adds nothing to the sum. With 254 written an ordinary line gives 255 and passes;
  // with 255 it gives 256 and is skipped, while the end line still passes and can take number 256,
  // the highest check_received lets through.
  const std::uint64_t extra = event == protocol::LogEvent::kEnded ? 0 : 1;
  if (session.lines_written + extra > kMaxOwnLines) return std::optional<protocol::ShareLogEntry>{};
  if (session.signing_key == nullptr) return fail("shared session signing key missing");
  const std::int64_t at = now < 0 ? 0 : now;
  if (!valid_session_id(session.session_id)) return fail("bad session id");
  const std::string_view cut = cut_detail(detail);
  // Number, digest and signature are made inside the callback because they depend on the writer's
  // last number, which the store hands over there.
  auto stored = store.append_share_log(
      session.session_id, side_word(session.mine),
      [&](const std::optional<ShareLogRow>& last, std::int64_t last_origin_seq) -> Result<std::optional<ShareLogRow>> {
        const LineFields line{.session_id = session.session_id,
                              .origin = session.mine,
                              .origin_seq = static_cast<std::uint64_t>(last_origin_seq) + 1,
                              .at = at,
                              .side = session.mine,
                              .event = event,
                              .detail = cut};
        const Bytes32 digest = line_digest(line);
        auto row = next_row(last, line, digest, encode_hex(session.signing_key->sign(digest)));
        if (!row) return std::unexpected(std::move(row.error()));
        return std::optional<ShareLogRow>(std::move(*row));
      });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return fail("log line was not stored");
  auto wire = to_wire(**stored);
  if (!wire) return std::unexpected(std::move(wire.error()));
  return std::optional<protocol::ShareLogEntry>(std::move(*wire));
}

Result<CheckedLine> check_received(const protocol::ShareLogEntry& e, const LogSession& session, std::int64_t now) {
  if (e.seq > kMaxLineNumber) return fail("shared session log limit exceeded");
  if (!session.peer_session_key) return fail("shared peer key missing");
  if (!valid_session_id(session.session_id)) return fail("bad session id");
  if (e.session_id != session.session_id) return fail("log line of another session");
  if (e.seq == 0) return fail("log line numbers start at 1");
  if (e.detail.size() > kMaxDetailBytes) return fail("log line is too long");
  // `at` comes from the other computer and can be any 64-bit value, so a 64-bit subtraction could
  // overflow. A difference of exactly 86,400,000 ms passes in both directions.
  const __int128 skew = static_cast<__int128>(e.at) - static_cast<__int128>(now);
  if (skew > kMaxClockSkewMs || skew < -kMaxClockSkewMs) return fail("log line is dated too far from now");
  const ShareSide theirs = other_side(session.mine);
  // `on` is the writer's view, so kHere means the other computer's side. On the host, a guest's
  // line marked kThere gets side host.
  CheckedLine checked{.side = e.on == Where::kHere ? theirs : session.mine};
  checked.digest = line_digest(LineFields{.session_id = session.session_id,
                                          .origin = theirs,
                                          .origin_seq = e.seq,
                                          .at = e.at,
                                          .side = checked.side,
                                          .event = e.event,
                                          .detail = e.detail});
  auto hash = hex32(e.hash);
  if (!hash || sodium_memcmp(hash->data(), checked.digest.data(), hash->size()) != 0) {
    return fail("log line does not match its digest");
  }
  if (!verify_signature(*session.peer_session_key, checked.digest, e.sig)) return fail("log line has a bad signature");
  return checked;
}

Result<void> receive_line(const store::Store& store, const LogSession& session, const protocol::ShareLogEntry& e,
                          std::int64_t now) {
  auto checked = check_received(e, session, now);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const ShareSide theirs = other_side(session.mine);
  auto existing = store.share_log_by_origin(session.session_id, side_word(theirs), static_cast<std::int64_t>(e.seq));
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A repeat with the same digest succeeds without a second row. Other content under a used number
  // is refused, since one number must stand for one line.
  if (*existing) {
    auto digest = row_digest(**existing);
    if (digest && *digest == checked->digest) return {};
    return fail("log line number was used for another line");
  }
  auto stored = store.append_share_log(
      session.session_id, side_word(theirs),
      [&](const std::optional<ShareLogRow>& last, std::int64_t last_origin_seq) -> Result<std::optional<ShareLogRow>> {
        const auto top = static_cast<std::uint64_t>(last_origin_seq);
        // Covers a number up to the writer's last one that the lookup did not find. Giving no row
        // leaves the log unchanged and still ends in success.
        if (e.seq <= top) return std::optional<ShareLogRow>{};
        // chain_intact fails on a skipped number, so a gap must not be stored. After the writer's
        // number 3, 5 is refused and 4 is taken.
        if (e.seq != top + 1) {
          return fail("log line out of order: expected " + std::to_string(top + 1) + ", got " + std::to_string(e.seq));
        }
        const LineFields line{.session_id = session.session_id,
                              .origin = theirs,
                              .origin_seq = e.seq,
                              .at = e.at,
                              .side = checked->side,
                              .event = e.event,
                              .detail = e.detail};
        auto row = next_row(last, line, checked->digest, e.sig);
        if (!row) return std::unexpected(std::move(row.error()));
        return std::optional<ShareLogRow>(std::move(*row));
      });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// The id is the one asked for, else the running session, else the first the store lists. With no
// sessions, or an id the store has no state for, the page is empty; an id that breaks the format
// is an error.
Result<protocol::ShareLogPage> read_page(const store::Store& store, const protocol::GetShareLog& params,
                                         std::optional<std::string_view> current) {
  std::string id;
  if (params.session_id) {
    id = *params.session_id;
  } else if (current) {
    id = *current;
  } else {
    auto sessions = store.list_share_sessions();
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    if (sessions->empty()) return protocol::ShareLogPage{};
    id = sessions->front().id;
  }
  if (!valid_session_id(id)) return fail("invalid shared session id");
  auto state = store.get_share_session_state(id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return protocol::ShareLogPage{};
  auto identity = json::from_text<protocol::Identity>(**state);
  if (!identity) return std::unexpected(std::move(identity.error()));

  protocol::ShareLogPage page;
  // The whole log is read, not just the page, because the chain can only be followed from seq 1.
  // If this read fails, the page says not intact and the call goes on.
  auto all = store.share_log_entries(id);
  page.intact = all && chain_intact(*all, id, *identity);

  // No limit gives 50, a limit of 0 gives 1, and 500 gives 200.
  const std::uint32_t size = !params.limit ? 50 : *params.limit == 0 ? 1 : std::min<std::uint32_t>(*params.limit, 200);
  std::optional<std::int64_t> before;
  // The parameter is unsigned and the store takes a signed number, so a value too large is pinned
  // to the maximum instead of turning negative.
  if (params.before) {
    before = *params.before > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(*params.before);
  }
  std::optional<std::string_view> side;
  if (params.filter == protocol::LogFilter::kThere) side = side_word(other_side(identity->side));
  std::optional<std::string_view> events;
  if (params.filter == protocol::LogFilter::kBlocked) {
    events = R"(["blocked","mismatch","invite_failed","key_changed"])";
  }
  // Asks for one row more than the page holds to learn whether older ones exist. At size 50, 51
  // rows set has_older and the last is cut off.
  auto rows = store.share_log_page(id, before, side, events, size + 1);
  if (!rows) return std::unexpected(std::move(rows.error()));
  page.has_older = rows->size() > size;
  if (page.has_older) rows->resize(size);
  for (const ShareLogRow& row : *rows) {
    auto entry = to_entry(row, identity->side);
    if (!entry) return std::unexpected(std::move(entry.error()));
    page.entries.push_back(std::move(*entry));
  }
  return page;
}

}  // namespace yw::share
