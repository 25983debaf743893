/*
 * Turns the rollout files under a home's .codex folder into session summaries and timeline
 * entries. A listing loads the thread names once, walks the rollouts newest first, and lets
 * codex_summary judge each from its first line and first user text before the folder filter
 * applies. Reading one thread finds its newest rollout by file name, puts it through the same
 * judgement, then goes over the file again from the top to build the entries. Nothing is cached
 * between calls.
 */
#include "agent/codex/transcripts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "agent/internal/file_time.hpp"
#include "agent/internal/line_reader.hpp"
#include "agent/json_helpers.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace yw::agent::transcript {

namespace fs = std::filesystem;
namespace item = protocol::item;

namespace {

constexpr std::string_view kLogTarget = "yw_agent::transcript";
// The sessions folder itself is depth 0, so files in sessions/2025/03/01 (depth 3) are found and
// those one folder further down are not.
constexpr int kMaxDepth = 3;
// A summary looks this far past the first line for the first user text.
constexpr std::size_t kFirstUserTextBytes = 524287;
constexpr auto kStateDbBusyMs = 300;

// Compared whole and with case against the first line's "originator"; a match makes codex_summary
// refuse the rollout, for listing and for reading by id alike.
constexpr std::string_view kForeignOriginators[] = {"Claude Code", "yarro_wells", "codex_exec"};

// Lets through hex digits and dashes only, so an id that passes cannot bring a path separator or a
// dot into the file name ending built from it.
bool is_thread_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// The payload of an "event_msg" line when it has a text "type".
const json::Value* event_payload(const json::Value& line) {
  // A non-null result promises a text "type", which is why callers dereference find_string("type")
  // on it unchecked.
  const std::string* type = line.find_string("type");
  if (!type || *type != "event_msg") return nullptr;
  const json::Value* payload = line.find("payload");
  if (!payload || !payload->find_string("type")) return nullptr;
  return payload;
}

// Reads the next line as UTF-8 text; nothing at the end, on a read error or on bytes that are
// not UTF-8 (Codex writes UTF-8, so such a file is not one of its rollouts).
std::optional<std::string> next_text_line(internal::LineReader& reader) {
  auto line = reader.next();
  if (!line || !*line || !text::is_valid_utf8(**line)) return std::nullopt;
  return **line;
}

// Carries on from the reader's position, just past the first line in codex_summary. Events and
// completed items both count; whichever comes first in the file wins.
std::optional<std::string> first_user_text(internal::LineReader& reader) {
  std::size_t total = 0;
  for (;;) {
    auto line = next_text_line(reader);
    if (!line) return std::nullopt;
    // Counted before parsing, so lines that are no use still spend the budget and a huge file
    // without user text is given up early. A total of exactly 524287 still passes.
    total += line->size();
    if (total > kFirstUserTextBytes) return std::nullopt;
    auto parsed = json::parse(*line);
    if (!parsed || !parsed->is_object()) continue;
    const json::Value* payload = event_payload(*parsed);
    if (!payload) continue;
    const std::string& type = *payload->find_string("type");
    std::optional<std::string> candidate;
    if (type == "user_message") {
      candidate = json_str(*payload, "message");
    } else if (type == "item_completed") {
      if (const json::Value* it = payload->find("item")) {
        const std::string* item_type = it->find_string("type");
        if (item_type && *item_type == "UserMessage") candidate = codex_item_text(*it);
      }
    }
    if (!candidate) continue;
    // Text that leaves nothing after cleaning does not end the search; a later message may still
    // supply the title.
    if (auto cleaned = clean_user_text(*candidate)) return cleaned;
  }
}

// "state_<N>.sqlite" with N an unsigned 32-bit decimal (digits, one optional leading "+").
std::optional<std::uint32_t> state_db_number(std::string_view name) {
  constexpr std::string_view kPrefix = "state_", kSuffix = ".sqlite";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.size() < kPrefix.size() + kSuffix.size())
    return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // std::from_chars takes no leading "+", so one is dropped here; a second one then fails the
  // digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Out of range counts as no match: 4294967295 is accepted, 99999999999 is not.
  if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  return n;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

Result<Rows> read_thread_rows(const fs::path& db_path) {
  if (!text::is_valid_utf8(db_path.native())) return fail("the database path is not valid UTF-8");
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owns the handle before the result is checked, since SQLite can hand one back even when opening
  // fails and it must still be closed. Without a handle the message has to come from the result
  // code.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (opened != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  sqlite3_busy_timeout(db.get(), kStateDbBusyMs);
  sqlite3_stmt* raw_stmt = nullptr;
  // SQL trim removes spaces only, so a name made of tabs or newlines gets through here and is left
  // to title_text.
  constexpr std::string_view kQuery = "SELECT id, name FROM threads WHERE name IS NOT NULL AND trim(name) != ''";
  if (sqlite3_prepare_v2(db.get(), kQuery.data(), static_cast<int>(kQuery.size()), &raw_stmt, nullptr) != SQLITE_OK)
    return fail(sqlite3_errmsg(db.get()));
  // Declared after db, so it is finalized first; sqlite3_close refuses to close a connection that
  // still has a statement.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt, &sqlite3_finalize);
  Rows rows;
  for (;;) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return fail(sqlite3_errmsg(db.get()));
    // The type must be looked at before sqlite3_column_text, which would convert a number to text
    // and hide the mismatch. One bad row fails the whole read.
    for (int column : {0, 1}) {
      if (sqlite3_column_type(stmt.get(), column) != SQLITE_TEXT)
        return fail("column " + std::to_string(column) + " of threads is not text");
    }
    auto text_of = [&](int column) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), column));
      return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), column)));
    };
    rows.emplace_back(text_of(0), text_of(1));
  }
  return rows;
}

}  // namespace

fs::path codex_sessions_dir(const fs::path& home) { return home / ".codex" / "sessions"; }

std::vector<std::pair<std::int64_t, fs::path>> codex_rollout_files(const fs::path& home) {
  std::vector<std::pair<std::int64_t, fs::path>> records;
  std::vector<std::pair<fs::path, int>> stack{{codex_sessions_dir(home), 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      std::error_code kind_ec;
      // is_directory follows symbolic links, and the depth limit is what ends a link that leads
      // back up the tree.
      if (depth < kMaxDepth && fs::is_directory(path, kind_ec)) {
        stack.emplace_back(path, depth + 1);
        continue;
      }
      if (path.extension() != ".jsonl") continue;
      if (auto ms = internal::modified_ms(path)) records.emplace_back(*ms, path);
    }
  }
  // Files with equal times stay in the order the walk found them, which the file system decides.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return records;
}

std::optional<fs::path> codex_state_db(const fs::path& home) {
  std::error_code ec;
  fs::directory_iterator it(home / ".codex", ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<std::uint32_t, fs::path>> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto n = state_db_number(text::to_valid_utf8(it->path().filename().native()));
    // Numbers are compared, not names, so state_10 beats state_2. Leading zeros make ties possible
    // (state_7 and state_07); the one listed later then wins.
    if (n && (!best || *n >= best->first)) best.emplace(*n, it->path());
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::map<std::string, std::string> codex_thread_names(const fs::path& home) {
  std::map<std::string, std::string> names;
  if (auto reader = internal::LineReader::open(home / ".codex" / "session_index.jsonl")) {
    while (auto line = next_text_line(*reader)) {
      auto parsed = json::parse(*line);
      if (!parsed) continue;
      const std::string* id = parsed->find_string("id");
      const std::string* name = parsed->find_string("thread_name");
      if (!id || !name) continue;
      // A later line for the same id replaces the earlier one, so a rename appended to the index
      // takes effect. A name that yields no title leaves the earlier one in place.
      if (auto title = title_text(*name)) names.insert_or_assign(*id, *std::move(title));
    }
  }
  auto db = codex_state_db(home);
  if (!db) return names;
  auto rows = read_thread_rows(*db);
  if (!rows) {
    // A locked or unreadable database costs only its own names; those from the index are still
    // returned.
    log::debug(kLogTarget, "codex thread names unavailable: " + rows.error().full());
    return names;
  }
  for (auto& [id, name] : *rows) {
    if (auto title = title_text(name)) names.insert_or_assign(std::move(id), *std::move(title));
  }
  return names;
}

void apply_thread_name(TranscriptSummary& summary, const std::map<std::string, std::string>& names) {
  if (auto it = names.find(summary.session_id); it != names.end()) summary.title = it->second;
}

std::optional<TranscriptSummary> codex_summary(const fs::path& path, std::int64_t modified_ms) {
  auto reader = internal::LineReader::open(path);
  if (!reader) return std::nullopt;
  auto first = next_text_line(*reader);
  if (!first) return std::nullopt;
  auto parsed = json::parse(*first);
  if (!parsed) return std::nullopt;
  const json::Value* payload = parsed->find("payload");
  if (!payload) return std::nullopt;
  // A missing originator becomes an empty string, which matches no entry and is let through; a
  // missing source is refused.
  const std::string originator = json_str(*payload, "originator").value_or(std::string{});
  auto source = json_str(*payload, "source");
  if (!source) return std::nullopt;
  if (std::find(std::begin(kForeignOriginators), std::end(kForeignOriginators), originator) !=
          std::end(kForeignOriginators) ||
      *source == "exec")
    return std::nullopt;
  auto id = json_str(*payload, "id");
  if (!id) id = json_str(*payload, "session_id");
  auto cwd = json_str(*payload, "cwd");
  if (!id || !cwd) return std::nullopt;
  auto user = first_user_text(*reader);
  if (!user) return std::nullopt;
  auto title = title_text(*user);
  if (!title) return std::nullopt;
  return TranscriptSummary{.session_id = *std::move(id),
                           .cwd = *std::move(cwd),
                           .title = *std::move(title),
                           .source = std::move(source),
                           .modified_ms = modified_ms};
}

std::vector<TranscriptSummary> list_codex_sessions(const fs::path& home, std::optional<std::string_view> working_folder,
                                                   std::size_t limit) {
  // Loaded once for the whole listing, because it reads the index and may wait on a locked
  // database.
  const auto names = codex_thread_names(home);
  std::vector<TranscriptSummary> kept;
  for (const auto& [ms, path] : codex_rollout_files(home)) {
    // Tested before the rollout is opened, so a limit of 0 opens none. The limit counts kept
    // summaries, not files looked at.
    if (kept.size() >= limit) break;
    auto summary = codex_summary(path, ms);
    if (!summary) continue;
    if (working_folder && !same_folder(summary->cwd, *working_folder)) continue;
    apply_thread_name(*summary, names);
    kept.push_back(*std::move(summary));
  }
  return kept;
}

std::optional<std::string> codex_item_text(const json::Value& item) {
  const json::Value* content = item.find("content");
  if (!content || !content->is_array()) return std::nullopt;
  std::string joined;
  // Tells a single empty text block, which gives an empty string, from no text block at all, which
  // gives nothing.
  bool any = false;
  for (const json::Value& block : *content->if_array()) {
    const std::string* type = block.find_string("type");
    const std::string* text = block.find_string("text");
    if (!type || !text || text::ascii_lowercase(*type) != "text") continue;
    if (any) joined += '\n';
    joined += *text;
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

protocol::ToolCall codex_command_call(const json::Value& item) {
  // Views into the item's own strings, copied into the command below. Words that are not strings
  // are dropped before the count, so ["sh", 7, "-c", "x"] has three words and shows as "x".
  std::vector<std::string_view> words;
  if (const json::Value* command = item.find("command"); command && command->is_array()) {
    for (const json::Value& w : *command->if_array())
      if (const std::string* s = w.if_string()) words.push_back(*s);
  }
  std::string command;
  // A shell wrapper such as ["bash", "-lc", "ls -la"] shows the script alone.
  if (words.size() == 3 && words[1].starts_with('-') && words[1].find('c') != std::string_view::npos) {
    // The "c" must be lower case: "-lc" counts as a wrapper flag, while "-Command" does not and
    // has its words joined in full.
    command = words[2];
  } else {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) command += ' ';
      command += words[i];
    }
  }
  std::optional<std::int32_t> exit_code;
  if (const json::Value* code = item.find("exit_code")) {
    // Keeps the low 32 bits: 4294967295 becomes -1 and 4294967296 becomes 0. A value that if_i64
    // does not take leaves the code unset.
    if (auto whole = code->if_i64())
      exit_code = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*whole)));
  }
  std::optional<std::string> cwd;
  if (const std::string* dir = item.find_string("cwd")) {
    std::string_view rest = *dir;
    while (rest.starts_with("file://")) rest.remove_prefix(7);
    cwd = std::string(rest);
  }
  std::optional<std::string> output;
  if (const std::string* out = item.find_string("aggregated_output"); out && !out->empty()) output = *out;

  protocol::ToolCall call;
  call.call_id = json_str(item, "id").value_or(std::string{});
  call.name = "shell";
  // A missing exit code counts as completed.
  call.status = exit_code && *exit_code != 0 ? protocol::ToolStatus::kFailed : protocol::ToolStatus::kCompleted;
  call.detail = protocol::tool::Shell{.command = std::move(command),
                                      .description = std::nullopt,
                                      .cwd = std::move(cwd),
                                      .output = std::move(output),
                                      .exit_code = exit_code};
  return call;
}

Result<ImportedTranscript> read_codex_session(const fs::path& home, std::string_view thread_id) {
  const std::string id(thread_id);
  if (!is_thread_id(id)) return fail("not a Codex thread id: " + id);
  // The leading dash keeps "b-12" from matching a file that ends in "-ab-12.jsonl".
  const std::string ending = "-" + id + ".jsonl";
  std::optional<std::pair<std::int64_t, fs::path>> rollout;
  for (auto& record : codex_rollout_files(home)) {
    if (text::to_valid_utf8(record.second.filename().native()).ends_with(ending)) {
      // Records come newest first, so the first match is the thread's latest rollout; older ones
      // are not tried, even if this one is refused below.
      rollout = std::move(record);
      break;
    }
  }
  if (!rollout) return fail("no Codex session " + id);
  // Applies the listing's own rules, so a thread with a foreign originator gets the same error as
  // one without user text.
  auto summary = codex_summary(rollout->second, rollout->first);
  if (!summary) return fail("Codex session " + id + " has no messages");
  apply_thread_name(*summary, codex_thread_names(home));
  auto reader = internal::LineReader::open(rollout->second);
  if (!reader) return std::unexpected(std::move(reader.error()));

  // Newer rollouts record completed items, older ones only events; the items win when both
  // hold user messages.
  std::vector<TranscriptItem> events, items;
  std::uint32_t event_users = 0, item_users = 0;
  std::optional<std::string> item_reply;
  for (;;) {
    auto next = reader->next();
    if (!next || !*next) break;  // a read error ends the file: the read is not retried
    const std::string& text = **next;
    // Unlike next_text_line, which ends the reading there, this skips one bad line and goes on.
    if (!text::is_valid_utf8(text)) continue;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) continue;
    const json::Value* payload = event_payload(*parsed);
    if (!payload) continue;
    // Lines without a readable timestamp take the rollout's modification time.
    std::int64_t at = rollout->first;
    if (const std::string* stamp = parsed->find_string("timestamp"))
      at = parse_timestamp_ms(*stamp).value_or(rollout->first);
    const std::string& type = *payload->find_string("type");
    if (type == "user_message") {
      if (const std::string* message = payload->find_string("message")) {
        if (auto cleaned = clean_user_text(*message)) {
          events.push_back({at, item::UserMessage{.text = *std::move(cleaned), .image_count = 0, .source = std::nullopt}});
          ++event_users;
        }
      }
    } else if (type == "agent_message") {
      const std::string* message = payload->find_string("message");
      if (message && !text::trim(*message).empty())
        events.push_back({at, item::AssistantMessage{.text = *message, .streaming = false}});
    } else if (type == "item_completed") {
      const json::Value* completed = payload->find("item");
      const std::string* item_type = completed ? completed->find_string("type") : nullptr;
      if (!item_type) continue;
      if (*item_type == "Reasoning") {
        const json::Value* summary_text = completed->find("summary_text");
        if (!summary_text || !summary_text->is_array()) continue;
        std::string joined;
        bool any = false;
        for (const json::Value& part : *summary_text->if_array()) {
          const std::string* s = part.if_string();
          if (!s) continue;
          if (any) joined += '\n';
          joined += *s;
          any = true;
        }
        // A part made of blanks still gives an entry; an array without a single string gives none.
        if (any) items.push_back({at, item::Reasoning{.text = std::move(joined), .streaming = false}});
      } else if (*item_type == "UserMessage") {
        auto said = codex_item_text(*completed);
        if (!said) continue;
        if (auto cleaned = clean_user_text(*said)) {
          items.push_back({at, item::UserMessage{.text = *std::move(cleaned), .image_count = 0, .source = std::nullopt}});
          ++item_users;
        }
      } else if (*item_type == "AgentMessage") {
        auto said = codex_item_text(*completed);
        if (said && !text::trim(*said).empty()) {
          items.push_back({at, item::AssistantMessage{.text = *said, .streaming = false}});
          // The move must follow the entry above, which copies the text. Later replies overwrite
          // this, so the last one remains.
          item_reply = *std::move(said);
        }
      } else if (*item_type == "CommandExecution") {
        items.push_back({at, codex_command_call(*completed)});
      }
    }
  }

  ImportedTranscript out{.summary = *std::move(summary)};
  // One list is taken whole and the other dropped; merging would show a message twice where a
  // rollout records it both ways.
  if (item_users == 0 && event_users > 0) {
    out.items = std::move(events);
    out.user_messages = event_users;
    // Searched from the back and before the cut below, so the last reply is kept even when its own
    // entry is removed.
    for (auto it = out.items.rbegin(); it != out.items.rend(); ++it) {
      if (const auto* reply = std::get_if<item::AssistantMessage>(&it->kind)) {
        out.last_reply = reply->text;
        break;
      }
    }
  } else {
    out.items = std::move(items);
    out.user_messages = item_users;
    out.last_reply = std::move(item_reply);
  }
  // Cuts from the front, where the oldest lines are: 613 entries with a limit of 600 lose the
  // first 13. The user count still covers the whole file.
  if (out.items.size() > kMaxImportedItems)
    out.items.erase(out.items.begin(),
                    out.items.begin() + static_cast<std::ptrdiff_t>(out.items.size() - kMaxImportedItems));
  return out;
}

}  // namespace yw::agent::transcript
