// timeline.cpp: the rows of `timeline_items`. Each item is kept as the compact JSON its writer
// produces, beside the numbers that order it: `seq`, the agent's change counter, and `pos`,
// its place in the timeline, fixed at the first write.
#include "store/store.hpp"

#include <limits>

#include "core/text.hpp"
#include "store/internal/state.hpp"
#include "store/internal/timeline_rows.hpp"

namespace yw::store {

using internal::Connection;
using internal::Statement;
using protocol::TimelineItem;

namespace {

// The largest value an SQLite integer column can hold; `seq` and `pos` are unsigned 64-bit in the
// protocol, so they are checked or clamped against it before binding.
constexpr std::int64_t kMaxInteger = std::numeric_limits<std::int64_t>::max();
// A shared session's timeline keeps this many positions.
constexpr std::int64_t kCappedItems = 1024;

// Means no limit, for row counts and byte counts alike.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// The rows of a statement selecting item_json, pos and, with `with_seq`, seq: up to `limit`
// rows and `max_bytes` of JSON (the first row whatever its size). The statement is stepped no
// further once a row is left out, which sets `more`; `cursor` is the last row's seq or pos.
Result<TimelineRows> collect(Statement& statement, bool with_seq, std::size_t limit = kAll,
                             std::size_t max_bytes = kAll) {
  TimelineRows page;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return page;
    auto json = statement.text(0);
    if (!json) return std::unexpected(std::move(json.error()));
    // The text is read before this test because its size decides. With max_bytes 100, rows of 60,
    // 30 and 20 bytes give two rows (90) and set `more`, as 110 is too much; a first row of 500
    // bytes is still taken, or paging could never get past it.
    if (page.rows.size() == limit || (!page.rows.empty() && page.bytes.size() + json->size() > max_bytes)) {
      page.more = true;
      return page;
    }
    auto pos = statement.integer(1);
    if (!pos) return std::unexpected(std::move(pos.error()));
    std::int64_t cursor = *pos;
    if (with_seq) {
      auto seq = statement.integer(2);
      if (!seq) return std::unexpected(std::move(seq.error()));
      cursor = *seq;
    }
    page.cursor = static_cast<std::uint64_t>(cursor);
    // Rows refer to their JSON by offset into the one shared buffer, so `at` must be taken before
    // the text is appended.
    page.rows.push_back({.at = page.bytes.size(), .size = json->size(), .pos = *pos});
    page.bytes += *json;
  }
}

// Decoded after the lock is released, so long pages do not hold up other users of the store.
std::vector<TimelineItem> decode_rows(const TimelineRows& page) {
  std::vector<TimelineItem> items;
  items.reserve(page.rows.size());
  // A row that does not decode is skipped, so the result can be shorter than page.rows.
  for (const TimelineRows::Row& row : page.rows)
    if (auto item = page.item(row)) items.push_back(std::move(*item));
  return items;
}

// Numbers beyond SQLite's integers select nothing beyond what the largest one does.
std::int64_t clamp_to_sql(std::uint64_t value) {
  // For bounds in queries only. A value to be stored goes through to_sql_integer, which fails
  // instead of changing the number.
  return value > static_cast<std::uint64_t>(kMaxInteger) ? kMaxInteger
                                                          : static_cast<std::int64_t>(value);
}

// A page's rows: the statement asks for one row more than the limit, to learn whether more exist.
Result<TimelineRows> run_page(const Store& store, std::string_view sql, std::string_view agent_id,
                              std::int64_t bound, std::uint32_t limit, std::size_t max_bytes, bool with_seq) {
  // Runs one paging query whose parameters are the agent, the bound and the row limit, in that
  // order. The limit is widened to 64 bits before 1 is added, so 4294967295 becomes 4294967296 and
  // does not wrap to 0. collect reads the extra row just to set `more`.
  return internal::locked(store, {"read timeline of agent", agent_id}, [&](Connection& connection) -> Result<TimelineRows> {
    auto statement = connection.statement(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind_all(agent_id, bound, std::int64_t{limit} + 1);
    return collect(**statement, with_seq, limit, max_bytes);
  });
}

}  // namespace

namespace internal {

// Fails above the signed 64-bit maximum, where a cast would turn the number negative and break the
// ordering by `seq` and `pos`.
Result<std::int64_t> to_sql_integer(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(kMaxInteger))
    return fail("out of range integral type conversion attempted");
  return static_cast<std::int64_t>(value);
}

std::optional<TimelineItem> decode_timeline_row(std::string_view json, std::int64_t pos) {
  auto item = TimelineItem::deserialize(json);
  if (!item) return std::nullopt;
  // The column wins over the JSON. An item first written at pos 3 and later upserted with pos 9
  // has the later JSON but keeps 3 in the column, and 3 is its place.
  item->pos = static_cast<std::uint64_t>(pos);
  return std::move(*item);
}

}  // namespace internal

std::optional<TimelineItem> TimelineRows::item(const Row& row) const {
  return internal::decode_timeline_row(json(row), row.pos);
}

// Inserts the item, or replaces the JSON and `seq` of the row with the same agent and id. `pos` is
// left out of the update, so a changed item moves forward in the change order but stays put in the
// timeline.
Result<void> Store::upsert_timeline_item(const TimelineItem& item) const {
  const Doing doing{"store timeline item for agent", item.agent_id};
  auto seq = internal::to_sql_integer(item.seq);
  if (!seq) return std::unexpected(doing.failed(std::move(seq.error())));
  auto pos = internal::to_sql_integer(item.pos);
  if (!pos) return std::unexpected(doing.failed(std::move(pos.error())));
  // Number checks and serializing come before the lock, so it is held for the database work alone.
  const std::string json = item.serialize();
  return internal::locked(*this, doing, [&](Connection& connection) -> Result<void> {
    auto statement = connection.statement(
        "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "ON CONFLICT(agent_id, id) DO UPDATE SET seq = excluded.seq, item_json = excluded.item_json");
    if (!statement) return std::unexpected(std::move(statement.error()));
    return (*statement)->bind_all(item.agent_id, item.id, *seq, *pos, json).run();
  });
}

// Writes a batch under one lock and in one transaction, with the same insert-or-update rule as
// upsert_timeline_item. Each row uses its own item's agent_id; the first item's is used for error
// messages.
Result<void> Store::upsert_timeline_items(std::span<const TimelineItem> items) const {
  // Also guards the call to front() below, which needs at least one item.
  if (items.empty()) return {};
  const Doing doing{"store timeline items for agent", items.front().agent_id};
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const TimelineItem& item : items) {
    // The whole batch is checked before anything is written. The plain casts in the loop below
    // rely on this.
    if (auto seq = internal::to_sql_integer(item.seq); !seq) return std::unexpected(doing.failed(std::move(seq.error())));
    if (auto pos = internal::to_sql_integer(item.pos); !pos) return std::unexpected(doing.failed(std::move(pos.error())));
    texts.push_back(item.serialize());
  }
  return internal::locked(*this, doing, [&](Connection& connection) {
    return internal::in_transaction(connection, [&]() -> Result<void> {
      auto statement = connection.statement(
          "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?4, ?5)\n"
          "ON CONFLICT(agent_id, id) DO UPDATE SET seq = excluded.seq, item_json = excluded.item_json");
      if (!statement) return std::unexpected(std::move(statement.error()));
      // One prepared statement serves all items: it is bound, run and cleared for each. `texts`
      // runs parallel to `items`, so index i must mean the same item in both.
      for (std::size_t i = 0; i < items.size(); ++i) {
        const TimelineItem& item = items[i];
        auto done = (*statement)
                        ->bind_all(item.agent_id, item.id, static_cast<std::int64_t>(item.seq),
                                   static_cast<std::int64_t>(item.pos), texts[i])
                        .run();
        if (!done) return done;
        (*statement)->clear();
      }
      return Result<void>{};
    });
  });
}

// Gives `item` the agent's next number as both `seq` and `pos`, overwriting what the caller set,
// and inserts it. An id that already exists leaves the stored row as it is and returns false;
// `item` has its new numbers even then.
Result<bool> Store::append_capped_timeline_item(TimelineItem& item) const {
  return internal::locked(*this, {"append timeline item for agent", item.agent_id}, [&](Connection& connection) {
    // One transaction under the lock: two appends for one agent never take the same number.
    return internal::in_transaction(connection, [&]() -> Result<bool> {
      std::int64_t next = 0;
      {
        // COALESCE turns the NULL that MAX gives for an agent without rows into 0, so the first
        // item gets 1. The block ends this statement's scope before the insert.
        auto statement = connection.statement(
            "SELECT COALESCE(MAX(seq), 0) FROM timeline_items WHERE agent_id = ?1");
        if (!statement) return std::unexpected(std::move(statement.error()));
        auto row = (*statement)->bind(1, item.agent_id).step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return fail("query returned no rows");
        auto highest = (*statement)->integer(0);
        if (!highest) return std::unexpected(std::move(highest.error()));
        // Tested before the addition, since signed overflow is undefined.
        if (*highest == kMaxInteger) return fail("out of range integral type conversion attempted");
        next = *highest + 1;
      }
      item.seq = static_cast<std::uint64_t>(next);
      item.pos = item.seq;
      // Must follow the assignments above: on reading, `pos` is restored from its column, but
      // `seq` comes from the JSON.
      const std::string json = item.serialize();
      {
        auto statement = connection.statement(
            "INSERT INTO timeline_items(agent_id, id, seq, pos, item_json) VALUES (?1, ?2, ?3, ?3, ?4)\n"
            "ON CONFLICT(agent_id, id) DO NOTHING");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto ran = (*statement)->bind_all(item.agent_id, item.id, next, json).run(); !ran)
          return std::unexpected(std::move(ran.error()));
      }
      // Must be read right after the insert, because the delete below would replace the count. DO
      // NOTHING on a known id counts as 0 changes.
      const bool stored = connection.changes() > 0;
      // Trims from the old end after a real insert. For next = 1025 it deletes pos <= 1 and keeps
      // 2 to 1025, which are 1024 positions; up to 1024 there is nothing to trim.
      if (stored && next > kCappedItems) {
        auto statement =
            connection.statement("DELETE FROM timeline_items WHERE agent_id = ?1 AND pos <= ?2");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto ran = (*statement)->bind_all(item.agent_id, next - kCappedItems).run(); !ran)
          return std::unexpected(std::move(ran.error()));
      }
      return stored;
    });
  });
}

// Reads the agent's whole timeline, oldest position first. The JSON is copied out under the lock
// and decoded after it. Unlike the paged reads, one item that does not decode fails the call.
Result<std::vector<TimelineItem>> Store::all_timeline_items(std::string_view agent_id) const {
  const Doing doing{"read timeline of agent", agent_id};
  auto texts = internal::locked(*this, doing, [&](Connection& connection) -> Result<std::vector<std::string>> {
    auto statement = connection.statement(
        "SELECT item_json FROM timeline_items WHERE agent_id = ?1 ORDER BY pos");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind(1, agent_id);
    std::vector<std::string> out;
    for (;;) {
      auto row = (*statement)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      auto json = (*statement)->text(0);
      if (!json) return std::unexpected(std::move(json.error()));
      out.push_back(std::move(*json));
    }
  });
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<TimelineItem> items;
  items.reserve(texts->size());
  for (const std::string& json : *texts) {
    // The whole history or nothing: a summary built from part of it would be wrong.
    auto item = TimelineItem::deserialize(json);
    // This failure arises outside `locked`, which was given `doing` itself, so the context is
    // added here.
    if (!item) return std::unexpected(doing.failed(std::move(item.error())));
    items.push_back(std::move(*item));
  }
  return items;
}

// Pages forward through changes: the caller passes the returned cursor as the next `seq`. An item
// updated in the meantime has a higher `seq` and so turns up again.
Result<TimelineRows> Store::timeline_rows_after(std::string_view agent_id, std::uint64_t seq, std::uint32_t limit,
                                                std::size_t max_bytes) const {
  auto page = run_page(*this,
                       "SELECT item_json, pos, seq FROM timeline_items WHERE agent_id = ?1 AND seq > ?2"
                       " ORDER BY seq ASC LIMIT ?3",
                       agent_id, clamp_to_sql(seq), limit, max_bytes, true);
  // collect sets no cursor without a row. Handing back the caller's own number lets it ask again
  // from the same point.
  if (page && page->rows.empty()) page->cursor = seq;
  return page;
}

// Pages backward through positions, from the newest when `pos` is absent. With positions 1 to 5
// and a limit of 2, the first call reads 5 and 4, sees 3 and sets `more`, and returns 4, 5 with
// cursor 4; passing 4 next returns 2, 3.
Result<TimelineRows> Store::timeline_rows_before(std::string_view agent_id, std::optional<std::uint64_t> pos,
                                                 std::uint32_t limit, std::size_t max_bytes) const {
  const std::int64_t before = pos ? clamp_to_sql(*pos) : kMaxInteger;
  auto page = run_page(*this,
                       "SELECT item_json, pos FROM timeline_items WHERE agent_id = ?1 AND pos < ?2"
                       " ORDER BY pos DESC LIMIT ?3",
                       agent_id, before, limit, max_bytes, false);
  if (!page) return page;
  // The cursor from collect is the last row read, so the lowest position, and reversing does not
  // change it. The reversal moves just the row entries; their offsets into the bytes still hold.
  if (page->rows.empty()) page->cursor = static_cast<std::uint64_t>(before);
  // Read newest first; a page lists its items oldest first.
  std::reverse(page->rows.begin(), page->rows.end());
  return page;
}

Result<TimelinePage> Store::timeline_after(std::string_view agent_id, std::uint64_t seq,
                                           std::uint32_t limit) const {
  auto rows = timeline_rows_after(agent_id, seq, limit, kAll);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // `more` and `cursor` count rows that were dropped in decoding, so a caller must go on from the
  // cursor and not from the last item or the number of items.
  return TimelinePage{.items = decode_rows(*rows), .more = rows->more, .cursor = rows->cursor};
}

Result<TimelinePage> Store::timeline_before(std::string_view agent_id,
                                            std::optional<std::uint64_t> pos,
                                            std::uint32_t limit) const {
  auto rows = timeline_rows_before(agent_id, pos, limit, kAll);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Can hold fewer items than rows, as in timeline_after; the cursor still covers the dropped
  // ones.
  return TimelinePage{.items = decode_rows(*rows), .more = rows->more, .cursor = rows->cursor};
}

Result<std::optional<TimelineItem>> Store::get_timeline_item(std::string_view agent_id,
                                                             std::string_view item_id) const {
  auto rows = internal::locked(*this, {"read timeline item of agent", agent_id}, [&](Connection& connection) -> Result<TimelineRows> {
    auto statement = connection.statement(
        "SELECT item_json, pos FROM timeline_items WHERE agent_id = ?1 AND id = ?2");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind_all(agent_id, item_id);
    return collect(**statement, false);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No such row gives nullopt, and so does a stored row that does not decode; an error means that
  // the read itself failed.
  if (rows->rows.empty()) return std::nullopt;
  return rows->item(rows->rows.front());
}

// Returns 0 for an agent without items. That is also the value with which timeline_rows_after
// starts at the first change.
Result<std::int64_t> Store::max_timeline_seq(std::string_view agent_id) const {
  return internal::locked(*this, {"read timeline of agent", agent_id}, [&](Connection& connection) -> Result<std::int64_t> {
    auto statement = connection.statement(
        "SELECT COALESCE(MAX(seq), 0) FROM timeline_items WHERE agent_id = ?1");
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = (*statement)->bind(1, agent_id).step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return fail("query returned no rows");
    return (*statement)->integer(0);
  });
}

// The limit applies to each kind: two kinds with a limit of 10 give up to 20 items. They come
// grouped in the order of `kinds`, latest change first within a group. A kind listed twice gives
// its items twice.
Result<std::vector<TimelineItem>> Store::search_timeline(std::string_view agent_id,
                                                         std::span<const std::string_view> kinds,
                                                         std::uint32_t limit) const {
  std::vector<TimelineItem> items;
  for (std::string_view kind : kinds) {
    // The tag exactly as the compact writer puts it.
    const std::string needle = "\"type\":\"" + std::string(kind) + "\"";
    // Quotes inside a JSON string are escaped, so message text that merely quotes such a tag does
    // not match. The lock is taken anew for each kind, so a write can fall between two searches.
    auto rows = internal::locked(*this, {"search timeline of agent", agent_id}, [&](Connection& connection) -> Result<TimelineRows> {
      auto statement = connection.statement(
          "SELECT item_json, pos FROM timeline_items WHERE agent_id = ?1 AND instr(item_json, ?2) > 0"
          " ORDER BY seq DESC LIMIT ?3");
      if (!statement) return std::unexpected(std::move(statement.error()));
      (*statement)->bind_all(agent_id, needle, std::int64_t{limit});
      return collect(**statement, false);
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (TimelineItem& item : decode_rows(*rows)) items.push_back(std::move(item));
  }
  return items;
}

// Finds the newest assistant message that is not blank among the last 50 items. nullopt therefore
// does not prove that the timeline has none further back.
Result<std::optional<std::string>> Store::last_assistant_text(std::string_view agent_id) const {
  constexpr std::uint32_t kLooked = 50;
  auto page = timeline_before(agent_id, std::nullopt, kLooked);
  if (!page) return std::unexpected(std::move(page.error()));
  // The page lists its items oldest first, so it is walked from the end. Trimming serves the test
  // for blank text; the message is returned with its spaces.
  for (auto item = page->items.rbegin(); item != page->items.rend(); ++item) {
    const auto* message = std::get_if<protocol::item::AssistantMessage>(&item->kind);
    if (message != nullptr && !text::trim(message->text).empty()) return message->text;
  }
  return std::nullopt;
}

Result<std::vector<TimelineItem>> Store::timeline_items_mentioning(std::string_view agent_id,
                                                                   std::string_view path) const {
  // The path as the item writer writes a string value, so only whole values match.
  std::string needle;
  // The quotes are part of the needle: a search for src/a.cpp does not match src/a.cpp.bak,
  // because the closing quote must follow.
  json::append_quoted(needle, path);
  // instr compares literally, where LIKE would treat the _ and % of a path as wildcards. The query
  // has no ORDER BY, so callers must not rely on the order, nor on which 50 rows come back when
  // more match.
  auto rows = internal::locked(*this, {"search timeline of agent", agent_id}, [&](Connection& connection) -> Result<TimelineRows> {
    auto statement = connection.statement(
        "SELECT item_json, pos FROM timeline_items WHERE agent_id = ?1 AND instr(item_json, ?2) > 0"
        " LIMIT 50");
    if (!statement) return std::unexpected(std::move(statement.error()));
    (*statement)->bind_all(agent_id, needle);
    return collect(**statement, false);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_rows(*rows);
}

}  // namespace yw::store
